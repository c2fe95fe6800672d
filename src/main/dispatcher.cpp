#include "main/dispatcher.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "event_log/event_log.hpp"
#include "event_log/emitter.hpp"
#include "event_log/init.hpp"
#include "event_log/service_events.hpp"
#include "main/command_table.hpp"
#include "main/config/app_config.hpp"
#include "main/usage.hpp"

namespace korvane::cli {
namespace {

constexpr std::string_view kSelfUpdateAnswer =
    "this korvane build was compiled without the `self-update` feature (rebuild with --features self-update)";
constexpr std::string_view kUpdateHelperAnswer =
    "this korvane build was compiled without the `self-update` feature, so the package update-helper is "
    "unavailable (rebuild with --features self-update)";

void write_all(FILE* f, std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0) {
        if (f == stderr) std::abort();
    }
}

// Ends the process at once, as an unknown command or a failed run does: nothing is shut down.
[[noreturn]] void exit_now(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    auto d = std::chrono::steady_clock::now() - start;
    if (d.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

void emit_done(std::string_view word, int64_t ms) {
    event_log::EventBuilder::info("command.done", fmt::format("{} completed", word))
        .detail_str("command", word)
        .detail_i64("duration_ms", ms)
        .emit();
}

void emit_error(std::string_view word, int64_t ms, const Error& e) {
    event_log::EventBuilder(event_log::EventLevel::Error, "command.error",
                            fmt::format("{} failed: {}", word, e.message()))
        .detail_str("command", word)
        .detail_i64("duration_ms", ms)
        .detail_string("error", e.message())
        .emit();
}

}  // namespace

Result<GlobalArgs> scan_global_args(const std::vector<std::string>& args,
                                    std::optional<std::string_view> env_config) {
    GlobalArgs out;
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& a = args[i];
        if (a == "--config") {
            if (i + 1 >= args.size()) return fail("--config requires a path");
            out.config = args[i + 1];
            i += 2;
        } else if (a.starts_with("--config=")) {
            out.config = a.substr(9);
            i += 1;
        } else {
            out.command = a;
            out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
    }
    if (!out.config && env_config && !env_config->empty()) out.config = std::string(*env_config);
    return out;
}

std::vector<std::string> build_service_argv(std::string_view program, const std::vector<std::string>& rest) {
    std::vector<std::string> argv{std::string(program)};
    auto it = rest.begin();
    if (it != rest.end() && *it == "serve") ++it;
    argv.insert(argv.end(), it, rest.end());
    return argv;
}

std::vector<std::string> build_command_argv(std::string_view program, const std::vector<std::string>& rest) {
    std::vector<std::string> argv{std::string(program)};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
}

Error command_not_built(std::string_view word, std::string_view feature) { return not_built_error(word, feature); }

static platform::async::Task<Status> dispatch(GlobalArgs global);

// Runs a command and hands back its error, if any, as a plain optional: the Status itself never
// outlives the statement that awaited it.
static platform::async::Task<std::optional<Error>> run_and_unpack(const CommandRun& run) {
    Status st = co_await run();
    if (st) co_return std::nullopt;
    co_return std::move(st.error());
}

// Everything before the first suspension, kept out of the coroutine so no Result lives across a
// co_await (g++ 12 miscompiles that).
static Result<GlobalArgs> prepare_cli(const std::vector<std::string>& argv) {
    std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    const char* env = std::getenv("KORVANE_CONFIG");
    KV_TRY(GlobalArgs global, scan_global_args(args, env ? std::optional<std::string_view>(env) : std::nullopt));
    KV_TRY(auto loaded, config::load_app_config(global.config));
    config::store_app_config(std::move(loaded));
    event_log::init_event_log(config::app_config().event_log);
    event_log::route_service_events();
    return global;
}

platform::async::Task<Status> run_cli(std::vector<std::string> argv) {
    std::optional<GlobalArgs> global;
    {
        auto prepared = prepare_cli(argv);
        if (!prepared) co_return std::unexpected(std::move(prepared.error()));
        global.emplace(std::move(*prepared));
    }
    std::optional<event_log::EmitterHandle> emitter;
    if (auto* rt = platform::async::Runtime::current())
        emitter = event_log::start_emitter(rt->executor(), config::app_config().event_log);
    bool ok = true;
    std::optional<Error> failure;
    {
        Status outcome = co_await dispatch(std::move(*global));
        if (!outcome) {
            ok = false;
            failure.emplace(std::move(outcome.error()));
        }
    }
    // Records still buffered (the completion event among them) get a bounded last delivery.
    if (emitter) co_await emitter->flush_and_stop(std::chrono::seconds(3));
    if (!ok) co_return std::unexpected(std::move(*failure));
    co_return Status{};
}

static platform::async::Task<Status> dispatch(GlobalArgs global) {
    if (!global.command) {
        write_all(stdout, usage_text());
        co_return Status{};
    }
    const std::string word = *global.command;
    const auto start = std::chrono::steady_clock::now();
    const CommandEntry* entry = find_command(word);
    bool alone = global.rest.empty();
    if (!entry || (entry->kind == CommandKind::Usage && !alone)) {
        write_all(stderr, fmt::format("unknown command: {}\n\n", word));
        write_all(stdout, usage_text());
        exit_now(2);
    }

    // Answers produced by the dispatcher itself pass through the completion step as errors.
    auto answer_error = [&](Error e) -> Status {
        emit_error(word, elapsed_ms(start), e);
        return std::unexpected(std::move(e));
    };

    switch (entry->kind) {
        case CommandKind::Usage:
            write_all(stdout, usage_text());
            emit_done(word, elapsed_ms(start));
            co_return Status{};
        case CommandKind::Help: {
            std::optional<std::string_view> topic;
            if (!global.rest.empty()) topic = global.rest.front();
            if (auto h = print_command_help(topic); !h) co_return h;
            emit_done(word, elapsed_ms(start));
            co_return Status{};
        }
        case CommandKind::NotBuilt:
            co_return answer_error(command_not_built(word, entry->feature));
        case CommandKind::SelfUpdate:
            co_return answer_error(Error(std::string(kSelfUpdateAnswer)));
        case CommandKind::UpdateHelper:
            co_return answer_error(Error(std::string(kUpdateHelperAnswer)));
        case CommandKind::Serve: {
            for (const auto& a : global.rest)
                if (a == "--help" || a == "-h") co_return print_command_help("serve");
            event_log::set_event_source(std::string(entry->source));
            const CommandParser* parser = find_parser("serve");
            if (!parser) co_return answer_error(command_not_built(word, "svc-api"));
            CommandRun run;
            {
                auto parsed = (*parser)(build_command_argv("korvane serve", global.rest));
                if (!parsed) co_return std::unexpected(std::move(parsed.error()));
                run = std::move(*parsed);
            }
            if (!run) co_return answer_error(command_not_built(word, "svc-api"));
            if (auto failed = co_await run_and_unpack(run)) co_return std::unexpected(std::move(*failed));
            emit_done(word, elapsed_ms(start));
            co_return Status{};
        }
        case CommandKind::Run: {
            const CommandParser* parser = find_parser(entry->source);
            if (!parser) co_return answer_error(command_not_built(word, fmt::format("svc-{}", entry->source)));
            event_log::set_event_source(std::string(entry->source));
            auto argv2 = entry->drops_serve ? build_service_argv(entry->program, global.rest)
                                            : build_command_argv(entry->program, global.rest);
            CommandRun run;
            {
                auto parsed = (*parser)(argv2);
                if (!parsed) co_return std::unexpected(std::move(parsed.error()));
                run = std::move(*parsed);
            }
            if (!run) co_return answer_error(command_not_built(word, fmt::format("svc-{}", entry->source)));
            if (auto failed = co_await run_and_unpack(run)) co_return std::unexpected(std::move(*failed));
            emit_done(word, elapsed_ms(start));
            co_return Status{};
        }
    }
    co_return Status{};
}

platform::async::Task<int> cli_main(std::vector<std::string> argv) {
    Status outcome = co_await run_cli(std::move(argv));
    if (!outcome) {
        std::fflush(stdout);
        write_all(stderr, format_error_report(outcome.error()));
        exit_now(1);
    }
    std::fflush(stdout);
    co_return 0;
}

int guard_exceptions(const std::function<int()>& body) {
    std::string what;
    try {
        return body();
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unknown exception";
    }
    std::fflush(stdout);
    write_all(stderr, format_error_report(Error::internal(fmt::format("unexpected exception: {}", what))));
    // Other tasks may still hold the runtime: leave without unwinding it.
    exit_now(1);
}

namespace {

// Commands that run once and end: their coroutines mostly wait on the blocking pool, so a worker
// per core would only cost them the threads' start. Services keep one per core.
bool runs_once(const std::vector<std::string>& argv) {
    std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    auto global = scan_global_args(args, std::nullopt);
    if (!global || !global->command) return true;
    const CommandEntry* entry = find_command(*global->command);
    if (!entry) return true;
    switch (entry->kind) {
        case CommandKind::Serve: return false;
        case CommandKind::Run: break;
        default: return true;
    }
    for (std::string_view word : {"query", "fetch", "export", "csv-to-parquet", "excel-to-parquet", "gen-events"})
        if (entry->source == word) return true;
    return false;
}

}  // namespace

int process_main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    std::optional<platform::async::Runtime> runtime;
    try {
        platform::async::Runtime::Options options;
        if (runs_once(args)) options.workers = 2;
        runtime.emplace(options);
    } catch (const std::exception& e) {
        write_all(stderr, fmt::format("Failed building the Runtime: {}\n", e.what()));
        std::abort();
    }
    int status = guard_exceptions([&] { return runtime->block_on(cli_main(std::move(args))); });
    // The command has flushed and published what it wrote; waking every pool thread only to join
    // it costs a one-shot command more than its own work.
    exit_now(status);
}

}  // namespace korvane::cli
