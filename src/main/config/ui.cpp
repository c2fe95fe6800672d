#include "main/config/ui.hpp"

#include "main/config/app_config.hpp"
#include "main/config/layering.hpp"

namespace korvane::config {

options::UiArgs apply_ui_config(options::UiArgs a, const UiConfig& s) {
    namespace d = options::ui_defaults;
    layer_default(a.bind, d::bind, s.bind);
    layer_default(a.static_dir, d::static_dir, s.static_dir);
    layer_default(a.api_proxy_url, d::api_proxy_url, s.api_proxy_url);
    return a;
}

options::UiArgs apply_ui_config(options::UiArgs args, const AppConfig& config) {
    return apply_ui_config(std::move(args), config.ui);
}

}  // namespace korvane::config
