#include "platform/records/json_schema.hpp"

#include <fmt/format.h>

namespace korvane::platform::records {

namespace {
// Schema names allow letters, digits, '.', '-' and '_': "Shape::Point" becomes "Shape.Point".
std::string component_name(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char ch = name[i];
        if (ch == ':' && i + 1 < name.size() && name[i + 1] == ':') {
            out += '.';
            ++i;
        } else if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                   ch == '-' || ch == '_') {
            out += ch;
        } else {
            out += '_';
        }
    }
    return out;
}
}  // namespace

bool SchemaSet::claim(const std::string& name, const void* type) {
    auto [it, fresh] = owners_.emplace(component_name(name), type);
    if (!fresh && it->second != type && conflict_.empty()) {
        conflict_ = fmt::format("two different types are declared as `{}`", it->first);
    }
    return fresh;
}

json::Value SchemaSet::schema(const ValueShape& s) {
    using K = ValueShape::Kind;
    switch (s.kind) {
        case K::boolean: return {{"type", "boolean"}};
        case K::integer: {
            json::Value v{{"type", "integer"}, {"format", fmt::format("{}int{}", s.is_signed ? "" : "u", s.bits)}};
            if (!s.is_signed) v["minimum"] = 0;
            return v;
        }
        case K::number: return {{"type", "number"}, {"format", s.bits == 32 ? "float" : "double"}};
        case K::string: return {{"type", "string"}};
        case K::any: return json::Value::object();
        case K::optional: return {{"anyOf", {schema(s.element()), {{"type", "null"}}}}};
        case K::array: return {{"type", "array"}, {"items", schema(s.element())}};
        case K::map: {
            json::Value v{{"type", "object"}, {"additionalProperties", schema(s.element())}};
            if (s.key_names) {
                const EnumType& keys = s.key_names();
                if (claim(keys.name, &keys)) defs_[component_name(keys.name)] = enum_body(keys);
                v["propertyNames"] = ref(component_name(keys.name));
            }
            return v;
        }
        case K::record: return record(s.record());
        case K::enumeration: {
            const EnumType& t = s.enumeration();
            if (claim(t.name, &t)) defs_[component_name(t.name)] = enum_body(t);
            return ref(component_name(t.name));
        }
        case K::tagged_union: {
            const UnionType& t = s.tagged_union();
            const std::string name = component_name(t.name);
            if (claim(t.name, &t)) {
                defs_[name] = json::Value::object();  // a recursive reference finds the name taken
                defs_[name] = union_body(t);
            }
            return ref(name);
        }
        case K::scalar: return {{"description", std::string(s.expecting)}};
    }
    return json::Value::object();
}

json::Value SchemaSet::record(const RecordType& t) {
    const std::string name = component_name(t.name);
    if (claim(t.name, &t)) {
        defs_[name] = json::Value::object();
        defs_[name] = record_body(t);
    }
    return ref(name);
}

json::Value SchemaSet::fields_object(const RecordType& t, const std::string* tag, const std::string* tag_value) {
    json::Value props = json::Value::object();
    json::Value required = json::Value::array();
    if (tag) {
        props[*tag] = {{"type", "string"}, {"const", *tag_value}};
        required.push_back(*tag);
    }
    for (const auto& f : t.fields) {
        props[f.name] = schema(f.ops->shape());
        if (f.presence == Presence::required) required.push_back(f.name);
    }
    json::Value v{{"type", "object"}, {"properties", std::move(props)}};
    if (!required.empty()) v["required"] = std::move(required);
    if (t.unknown == UnknownKeys::refuse) v["additionalProperties"] = false;
    return v;
}

json::Value SchemaSet::record_body(const RecordType& t) { return fields_object(t, nullptr, nullptr); }

json::Value SchemaSet::enum_body(const EnumType& t) { return {{"type", "string"}, {"enum", t.names}}; }

json::Value SchemaSet::union_body(const UnionType& t) {
    json::Value alts = json::Value::array();
    for (const auto& a : t.alts) {
        if (t.tagging == Tagging::internal) {
            static const RecordType no_fields;
            alts.push_back(fields_object(a.record ? *a.record : no_fields, &t.tag, &a.name));
            continue;
        }
        if (a.unit) {
            alts.push_back({{"type", "string"}, {"const", a.name}});
            continue;
        }
        json::Value value = a.record ? record(*a.record) : schema(a.ops->shape());
        alts.push_back({{"type", "object"},
                        {"properties", {{a.name, std::move(value)}}},
                        {"required", {a.name}},
                        {"additionalProperties", false}});
    }
    return {{"oneOf", std::move(alts)}};
}

Result<json::Value> SchemaSet::definitions() const {
    if (!conflict_.empty()) return fail(conflict_);
    return defs_;
}

}  // namespace korvane::platform::records
