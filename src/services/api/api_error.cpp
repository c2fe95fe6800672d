#include "services/api/api_error.hpp"

#include <fmt/format.h>

namespace korvane::api {

namespace {

using platform::http::status;
using K = ApiError::Kind;

struct Row {
    status code;
    const char* error_code;
    const char* prefix;
};

Row row(K k) {
    switch (k) {
        case K::AcceptedDetailed: return {status::accepted, "calculation_pending", "accepted: "};
        case K::UnprocessableDetailed: return {status::unprocessable_entity, "unprocessable_entity", "unprocessable: "};
        case K::InvalidArgument:
        case K::InvalidArgumentDetailed: return {status::bad_request, "invalid_argument", "invalid argument: "};
        case K::NotFound: return {status::not_found, "not_found", "not found: "};
        case K::Conflict:
        case K::ConflictDetailed: return {status::conflict, "conflict", "conflict: "};
        case K::PreconditionRequired:
            return {status::precondition_required, "precondition_required", "precondition required: "};
        case K::PasswordChangeRequired:
            return {status::precondition_required, "password_change_required", "password change required: "};
        case K::PreconditionFailed: return {status::precondition_failed, "precondition_failed", "precondition failed: "};
        case K::Unauthenticated: return {status::unauthorized, "unauthenticated", "unauthenticated: "};
        case K::CaptchaRequired: return {status::unauthorized, "captcha_required", "captcha required: "};
        case K::Forbidden: return {status::forbidden, "forbidden", "forbidden: "};
        case K::PaymentRequired: return {status::payment_required, "payment_required", "payment required: "};
        case K::TooManyRuns: return {status::too_many_requests, "too_many_runs", "too many runs: "};
        case K::TooManyRequests: return {status::too_many_requests, "too_many_requests", "too many requests: "};
        case K::NotImplemented: return {status::not_implemented, "not_implemented", "not implemented: "};
        case K::Gone: return {status::gone, "gone", "gone: "};
        case K::ServiceUnavailable: return {status::service_unavailable, "unavailable", "service unavailable: "};
        case K::BadGateway: return {status::bad_gateway, "bad_gateway", "bad gateway: "};
        case K::Internal: break;
    }
    return {status::internal_server_error, "internal", ""};
}

}  // namespace

ApiError ApiError::accepted_detailed(std::string m, platform::json::Value d) { return {K::AcceptedDetailed, std::move(m), std::move(d)}; }
ApiError ApiError::unprocessable_detailed(std::string m, platform::json::Value d) { return {K::UnprocessableDetailed, std::move(m), std::move(d)}; }
ApiError ApiError::invalid_argument(std::string m) { return {K::InvalidArgument, std::move(m), std::nullopt}; }
ApiError ApiError::invalid_argument_detailed(std::string m, platform::json::Value d) { return {K::InvalidArgumentDetailed, std::move(m), std::move(d)}; }
ApiError ApiError::not_found(std::string m) { return {K::NotFound, std::move(m), std::nullopt}; }
ApiError ApiError::conflict(std::string m) { return {K::Conflict, std::move(m), std::nullopt}; }
ApiError ApiError::conflict_detailed(std::string m, platform::json::Value d) { return {K::ConflictDetailed, std::move(m), std::move(d)}; }
ApiError ApiError::precondition_required(std::string m) { return {K::PreconditionRequired, std::move(m), std::nullopt}; }
ApiError ApiError::password_change_required(std::string m) { return {K::PasswordChangeRequired, std::move(m), std::nullopt}; }
ApiError ApiError::precondition_failed(std::string m, platform::json::Value d) { return {K::PreconditionFailed, std::move(m), std::move(d)}; }
ApiError ApiError::unauthenticated(std::string m) { return {K::Unauthenticated, std::move(m), std::nullopt}; }
ApiError ApiError::captcha_required(std::string m, platform::json::Value d) { return {K::CaptchaRequired, std::move(m), std::move(d)}; }
ApiError ApiError::forbidden(std::string m) { return {K::Forbidden, std::move(m), std::nullopt}; }
ApiError ApiError::payment_required(std::string m, platform::json::Value d) { return {K::PaymentRequired, std::move(m), std::move(d)}; }
ApiError ApiError::too_many_runs(std::string m) { return {K::TooManyRuns, std::move(m), std::nullopt}; }
ApiError ApiError::too_many_requests(std::string m) { return {K::TooManyRequests, std::move(m), std::nullopt}; }
ApiError ApiError::not_implemented(std::string m) { return {K::NotImplemented, std::move(m), std::nullopt}; }
ApiError ApiError::gone(std::string m) { return {K::Gone, std::move(m), std::nullopt}; }
ApiError ApiError::service_unavailable(std::string m) { return {K::ServiceUnavailable, std::move(m), std::nullopt}; }
ApiError ApiError::bad_gateway(std::string m) { return {K::BadGateway, std::move(m), std::nullopt}; }
ApiError ApiError::internal(Error e) {
    ApiError out(K::Internal, std::string(), std::nullopt);
    out.error_ = std::move(e);
    return out;
}

const std::string& ApiError::message() const { return error_ ? error_->message() : message_; }

std::string ApiError::display() const {
    if (kind_ == K::Internal) return "internal error";
    return std::string(row(kind_).prefix) + message_;
}

platform::http::ErrorReply http_error(const ApiError& e) {
    Row r = row(e.kind());
    return platform::http::ErrorReply{r.code, r.error_code, e.message(), e.details()};
}

platform::http::ErrorReply not_built_reply(std::string_view area) {
    return platform::http::ErrorReply{status::not_implemented, "not_built",
                                      fmt::format("not built into this server yet: {}", area), std::nullopt};
}

}  // namespace korvane::api
