#include <chrono>
#include <filesystem>
#include <future>
#include <semaphore>
#include <thread>

#include "commands/query/query.hpp"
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

Status process_one_file(QueryArgs args, RunStores& stores, const std::string& input) {
    logging::info(kLogTarget, fmt::format("▶️  {} …", input));
    KV_TRY(QueryContext ctx, QueryContext::open());
    std::string file;
    std::string relative;
    std::string sql_input = input;
    platform::objstore::StagedFile staged;
    if (is_remote_path(input)) {
        KV_TRY(staged, wait_for(stores.stager->stage(stores.registry, input)));
        file = staged.path().string();
        sql_input = file;
        relative = remote_relative(args.common.input_path, input);
    } else {
        KV_TRY(std::string root, location_path(args.common.input_path, true));
        while (root.ends_with('/')) root.pop_back();
        KV_TRY(file, location_path(input, false));
        relative = file.starts_with(root) ? file.substr(root.size()) : file;
    }
    auto out_path = output_path_for_input(args.common.output_path, relative, args.common.preserve_input_dirs);
    if (!out_path) return std::unexpected(sql::execution_error(out_path.error().message()));
    KV_TRY_VOID(ensure_parent_dir(*out_path));
    std::string base = strip_output_extension(*out_path);

    KV_TRY_VOID(resolve_colliding(ctx, args, {file}));
    Frame result;
    if (args.sql) {
        KV_TRY(result, run_sql_query(ctx, stores, *args.sql, sql_input, args.common.concurrency, args));
    } else if (!args.distinct && args.query_kind == QueryKind::Count && !args.common.where_expr) {
        // Answered from the footer alone.
        KV_TRY(std::int64_t n, sql::local_parquet_row_count(sql_input));
        KV_TRY(result, make_frame(ctx, fmt::format("SELECT CAST({} AS BIGINT) AS cnt", n)));
    } else {
        KV_TRY(std::string scan, sql::read_parquet_sql({file}));
        KV_TRY(Frame frame, make_frame(ctx, fmt::format("SELECT * FROM {}", scan)));
        KV_TRY(frame, prepare_input_frame(ctx, std::move(frame), args));
        KV_TRY(result, build_query_plan(ctx, std::move(frame), args));
    }
    KV_TRY(auto exact, sql::restore_source_names(ctx, result.sql, result.schema, {file}));
    if (exact) {
        KV_TRY(result, make_frame(ctx, std::move(*exact)));
    }
    Status written = write_query_outputs(ctx, stores, result, base, args.output_formats);
    if (written)
        logging::info(kLogTarget, fmt::format("✅  {}  →  {}  ({})", input, base, format_list(args.output_formats)));
    else
        logging::error(kLogTarget, fmt::format("❌  {}  →  {}  ({}) ⇒ {}", input, base, format_list(args.output_formats),
                                               written.error().chain_text()));
    return written;
}

Status register_run_stores(RunStores& stores, const QueryArgs& args) {
    KV_TRY_VOID(wait_for(register_path_store(stores.registry, args.common.input_path, args.common)));
    return wait_for(register_path_store(stores.registry, args.common.output_path, args.common));
}

Status run_file_by_file(const QueryArgs& args) {
    KV_TRY(auto stores, RunStores::create());
    KV_TRY_VOID(register_run_stores(*stores, args));
    KV_TRY(auto inputs, discover_parquet_inputs(*stores, args.common.input_path, args.non_recursive));
    auto file_start = Clock::now();
    // A bound of 0 would leave every file waiting: it means one worker per core.
    std::ptrdiff_t permits = args.common.concurrency
                                 ? static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(args.common.concurrency, 1u << 20))
                                 : std::max(1u, std::thread::hardware_concurrency());
    std::counting_semaphore<(1 << 20)> pool(permits);
    std::vector<std::future<Status>> handles;
    for (const auto& input : inputs) {
        pool.acquire();
        handles.push_back(std::async(std::launch::async, [&pool, stores, copy = args, input]() mutable {
            Status s;
            try {
                s = process_one_file(std::move(copy), *stores, input);
            } catch (const std::exception& e) {
                s = std::unexpected(sql::execution_error(e.what()));
            }
            pool.release();
            return s;
        }));
    }
    Status first;
    for (auto& h : handles) {
        Status s = h.get();  // every worker ends before the pool it uses goes away
        if (!s && first) first = std::move(s);
    }
    if (!first) return first;
    if (logging::enabled(logging::Level::Info, kLogTarget))
        log_processed_summary(
            fmt::format("✅  processed {} files in {:.2f}s (0 errors)", inputs.size(), seconds_since(file_start)));
    return {};
}

Status run_global(const QueryArgs& given) {
    QueryArgs args = given;
    // Declared before the context: the engine reads the staged copies until the context ends.
    KV_TRY(auto stores, RunStores::create());
    KV_TRY(QueryContext ctx, QueryContext::open());
    KV_TRY_VOID(register_run_stores(*stores, args));
    if (!is_remote_path(args.common.input_path)) {
        KV_TRY(auto listed, list_input_files(args.common.input_path, args.non_recursive));
        std::vector<std::string> local;
        for (const auto& f : listed)
            if (f.size > 0) local.push_back(f.path);
        KV_TRY_VOID(resolve_colliding(ctx, args, local));
    }
    Frame result;
    if (args.sql) {
        KV_TRY(result, run_sql_query(ctx, *stores, *args.sql, args.common.input_path, args.common.concurrency, args));
    } else {
        KV_TRY(Frame table, build_input_listing_table(ctx, *stores, args.common.input_path, args.common.concurrency,
                                                      args.non_recursive));
        KV_TRY_VOID(ctx.register_view_as("input_data", table.sql));
        KV_TRY(Frame frame, make_frame(ctx, "SELECT * FROM input_data"));
        KV_TRY(frame, prepare_input_frame(ctx, std::move(frame), args));
        KV_TRY(result, build_query_plan(ctx, std::move(frame), args));
    }
    // Columns renamed by the engine for a case collision get their footer names back. Remote inputs
    // are read from the local copies the input table was built over.
    std::vector<std::string> files;
    if (is_remote_path(args.common.input_path)) {
        files = stores->kept_paths();
    } else {
        KV_TRY(auto listed, list_input_files(args.common.input_path, args.non_recursive));
        for (const auto& f : listed)
            if (f.size > 0) files.push_back(f.path);
    }
    KV_TRY(auto exact, sql::restore_source_names(ctx, result.sql, result.schema, files));
    if (exact) {
        KV_TRY(result, make_frame(ctx, std::move(*exact)));
    }
    return write_query_outputs(ctx, *stores, result, strip_output_extension(args.common.output_path),
                               args.output_formats);
}

}  // namespace

void log_processed_summary(std::string_view message) { logging::info(kLogTarget, message); }

Status run_query(const QueryArgs& given) {
    QueryArgs args = given;
    if (args.output_format) args.output_formats = {*args.output_format};
    if (args.common.preserve_input_dirs && args.common.mode == commands::shared::ProcessingMode::Global)
        return std::unexpected(sql::planning_error("--preserve-input-dirs is only supported in file_by_file mode"));
    if (!args.sql && (args.inner_group_by.has_value() != args.inner_aggregates.has_value()))
        return std::unexpected(sql::planning_error("both --inner-group-by and --inner-aggregates are required"));
    auto run_start = Clock::now();
    sql::EngineConfig engine;
    engine.threads = static_cast<unsigned>(std::min<std::uint64_t>(args.common.concurrency, 1024));
    (void)sql::configure_engine(engine);
    // Store requests run on the process's runtime; a command started without one brings its own.
    std::optional<platform::async::Runtime> own_runtime;
    if (!platform::async::Runtime::current())
        own_runtime.emplace(platform::async::Runtime::Options{.workers = 2, .blocking_threads = 4});
    Status s = args.common.mode == commands::shared::ProcessingMode::Global ? run_global(args) : run_file_by_file(args);
    if (!s) return s;
    logging::info(kLogTarget, fmt::format("\n✅ Stats completed in {:.2f}s", seconds_since(run_start)));
    return {};
}

}  // namespace korvane::commands::query
