#include "services/usage/args.hpp"

#include "platform/config/options.hpp"

#include "platform/cli/option_set.hpp"

namespace korvane::usage {

using platform::config::read_options;
using platform::cli::parse_or_exit;
using platform::cli::try_parse_command_args;

using platform::cli::Arg;
using platform::cli::ArgGroup;
using platform::cli::Command;
using platform::cli::Matches;
using platform::cli::ValueParser;

namespace {

ArgGroup group_of(std::string id, const Command& c) {
    ArgGroup g{.id = std::move(id), .members = {}, .multiple = true, .required = false};
    for (const Arg& a : c.args) g.members.push_back(a.id);
    return g;
}

}  // namespace

Command usage_command() {
    namespace d = usage_defaults;
    Command serve("serve");
    serve.about = "Run the usage service (central ingest receiver, or the local collector)";
    serve
        .arg(Arg::option("mode").default_(std::string(d::mode)).with_help(
            "`ingest` (central receiver) or `local` (embedded collector \xE2\x80\x94 hosted by the api today, so this "
            "is reserved)"))
        .arg(Arg::option("bind").default_(std::string(d::bind)))
        .arg(Arg::option("ledger_url")
                 .default_(std::string(d::ledger_url))
                 .with_help("Base URL of the ledger this receiver writes accepted events to"))
        .arg(Arg::flag("require_https")
                 .default_("false")
                 .with_help("Require `X-Forwarded-Proto: https` (TLS terminated at the edge). Default off for local "
                            "runs; turn ON behind a real reverse proxy"))
        .arg(Arg::option("dedup_window")
                 .kind(ValueParser::u64())
                 .default_(std::to_string(d::dedup_window))
                 .with_help("event_id dedup window size"));
    serve.group(group_of("ServeArgs", serve));

    Command rollup("rollup");
    rollup.about =
        "Materialize the usage_rollup family from raw usage_event rows (one-shot; point cron/systemd-timer at it, or "
        "call it after ingest)";
    rollup
        .arg(Arg::option("ledger_url")
                 .default_(std::string(d::ledger_url))
                 .with_help("Base URL of the ledger holding the raw usage_event family"))
        .arg(Arg::option("since_hours")
                 .kind(ValueParser::u64())
                 .default_(std::to_string(d::since_hours))
                 .with_help("Materialize events from the last N hours (default 25 so the just-closed hour is always "
                            "covered)"))
        .arg(Arg::option("period")
                 .default_(std::string(d::period))
                 .with_help("Window granularity: `hour` or `day`"));
    rollup.group(group_of("RollupArgs", rollup));

    Command cmd("usage");
    cmd.about = "Korvane usage telemetry service";
    cmd.subcommand_required = true;
    cmd.help_when_empty = true;
    cmd.subcommand(std::move(serve)).subcommand(std::move(rollup));
    return cmd;
}

Result<UsageArgs> read_usage_args(const Matches& m) {
    const std::string* name = m.subcommand_name();
    if (!name) return fail("a subcommand is required but one was not provided");
    const Matches& s = *m.subcommand_matches();
    if (*name == "serve") {
        UsageServeArgs a;
        KV_TRY_VOID(read_options(s, a, KV_OPTION(UsageServeArgs, mode), KV_OPTION(UsageServeArgs, bind),
                                 KV_OPTION(UsageServeArgs, ledger_url), KV_OPTION(UsageServeArgs, require_https),
                                 KV_OPTION(UsageServeArgs, dedup_window)));
        return a;
    }
    if (*name == "rollup") {
        UsageRollupArgs a;
        KV_TRY_VOID(read_options(s, a, KV_OPTION(UsageRollupArgs, ledger_url), KV_OPTION(UsageRollupArgs, since_hours),
                                 KV_OPTION(UsageRollupArgs, period)));
        return a;
    }
    return failf("the subcommand '{}' wasn't recognized", *name);
}

std::expected<UsageArgs, platform::cli::Exit> try_parse_usage_args(std::span<const std::string> words,
                                                                   const platform::cli::EnvLookup& env) {
    return try_parse_command_args<UsageArgs>(usage_command, read_usage_args, words, env);
}

UsageArgs parse_usage_args(std::span<const std::string> words) { return parse_or_exit(try_parse_usage_args(words)); }

}  // namespace korvane::usage
