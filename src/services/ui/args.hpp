#pragma once

#include <string>
#include <string_view>

namespace korvane::ui {

// Options of `ui`.
struct UiArgs {
    std::string bind{"127.0.0.1:8080"};
    std::string static_dir{""};
    std::string api_proxy_url{"http://127.0.0.1:8090"};

    friend bool operator==(const UiArgs&, const UiArgs&) = default;
};

}  // namespace korvane::ui
