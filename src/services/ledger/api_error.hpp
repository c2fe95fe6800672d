// The error value of the ledger's request paths and its HTTP answer: a JSON body of `error`,
// `code` and, for internal failures, `details` {"cause": ...}.
#pragma once

#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/http/errors.hpp"
#include "platform/http/message.hpp"
#include "platform/json/json.hpp"
#include "platform/records/record.hpp"

namespace korvane::ledger {

class LedgerApiError {
public:
    // BufferFull: ingest refused while the buffer holds its byte cap; NotImplemented: a route whose
    // work this build does not carry.
    enum class Kind { BadRequest, NotFound, Overloaded, Internal, BufferFull, NotImplemented };

    static LedgerApiError bad_request(std::string message) { return {Kind::BadRequest, std::move(message), {}}; }
    static LedgerApiError not_found(std::string message) { return {Kind::NotFound, std::move(message), {}}; }
    static LedgerApiError overloaded() { return {Kind::Overloaded, {}, {}}; }
    static LedgerApiError internal(Error cause) { return {Kind::Internal, {}, std::move(cause)}; }
    static LedgerApiError buffer_full(std::string message) { return {Kind::BufferFull, std::move(message), {}}; }
    static LedgerApiError not_implemented(std::string message) {
        return {Kind::NotImplemented, std::move(message), {}};
    }
    // Not found stays not found, a full buffer and an unsupported step keep their answers, the rest is
    // internal.
    static LedgerApiError from(const Error& e);

    Kind kind() const { return kind_; }
    // The message of every kind but Overloaded and Internal.
    const std::string& message() const { return message_; }
    // The failure of Internal.
    const std::optional<Error>& cause() const { return cause_; }

    // `BadRequest("...")`, `NotFound("...")`, `Overloaded`, `Internal(...)`: the form embedded in
    // other error messages.
    std::string debug_text() const;

private:
    LedgerApiError(Kind k, std::string m, std::optional<Error> c) : kind_(k), message_(std::move(m)), cause_(std::move(c)) {}
    Kind kind_;
    std::string message_;
    std::optional<Error> cause_;
};

inline constexpr std::string_view kOverloadedMessage = "too many concurrent queries; try again shortly";

struct LedgerErrorResponse {
    std::string error;
    std::string code;
    std::optional<platform::json::Value> details;
};
KORVANE_RECORD(LedgerErrorResponse, "ErrorResponse", skip_unknown,
    KV_FIELD(LedgerErrorResponse, error),
    KV_FIELD(LedgerErrorResponse, code),
    KV_FIELD(LedgerErrorResponse, details, skip_if_absent))

LedgerErrorResponse error_body(const LedgerApiError& e);
platform::http::status error_status(const LedgerApiError& e);

// The handler kit's mapping; error_response below is what answers.
platform::http::ErrorReply http_error(const LedgerApiError& e);
platform::http::Response error_response(const LedgerApiError& e);

}  // namespace korvane::ledger
