// Settings of the `metrics` command: the one option (`bind`) and the built-in values of the
// settings that only the `[metrics]` section changes. Data only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::metrics {

namespace metrics_defaults {
inline constexpr std::string_view bind = "0.0.0.0:8120";
inline constexpr std::uint64_t sample_interval_secs = 5;
inline constexpr std::uint64_t emit_interval_secs = 10;
inline constexpr bool host_enabled = true;
inline constexpr bool host_include_load_avg = true;
inline constexpr bool host_include_per_cpu = false;
inline constexpr bool processes_enabled = true;
inline constexpr std::string_view api_base_url = "http://127.0.0.1:8090";
inline constexpr std::uint64_t api_poll_secs = 30;
inline constexpr std::string_view sink_url = "http://127.0.0.1:8100";
inline constexpr std::string_view schema_host = "metrics_host";
inline constexpr std::string_view schema_process = "metrics_proc";
}  // namespace metrics_defaults

// A further process to sample besides the supervised ones.
struct MetricsExtraProcess {
    std::string name;
    std::uint32_t pid = 0;

    friend bool operator==(const MetricsExtraProcess&, const MetricsExtraProcess&) = default;
};

struct MetricsHostArgs {
    bool enabled = metrics_defaults::host_enabled;
    bool include_load_avg = metrics_defaults::host_include_load_avg;
    bool include_per_cpu = metrics_defaults::host_include_per_cpu;
};

struct MetricsProcessesArgs {
    bool enabled = metrics_defaults::processes_enabled;
    std::string api_base_url{metrics_defaults::api_base_url};
    std::uint64_t api_poll_secs = metrics_defaults::api_poll_secs;
    std::vector<MetricsExtraProcess> extra;
};

struct MetricsSinkArgs {
    std::string url{metrics_defaults::sink_url};
    std::string schema_host{metrics_defaults::schema_host};
    std::string schema_process{metrics_defaults::schema_process};
    std::optional<std::string> token;
};

struct MetricsArgs {
    std::string bind{metrics_defaults::bind};
    std::uint64_t sample_interval_secs = metrics_defaults::sample_interval_secs;
    std::uint64_t emit_interval_secs = metrics_defaults::emit_interval_secs;
    std::optional<std::string> host_label;
    MetricsHostArgs host;
    MetricsProcessesArgs processes;
    MetricsSinkArgs sink;
};

}  // namespace korvane::metrics
