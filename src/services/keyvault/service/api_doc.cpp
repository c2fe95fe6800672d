#include "services/keyvault/service/api_doc.hpp"

#include <map>
#include <string>

#include "services/keyvault/service/api.hpp"

namespace korvane::keyvault {

namespace {

namespace records = platform::records;
using OJ = nlohmann::ordered_json;
using records::RecordType;
using records::ValueShape;
using Kind = ValueShape::Kind;
using Form = BodyDoc::Form;

constexpr std::string_view kRefPrefix = "#/components/schemas/";

// One member, set by name: a braced list holding one pair may be read as an array.
OJ member(std::string_view key, OJ value) {
    OJ o = OJ::object();
    o[std::string(key)] = std::move(value);
    return o;
}

OJ schema_ref(std::string_view name) { return member("$ref", std::string(kRefPrefix) + std::string(name)); }

// Descriptions of whole records; the rest carry none.
std::string_view record_description(std::string_view name) {
    if (name == "StatsResponse") return kStatsResponseText;
    if (name == "ServiceVersion") return platform::service::service_version_description;
    return {};
}

// Component schemas by name; std::map keeps them in byte order of the name.
class Components {
public:
    OJ record(const RecordType& t);
    OJ field(const records::FieldType& f, bool with_description);
    std::map<std::string, OJ>& schemas() { return schemas_; }

private:
    OJ value(const ValueShape& s, bool usize, bool nullable, std::string_view format);
    OJ named(const ValueShape& s);
    std::map<std::string, OJ> schemas_;
};

OJ Components::record(const RecordType& t) {
    if (!schemas_.contains(t.name)) {
        schemas_[t.name] = OJ();  // claimed first, so a record that reaches itself ends
        OJ body = member("type", "object");
        if (auto d = record_description(t.name); !d.empty()) body["description"] = d;
        std::map<std::string, OJ> props;
        OJ required = OJ::array();
        for (const auto& f : t.fields) {
            props[f.name] = field(f, true);
            if (f.presence == records::Presence::required) required.push_back(f.name);
        }
        OJ p = OJ::object();
        for (auto& [k, v] : props) p[k] = std::move(v);
        body["properties"] = std::move(p);
        if (!required.empty()) body["required"] = std::move(required);
        schemas_[t.name] = std::move(body);
    }
    return schema_ref(t.name);
}

OJ Components::named(const ValueShape& s) {
    if (s.kind == Kind::record) return record(s.record());
    const auto& e = s.enumeration();
    if (!schemas_.contains(e.name)) schemas_[e.name] = OJ{{"type", "string"}, {"enum", e.names}};
    return schema_ref(e.name);
}

OJ Components::value(const ValueShape& s, bool usize, bool nullable, std::string_view format) {
    // Built member by member: a braced list holding one JSON value is read as a copy of that value.
    auto typed = [&](const char* t) {
        OJ v = OJ::object();
        v["type"] = nullable ? OJ::array({t, "null"}) : OJ(t);
        return v;
    };
    switch (s.kind) {
        case Kind::boolean: return typed("boolean");
        case Kind::integer: {
            OJ v = typed("integer");
            if (!usize) v["format"] = s.bits <= 32 ? "int32" : "int64";
            if (!s.is_signed) v["minimum"] = 0;
            return v;
        }
        case Kind::number: {
            OJ v = typed("number");
            v["format"] = "double";
            return v;
        }
        case Kind::string: {
            OJ v = typed("string");
            if (!format.empty()) v["format"] = format;
            return v;
        }
        case Kind::array: {
            OJ v = typed("array");
            v["items"] = value(s.element(), false, false, {});
            return v;
        }
        case Kind::record:
        case Kind::enumeration: {
            OJ r = named(s);
            if (!nullable) return r;
            OJ v = OJ::object();
            v["oneOf"] = OJ::array({member("type", "null"), std::move(r)});
            return v;
        }
        default: return OJ::object();
    }
}

OJ Components::field(const records::FieldType& f, bool with_description) {
    OJ v;
    if (!f.schema_type.empty()) {
        v = OJ::object();
        v["type"] = f.schema_type;
    } else {
        const ValueShape& s = f.ops->shape();
        const bool nullable = s.kind == Kind::optional;
        v = value(nullable ? s.element() : s, f.usize, nullable, f.schema_format);
    }
    if (with_description && !f.description.empty()) v["description"] = f.description;
    return v;
}

OJ body_schema(Components& c, const BodyDoc& b) {
    switch (b.form) {
        case Form::record: return c.record(*b.record);
        case Form::row_object: return member("type", "object");
        case Form::row_array: return {{"type", "array"}, {"items", member("type", "object")}};
        case Form::ndjson_text: return member("type", "string");
        case Form::object_list: return {{"type", "array"}, {"items", member("type", "object")}};
        case Form::none: break;
    }
    return OJ::object();
}

OJ content(std::string_view media, OJ schema) {
    OJ entry = OJ::object();
    entry["schema"] = std::move(schema);
    OJ c = OJ::object();
    c[std::string(media)] = std::move(entry);
    return c;
}

template <class T>
const RecordType* rec() {
    return &records::record_type_of<T>();
}

BodyDoc body(const RecordType* r) { return {Form::record, r}; }

struct Tag {
    std::string_view name, description;
};
const Tag kTags[] = {
    {"rows", "Row-level get/upsert by key"},
    {"ingest", "Bulk row ingest (batch JSON, NDJSON)"},
    {"lookup", "KeyVault point lookups with source metadata"},
    {"admin", "Manual flush, compaction, and vacuum triggers"},
    {"bucket-debug", "Bucket assignment helpers"},
    {"patches", "Patch overlay records that add or replace stored records"},
    {"masks", "Mask overlay records that hide stored or patch records"},
    {"operations", "Health and combined runtime stats"},
};

}  // namespace

const std::vector<OperationDoc>& keyvault_operations() {
    using V = platform::http::verb;
    static const std::vector<OperationDoc> ops = [] {
        const BodyDoc err = body(rec<ErrorBody>());
        const BodyDoc row{Form::row_object};
        const std::string_view shutting = "Service is shutting down and no longer accepting writes";
        std::vector<OperationDoc> v;
        v.push_back({V::get, "/keyvault/rows", "get_rows", "rows", "Fetch one row by key", rec<LookupQuery>(), {}, {},
                     {{200, "Row JSON object only, without lookup metadata", row},
                      {400, "Invalid query", err},
                      {404, "Lookup miss or masked key", err},
                      {500, "Internal error", err}}});
        v.push_back({V::post, "/keyvault/rows", "post_rows", "rows", "Upsert one row by key", nullptr, row,
                     "application/json",
                     {{200, "Row upserted; the row body is echoed back unchanged", row},
                      {400, "Invalid JSON object", err},
                      {429, "Dirty memory backpressure rejected the row", err},
                      {503, shutting, err}}});
        v.push_back({V::post, "/keyvault/batch", "post_batch", "ingest", "Ingest a JSON array of rows", nullptr,
                     BodyDoc{Form::row_array}, "application/json",
                     {{200, "Rows accepted into process memory or rejected", body(rec<IngestReport>())},
                      {400, "Invalid JSON", err},
                      {429, "Dirty memory backpressure rejected the batch", err},
                      {503, shutting, err}}});
        v.push_back({V::post, "/keyvault/jsonl", "post_jsonl", "ingest", "Ingest newline-delimited JSON rows", nullptr,
                     BodyDoc{Form::ndjson_text}, "application/x-ndjson",
                     {{200, "NDJSON rows accepted into process memory or rejected", body(rec<IngestReport>())},
                      {400, "Invalid NDJSON", err},
                      {429, "Dirty memory backpressure rejected the batch", err},
                      {503, shutting, err}}});
        v.push_back({V::get, "/keyvault/lookup", "lookup", "lookup", "Look up one key with source metadata",
                     rec<LookupQuery>(), {}, {},
                     {{200, "Lookup hit", body(rec<LookupHit>())},
                      {400, "Invalid query", err},
                      {404, "Lookup miss or masked key", err},
                      {500, "Internal error", err}}});
        v.push_back({V::post, "/keyvault/lookup/batch", "lookup_batch", "lookup", "Look up multiple keys", nullptr,
                     body(rec<BatchLookupRequest>()), "application/json",
                     {{200, "Batch lookup results", body(rec<BatchLookupResponse>())}, {400, "Invalid request", err}}});
        v.push_back({V::get, "/keyvault/debug/lookup", "debug_lookup", "bucket-debug",
                     "Inspect lookup layer and store files", rec<LookupQuery>(), {}, {},
                     {{200, "Lookup layer trace", body(rec<DebugLookupResponse>())},
                      {400, "Invalid query", err},
                      {500, "Internal error", err}}});
        v.push_back({V::get, "/keyvault/debug/bucket", "debug_bucket", "bucket-debug", "Inspect bucket assignment",
                     rec<DebugBucketQuery>(), {}, {},
                     {{200, "Bucket assignment", body(rec<DebugBucketResponse>())}, {400, "Invalid query", err}}});
        v.push_back({V::post, "/keyvault/flush", "flush", "admin", "Flush buffered rows", nullptr, {}, {},
                     {{200, "Buffered rows flushed to bucket-local parquet manifests", body(rec<FlushReport>())},
                      {500, "Flush failed", err}}});
        v.push_back({V::post, "/keyvault/compact", "compact", "admin", "Compact dirty KeyVault buckets",
                     rec<CompactQuery>(), {}, {},
                     {{200, "Threshold-triggered compaction pass complete", body(rec<CompactionReport>())},
                      {500, "Compaction failed", err}}});
        v.push_back({V::post, "/keyvault/vacuum", "vacuum", "admin", "Vacuum tombstoned KeyVault files",
                     rec<VacuumQuery>(), {}, {},
                     {{200, "Tombstone vacuum pass complete", body(rec<VacuumReport>())}, {500, "Vacuum failed", err}}});
        v.push_back({V::get, "/keyvault/health", "health", "operations", {}, nullptr, {}, {},
                     {{200, "Service health", body(rec<HealthResponse>())}}});
        v.push_back({V::get, "/keyvault/stats", "stats", "operations", {}, rec<StatsQuery>(), {}, {},
                     {{200, "Combined runtime stats (system, cache, scheduler, ingest, overlays)",
                       body(rec<StatsResponse>())}}});
        v.push_back({V::get, "/keyvault/patches/sample", "patches_sample", "patches", {}, rec<PatchSampleQuery>(), {}, {},
                     {{200, "Sample patch records", BodyDoc{Form::object_list}}}});
        v.push_back({V::get, "/keyvault/patches/status", "patches_status", "patches", {}, nullptr, {}, {},
                     {{200, "Patch overlay status", body(rec<OverlayStats>())}}});
        v.push_back({V::get, "/keyvault/masks/status", "masks_status", "masks", {}, nullptr, {}, {},
                     {{200, "Mask overlay status", body(rec<OverlayStats>())}}});
        return v;
    }();
    return ops;
}

nlohmann::ordered_json KeyVaultApiDoc::openapi() {
    Components c;
    std::map<std::string, std::map<std::string, OJ>> paths;
    for (const auto& op : keyvault_operations()) {
        OJ o = member("tags", OJ::array({op.tag}));
        if (!op.summary.empty()) o["summary"] = op.summary;
        o["operationId"] = op.operation_id;
        if (op.query) {
            OJ params = OJ::array();
            for (const auto& f : op.query->fields) {
                OJ p{{"name", f.name}, {"in", "query"}};
                if (!f.description.empty()) p["description"] = f.description;
                p["required"] = f.presence == records::Presence::required;
                p["schema"] = c.field(f, false);
                params.push_back(std::move(p));
            }
            o["parameters"] = std::move(params);
        }
        if (op.request.form != Form::none) {
            o["requestBody"] = OJ{{"content", content(op.request_media, body_schema(c, op.request))}, {"required", true}};
        }
        std::map<std::string, OJ> responses;
        for (const auto& r : op.responses) {
            responses[std::to_string(r.status)] =
                OJ{{"description", r.description}, {"content", content("application/json", body_schema(c, r.body))}};
        }
        OJ rs = OJ::object();
        for (auto& [k, v] : responses) rs[k] = std::move(v);
        o["responses"] = std::move(rs);
        std::string method(platform::http::bhttp::to_string(op.method));
        for (auto& ch : method) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        paths["/api/v1" + std::string(op.path)][method] = std::move(o);
    }
    // The document's own schema list; each brings the schemas it refers to.
    for (const RecordType* t :
         {rec<LookupQuery>(), rec<DebugBucketQuery>(), rec<CompactQuery>(), rec<VacuumQuery>(), rec<PatchSampleQuery>(),
          rec<StatsQuery>(), rec<BatchLookupRequest>(), rec<BatchLookupResponse>(), rec<KvItem>(), rec<LookupHit>(),
          rec<DebugLookupFile>(), rec<DebugLookupResponse>(), rec<DebugBucketResponse>(), rec<HealthResponse>(),
          rec<StatsResponse>(), rec<SchedulerStatsSnapshot>(), rec<SchedulerBucketStatus>(),
          rec<SchedulerStatusResponse>(), rec<SystemStatusSnapshot>(), rec<IngestReport>(), rec<FlushReport>(),
          rec<CompactionReport>(), rec<VacuumReport>(), rec<KeyVaultStatsSnapshot>(), rec<RuntimeConfigInfo>(),
          rec<FlushConfigInfo>(), rec<CompactionConfigInfo>(), rec<VacuumConfigInfo>(), rec<CacheStats>(),
          rec<OverlayStats>(), rec<ErrorBody>()}) {
        c.record(*t);
    }

    OJ doc = member("openapi", "3.1.0");
    doc["info"] = OJ{{"title", "Korvane KeyVault"},
                     {"description",
                      "Generic key-based lookup service for massive hash-bucketed Parquet datasets with patch and mask "
                      "overlays."},
                     {"license", member("name", "")},
                     {"version", "0.2.0"}};
    OJ p = OJ::object();
    for (auto& [path, item] : paths) {
        // GET before POST on the one path that has both.
        OJ pi = OJ::object();
        for (const char* m : {"get", "post"}) {
            if (auto it = item.find(m); it != item.end()) pi[m] = std::move(it->second);
        }
        p[path] = std::move(pi);
    }
    doc["paths"] = std::move(p);
    OJ schemas = OJ::object();
    for (auto& [name, s] : c.schemas()) schemas[name] = std::move(s);
    doc["components"] = OJ{{"schemas", std::move(schemas)},
                           {"securitySchemes",
                            member("bearer_auth", OJ{{"type", "http"},
                                                  {"scheme", "bearer"},
                                                  {"bearerFormat", "JWT"},
                                                  {"description", "Use a JWT bearer token to authorize requests."}})}};
    OJ requirement = OJ::object();
    requirement["bearer_auth"] = OJ::array();
    doc["security"] = OJ::array({std::move(requirement)});
    OJ tags = OJ::array();
    for (const auto& t : kTags) tags.push_back(OJ{{"name", t.name}, {"description", t.description}});
    doc["tags"] = std::move(tags);
    return doc;
}

}  // namespace korvane::keyvault
