// The UI server's `[ui]` section, its options and their layering. Depends on platform only.
#pragma once

#include <optional>
#include <string>

#include "services/ui/args.hpp"
#include "platform/records/record.hpp"

namespace korvane::ui {

// The `[ui]` section: settings of the UI server.
struct UiConfig {
    std::optional<std::string> bind;
    std::optional<std::string> static_dir;
    std::optional<std::string> api_proxy_url;

    friend bool operator==(const UiConfig&, const UiConfig&) = default;
};

// Lays `[ui]` under the parsed `ui` options; a set key is taken unchanged, even when empty.
ui::UiArgs apply_ui_config(ui::UiArgs args, const UiConfig& section);

KORVANE_RECORD(UiConfig, "UiConfig", skip_unknown,
    KV_FIELD(UiConfig, bind),
    KV_FIELD(UiConfig, static_dir),
    KV_FIELD(UiConfig, api_proxy_url))

}  // namespace korvane::ui
