// The error value of the ledger's handlers and its one HTTP answer: the JSON body {"error", "code",
// "details"?} with the status of its kind.
#pragma once

#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/http/message.hpp"
#include "platform/json/json.hpp"
#include "platform/records/record.hpp"

namespace korvane::ledger {

// The error body of every ledger route.
struct LedgerErrorBody {
    std::string error;
    std::string code;
    std::optional<platform::json::Value> details;
};
KORVANE_RECORD(LedgerErrorBody, "ErrorResponse", skip_unknown,
    KV_FIELD(LedgerErrorBody, error),
    KV_FIELD(LedgerErrorBody, code),
    KV_FIELD(LedgerErrorBody, details, skip_if_absent))

inline constexpr std::string_view kOverloadedText = "too many concurrent queries; try again shortly";

struct LedgerApiError {
    enum class Kind {
        bad_request,     // 400 "bad_request"
        not_found,       // 404 "not_found"
        overloaded,      // 503 "overloaded"
        internal,        // 500 "internal", details {"cause": outermost message}
        buffer_full,     // 503 "buffer_full": ingest refused while the buffer holds its byte cap
        not_implemented  // 501 "not_implemented": a route whose work this build does not carry
    };
    Kind kind = Kind::internal;
    std::string message;

    static LedgerApiError bad_request(std::string m) { return {Kind::bad_request, std::move(m)}; }
    static LedgerApiError not_found(std::string m) { return {Kind::not_found, std::move(m)}; }
    static LedgerApiError overloaded() { return {Kind::overloaded, std::string(kOverloadedText)}; }
    // Keeps the failure's outermost message only; its causes stay in the log.
    static LedgerApiError internal(const Error& e) { return {Kind::internal, e.message()}; }
    static LedgerApiError not_implemented(std::string m) { return {Kind::not_implemented, std::move(m)}; }

    // NotFound stays not found, a full buffer and an unsupported step keep their answers, the rest is
    // internal.
    static LedgerApiError from(const Error& e);
};

platform::http::Response ledger_error_response(const LedgerApiError& e);

}  // namespace korvane::ledger
