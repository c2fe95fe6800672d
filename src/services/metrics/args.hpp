// Settings of the `metrics` command: the one option (`bind`) and the built-in values of the
// settings that only the `[metrics]` section changes. Data only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::metrics {

// A further process to sample besides the supervised ones.
struct MetricsExtraProcess {
    std::string name;
    std::uint32_t pid = 0;

    friend bool operator==(const MetricsExtraProcess&, const MetricsExtraProcess&) = default;
};

struct MetricsHostArgs {
    bool enabled = true;
    bool include_load_avg = true;
    bool include_per_cpu = false;
};

struct MetricsProcessesArgs {
    bool enabled = true;
    std::string api_base_url{"http://127.0.0.1:8090"};
    std::uint64_t api_poll_secs = 30;
    std::vector<MetricsExtraProcess> extra;
};

struct MetricsSinkArgs {
    std::string url{"http://127.0.0.1:8100"};
    std::string schema_host{"metrics_host"};
    std::string schema_process{"metrics_proc"};
    std::optional<std::string> token;
};

struct MetricsArgs {
    std::string bind{"0.0.0.0:8120"};
    std::uint64_t sample_interval_secs = 5;
    std::uint64_t emit_interval_secs = 10;
    std::optional<std::string> host_label;
    MetricsHostArgs host;
    MetricsProcessesArgs processes;
    MetricsSinkArgs sink;
};

}  // namespace korvane::metrics
