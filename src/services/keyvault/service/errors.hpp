// The error of every keyvault handler and the one conversion into an HTTP answer.
#pragma once

#include <string>

#include "platform/base/error.hpp"
#include "platform/http/message.hpp"

namespace korvane::keyvault {

struct KeyVaultError {
    enum class Kind { bad_request, not_found, masked, overloaded, unavailable, internal };
    Kind kind = Kind::internal;
    // The message of the first five kinds; for `internal`, the error's own top-level message.
    std::string message;

    static KeyVaultError bad_request(std::string m) { return {Kind::bad_request, std::move(m)}; }
    static KeyVaultError not_found(std::string m) { return {Kind::not_found, std::move(m)}; }
    static KeyVaultError masked(std::string m) { return {Kind::masked, std::move(m)}; }
    static KeyVaultError overloaded(std::string m) { return {Kind::overloaded, std::move(m)}; }
    static KeyVaultError unavailable(std::string m) { return {Kind::unavailable, std::move(m)}; }
    // Only the top message travels: causes (paths, OS texts) stay out of the answer.
    static KeyVaultError internal(const Error& e) { return {Kind::internal, e.message()}; }
};

inline constexpr std::string_view kShuttingDown = "keyvault is shutting down and no longer accepts ingests";

// {"error", "code", "details"?} with the kind's status.
platform::http::Response into_response(const KeyVaultError& e);

}  // namespace korvane::keyvault
