// The keyvault's operations, declared once: the router serves exactly these, and the API document
// is generated from them and from the records in api.hpp.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http/message.hpp"
#include "platform/records/shape.hpp"

namespace korvane::keyvault {

// A body or answer: a declared record (by reference), or one of the free forms the service takes.
struct BodyDoc {
    enum class Form { none, record, row_object, row_array, ndjson_text, object_list };
    Form form = Form::none;
    const platform::records::RecordType* record = nullptr;
};

struct ResponseDoc {
    unsigned status = 200;
    std::string_view description;
    BodyDoc body;
};

struct OperationDoc {
    platform::http::verb method = platform::http::verb::get;
    std::string_view path;  // under /api/v1
    std::string_view operation_id;
    std::string_view tag;
    std::string_view summary;  // empty: none
    const platform::records::RecordType* query = nullptr;
    BodyDoc request;
    std::string_view request_media = "application/json";
    std::vector<ResponseDoc> responses;
};

const std::vector<OperationDoc>& keyvault_operations();

struct KeyVaultApiDoc {
    // The whole document; every call gives an equal one.
    static nlohmann::ordered_json openapi();
};

}  // namespace korvane::keyvault
