#include "services/tools/args.hpp"

#include <cstdio>

namespace korvane::tools {

using platform::cli::parse_or_exit;

using platform::cli::Arg;
using platform::cli::ArgGroup;
using platform::cli::Command;
using platform::cli::Matches;
using platform::cli::ValueParser;

void tool_subcommand_definitions(Command& top) {
    Command list("list");
    list.about = "List every registered tool (name, category, weight, summary key)";
    list.group(ArgGroup{.id = "List", .members = {"json"}, .multiple = true, .required = false});
    list.arg(Arg::flag("json").with_help("Emit the raw catalog JSON instead of the aligned table"));

    Command run("run");
    run.about = "Run one tool over filesystem inputs, writing parts under `--out`";
    run.group(ArgGroup{.id = "Run",
                       .members = {"name", "inputs", "out", "params", "params_file", "memory_mb", "work_dir"},
                       .multiple = true,
                       .required = false});
    run.arg(Arg::positional("name", 0).must().with_help("Tool name (see `tool list`)"))
        .arg(Arg::option("inputs")
                 .long_("input")
                 .value("SLOT=PATH")
                 .repeat()
                 .with_help("Input slot binding, `slot=path` or bare `path` for the first slot. Repeatable \xE2\x80\x94 "
                            "multi-input tools (join) need every slot"))
        .arg(Arg::option("out").kind(ValueParser::path()).must().with_help("Output directory for the produced parquet parts"))
        .arg(Arg::option("params").with_help(
            "Tool params as a JSON object (mutually exclusive with `--params-file`). Default: `{}`"))
        .arg(Arg::option("params_file").kind(ValueParser::path()).with_help("Read params JSON from a file"))
        .arg(Arg::option("memory_mb").kind(ValueParser::u64()).default_("512").with_help("DuckDB memory budget (MiB)"))
        .arg(Arg::option("work_dir")
                 .kind(ValueParser::path())
                 .with_help("Scratch dir for spill/checkpoints (default: `<out>/.work`)"));

    top.subcommand(std::move(list)).subcommand(std::move(run));
}

Command tool_command() {
    Command top("tool");
    top.about = "Run a registered ETL tool in-process, in command-line mode.";
    top.group(ArgGroup{.id = "Cli", .members = {}, .multiple = true, .required = false});
    top.subcommand_required = true;
    top.help_when_empty = true;
    tool_subcommand_definitions(top);
    return top;
}

Result<ToolCommand> read_tool_options(const Matches& m) {
    const std::string* name = m.subcommand_name();
    if (!name) return fail("a subcommand is required but one was not provided");
    const Matches& s = *m.subcommand_matches();
    if (*name == "list") {
        ToolListArgs l;
        KV_TRY(l.json, s.get_flag("json"));
        return l;
    }
    if (*name == "run") {
        ToolRunArgs r;
        KV_TRY(r.name, s.get_required<std::string>("name"));
        KV_TRY(std::string out, s.get_required<std::string>("out"));
        r.out = out;
        KV_TRY(auto inputs, s.get_many<std::string>("inputs"));
        if (inputs) r.inputs = std::move(*inputs);
        KV_TRY(r.params, s.get_one<std::string>("params"));
        KV_TRY(auto params_file, s.get_one<std::string>("params_file"));
        if (params_file) r.params_file = *params_file;
        KV_TRY(r.memory_mb, s.get_required<std::uint64_t>("memory_mb"));
        KV_TRY(auto work_dir, s.get_one<std::string>("work_dir"));
        if (work_dir) r.work_dir = *work_dir;
        return r;
    }
    return failf("the subcommand '{}' wasn't recognized", *name);
}

std::expected<ToolCli, platform::cli::Exit> try_parse_tool_command(std::span<const std::string> words,
                                                                   const platform::cli::EnvLookup& env) {
    return platform::cli::parse_record<ToolCli>(tool_command(), words, env, [](const Matches& m) -> Result<ToolCli> {
        KV_TRY(ToolCommand c, read_tool_options(m));
        return ToolCli{std::move(c)};
    });
}

std::string ConsoleProgressReporter::progress_line(std::uint64_t count, std::optional<std::uint64_t> total,
                                                  std::string_view message) {
    if (total) return fmt::format("[{}/{}] {}\n", count, *total, message);
    return fmt::format("[{}] {}\n", count, message);
}

void ConsoleProgressReporter::progress(std::uint64_t count, std::optional<std::uint64_t> total,
                                       std::string_view message) const {
    std::string line = progress_line(count, total, message);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void ConsoleProgressReporter::message(std::string_view text) const {
    std::string line = std::string(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

ToolCli parse_tool_command(std::span<const std::string> words) { return parse_or_exit(try_parse_tool_command(words)); }

}  // namespace korvane::tools
