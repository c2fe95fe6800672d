#include "main/command_table.hpp"

#include <map>

#include <fmt/format.h>

#include "commands/fetch/fetch.hpp"
#include "commands/query/query.hpp"
#include "main/options/agent_args.hpp"
#include "main/options/insights_command.hpp"
#include "main/options/keyvault_command.hpp"
#include "main/options/ledger_command.hpp"
#include "main/options/metrics_command.hpp"
#include "main/options/pipeline_command.hpp"
#include "main/options/relreg_args.hpp"
#include "main/options/runspace_command.hpp"
#include "main/options/toolhost_args.hpp"
#include "main/options/usage_args.hpp"
#include "main/options/api_command.hpp"
#include "main/options/csv_to_parquet_args.hpp"
#include "main/options/excel_to_parquet_args.hpp"
#include "main/options/export_args.hpp"
#include "main/options/fetch_args.hpp"
#include "main/options/gen_events_args.hpp"
#include "main/options/query_args.hpp"
#include "main/options/serve_args.hpp"
#include "main/options/tool_args.hpp"
#include "main/options/ui_command.hpp"
#include "main/options/wb_args.hpp"

namespace korvane::cli {
namespace {

using K = CommandKind;

constexpr CommandEntry kTable[] = {
    {"-h", K::Usage, "", "", false, ""},
    {"wb", K::Run, "wb", "korvane wb", true, ""},
    {"ui", K::Run, "ui", "korvane ui", true, ""},
    {"tap", K::NotBuilt, "", "", false, "svc-tap"},
    {"max", K::NotBuilt, "", "", false, "svc-max"},
    {"api", K::Run, "api", "korvane api", true, ""},
    {"mcp", K::Run, "mcp", "korvane mcp", true, ""},
    {"help", K::Help, "", "", false, ""},
    {"flow", K::NotBuilt, "", "", false, "svc-flow"},
    {"tool", K::Run, "tool", "korvane tool", false, ""},
    {"fetch", K::Run, "fetch", "korvane fetch", false, ""},
    {"embed", K::NotBuilt, "", "", false, "svc-embed"},
    {"bench", K::NotBuilt, "", "", false, "svc-bench"},
    {"usage", K::Run, "usage", "korvane usage", false, ""},
    {"serve", K::Serve, "serve", "", false, ""},
    {"query", K::Run, "query", "korvane query", false, ""},
    {"--help", K::Usage, "", "", false, ""},
    {"export", K::Run, "export", "korvane export", false, ""},
    {"mineru", K::NotBuilt, "", "", false, "svc-mineru"},
    {"relreg", K::Run, "relreg", "korvane relreg", false, ""},
    {"ledger", K::Run, "ledger", "korvane ledger", true, ""},
    {"inspect", K::Run, "fetch", "korvane inspect", false, ""},
    {"metrics", K::Run, "metrics", "korvane metrics", true, ""},
    {"toolhost", K::Run, "toolhost", "korvane toolhost", false, ""},
    {"keyvault", K::Run, "keyvault", "korvane keyvault", true, ""},
    {"key-vault", K::Run, "keyvault", "korvane keyvault", true, ""},
    {"insights", K::Run, "insights", "korvane insights", true, ""},
    {"agent_v4", K::Run, "agent_v4", "korvane agent_v4", true, ""},
    {"agent-v4", K::Run, "agent_v4", "korvane agent_v4", true, ""},
    {"agent_v5", K::Run, "agent_v5", "korvane agent_v5", true, ""},
    {"agent-v5", K::Run, "agent_v5", "korvane agent_v5", true, ""},
    {"telegram", K::NotBuilt, "", "", false, "svc-telegram"},
    {"operator", K::NotBuilt, "", "", false, "svc-operator"},
    {"pipeline", K::Run, "pipeline", "korvane pipeline", false, ""},
    {"runspace", K::Run, "runspace", "korvane runspace", true, ""},
    {"retrieval", K::NotBuilt, "", "", false, "svc-retrieval"},
    {"memtables", K::NotBuilt, "", "", false, "svc-memtables"},
    {"gen-events", K::Run, "gen-events", "korvane gen-events", false, ""},
    {"selfupdate", K::SelfUpdate, "", "", false, ""},
    {"csv2parquet", K::Run, "csv-to-parquet", "korvane csv-to-parquet", false, ""},
    {"self-update", K::SelfUpdate, "", "", false, ""},
    {"canonicalizer", K::NotBuilt, "", "", false, "svc-canonicalizer"},
    {"update-helper", K::UpdateHelper, "", "", false, ""},
    {"csv-to-parquet", K::Run, "csv-to-parquet", "korvane csv-to-parquet", false, ""},
    {"xlsx-to-parquet", K::Run, "excel-to-parquet", "korvane excel-to-parquet", false, ""},
    {"excel-to-parquet", K::Run, "excel-to-parquet", "korvane excel-to-parquet", false, ""},
};

// A parser whose command's run is not part of this build yet: options, help and option errors behave
// as the command's own; an empty run makes the dispatcher answer that the command is not built.
template <auto Parse>
CommandParser parse_only() {
    return [](const std::vector<std::string>& argv) -> Result<CommandRun> {
        (void)Parse(std::span<const std::string>(argv));
        return CommandRun();
    };
}

// A parser whose command runs synchronously: the run goes to the blocking pool.
template <auto Parse, auto Run>
CommandParser parse_then_run() {
    return [](const std::vector<std::string>& argv) -> Result<CommandRun> {
        auto args = Parse(std::span<const std::string>(argv));
        return CommandRun([args = std::move(args)]() -> platform::async::Task<Status> {
            auto work = [&args] { return Run(args); };
            co_return co_await platform::async::blocking(std::move(work));
        });
    };
}

platform::async::Task<Status> publish_desktop_task(relreg::PublishDesktopArgs args) {
    auto work = [args = std::move(args)] { return options::run_relreg_publish_desktop(args); };
    co_return co_await platform::async::blocking(std::move(work));
}

platform::async::Task<Status> publish_refused_task() { co_return std::unexpected(options::relreg_publish_refusal()); }

CommandRun relreg_run(options::RelregArgs parsed) {
    if (auto* d = std::get_if<relreg::PublishDesktopArgs>(&parsed))
        return [d = std::move(*d)] { return publish_desktop_task(d); };
    if (std::holds_alternative<options::PublishArgs>(parsed)) return [] { return publish_refused_task(); };
    return CommandRun();  // `relreg serve` is not built yet
}

// Each command registers its parser here, by canonical name.
const std::map<std::string_view, CommandParser>& parsers() {
    static const std::map<std::string_view, CommandParser> table{
        {"query", parse_then_run<options::parse_query_args, commands::query::run_query>()},
        {"export", parse_only<options::parse_export_args>()},
        {"fetch", parse_then_run<options::parse_fetch_args, commands::fetch::run_fetch_command>()},
        {"csv-to-parquet", parse_only<options::parse_csv_to_parquet_args>()},
        {"excel-to-parquet", parse_only<options::parse_excel_to_parquet_command>()},
        {"gen-events", parse_only<options::parse_gen_events_command>()},
        {"tool", parse_only<options::parse_tool_command>()},
        {"api", parse_only<options::parse_api_args>()},
        {"ui", parse_only<options::parse_ui_args>()},
        {"wb", parse_only<options::parse_wb_args>()},
        {"mcp", parse_only<options::parse_mcp_args>()},
        {"agent_v4", parse_only<options::parse_agent_v4_args>()},
        {"agent_v5", parse_only<options::AgentV5Cli::parse_from>()},
        {"keyvault", parse_only<options::parse_keyvault_args>()},
        {"ledger", parse_only<options::parse_ledger_args>()},
        {"toolhost", parse_only<options::parse_toolhost_args>()},
        {"usage", parse_only<options::parse_usage_args>()},
        {"insights", parse_only<options::parse_insights_args>()},
        {"metrics", parse_only<options::parse_metrics_args>()},
        {"runspace", parse_only<options::parse_runspace_args>()},
        {"pipeline", parse_only<options::parse_pipeline_args>()},
        {"relreg",
         [](const std::vector<std::string>& argv) -> Result<CommandRun> {
             return relreg_run(options::parse_relreg_args(argv));
         }},
        // `serve` reads the words after its own word.
        {"serve",
         [](const std::vector<std::string>& argv) -> Result<CommandRun> {
             (void)options::parse_serve_args(std::span<const std::string>(argv).subspan(argv.empty() ? 0 : 1));
             return CommandRun();
         }},
    };
    return table;
}

}  // namespace

std::span<const CommandEntry> command_table() { return kTable; }

Error not_built_error(std::string_view word, std::string_view feature) {
    return Error(fmt::format(
        "the `{}` command is not built into this binary (rebuild with `--features {}`, or use the default "
        "`full` build)",
        word, feature));
}

const CommandEntry* find_command(std::string_view word) {
    for (const auto& e : kTable)
        if (e.word == word) return &e;
    return nullptr;
}

const CommandParser* find_parser(std::string_view canonical) {
    const auto& table = parsers();
    auto it = table.find(canonical);
    return it == table.end() ? nullptr : &it->second;
}

}  // namespace korvane::cli
