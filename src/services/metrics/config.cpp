#include "services/metrics/config.hpp"

#include <utility>

#include "platform/text/text.hpp"

namespace korvane::metrics {

using platform::text::is_blank;
using platform::text::trim_unicode_ws;
namespace {

template <class T>
void take(T& setting, const std::optional<T>& file) {
    if (file) setting = *file;
}

}  // namespace

Result<metrics::MetricsArgs> apply_metrics_config(metrics::MetricsArgs a, const MetricsConfig& f) {
    if (a.bind == metrics::metrics_defaults::bind && f.bind) a.bind = *f.bind;
    take(a.sample_interval_secs, f.sample_interval_secs);
    take(a.emit_interval_secs, f.emit_interval_secs);
    if (f.host_label) a.host_label = f.host_label;
    take(a.host.enabled, f.host.enabled);
    take(a.host.include_load_avg, f.host.include_load_avg);
    take(a.host.include_per_cpu, f.host.include_per_cpu);
    take(a.processes.enabled, f.processes.enabled);
    take(a.processes.api_base_url, f.processes.api_base_url);
    take(a.processes.api_poll_secs, f.processes.api_poll_secs);
    a.processes.extra = f.processes.extra;
    take(a.sink.url, f.sink.url);
    take(a.sink.schema_host, f.sink.schema_host);
    take(a.sink.schema_process, f.sink.schema_process);
    if (f.sink.on_unavailable) {
        std::string mode(trim_unicode_ws(*f.sink.on_unavailable));
        for (char& c : mode) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (mode != "drop") return failf("unsupported metrics.sink.on_unavailable: {} (expected `drop`)", mode);
    }
    if (f.sink.token) a.sink.token = f.sink.token;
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
