#pragma once

#include <optional>
#include <string>
#include "platform/records/record.hpp"

namespace korvane::config {

// `[update]`: where software updates come from.
struct UpdateConfig {
    std::optional<std::string> url;
    std::optional<std::string> channel;
    // Read and kept; this build does not act on it, nor on `pin_version`.
    bool auto_check = false;
    std::optional<std::string> pin_version;

    friend bool operator==(const UpdateConfig&, const UpdateConfig&) = default;
};

KORVANE_RECORD(UpdateConfig, "UpdateConfig", skip_unknown,
    field("url", &UpdateConfig::url),
    field("channel", &UpdateConfig::channel),
    field("auto_check", &UpdateConfig::auto_check, defaulted),
    field("pin_version", &UpdateConfig::pin_version))

}  // namespace korvane::config
