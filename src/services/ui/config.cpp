#include "services/ui/config.hpp"

#include "platform/config/layering.hpp"

namespace korvane::ui {

using platform::config::layer_default;

ui::UiArgs apply_ui_config(ui::UiArgs a, const UiConfig& s) {
    namespace d = ui::ui_defaults;
    layer_default(a.bind, d::bind, s.bind);
    layer_default(a.static_dir, d::static_dir, s.static_dir);
    layer_default(a.api_proxy_url, d::api_proxy_url, s.api_proxy_url);
    return a;
}


}  // namespace korvane::ui
