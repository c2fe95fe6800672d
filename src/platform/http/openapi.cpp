#include "platform/http/openapi.hpp"

#include "platform/http/errors.hpp"
#include "platform/records/json_schema.hpp"

#include <boost/algorithm/string/case_conv.hpp>

namespace korvane::platform::http {

namespace {

json::Value parameters(records::SchemaSet& set, const records::RecordType& t, const char* in) {
    json::Value out = json::Value::array();
    for (const auto& f : t.fields) {
        const records::ValueShape& s = f.ops->shape();
        const auto& value = s.kind == records::ValueShape::Kind::optional ? s.element() : s;
        bool required = std::string_view(in) == "path" || f.presence == records::Presence::required;
        out.push_back({{"name", f.name}, {"in", in}, {"required", required}, {"schema", set.schema(value)}});
    }
    return out;
}

json::Value json_content(json::Value schema) { return {{"application/json", {{"schema", std::move(schema)}}}}; }

}  // namespace

Result<json::Value> openapi_document(const Router& router, const ApiInfo& info) {
    records::SchemaSet set;
    json::Value paths = json::Value::object();
    const json::Value error_schema = set.record(records::record_type_of<ErrorResponse>());
    for (const auto& r : router.routes()) {
        if (!r.doc) continue;
        const RouteDoc& d = *r.doc;
        json::Value op = json::Value::object();
        json::Value params = json::Value::array();
        if (d.path) {
            for (auto& p : parameters(set, *d.path, "path")) params.push_back(std::move(p));
        }
        if (d.query) {
            for (auto& p : parameters(set, *d.query, "query")) params.push_back(std::move(p));
        }
        if (!params.empty()) op["parameters"] = std::move(params);
        if (d.body) op["requestBody"] = {{"required", true}, {"content", json_content(set.schema(*d.body))}};
        json::Value ok{{"description", "Success"}};
        if (d.response) ok["content"] = json_content(set.schema(*d.response));
        op["responses"] = {{d.any_success_status ? "2XX" : "200", std::move(ok)},
                           {"default", {{"description", "Error"}, {"content", json_content(error_schema)}}}};
        paths[std::string(r.path)][boost::algorithm::to_lower_copy(std::string(bhttp::to_string(r.method)))] = std::move(op);
    }
    auto defs = set.definitions();
    if (!defs) return std::unexpected(std::move(defs.error()).context("api document"));
    return json::Value{{"openapi", "3.1.0"},
                       {"info", {{"title", info.title}, {"version", info.version}}},
                       {"paths", std::move(paths)},
                       {"components", {{"schemas", std::move(*defs)}}}};
}

}  // namespace korvane::platform::http
