#include "services/insights/config.hpp"

#include <set>

#include "platform/config/layering.hpp"
#include "platform/text/text.hpp"

namespace korvane::insights {

using platform::text::is_blank;
using platform::config::layer_section;
using platform::config::under;

insights::InsightsArgs apply_insights_config(insights::InsightsArgs a, const InsightsConfig& s) {
    using A = insights::InsightsArgs;
    using C = InsightsConfig;
    layer_section(a, s, under(&A::bind, &C::bind), under(&A::scan_row_budget, &C::scan_row_budget),
                  under(&A::max_files_per_scan, &C::max_files_per_scan),
                  under(&A::exec_timeout_secs, &C::exec_timeout_secs),
                  under(&A::max_treemap_slices, &C::max_treemap_slices));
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
