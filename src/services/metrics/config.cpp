#include "services/metrics/config.hpp"

#include <utility>

#include "platform/config/layering.hpp"
#include "platform/text/text.hpp"

namespace korvane::metrics {

using platform::text::is_blank;
using platform::text::trim_unicode_ws;
using platform::config::layer_section;
using platform::config::under;
using platform::config::whenever_set;
Result<metrics::MetricsArgs> apply_metrics_config(metrics::MetricsArgs a, const MetricsConfig& f) {
    using A = metrics::MetricsArgs;
    using C = MetricsConfig;
    // Only `bind` is an option; every other key the file sets decides.
    layer_section(a, f, under(&A::bind, &C::bind),
                  under(&A::sample_interval_secs, &C::sample_interval_secs, whenever_set),
                  under(&A::emit_interval_secs, &C::emit_interval_secs, whenever_set),
                  under(&A::host_label, &C::host_label, whenever_set));
    using H = MetricsHostConfig;
    using HA = metrics::MetricsHostArgs;
    layer_section(a.host, f.host, under(&HA::enabled, &H::enabled, whenever_set),
                  under(&HA::include_load_avg, &H::include_load_avg, whenever_set),
                  under(&HA::include_per_cpu, &H::include_per_cpu, whenever_set));
    using P = MetricsProcessesConfig;
    using PA = metrics::MetricsProcessesArgs;
    layer_section(a.processes, f.processes, under(&PA::enabled, &P::enabled, whenever_set),
                  under(&PA::api_base_url, &P::api_base_url, whenever_set),
                  under(&PA::api_poll_secs, &P::api_poll_secs, whenever_set));
    a.processes.extra = f.processes.extra;
    using K = MetricsSinkConfig;
    using KA = metrics::MetricsSinkArgs;
    layer_section(a.sink, f.sink, under(&KA::url, &K::url, whenever_set),
                  under(&KA::schema_host, &K::schema_host, whenever_set),
                  under(&KA::schema_process, &K::schema_process, whenever_set),
                  under(&KA::token, &K::token, whenever_set));
    if (f.sink.on_unavailable) {
        std::string mode(trim_unicode_ws(*f.sink.on_unavailable));
        for (char& c : mode) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (mode != "drop") return failf("unsupported metrics.sink.on_unavailable: {} (expected `drop`)", mode);
    }
    return a;
}

Status validate_metrics_config(const metrics::MetricsArgs& a) {
    if (a.sample_interval_secs == 0) return fail("metrics.sample_interval_secs must be > 0");
    if (a.emit_interval_secs == 0) return fail("metrics.emit_interval_secs must be > 0");
    if (a.processes.enabled) {
        if (is_blank(a.processes.api_base_url)) {
            return fail("metrics.processes.api_base_url is required when processes.enabled = true");
        }
        if (a.processes.api_poll_secs == 0) return fail("metrics.processes.api_poll_secs must be > 0");
    }
    if (is_blank(a.sink.url)) return fail("metrics.sink.url is required");
    if (is_blank(a.sink.schema_host)) return fail("metrics.sink.schema_host is required");
    if (is_blank(a.sink.schema_process)) return fail("metrics.sink.schema_process is required");
    for (std::size_t i = 0; i < a.processes.extra.size(); ++i) {
        const auto& entry = a.processes.extra[i];
        if (is_blank(entry.name)) return failf("metrics.processes.extra[{}].name must be set", i);
        if (entry.pid == 0) return failf("metrics.processes.extra[{}].pid must be > 0", i);
    }
    return {};
}

}  // namespace korvane::metrics
