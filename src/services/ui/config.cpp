#include "services/ui/config.hpp"

#include "platform/config/layering.hpp"

namespace korvane::ui {

using platform::config::layer_section;
using platform::config::under;

ui::UiArgs apply_ui_config(ui::UiArgs a, const UiConfig& s) {
    using A = ui::UiArgs;
    layer_section(a, s, under(&A::bind, &UiConfig::bind), under(&A::static_dir, &UiConfig::static_dir),
                  under(&A::api_proxy_url, &UiConfig::api_proxy_url));
    return a;
}

}  // namespace korvane::ui
