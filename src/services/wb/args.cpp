#include "services/wb/args.hpp"

namespace korvane::wb {

using platform::cli::parse_or_exit;

using platform::cli::Arg;
using platform::cli::ArgGroup;
using platform::cli::Command;
using platform::cli::Matches;
using platform::cli::ValueParser;

Command wb_command() {
    Command cmd("korvane wb");
    cmd.about = "Read-only Wildberries connector worker";
    cmd.group(ArgGroup{.id = "Args", .members = {"bind", "config"}, .multiple = true, .required = false});
    cmd.arg(Arg::option("bind").default_(std::string(WbArgs{}.bind)))
        .arg(Arg::option("config").kind(ValueParser::path()));
    return cmd;
}

Result<WbArgs> read_wb_args(const Matches& m) {
    WbArgs w;
    KV_TRY(w.bind, m.get_required<std::string>("bind"));
    KV_TRY(auto config, m.get_one<std::string>("config"));
    if (config) w.config = std::filesystem::path(*config);
    return w;
}

std::expected<WbArgs, platform::cli::Exit> try_parse_wb_args(std::span<const std::string> words,
                                                             const platform::cli::EnvLookup& env) {
    return platform::cli::parse_record<WbArgs>(wb_command(), words, env, read_wb_args);
}

WbArgs parse_wb_args(std::span<const std::string> words) { return parse_or_exit(try_parse_wb_args(words)); }

}  // namespace korvane::wb
