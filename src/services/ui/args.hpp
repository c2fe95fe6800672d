#pragma once

#include <string>
#include <string_view>

namespace korvane::ui {

namespace ui_defaults {
inline constexpr std::string_view bind = "127.0.0.1:8080";
// Empty: serve the UI files built into the executable.
inline constexpr std::string_view static_dir = "";
inline constexpr std::string_view api_proxy_url = "http://127.0.0.1:8090";
}  // namespace ui_defaults

// Options of `ui`.
struct UiArgs {
    std::string bind{ui_defaults::bind};
    std::string static_dir{ui_defaults::static_dir};
    std::string api_proxy_url{ui_defaults::api_proxy_url};

    friend bool operator==(const UiArgs&, const UiArgs&) = default;
};

}  // namespace korvane::ui
