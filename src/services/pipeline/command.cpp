#include "services/pipeline/command.hpp"

#include "platform/config/options.hpp"

#include "platform/cli/option_set.hpp"

namespace korvane::pipeline {

using platform::config::read_options;
using platform::cli::parse_or_exit;
using platform::cli::try_parse_command_args;

using platform::cli::Arg;
using platform::cli::ArgGroup;
using platform::cli::Command;
using platform::cli::Matches;
using platform::cli::ValueParser;

namespace {

namespace d = pipeline_defaults;

constexpr std::string_view kPluginsDirHelp =
    "ETL plugins directory \xE2\x80\x94 plugin `tool:*` stages resolve against builtins \xE2\x88\xAA these manifests";
constexpr std::string_view kSdkRef = " (docs/plugin-sdk.md \xC2\xA7" "7)";

void add_group(Command& c, std::string id) {
    ArgGroup g{.id = std::move(id), .members = {}, .multiple = true, .required = false};
    for (const Arg& a : c.args) g.members.push_back(a.id);
    c.group(std::move(g));
}

Arg plugins_dir(std::string help) {
    return Arg::option("plugins_dir").kind(ValueParser::path()).env_var("KORVANE_PLUGINS_DIR").with_help(std::move(help));
}
Arg data_root() {
    return Arg::option("data_root")
        .kind(ValueParser::path())
        .default_(std::string(d::data_root))
        .with_help("Override the pipeline ledger data root");
}
Arg limit(std::string help) {
    return Arg::option("limit").kind(ValueParser::u64()).default_(std::to_string(d::limit)).with_help(std::move(help));
}

Command validate_command() {
    Command c("validate");
    c.about = "Parse, validate, and pretty-print a pipeline spec (`.json` / `.yaml` / `.yml`)";
    c.long_about =
        "Parse, validate, and pretty-print a pipeline spec (`.json` / `.yaml` / `.yml`).\n\n"
        "Resolves `from:` refs, detects DAG cycles, and inlines `query_file` contents for SQL stages \xE2\x80\x94 "
        "without executing anything.";
    c.arg(Arg::positional("spec", 0).kind(ValueParser::path()).must().with_help("Path to the pipeline spec file"))
        .arg(Arg::flag("print").with_help("Print the normalized spec as JSON (with inlined query_file content)"))
        .arg(plugins_dir(std::string(kPluginsDirHelp) + std::string(kSdkRef)));
    add_group(c, "Validate");
    return c;
}

Command run_command() {
    Command c("run");
    c.about = "Execute a pipeline spec end-to-end";
    c.long_about =
        "Execute a pipeline spec end-to-end.\n\n"
        "Parses + validates the spec, resolves inputs from `--input name=path` flags, runs the DAG one stage at a "
        "time (linear in step 3; parallel in step 4), and prints a summary of the resulting outputs. Every "
        "transition is written to the embedded pipeline ledger and is queryable via `pipeline events tail`.";
    c.arg(Arg::positional("spec", 0)
              .kind(ValueParser::path())
              .must()
              .with_help("Path to the pipeline spec (`.json` / `.yaml` / `.yml`)"))
        .arg(Arg::option("inputs")
                 .long_("input")
                 .value("NAME=PATH")
                 .repeat()
                 .with_help("Bind a pipeline input to a local path. Repeatable. Example: `--input "
                            "raw_csv=./customers.csv`"))
        .arg(Arg::option("run_root")
                 .kind(ValueParser::path())
                 .default_(std::string(d::run_root))
                 .with_help("Where to put stage scratch directories. Each run lands under "
                            "`<run_root>/<run_id>/<stage_id>/`"))
        .arg(data_root())
        .arg(Arg::flag("no_cache").with_help(
            "Skip the stage cache \xE2\x80\x94 every stage runs even if a prior run produced byte-identical outputs"))
        .arg(plugins_dir(std::string(kPluginsDirHelp) +
                         "; endpoints come from the spec's `plugins:` block, tokens from env" + std::string(kSdkRef)));
    add_group(c, "Run");
    return c;
}

Command status_command() {
    Command c("status");
    c.about = "Show the current state of a run (folded from the event ledger)";
    c.long_about =
        "Show the current state of a run (folded from the event ledger).\n\n"
        "Status is computed by replaying `pipeline_runs` + `pipeline_stage_events` rows for this run_id. Cheap "
        "\xE2\x80\x94 both schemas are bucket-keyed on `run_id`, so one bucket per query.";
    c.arg(Arg::positional("run_id", 0).must().with_help("Run identifier (the `run_id` printed by `pipeline run`)"))
        .arg(data_root())
        .arg(Arg::flag("json").with_help("Emit the status as JSON instead of a human summary"));
    add_group(c, "Status");
    return c;
}

Command list_command() {
    Command c("list");
    c.about = "List recent runs (newest first)";
    c.arg(limit("Maximum runs to list")).arg(data_root());
    add_group(c, "List");
    return c;
}

Command events_command() {
    Command tail("tail");
    tail.about = "Print recent rows from a pipeline ledger schema (newest first)";
    tail.long_about =
        "Print recent rows from a pipeline ledger schema (newest first).\n\n"
        "Useful for debugging \xE2\x80\x94 without a running pipeline the ledger won't have many rows. Step 3+ "
        "populates these schemas during real runs.";
    tail.arg(Arg::positional("schema", 0)
                 .must()
                 .with_help("Schema id: `pipeline_specs` | `pipeline_runs` | `pipeline_stage_events` | "
                            "`pipeline_stage_cache`"))
        .arg(limit("Maximum rows to print"))
        .arg(Arg::option("filter").with_help("Filter expression in ledger HTTP form (e.g. `run_id:eq:r1`)"))
        .arg(data_root())
        .arg(Arg::flag("json").with_help("Print full row JSON instead of the compact one-line summary"));
    add_group(tail, "Tail");

    Command emit("emit");
    emit.about = "Emit a single synthetic event into the embedded ledger";
    emit.long_about =
        "Emit a single synthetic event into the embedded ledger.\n\n"
        "This exists so step 2 can be exercised end-to-end before the runtime (step 3+) starts producing real "
        "events. It boots the ledger, writes the row, flushes, and exits.";
    emit.arg(Arg::positional("schema", 0).must().with_help("Schema id to emit into"))
        .arg(Arg::positional("body", 1)
                 .must()
                 .with_help("JSON object body. Required fields depend on the schema \xE2\x80\x94 see "
                            "[`events::schemas`]"))
        .arg(data_root());
    add_group(emit, "Emit");

    Command c("events");
    c.about = "Inspect the embedded pipeline ledger";
    c.subcommand_required = true;
    c.help_when_empty = true;
    c.group(ArgGroup{.id = "Events", .members = {}, .multiple = true, .required = false});
    c.subcommand(std::move(tail)).subcommand(std::move(emit));
    return c;
}

Command serve_command() {
    Command c("serve");
    c.about = "Serve the pipeline HTTP API on the given bind address";
    c.long_about =
        "Serve the pipeline HTTP API on the given bind address.\n\n"
        "Routes are under `/api/v1/pipelines`: POST /validate, POST /runs, GET /runs[/:id], GET /events/:schema, "
        "GET /health. The server keeps one [`events::PipelineLedger`] running for its lifetime \xE2\x80\x94 runs "
        "spawned from POST /runs share that ledger.";
    c.arg(Arg::option("bind").default_(std::string(d::bind)).with_help("Bind address (defaults to 0.0.0.0:7980)"))
        .arg(Arg::option("run_root")
                 .kind(ValueParser::path())
                 .default_(std::string(d::run_root))
                 .with_help("Where stage scratch lives. Per-run subdirs are created here"))
        .arg(data_root())
        .arg(Arg::option("spec_inbox")
                 .kind(ValueParser::path())
                 .default_(std::string(d::spec_inbox))
                 .with_help("Where inline POST /runs spec bodies get materialised before validation. `query_file:` "
                            "/ plugin `entry:` references in inline specs resolve relative to this directory"));
    add_group(c, "Serve");
    return c;
}

Result<PipelineEventsArgs> read_events(const Matches& m) {
    const std::string* name = m.subcommand_name();
    if (!name) return fail("a subcommand is required but one was not provided");
    const Matches& s = *m.subcommand_matches();
    if (*name == "tail") {
        PipelineEventsTailArgs a;
        KV_TRY_VOID(read_options(s, a, KV_OPTION(PipelineEventsTailArgs, schema),
                                 KV_OPTION(PipelineEventsTailArgs, limit), KV_OPTION(PipelineEventsTailArgs, filter),
                                 KV_OPTION(PipelineEventsTailArgs, data_root),
                                 KV_OPTION(PipelineEventsTailArgs, json)));
        return a;
    }
    if (*name == "emit") {
        PipelineEventsEmitArgs a;
        KV_TRY_VOID(read_options(s, a, KV_OPTION(PipelineEventsEmitArgs, schema),
                                 KV_OPTION(PipelineEventsEmitArgs, body),
                                 KV_OPTION(PipelineEventsEmitArgs, data_root)));
        return a;
    }
    return failf("the subcommand '{}' wasn't recognized", *name);
}

}  // namespace

Command pipeline_command() {
    Command cmd("korvane pipeline");
    cmd.about = "Spark-analogue ETL pipelines over korvane commands.";
    cmd.subcommand_required = true;
    cmd.help_when_empty = true;
    cmd.group(ArgGroup{.id = "Args", .members = {}, .multiple = true, .required = false});
    cmd.subcommand(validate_command())
        .subcommand(run_command())
        .subcommand(status_command())
        .subcommand(list_command())
        .subcommand(events_command())
        .subcommand(serve_command());
    return cmd;
}

Result<PipelineArgs> read_pipeline_args(const Matches& m) {
    const std::string* name = m.subcommand_name();
    if (!name) return fail("a subcommand is required but one was not provided");
    const Matches& s = *m.subcommand_matches();
    if (*name == "validate") {
        PipelineValidateArgs a;
        KV_TRY_VOID(read_options(s, a, KV_OPTION(PipelineValidateArgs, spec), KV_OPTION(PipelineValidateArgs, print),
                                 KV_OPTION(PipelineValidateArgs, plugins_dir)));
        return PipelineArgs{a};
    }
    if (*name == "run") {
        PipelineRunArgs a;
        KV_TRY(a.spec, s.get_required<std::string>("spec"));
        KV_TRY(auto inputs, s.get_many<std::string>("inputs"));
        if (inputs) a.inputs = std::move(*inputs);
        KV_TRY_VOID(read_options(s, a, KV_OPTION(PipelineRunArgs, run_root), KV_OPTION(PipelineRunArgs, data_root),
                                 KV_OPTION(PipelineRunArgs, no_cache), KV_OPTION(PipelineRunArgs, plugins_dir)));
        return PipelineArgs{a};
    }
    if (*name == "status") {
        PipelineStatusArgs a;
        KV_TRY_VOID(read_options(s, a, KV_OPTION(PipelineStatusArgs, run_id), KV_OPTION(PipelineStatusArgs, data_root),
                                 KV_OPTION(PipelineStatusArgs, json)));
        return PipelineArgs{a};
    }
    if (*name == "list") {
        PipelineListArgs a;
        KV_TRY_VOID(read_options(s, a, KV_OPTION(PipelineListArgs, limit), KV_OPTION(PipelineListArgs, data_root)));
        return PipelineArgs{a};
    }
    if (*name == "events") {
        KV_TRY(PipelineEventsArgs e, read_events(s));
        return PipelineArgs{std::move(e)};
    }
    if (*name == "serve") {
        PipelineServeArgs a;
        KV_TRY_VOID(read_options(s, a, KV_OPTION(PipelineServeArgs, bind), KV_OPTION(PipelineServeArgs, run_root),
                                 KV_OPTION(PipelineServeArgs, data_root), KV_OPTION(PipelineServeArgs, spec_inbox)));
        return PipelineArgs{a};
    }
    return failf("the subcommand '{}' wasn't recognized", *name);
}

std::expected<PipelineArgs, platform::cli::Exit> try_parse_pipeline_args(std::span<const std::string> words,
                                                                         const platform::cli::EnvLookup& env) {
    return try_parse_command_args<PipelineArgs>(pipeline_command, read_pipeline_args, words, env);
}

PipelineArgs parse_pipeline_args(std::span<const std::string> words) {
    return parse_or_exit(try_parse_pipeline_args(words));
}

}  // namespace korvane::pipeline
