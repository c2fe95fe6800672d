#include "services/metrics/command.hpp"

#include "platform/cli/option_set.hpp"

namespace korvane::metrics {

using platform::cli::parse_or_exit;
using platform::cli::try_parse_command_args;

using platform::cli::Arg;
using platform::cli::ArgGroup;
using platform::cli::Command;
using platform::cli::Matches;

Command metrics_command() {
    Command cmd("korvane metrics");
    cmd.about = "Sample host + korvane-supervised process resource usage and emit events to a ledger service.";
    cmd.arg(Arg::option("bind").env_var("KORVANE_METRICS_BIND").default_(std::string(MetricsArgs{}.bind)));
    cmd.group(ArgGroup{.id = "Config", .members = {"bind"}, .multiple = true, .required = false});
    return cmd;
}

Result<MetricsArgs> read_metrics_args(const Matches& m) {
    MetricsArgs a;
    KV_TRY(a.bind, m.get_required<std::string>("bind"));
    return a;
}

std::expected<MetricsArgs, platform::cli::Exit> try_parse_metrics_args(std::span<const std::string> words,
                                                                       const platform::cli::EnvLookup& env) {
    return try_parse_command_args<MetricsArgs>(metrics_command, read_metrics_args, words, env);
}

Result<MetricsArgs> parse_metrics_args(std::span<const std::string> words, const MetricsConfig& section) {
    return metrics::apply_metrics_config(parse_or_exit(try_parse_metrics_args(words)), section);
}

}  // namespace korvane::metrics
