#pragma once

#include "platform/records/record.hpp"

#include <map>
#include <string>

namespace korvane::platform::records {

// JSON Schema of declared types. Records, enumerations and tagged unions become named schemas that
// others point at by "$ref" (`ref_prefix` + name); everything else is written inline. Two different
// types declared under one name are a failure, since one reference could not tell them apart.
class SchemaSet {
public:
    explicit SchemaSet(std::string ref_prefix = "#/components/schemas/") : prefix_(std::move(ref_prefix)) {}

    // The schema of a value of this shape; named types it reaches are collected.
    json::Value schema(const ValueShape& shape);
    // A reference to the record, collected with the types it reaches.
    json::Value record(const RecordType& t);

    // The named schemas by name, or the first name conflict.
    Result<json::Value> definitions() const;

private:
    json::Value ref(const std::string& name) const { return json::Value{{"$ref", prefix_ + name}}; }
    bool claim(const std::string& name, const void* type);
    json::Value record_body(const RecordType& t);
    json::Value enum_body(const EnumType& t);
    json::Value union_body(const UnionType& t);
    json::Value fields_object(const RecordType& t, const std::string* tag, const std::string* tag_value);

    std::string prefix_;
    std::map<std::string, const void*> owners_;
    json::Value defs_ = json::Value::object();
    std::string conflict_;
};

}  // namespace korvane::platform::records
