// The service token guard: a supervised service answers only callers that present its service
// token ("Authorization: Bearer <token>"). Depends on platform/http and platform/crypto.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/router.hpp"

namespace korvane::svc_auth {

inline constexpr std::string_view refusal_text = "missing or invalid service token";

// Whether the first Authorization value carries the token: visible ASCII or tabs only, "Bearer "
// exactly (letter case, one space), then the token byte for byte, compared in constant time.
bool service_token_accepted(std::string_view expected_token, std::optional<std::string_view> authorization);

// Wraps a whole service router, after its routes are added. Without a token every request passes;
// otherwise a refused request is answered 401 with the plain-text refusal and never reaches a
// handler.
platform::http::Layer require_service_token(std::optional<std::string> token);

}  // namespace korvane::svc_auth
