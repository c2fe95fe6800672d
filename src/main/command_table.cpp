#include "main/command_table.hpp"

#include <map>

#include <fmt/format.h>

#include "commands/csv_to_parquet/args.hpp"
#include "commands/csv_to_parquet/converter.hpp"
#include "commands/excel_to_parquet/args.hpp"
#include "commands/export/args.hpp"
#include "commands/export/export.hpp"
#include "commands/fetch/args.hpp"
#include "commands/fetch/fetch.hpp"
#include "commands/gen_events/args.hpp"
#include "commands/gen_events/gen_events.hpp"
#include "commands/query/args.hpp"
#include "commands/query/query.hpp"
#include "event_log/log_bridge.hpp"
#include "main/config/app_config.hpp"
#include "services/agents/args.hpp"
#include "services/api/command.hpp"
#include "services/api/serve_args.hpp"
#include "services/api/server.hpp"
#include "services/insights/command.hpp"
#include "services/keyvault/command.hpp"
#include "services/keyvault/service/service.hpp"
#include "services/ledger/command.hpp"
#include "services/ledger/service.hpp"
#include "services/metrics/command.hpp"
#include "services/pipeline/command.hpp"
#include "services/relreg/args.hpp"
#include "services/runspace/command.hpp"
#include "services/svc_auth/svc_auth.hpp"
#include "services/toolhost/args.hpp"
#include "services/tools/args.hpp"
#include "services/ui/command.hpp"
#include "services/usage/args.hpp"
#include "services/wb/args.hpp"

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

// A parser whose command's run is a coroutine on the runtime.
template <auto Parse, auto Run>
CommandParser parse_then_await() {
    return [](const std::vector<std::string>& argv) -> Result<CommandRun> {
        auto args = Parse(std::span<const std::string>(argv));
        return CommandRun([args = std::move(args)]() { return Run(args); });
    };
}

// A parser whose options are laid over their configuration section first (`Section` picks it out of
// the process-wide configuration); the run is not part of this build yet.
template <auto Parse, auto Section>
CommandParser parse_layered_only() {
    return [](const std::vector<std::string>& argv) -> Result<CommandRun> {
        (void)Parse(std::span<const std::string>(argv), Section(config::app_config()));
        return CommandRun();
    };
}

// A layered parser whose command's run is a coroutine on the runtime.
template <auto Parse, auto Section, auto Run>
CommandParser parse_layered_then_await() {
    return [](const std::vector<std::string>& argv) -> Result<CommandRun> {
        auto args = Parse(std::span<const std::string>(argv), Section(config::app_config()));
        return CommandRun([args = std::move(args)]() { return Run(args); });
    };
}

platform::async::Task<Status> keyvault_run(keyvault::KeyVaultArgs args) {
    (void)event_log::init_tracing_with(config::app_config().tracing, std::nullopt, false);
    co_return co_await keyvault::keyvault_serve(std::move(args));
}

platform::async::Task<Status> ledger_run(ledger::LedgerSettings settings) {
    (void)event_log::init_tracing_with(config::app_config().tracing, std::nullopt, false);
    co_return co_await ledger::ledger_serve(std::move(settings), svc_auth::require_service_token);
}

// The data commands set up logging from the `[tracing]` section and their own --log-file and
// --silent before they run; `query` stops when that fails, `fetch` runs on without it.
platform::async::Task<Status> query_run(commands::query::QueryArgs args) {
    {
        Status traced =
            event_log::init_tracing_with(config::app_config().tracing, args.common.log_file, args.common.silent);
        if (!traced) co_return traced;
    }
    co_return co_await commands::query::run_query(std::move(args));
}

// `export` runs on when its logging cannot be set up.
platform::async::Task<Status> export_run(commands::export_::FastArgs args) {
    (void)event_log::init_tracing_with(config::app_config().tracing, args.common.log_file, args.common.silent);
    co_return co_await commands::export_::run_export(std::move(args));
}

platform::async::Task<Status> fetch_run(commands::fetch::FetcherArgs args) {
    (void)event_log::init_tracing_with(config::app_config().tracing, args.log_file, args.silent);
    co_return co_await commands::fetch::run_fetch(std::move(args));
}

platform::async::Task<Status> publish_desktop_task(relreg::PublishDesktopArgs args) {
    auto work = [args = std::move(args)] { return relreg::run_relreg_publish_desktop(args); };
    co_return co_await platform::async::blocking(std::move(work));
}

platform::async::Task<Status> publish_refused_task() { co_return std::unexpected(relreg::relreg_publish_refusal()); }

platform::async::Task<Status> csv_to_parquet_task(commands::csv_to_parquet::CsvToParquetArgs args) {
    auto work = [args = std::move(args)] { return commands::csv_to_parquet::run_csv_to_parquet_command(args); };
    co_return co_await platform::async::blocking(std::move(work));
}

platform::async::Task<Status> gen_events_task(commands::gen_events::GenEventsArgs args) {
    auto work = [args = std::move(args)] { return commands::gen_events::run_gen_events(args); };
    co_return co_await platform::async::blocking(std::move(work));
}

CommandRun relreg_run(relreg::RelregArgs parsed) {
    if (auto* d = std::get_if<relreg::PublishDesktopArgs>(&parsed))
        return [d = std::move(*d)] { return publish_desktop_task(d); };
    if (std::holds_alternative<relreg::PublishArgs>(parsed)) return [] { return publish_refused_task(); };
    return CommandRun();  // `relreg serve` is not built yet
}

// Each command registers its parser here, by canonical name.
const std::map<std::string_view, CommandParser>& parsers() {
    static const std::map<std::string_view, CommandParser> table{
        {"query", parse_then_await<commands::query::parse_query_args, query_run>()},
        {"export", parse_then_await<commands::export_::parse_export_args, export_run>()},
        {"fetch", parse_then_await<commands::fetch::parse_fetch_args, fetch_run>()},
        {"csv-to-parquet", parse_then_await<commands::csv_to_parquet::parse_csv_to_parquet_args, csv_to_parquet_task>()},
        {"excel-to-parquet", parse_only<commands::excel_to_parquet::parse_excel_to_parquet_command>()},
        {"gen-events", parse_then_await<commands::gen_events::parse_gen_events_command, gen_events_task>()},
        {"tool", parse_only<tools::parse_tool_command>()},
        {"api",
         [](const std::vector<std::string>& argv) -> Result<CommandRun> {
             auto args = api::parse_api_args(std::span<const std::string>(argv), config::app_config().api);
             return CommandRun([args = std::move(args)]() { return api::run_api_server(args); });
         }},
        {"ui", parse_layered_only<ui::parse_ui_args, [](const config::AppConfig& c) -> const auto& { return c.ui; }>()},
        {"wb", parse_only<wb::parse_wb_args>()},
        {"mcp", parse_only<agents::parse_mcp_args>()},
        {"agent_v4", parse_only<agents::parse_agent_v4_args>()},
        {"agent_v5", parse_only<agents::AgentV5Cli::parse_from>()},
        {"keyvault", parse_layered_then_await<keyvault::parse_keyvault_args, [](const config::AppConfig& c) -> const auto& { return c.keyvault; }, keyvault_run>()},
        {"ledger",
         [](const std::vector<std::string>& argv) -> Result<CommandRun> {
             auto args = ledger::parse_ledger_args(std::span<const std::string>(argv));
             KV_TRY(auto settings, ledger::ledger_settings(args, config::app_config().ledger));
             return CommandRun([settings = std::move(settings)]() { return ledger_run(settings); });
         }},
        {"toolhost", parse_only<toolhost::parse_toolhost_args>()},
        {"usage", parse_only<usage::parse_usage_args>()},
        {"insights", parse_layered_only<insights::parse_insights_args, [](const config::AppConfig& c) -> const auto& { return c.insights; }>()},
        {"metrics", parse_layered_only<metrics::parse_metrics_args, [](const config::AppConfig& c) -> const auto& { return c.metrics; }>()},
        {"runspace", parse_layered_only<runspace::parse_runspace_args, [](const config::AppConfig& c) -> const auto& { return c.runspace; }>()},
        {"pipeline", parse_only<pipeline::parse_pipeline_args>()},
        {"relreg",
         [](const std::vector<std::string>& argv) -> Result<CommandRun> {
             return relreg_run(relreg::parse_relreg_args(argv));
         }},
        // `serve` reads the words after its own word.
        {"serve",
         [](const std::vector<std::string>& argv) -> Result<CommandRun> {
             auto args = api::parse_serve_args(std::span<const std::string>(argv).subspan(argv.empty() ? 0 : 1),
                                               config::app_config().api);
             return CommandRun([args = std::move(args)]() { return api::run_serve(args); });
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
