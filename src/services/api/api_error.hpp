// The API server's error type: every handler and guard reports failure as one ApiError, which the
// HTTP kit renders as the system's error body through the http_error() trait.
#pragma once

#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/http/errors.hpp"
#include "platform/json/json.hpp"

namespace korvane::api {

class ApiError {
public:
    enum class Kind {
        AcceptedDetailed,
        UnprocessableDetailed,
        InvalidArgument,
        InvalidArgumentDetailed,
        NotFound,
        Conflict,
        ConflictDetailed,
        PreconditionRequired,
        PasswordChangeRequired,
        PreconditionFailed,
        Unauthenticated,
        CaptchaRequired,
        Forbidden,
        PaymentRequired,
        TooManyRuns,
        TooManyRequests,
        NotImplemented,
        Gone,
        ServiceUnavailable,
        BadGateway,
        Internal,
    };

    static ApiError accepted_detailed(std::string m, platform::json::Value d);
    static ApiError unprocessable_detailed(std::string m, platform::json::Value d);
    static ApiError invalid_argument(std::string m);
    static ApiError invalid_argument_detailed(std::string m, platform::json::Value d);
    static ApiError not_found(std::string m);
    static ApiError conflict(std::string m);
    static ApiError conflict_detailed(std::string m, platform::json::Value d);
    static ApiError precondition_required(std::string m);
    static ApiError password_change_required(std::string m);
    static ApiError precondition_failed(std::string m, platform::json::Value d);
    static ApiError unauthenticated(std::string m);
    static ApiError captcha_required(std::string m, platform::json::Value d);
    static ApiError forbidden(std::string m);
    static ApiError payment_required(std::string m, platform::json::Value d);
    static ApiError too_many_runs(std::string m);
    static ApiError too_many_requests(std::string m);
    static ApiError not_implemented(std::string m);
    static ApiError gone(std::string m);
    static ApiError service_unavailable(std::string m);
    static ApiError bad_gateway(std::string m);
    static ApiError internal(Error e);

    Kind kind() const { return kind_; }
    // The variant's message; for Internal the outermost message of the error.
    const std::string& message() const;
    const std::optional<platform::json::Value>& details() const { return details_; }
    const std::optional<Error>& cause() const { return error_; }
    // "not found: ...", "internal error": the form written into logs and other errors' context.
    std::string display() const;

private:
    ApiError(Kind k, std::string m, std::optional<platform::json::Value> d)
        : kind_(k), message_(std::move(m)), details_(std::move(d)) {}

    Kind kind_;
    std::string message_;
    std::optional<platform::json::Value> details_;
    std::optional<Error> error_;
};

// Status, code, message and details of the answer; found by the HTTP kit through ADL.
platform::http::ErrorReply http_error(const ApiError& e);

// The answer of routes whose subsystem is not part of this build yet: 501, code "not_built".
platform::http::ErrorReply not_built_reply(std::string_view area);

template <class T>
using ApiResult = std::expected<T, ApiError>;

}  // namespace korvane::api
