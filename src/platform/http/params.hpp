#pragma once

#include "platform/http/extract.hpp"
#include "platform/records/record.hpp"

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace korvane::platform::http {

using ParamPairs = std::vector<std::pair<std::string, std::string>>;

// Reads name=value text pairs into a record as its declaration says: numbers, booleans and
// enumeration names are parsed from the text with the query extractor's messages ("invalid digit
// found in string", "duplicate field `x`"); missing and unknown names get the codec's messages.
// Every field must be a scalar or an optional scalar (check_param_record).
std::expected<void, std::string> read_param_record(const ParamPairs& pairs, const records::RecordType& t, void* out);

// Throws std::logic_error naming the field when a record cannot be read from text pairs; adapters
// call it while routes are built, so the mistake shows at start-up.
void check_param_record(const records::RecordType& t);

// The query string read as the record T; a failure is 400 "Failed to deserialize query string: ...".
template <records::DeclaredRecord T>
std::expected<T, Response> query_record(const Request& req) {
    T out{};
    auto r = read_param_record(parse_query(req.query_string()), records::record_type_of<T>(), &out);
    if (!r) return std::unexpected(rejection(status::bad_request, "Failed to deserialize query string: " + r.error()));
    return out;
}

// The matched route's path parameters read as the record T; a failure is 400
// "Failed to deserialize path parameters: ...".
template <records::DeclaredRecord T>
std::expected<T, Response> path_record(const Request& req) {
    T out{};
    auto r = read_param_record(req.params(), records::record_type_of<T>(), &out);
    if (!r) return std::unexpected(rejection(status::bad_request, "Failed to deserialize path parameters: " + r.error()));
    return out;
}

}  // namespace korvane::platform::http
