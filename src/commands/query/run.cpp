#include <chrono>
#include <filesystem>
#include <atomic>
#include <thread>

#include "commands/query/query.hpp"
#include <boost/asio/post.hpp>

#include "platform/async/task.hpp"
#include "platform/sql/exact_names.hpp"
#include "platform/logging/logging.hpp"

namespace korvane::commands::query {

namespace sql = platform::sql;
namespace stdfs = std::filesystem;
using commands::query::OutputFormat;
using commands::query::QueryArgs;
using commands::query::QueryKind;
using Clock = std::chrono::steady_clock;

namespace {

float seconds_since(Clock::time_point start) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return static_cast<float>(ns / 1'000'000'000) + static_cast<float>(ns % 1'000'000'000) / 1e9f;
}

std::string format_list(const std::vector<OutputFormat>& formats) {
    std::string out = "[";
    for (std::size_t i = 0; i < formats.size(); ++i) {
        if (i) out += ", ";
        out += formats[i] == OutputFormat::Parquet ? "Parquet" : formats[i] == OutputFormat::Csv ? "Csv" : "Json";
    }
    return out + "]";
}

// The path part of a location: a URL's path, or an absolute local path.
Result<std::string> location_path(std::string_view location, bool canonical) {
    if (location.starts_with("file://")) return std::string(location.substr(7));
    std::error_code ec;
    stdfs::path p = canonical ? stdfs::canonical(std::string(location), ec) : stdfs::absolute(std::string(location), ec);
    if (ec) return failf("canonicalize {}: {}", location, ec.message());
    return p.string();
}

// The part of an object URL below the input URL, "/" first.
std::string remote_relative(std::string_view input_root, std::string_view url) {
    while (input_root.ends_with('/')) input_root.remove_suffix(1);
    if (url.starts_with(input_root)) return std::string(url.substr(input_root.size()));
    std::size_t slash = url.find_last_of('/');
    return std::string(slash == std::string_view::npos ? url : url.substr(slash));
}

// Option text spelt so that quoted names of case-colliding source columns read those columns.
Result<std::string> resolve_item(QueryContext& ctx, const std::string& item,
                                 const std::vector<sql::CollidingColumn>& colliding) {
    KV_TRY(std::string probe, sql::resolve_colliding_names(ctx.connection(), "SELECT\n" + item + "\n", colliding));
    return probe.substr(7, probe.size() - 8);
}

Status resolve_colliding(QueryContext& ctx, QueryArgs& args, const std::vector<std::string>& files) {
    KV_TRY(auto colliding, sql::colliding_source_columns(ctx, files));
    if (colliding.empty()) return {};
    if (args.sql) {
        // "@INPUT" is no SQL: it becomes the table name first, as when the statement is planned.
        std::string text = *args.sql;
        for (std::size_t at; (at = text.find("@INPUT")) != std::string::npos;) text.replace(at, 6, "input");
        KV_TRY(std::string resolved, sql::resolve_colliding_names(ctx.connection(), text, colliding));
        args.sql = std::move(resolved);
        return {};
    }
    if (args.common.where_expr) {
        KV_TRY(std::string resolved, resolve_item(ctx, *args.common.where_expr, colliding));
        args.common.where_expr = std::move(resolved);
    }
    for (auto& item : args.common.select) {
        if (item == "*") continue;
        KV_TRY(item, resolve_item(ctx, item, colliding));
    }
    if (args.columns) {
        for (auto& item : *args.columns) {
            KV_TRY(item, resolve_item(ctx, item, colliding));
        }
    }
    return {};
}

// What the engine part of one file's run leaves to do.
struct FileOutcome {
    std::string base;
    std::optional<Error> write_error;  // writing failed: logged with the file
    std::vector<PendingUpload> uploads;
};

// The engine part of one file's run, on the blocking pool.
Result<FileOutcome> process_one_file_in_engine(QueryArgs args, RunStores& stores, const std::string& input,
                                                const std::string& file, const std::string& sql_input,
                                                const std::string& relative) {
    KV_TRY(QueryContext ctx, QueryContext::open());
    auto out_path = output_path_for_input(args.common.output_path, relative, args.common.preserve_input_dirs);
    if (!out_path) return std::unexpected(sql::execution_error(out_path.error().message()));
    KV_TRY_VOID(ensure_parent_dir(*out_path));
    FileOutcome outcome;
    outcome.base = strip_output_extension(*out_path);

    KV_TRY_VOID(resolve_colliding(ctx, args, {file}));
    Frame result;
    if (args.sql) {
        KV_TRY(result, run_sql_query(ctx, stores, *args.sql, sql_input, args.common.concurrency, args));
    } else if (!args.distinct && args.query_kind == QueryKind::Count && !args.common.where_expr) {
        // Answered from the footer alone.
        KV_TRY(std::int64_t n, sql::local_parquet_row_count(sql_input));
        KV_TRY(result, make_frame(ctx, fmt::format("SELECT CAST({} AS BIGINT) AS cnt", n)));
        result.footer_count = n;
    } else {
        KV_TRY(std::string scan, sql::read_parquet_sql({file}));
        KV_TRY(Frame frame, make_frame(ctx, fmt::format("SELECT * FROM {}", scan)));
        KV_TRY(frame, prepare_input_frame(ctx, stores, std::move(frame), args));
        KV_TRY(result, build_query_plan(ctx, std::move(frame), args));
    }
    KV_TRY(auto exact, sql::restore_source_names(ctx, result.sql, result.schema, {file}));
    if (exact) {
        KV_TRY(result, make_frame(ctx, std::move(*exact)));
    }
    auto written = write_local_outputs(ctx, stores, result, outcome.base, args.output_formats);
    if (written)
        outcome.uploads = std::move(*written);
    else
        outcome.write_error = std::move(written.error());
    (void)input;
    return outcome;
}

// Runs `fn` on the blocking pool; an exception becomes an execution error.
template <class F>
Task<std::invoke_result_t<F&>> in_engine(F fn) {
    using R = std::invoke_result_t<F&>;
    auto guarded = [fn = std::move(fn)]() mutable -> R {
        try {
            return fn();
        } catch (const std::exception& e) {
            return std::unexpected(sql::execution_error(e.what()));
        }
    };
    co_return co_await platform::async::blocking(std::move(guarded));
}

Task<Status> process_one_file(QueryArgs args, std::shared_ptr<RunStores> stores, std::string input) {
    logging::info(kLogTarget, fmt::format("▶️  {} …", input));
    std::string file;
    std::string relative;
    std::string sql_input = input;
    std::optional<platform::objstore::StagedFile> staged;  // kept until the file's run ends
    if (is_remote_path(input)) {
        {
            auto got = co_await stores->stager->stage(stores->registry, input);
            if (!got) co_return std::unexpected(std::move(got.error()));
            staged.emplace(std::move(*got));
        }
        file = staged->path().string();
        sql_input = file;
        relative = remote_relative(args.common.input_path, input);
    } else {
        std::optional<Error> failed;
        {
            auto root = location_path(args.common.input_path, true);
            auto local = location_path(input, false);
            if (!root) failed = std::move(root.error());
            else if (!local) failed = std::move(local.error());
            else {
                while (root->ends_with('/')) root->pop_back();
                file = std::move(*local);
                relative = file.starts_with(*root) ? file.substr(root->size()) : file;
            }
        }
        if (failed) co_return std::unexpected(std::move(*failed));
    }
    RunStores* shared = stores.get();
    auto job = [args, shared, input, file, sql_input, relative]() {
        return process_one_file_in_engine(args, *shared, input, file, sql_input, relative);
    };
    FileOutcome outcome;
    {
        auto done = co_await in_engine(std::move(job));
        if (!done) co_return std::unexpected(std::move(done.error()));
        outcome = std::move(*done);
    }
    std::optional<Error> failed = std::move(outcome.write_error);
    if (!failed) {
        Status up = co_await upload_outputs(*stores, std::move(outcome.uploads));
        if (!up) failed = std::move(up.error());
    }
    if (!failed) {
        logging::info(kLogTarget,
                      fmt::format("✅  {}  →  {}  ({})", input, outcome.base, format_list(args.output_formats)));
        co_return Status{};
    }
    logging::error(kLogTarget, fmt::format("❌  {}  →  {}  ({}) ⇒ {}", input, outcome.base,
                                           format_list(args.output_formats), failed->chain_text()));
    co_return std::unexpected(std::move(*failed));
}

Task<Status> register_run_stores(RunStores& stores, const QueryArgs& args) {
    {
        Status in = co_await register_path_store(stores.registry, args.common.input_path, args.common);
        if (!in) co_return in;
    }
    co_return co_await register_path_store(stores.registry, args.common.output_path, args.common);
}

// Store requests that the engine work would otherwise wait on, done first.
Task<Status> prepare_run_stores(std::shared_ptr<RunStores>& stores, const QueryArgs& args) {
    {
        auto created = RunStores::create();
        if (!created) co_return std::unexpected(std::move(created.error()));
        stores = std::move(*created);
    }
    {
        Status registered = co_await register_run_stores(*stores, args);
        if (!registered) co_return registered;
    }
    co_await prefetch_pattern_files(*stores, args.common);
    co_return Status{};
}

// Files in turn to a bounded number of workers, each a coroutine; the first failure in input order wins.
Task<Status> run_file_by_file(QueryArgs args) {
    std::shared_ptr<RunStores> stores;
    {
        Status prepared = co_await prepare_run_stores(stores, args);
        if (!prepared) co_return prepared;
    }
    std::vector<std::string> inputs;
    {
        auto found = co_await discover_parquet_inputs(*stores, args.common.input_path, args.non_recursive);
        if (!found) co_return std::unexpected(std::move(found.error()));
        inputs = std::move(*found);
    }
    auto file_start = Clock::now();
    // A bound of 0 would leave every file waiting: it means one worker per core.
    std::uint64_t workers = args.common.concurrency ? std::min<std::uint64_t>(args.common.concurrency, 1u << 20)
                                                    : std::max(1u, std::thread::hardware_concurrency());
    workers = std::min<std::uint64_t>(workers, inputs.size());
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    auto errors = std::make_shared<std::vector<std::optional<Error>>>(inputs.size());
    auto shared_inputs = std::make_shared<const std::vector<std::string>>(std::move(inputs));
    auto worker = [](QueryArgs a, std::shared_ptr<RunStores> st, std::shared_ptr<const std::vector<std::string>> in,
                     std::shared_ptr<std::atomic<std::size_t>> nx,
                     std::shared_ptr<std::vector<std::optional<Error>>> errs) -> Task<int> {
        for (std::size_t i; (i = nx->fetch_add(1)) < in->size();) {
            Status s = co_await process_one_file(a, st, (*in)[i]);
            if (!s) (*errs)[i] = std::move(s.error());
        }
        co_return 0;
    };
    {
        auto ex = co_await platform::async::asio::this_coro::executor;
        platform::async::TaskSet<int> set(ex);
        for (std::uint64_t w = 0; w < workers; ++w) {
            auto task = worker(args, stores, shared_inputs, next, errors);
            set.spawn(std::move(task));
        }
        for (;;) {
            auto joined = co_await set.join_next();
            if (!joined) break;
            if (!*joined) {
                // A worker that escaped with an exception leaves its file unreported: fail the run.
                auto err = sql::execution_error(joined->error().to_error().message());
                co_return std::unexpected(std::move(err));
            }
        }
    }
    for (auto& e : *errors)
        if (e) co_return std::unexpected(std::move(*e));
    if (logging::enabled(logging::Level::Info, kLogTarget))
        log_processed_summary(fmt::format("✅  processed {} files in {:.2f}s (0 errors)", shared_inputs->size(),
                                          seconds_since(file_start)));
    co_return Status{};
}

Result<std::vector<PendingUpload>> run_global_in_engine(QueryArgs args, RunStores& stores) {
    KV_TRY(QueryContext ctx, QueryContext::open());
    if (!is_remote_path(args.common.input_path)) {
        KV_TRY(auto listed, list_input_files(args.common.input_path, args.non_recursive));
        std::vector<std::string> local;
        for (const auto& f : listed)
            if (f.size > 0) local.push_back(f.path);
        KV_TRY_VOID(resolve_colliding(ctx, args, local));
    }
    Frame result;
    if (args.sql) {
        KV_TRY(result, run_sql_query(ctx, stores, *args.sql, args.common.input_path, args.common.concurrency, args));
    } else {
        KV_TRY(Frame table, build_input_listing_table(ctx, stores, args.common.input_path, args.common.concurrency,
                                                      args.non_recursive));
        KV_TRY(Frame frame, prepare_input_frame(ctx, stores, std::move(table), args));
        KV_TRY(result, build_query_plan(ctx, std::move(frame), args));
    }
    // Columns renamed by the engine for a case collision get their footer names back. Remote inputs
    // are read from the local copies the input table was built over.
    std::vector<std::string> files;
    if (is_remote_path(args.common.input_path)) {
        files = stores.kept_paths();
    } else {
        KV_TRY(auto listed, list_input_files(args.common.input_path, args.non_recursive));
        for (const auto& f : listed)
            if (f.size > 0) files.push_back(f.path);
    }
    KV_TRY(auto exact, sql::restore_source_names(ctx, result.sql, result.schema, files));
    if (exact) {
        KV_TRY(result, make_frame(ctx, std::move(*exact)));
    }
    return write_local_outputs(ctx, stores, result, strip_output_extension(args.common.output_path),
                               args.output_formats);
}

Task<Status> run_global(QueryArgs args) {
    // The staged copies the engine reads live in the stores, beyond the engine's context.
    std::shared_ptr<RunStores> stores;
    {
        Status prepared = co_await prepare_run_stores(stores, args);
        if (!prepared) co_return prepared;
    }
    if (is_remote_path(args.common.input_path))
        co_await prestage_remote_inputs(*stores, args.common.input_path, args.non_recursive);
    RunStores* shared = stores.get();
    auto job = [args, shared]() { return run_global_in_engine(args, *shared); };
    std::vector<PendingUpload> uploads;
    {
        auto written = co_await in_engine(std::move(job));
        if (!written) co_return std::unexpected(std::move(written.error()));
        uploads = std::move(*written);
    }
    co_return co_await upload_outputs(*stores, std::move(uploads));
}

}  // namespace

void log_processed_summary(std::string_view message) { logging::info(kLogTarget, message); }

Task<Status> run_query(QueryArgs args) {
    if (args.output_format) args.output_formats = {*args.output_format};
    if (args.common.preserve_input_dirs && args.common.mode == commands::shared::ProcessingMode::Global)
        co_return std::unexpected(sql::planning_error("--preserve-input-dirs is only supported in file_by_file mode"));
    if (!args.sql && (args.inner_group_by.has_value() != args.inner_aggregates.has_value()))
        co_return std::unexpected(sql::planning_error("both --inner-group-by and --inner-aggregates are required"));
    auto run_start = Clock::now();
    sql::EngineConfig engine;
    engine.threads = static_cast<unsigned>(std::min<std::uint64_t>(args.common.concurrency, 1024));
    engine.parquet_metadata_cache = true;
    (void)sql::configure_engine(engine);
    // The engine opens while the stores are prepared and the inputs listed.
    platform::async::post_blocking([] { (void)sql::engine(); });
    bool global = args.common.mode == commands::shared::ProcessingMode::Global;
    std::optional<Error> failed;
    if (global) {
        Status s = co_await run_global(std::move(args));
        if (!s) failed = std::move(s.error());
    } else {
        Status s = co_await run_file_by_file(std::move(args));
        if (!s) failed = std::move(s.error());
    }
    if (failed) co_return std::unexpected(std::move(*failed));
    logging::info(kLogTarget, fmt::format("\n✅ Stats completed in {:.2f}s", seconds_since(run_start)));
    co_return Status{};
}

}  // namespace korvane::commands::query
