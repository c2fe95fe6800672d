#pragma once

#include <optional>
#include <string>

#include "main/options/ui_args.hpp"
#include "platform/records/record.hpp"

namespace korvane::config {

struct AppConfig;

// The `[ui]` section: settings of the UI server.
struct UiConfig {
    std::optional<std::string> bind;
    std::optional<std::string> static_dir;
    std::optional<std::string> api_proxy_url;

    friend bool operator==(const UiConfig&, const UiConfig&) = default;
};

// Lays `[ui]` under the parsed `ui` options; a set key is taken unchanged, even when empty.
options::UiArgs apply_ui_config(options::UiArgs args, const UiConfig& section);
options::UiArgs apply_ui_config(options::UiArgs args, const AppConfig& config);

KORVANE_RECORD(UiConfig, "UiConfig", skip_unknown,
    field("bind", &UiConfig::bind),
    field("static_dir", &UiConfig::static_dir),
    field("api_proxy_url", &UiConfig::api_proxy_url))

}  // namespace korvane::config
