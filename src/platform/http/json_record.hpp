#pragma once

#include "platform/http/extract.hpp"
#include "platform/records/record.hpp"

namespace korvane::platform::http {

// Reads a declared record from a request body; text after the value is not examined.
template <class T>
JsonReadResult<T> read_record_body(std::string_view body) {
    auto r = records::read_json_detailed<T>(body, records::ReadOptions{.ignore_trailing = true});
    if (!r) {
        auto kind = r.error().category == json::ErrorClass::data ? JsonReadError::Kind::data : JsonReadError::Kind::syntax;
        return std::unexpected(JsonReadError{kind, r.error().text()});
    }
    return std::move(*r);
}

// The JSON body extractor for a declared record.
template <class T>
asio::awaitable<std::expected<T, Response>> json_record(Request& req) {
    auto read = [](std::string_view b) { return read_record_body<T>(b); };
    co_return co_await json_body<T>(req, std::move(read));
}

}  // namespace korvane::platform::http
