#include "main/config/insights.hpp"

#include <set>

#include "main/config/app_config.hpp"
#include "main/config/layering.hpp"
#include "platform/text/text.hpp"

namespace korvane::config {
using namespace platform::text;

options::InsightsArgs apply_insights_config(options::InsightsArgs a, const InsightsConfig& s) {
    namespace d = options::insights_defaults;
    layer_default(a.bind, d::bind, s.bind);
    layer_default(a.scan_row_budget, d::scan_row_budget, s.scan_row_budget);
    layer_default(a.max_files_per_scan, d::max_files_per_scan, s.max_files_per_scan);
    layer_default(a.exec_timeout_secs, d::exec_timeout_secs, s.exec_timeout_secs);
    layer_default(a.max_treemap_slices, d::max_treemap_slices, s.max_treemap_slices);
    a.datasets = s.datasets;
    return a;
}

options::InsightsArgs apply_insights_config(options::InsightsArgs args, const AppConfig& config) {
    return apply_insights_config(std::move(args), config.insights);
}

Status validate_insights_config(const options::InsightsArgs& a) {
    if (a.scan_row_budget == 0) return fail("insights.scan_row_budget must be > 0");
    if (a.max_files_per_scan == 0) return fail("insights.max_files_per_scan must be > 0");
    if (a.exec_timeout_secs == 0) return fail("insights.exec_timeout_secs must be > 0");
    if (a.max_treemap_slices == 0) return fail("insights.max_treemap_slices must be > 0");
    std::set<std::string_view> seen;
    for (const auto& ds : a.datasets) {
        if (is_blank(ds.id)) return fail("insights.datasets: id must not be empty");
        // Ids compare as written: "sales" and "sales " are two datasets.
        if (!seen.insert(ds.id).second) return failf("insights.datasets: duplicate id `{}`", ds.id);
        if (is_blank(ds.name)) return failf("insights.datasets[{}].name must not be empty", ds.id);
        if (is_blank(ds.path)) return failf("insights.datasets[{}].path must not be empty", ds.id);
    }
    return {};
}

}  // namespace korvane::config
