// The capability catalogue compiled into the program: the keys roles may grant, their labels and
// categories, and the preset roles seeded at start.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/base/error.hpp"

namespace korvane::platform::sqlite {
class Connection;
}

namespace korvane::api::identity {

struct Capability {
    std::string_view key;
    std::string_view label;
    std::string_view category;  // "menu" or "action"
};

extern const std::array<Capability, 15> MENU_CAPABILITIES;
extern const std::array<Capability, 33> ACTION_CAPABILITIES;

struct SystemRole {
    std::string_view name;
    std::string_view label;
    std::string_view description;
    std::span<const std::string_view> capabilities;
};

// desk_operator, data_designer, data_analyst, service_operator, auditor, in seeding order.
extern const std::array<SystemRole, 5> SYSTEM_ROLES;

// The entry with exactly this key, menu catalogue first.
std::optional<Capability> find_capability(std::string_view key);
// Exactly one of the fifteen menu keys (byte for byte).
bool is_menu_capability(std::string_view key);
bool is_action_capability(std::string_view key);

// The id of the role named member, on a connection whose lock the caller holds. Fails when the
// role is missing: seeding has not run.
Result<std::int64_t> member_role_id(platform::sqlite::Connection& conn);
// Whether the one-shot change `revision` has been recorded.
Result<bool> seed_revision_applied(platform::sqlite::Connection& conn, std::string_view revision);

}  // namespace korvane::api::identity
