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
    field("name", &MetricsExtraProcess::name),
    field("pid", &MetricsExtraProcess::pid))
}  // namespace korvane::metrics

namespace korvane::metrics {

// Every field optional; unknown keys are skipped at every level.

struct MetricsHostConfig {
    std::optional<bool> enabled;
    std::optional<bool> include_load_avg;
    std::optional<bool> include_per_cpu;
};
KORVANE_RECORD(MetricsHostConfig, "MetricsHostConfig", skip_unknown,
    field("enabled", &MetricsHostConfig::enabled),
    field("include_load_avg", &MetricsHostConfig::include_load_avg),
    field("include_per_cpu", &MetricsHostConfig::include_per_cpu))

using MetricsExtraProcess = metrics::MetricsExtraProcess;

struct MetricsProcessesConfig {
    std::optional<bool> enabled;
    std::optional<std::string> api_base_url;
    std::optional<std::uint64_t> api_poll_secs;
    std::vector<MetricsExtraProcess> extra;
};
KORVANE_RECORD(MetricsProcessesConfig, "MetricsProcessesConfig", skip_unknown,
    field("enabled", &MetricsProcessesConfig::enabled),
    field("api_base_url", &MetricsProcessesConfig::api_base_url),
    field("api_poll_secs", &MetricsProcessesConfig::api_poll_secs),
    field("extra", &MetricsProcessesConfig::extra, defaulted))

struct MetricsSinkConfig {
    std::optional<std::string> url;
    std::optional<std::string> schema_host;
    std::optional<std::string> schema_process;
    std::optional<std::string> on_unavailable;
    std::optional<std::string> token;
};
KORVANE_RECORD(MetricsSinkConfig, "MetricsSinkConfig", skip_unknown,
    field("url", &MetricsSinkConfig::url),
    field("schema_host", &MetricsSinkConfig::schema_host),
    field("schema_process", &MetricsSinkConfig::schema_process),
    field("on_unavailable", &MetricsSinkConfig::on_unavailable),
    field("token", &MetricsSinkConfig::token))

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
    field("bind", &MetricsConfig::bind),
    field("sample_interval_secs", &MetricsConfig::sample_interval_secs),
    field("emit_interval_secs", &MetricsConfig::emit_interval_secs),
    field("host_label", &MetricsConfig::host_label),
    field("host", &MetricsConfig::host, defaulted),
    field("processes", &MetricsConfig::processes, defaulted),
    field("sink", &MetricsConfig::sink, defaulted))

// Lays the section over the settings; fails only on an `on_unavailable` other than "drop".
Result<metrics::MetricsArgs> apply_metrics_config(metrics::MetricsArgs args, const MetricsConfig& section);

// The checks the sampler runs before it binds; the first failing rule gives the message.
Status validate_metrics_config(const metrics::MetricsArgs& args);

}  // namespace korvane::metrics

template <>
inline constexpr std::string_view korvane::platform::config::section_key<korvane::metrics::MetricsConfig> = "metrics";
