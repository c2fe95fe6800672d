// The `[metrics]` section as read from the file, its layering over the `metrics` command's
// settings and the checks those settings pass before the sampler starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "services/metrics/args.hpp"
#include "platform/base/error.hpp"
#include "platform/config/section.hpp"
#include "platform/records/record.hpp"

namespace korvane::metrics {
// Both fields are required in every entry.
KORVANE_RECORD(MetricsExtraProcess, "MetricsExtraProcess", skip_unknown,
    KV_FIELD(MetricsExtraProcess, name),
    KV_FIELD(MetricsExtraProcess, pid))
}  // namespace korvane::metrics

namespace korvane::metrics {

// Every field optional; unknown keys are skipped at every level.

struct MetricsHostConfig {
    std::optional<bool> enabled;
    std::optional<bool> include_load_avg;
    std::optional<bool> include_per_cpu;
};
KORVANE_RECORD(MetricsHostConfig, "MetricsHostConfig", skip_unknown,
    KV_FIELD(MetricsHostConfig, enabled),
    KV_FIELD(MetricsHostConfig, include_load_avg),
    KV_FIELD(MetricsHostConfig, include_per_cpu))

using MetricsExtraProcess = metrics::MetricsExtraProcess;

struct MetricsProcessesConfig {
    std::optional<bool> enabled;
    std::optional<std::string> api_base_url;
    std::optional<std::uint64_t> api_poll_secs;
    std::vector<MetricsExtraProcess> extra;
};
KORVANE_RECORD(MetricsProcessesConfig, "MetricsProcessesConfig", skip_unknown,
    KV_FIELD(MetricsProcessesConfig, enabled),
    KV_FIELD(MetricsProcessesConfig, api_base_url),
    KV_FIELD(MetricsProcessesConfig, api_poll_secs),
    KV_FIELD(MetricsProcessesConfig, extra, defaulted))

struct MetricsSinkConfig {
    std::optional<std::string> url;
    std::optional<std::string> schema_host;
    std::optional<std::string> schema_process;
    std::optional<std::string> on_unavailable;
    std::optional<std::string> token;
};
KORVANE_RECORD(MetricsSinkConfig, "MetricsSinkConfig", skip_unknown,
    KV_FIELD(MetricsSinkConfig, url),
    KV_FIELD(MetricsSinkConfig, schema_host),
    KV_FIELD(MetricsSinkConfig, schema_process),
    KV_FIELD(MetricsSinkConfig, on_unavailable),
    KV_FIELD(MetricsSinkConfig, token))

struct MetricsConfig {
    std::optional<std::string> bind;
    std::optional<std::uint64_t> sample_interval_secs;
    std::optional<std::uint64_t> emit_interval_secs;
    std::optional<std::string> host_label;
    MetricsHostConfig host;
    MetricsProcessesConfig processes;
    MetricsSinkConfig sink;
};
KORVANE_RECORD(MetricsConfig, "MetricsConfig", skip_unknown,
    KV_FIELD(MetricsConfig, bind),
    KV_FIELD(MetricsConfig, sample_interval_secs),
    KV_FIELD(MetricsConfig, emit_interval_secs),
    KV_FIELD(MetricsConfig, host_label),
    KV_FIELD(MetricsConfig, host, defaulted),
    KV_FIELD(MetricsConfig, processes, defaulted),
    KV_FIELD(MetricsConfig, sink, defaulted))

// Lays the section over the settings; fails only on an `on_unavailable` other than "drop".
Result<metrics::MetricsArgs> apply_metrics_config(metrics::MetricsArgs args, const MetricsConfig& section);

// The checks the sampler runs before it binds; the first failing rule gives the message.
Status validate_metrics_config(const metrics::MetricsArgs& args);

}  // namespace korvane::metrics

template <>
inline constexpr std::string_view korvane::platform::config::section_key<korvane::metrics::MetricsConfig> = "metrics";
