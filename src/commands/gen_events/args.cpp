#include "commands/gen_events/args.hpp"

#include "platform/config/options.hpp"

namespace korvane::commands::gen_events {

using platform::config::read_options;
using platform::cli::read_word;
using platform::cli::parse_or_exit;

using platform::cli::Arg;
using platform::cli::ArgGroup;
using platform::cli::Command;
using platform::cli::Matches;
using platform::cli::ValueParser;

Command gen_events_options_definition() {
    Command cmd("korvane gen-events");
    cmd.group(ArgGroup{.id = "Args",
                       .members = {"config", "schema_id", "count", "start", "end", "cardinality", "seed", "format",
                                   "field_overrides"},
                       .multiple = true,
                       .required = false});
    cmd.arg(Arg::option("config")
                .kind(ValueParser::path())
                .env_var("KORVANE_CONFIG")
                .must()
                .with_help("Path to a TOML file containing `[[ledger.schemas]]`. Defaults to the global --config"))
        .arg(Arg::option("schema_id")
                 .with_help("Schema id to generate for. Required when the config has more than one schema"))
        .arg(Arg::option("count").kind(ValueParser::u64()).default_("100"))
        .arg(Arg::option("start").with_help(
            "Inclusive lower bound for generated timestamps. Accepts RFC3339 or epoch millis. Defaults to `now - 2 * "
            "partition_period`"))
        .arg(Arg::option("end").with_help("Exclusive upper bound for generated timestamps. Defaults to `now`"))
        .arg(Arg::option("cardinality")
                 .kind(ValueParser::u64())
                 .default_("8")
                 .with_help("Number of distinct values used for each required field's pool"))
        .arg(Arg::option("seed")
                 .kind(ValueParser::u64())
                 .default_("0")
                 .with_help("Deterministic RNG seed. 0 (default) seeds from the wall clock"))
        .arg(Arg::option("format")
                 .kind(ValueParser::one_of({{"jsonl", "One JSON object per line"},
                                            {"batch", "Single JSON array"},
                                            {"json", "Single JSON object (only valid when `--count 1`)"}}))
                 .default_("jsonl"))
        .arg(Arg::option("field_overrides")
                 .long_("field")
                 .value("NAME=v1,v2,...")
                 .repeat()
                 .with_help("Override the value pool for a specific field. Repeatable: `--field event_type=click,view`"));
    cmd.about = "Generate synthetic events conforming to a ledger schema and write them to stdout.";
    return cmd;
}

Result<GenEventsArgs> read_gen_events_options(const Matches& m) {
    GenEventsArgs g;
    KV_TRY(std::string config, m.get_required<std::string>("config"));
    g.config = config;
    KV_TRY_VOID(read_options(m, g, KV_OPTION(GenEventsArgs, schema_id), KV_OPTION(GenEventsArgs, count),
                             KV_OPTION(GenEventsArgs, start), KV_OPTION(GenEventsArgs, end),
                             KV_OPTION(GenEventsArgs, cardinality), KV_OPTION(GenEventsArgs, seed)));
    KV_TRY(g.format, (read_word<GenEventsFormat>(m, "format", kGenEventsFormatWords)));
    KV_TRY(auto fields, m.get_many<std::string>("field_overrides"));
    if (fields) g.field_overrides = std::move(*fields);
    return g;
}

std::expected<GenEventsArgs, platform::cli::Exit> try_parse_gen_events_command(std::span<const std::string> words,
                                                                               const platform::cli::EnvLookup& env) {
    return platform::cli::parse_record<GenEventsArgs>(gen_events_options_definition(), words, env,
                                                      read_gen_events_options);
}

GenEventsArgs parse_gen_events_command(std::span<const std::string> words) {
    return parse_or_exit(try_parse_gen_events_command(words));
}

}  // namespace korvane::commands::gen_events
