#include "services/insights/config.hpp"

#include <set>

#include "platform/config/layering.hpp"
#include "platform/text/text.hpp"

namespace korvane::insights {

using platform::text::is_blank;
using platform::config::layer_default;

insights::InsightsArgs apply_insights_config(insights::InsightsArgs a, const InsightsConfig& s) {
    namespace d = insights::insights_defaults;
    layer_default(a.bind, d::bind, s.bind);
    layer_default(a.scan_row_budget, d::scan_row_budget, s.scan_row_budget);
    layer_default(a.max_files_per_scan, d::max_files_per_scan, s.max_files_per_scan);
    layer_default(a.exec_timeout_secs, d::exec_timeout_secs, s.exec_timeout_secs);
    layer_default(a.max_treemap_slices, d::max_treemap_slices, s.max_treemap_slices);
    a.datasets = s.datasets;
    return a;
}


Status validate_insights_config(const insights::InsightsArgs& a) {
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

}  // namespace korvane::insights
