#include "commands/fetch/fetch.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "commands/fetch/internal.hpp"
#include "platform/async/task.hpp"
#include "platform/logging/logging.hpp"
#include "platform/objstore/bucket_store.hpp"
#include "platform/sql/context.hpp"
#include "platform/sql/sql_text.hpp"

namespace korvane::commands::fetch {
namespace {

namespace objstore = platform::objstore;
namespace sql = platform::sql;
using Clock = std::chrono::steady_clock;

void log_info(const std::string& message) { logging::info(kLogTarget, message); }

Error execution_error(std::string message) { return sql::execution_error(std::move(message)); }
Error object_store_error(const Error& e) { return sql::object_store_error(e.chain_text()); }

std::uint64_t effective_concurrency(std::uint64_t requested) {
    if (requested > 0) return requested;
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

// Logs the schema of the first file and prints its first rows.
Task<Status> print_schema_and_sample(const RunContext& ctx, std::string url, std::uint64_t sample_limit,
                                     std::function<void(std::string_view)> out) {
    log_info(fmt::format("\n--- 📝 Schema & Sample (from {}) ---", url));
    std::optional<objstore::StagedFile> staged;
    {
        auto got = co_await ctx.stager->stage(*ctx.stores, url);
        if (!got) co_return std::unexpected(std::move(got.error()));
        staged.emplace(std::move(*got));
    }
    const objstore::StagedFile* file = &*staged;
    sql::Database* db = ctx.database;
    auto job = [db, file, sample_limit, &out]() -> Status {
        auto run = [&]() -> Status {
            KV_TRY(auto conn, sql::Connection::open(*db));
            KV_TRY(auto source, detail::parquet_source({file->path().string()}));
            KV_TRY(auto schema, detail::describe(conn, source));
            for (std::size_t i = 0; i < schema.names.size(); ++i)
                log_info(fmt::format("  - {}: {}", schema.names[i], platform::sql::arrow_type_name(schema.types[i])));
            log_info("\nSample Rows:");
            std::string select;
            for (std::size_t i = 0; i < schema.names.size(); ++i)
                select += (i ? ", " : "") + detail::display_expression(i, schema.types[i]);
            if (select.empty()) select = "*";
            std::uint64_t limit = std::min<std::uint64_t>(sample_limit, static_cast<std::uint64_t>(INT64_MAX));
            KV_TRY(auto relation, detail::positional_relation(source, schema, std::nullopt));
            KV_TRY(auto result, conn.query(fmt::format("SELECT {} FROM {} LIMIT {}", select, relation, limit)));
            std::vector<std::vector<std::string>> rows;
            for (;;) {
                KV_TRY(auto chunk, result.next_chunk());
                if (!chunk) break;
                for (std::size_t r = 0; r < chunk->row_count(); ++r) {
                    std::vector<std::string> row;
                    for (std::size_t c = 0; c < schema.names.size(); ++c) {
                        KV_TRY(auto v, chunk->value(c, r));
                        row.push_back(detail::display_text(v, schema.types[c]));
                    }
                    rows.push_back(std::move(row));
                }
            }
            out(pretty_table(schema.names, rows) + "\n");
            return {};
        };
        auto r = run();
        if (!r) return std::unexpected(detail::user_error(r.error(), {file}));
        return r;
    };
    auto shown = co_await platform::async::blocking(std::move(job));
    if (!shown) co_return shown;
    log_info("-------------------------------------------------");
    co_return Status{};
}

// The approximate distinct counts over every file of the input at once.
Task<Status> approximate_distinct_counts(const RunContext& ctx, const commands::fetch::FetcherArgs& args) {
    std::vector<objstore::StagedFile> staged;
    {
        auto got = co_await objstore::stage_parquet_inputs(*ctx.stores, ctx.stager, args.input_path, false);
        if (!got) co_return std::unexpected(std::move(got.error()));
        staged = std::move(*got);
    }
    if (staged.empty()) {
        for (const auto& column : args.distinct) co_return failf("Schema error: No field named {}.", column);
        co_return Status{};
    }
    const std::vector<objstore::StagedFile>* files = &staged;
    sql::Database* db = ctx.database;
    const commands::fetch::FetcherArgs* a = &args;
    auto job = [db, files, a]() -> Status {
        std::vector<std::string> paths;
        std::vector<const objstore::StagedFile*> refs;
        for (const auto& f : *files) {
            paths.push_back(f.path().string());
            refs.push_back(&f);
        }
        auto run = [&]() -> Status {
            KV_TRY(auto conn, sql::Connection::open(*db));
            KV_TRY(auto source, detail::parquet_source(paths));
            KV_TRY(auto schema, detail::describe(conn, source));
            KV_TRY(auto relation, detail::positional_relation(source, schema, a->where_expr));
            // The expression is bound against the schema even when no column is asked for.
            KV_TRY(auto check, conn.query(fmt::format("SELECT 1 FROM {} LIMIT 0", relation)));
            (void)check;
            for (const auto& column : a->distinct) {
                KV_TRY(auto idx, detail::column_index(schema, column));
                KV_TRY(auto result, conn.query(fmt::format("SELECT approx_count_distinct(t.c{}) AS approx_count FROM {}",
                                                           idx, relation)));
                KV_TRY(auto rows, result.rows());
                std::uint64_t n = 0;
                if (!rows.empty() && std::holds_alternative<std::int64_t>(rows[0][0]))
                    n = static_cast<std::uint64_t>(std::get<std::int64_t>(rows[0][0]));
                log_info(fmt::format("  - '{}': {}", column, group_digits(n)));
            }
            return {};
        };
        auto r = run();
        if (!r) return std::unexpected(detail::user_error(r.error(), refs));
        return r;
    };
    co_return co_await platform::async::blocking(std::move(job));
}

Task<Status> write_report(const RunContext& ctx, const FetchWorkerResult& totals, const commands::fetch::FetcherArgs& args,
                          Clock::time_point start) {
    log_info("\n--- 📊 Final Report ---");
    log_info(fmt::format("Total Rows Processed: {}", group_digits(totals.total_rows)));
    if (!totals.filter_counts.empty()) {
        log_info("\nFilter Counts:");
        for (const auto& [column, counts] : totals.filter_counts) {
            log_info(fmt::format("  Column '{}':", column));
            for (const auto& [value, n] : counts) log_info(fmt::format("    - '{}': {}", value, group_digits(n)));
        }
    }
    if (args.approx_distinct) {
        log_info("\nApproximate Distinct Counts (across all files):");
        auto approx = co_await approximate_distinct_counts(ctx, args);
        if (!approx) co_return approx;
    } else if (!totals.distinct_values.empty()) {
        log_info("\nExact Distinct Counts:");
        for (const auto& [column, values] : totals.distinct_values)
            log_info(fmt::format("  - '{}': {}", column, group_digits(values.size())));
    }
    auto elapsed = std::chrono::duration<float>(Clock::now() - start).count();
    log_info(fmt::format("\n✅ Fetch completed in {:.2f}s", elapsed));
    co_return Status{};
}

void merge(FetchWorkerResult& into, FetchWorkerResult&& from) {
    into.total_rows += from.total_rows;
    for (auto& [column, counts] : from.filter_counts) {
        auto& merged = into.filter_counts[column];
        for (const auto& [value, n] : counts) merged[value] += n;
    }
    for (auto& [column, values] : from.distinct_values) into.distinct_values[column].merge(values);
}

}  // namespace

Task<Status> register_input_store(objstore::StoreRegistry& stores, const commands::fetch::FetcherArgs& args) {
    std::optional<objstore::Url> url;
    if (auto parsed = objstore::parse_url(args.input_path)) url = std::move(*parsed);
    if (!url || (url->scheme != "s3" && url->scheme != "gs")) {
        stores.register_store("file:///", objstore::make_local_store());
        co_return Status{};
    }
    const bool s3 = url->scheme == "s3";
    if (!url->host)
        co_return std::unexpected(execution_error(fmt::format("Invalid {} URL: {}", s3 ? "S3" : "GS", args.input_path)));
    std::string bucket = *url->host;
    objstore::BucketStoreOptions options;
    options.aws_profile = args.aws_profile;
    options.aws_region = args.aws_region;
    options.gcp_service_account = args.gcp_service_account;
    // An unresolvable profile leaves the environment's credentials in force.
    options.keep_environment_on_bad_profile = true;
    std::optional<objstore::BucketStoreConfig> config;
    {
        auto resolved = co_await objstore::bucket_store_config(url->scheme, bucket, std::move(options));
        if (!resolved) co_return std::unexpected(object_store_error(resolved.error()));
        config.emplace(std::move(*resolved));
    }
    auto store = objstore::make_bucket_store(std::move(*config));
    if (!store) co_return std::unexpected(object_store_error(store.error()));
    std::string key = url->scheme + "://" + bucket;
    auto parsed = objstore::parse_url(key);
    if (!parsed || !parsed->host)
        co_return std::unexpected(execution_error(fmt::format(
            "{}: {}", s3 ? "Bad S3 bucket url" : "Could not parse GS URL",
            parsed ? std::string("empty host") : parsed.error().message())));
    stores.register_store(std::move(key), std::move(*store));
    co_return Status{};
}

Task<Status> run_fetch_with(commands::fetch::FetcherArgs args, std::function<void(std::string_view)> out) {
    const auto start = Clock::now();
    const std::uint64_t concurrency = effective_concurrency(args.concurrency);

    RunContext ctx;
    {
        auto stager = objstore::Stager::create();
        if (!stager) co_return std::unexpected(std::move(stager.error()));
        ctx.stager = std::move(*stager);
    }
    sql::EngineConfig engine_config;
    engine_config.threads = static_cast<unsigned>(std::min<std::uint64_t>(concurrency, 1024));
    engine_config.parquet_metadata_cache = true;
    (void)sql::configure_engine(engine_config);  // too late once another part of the process opened it
    {
        auto db = sql::engine();
        if (!db) co_return std::unexpected(std::move(db.error()));
        ctx.database = *db;
    }
    ctx.stores = std::make_shared<objstore::StoreRegistry>();

    {
        auto registered = co_await register_input_store(*ctx.stores, args);
        if (!registered) co_return registered;
    }

    log_info(fmt::format("🔍 Discovering Parquet files in {}...", args.input_path));
    std::vector<std::string> files;
    {
        auto found = co_await objstore::discover_parquet_inputs(*ctx.stores, args.input_path, false);
        if (!found) co_return std::unexpected(std::move(found.error()));
        files = std::move(*found);
    }
    if (files.empty()) {
        log_info("❌ No Parquet files found.");
        co_return Status{};
    }
    log_info(fmt::format("📂 Found {} files. Distributing across {} workers.", files.size(), concurrency));

    {
        auto previewed = co_await print_schema_and_sample(ctx, files.front(), args.sample_limit, out);
        if (!previewed) co_return previewed;
    }

    std::vector<std::vector<std::string>> groups(std::min<std::uint64_t>(concurrency, files.size()));
    for (std::size_t i = 0; i < files.size(); ++i) groups[i % concurrency].push_back(files[i]);

    std::shared_ptr<const FilterSpecs> shared_specs;
    {
        auto specs = parse_filters(args.filters);
        if (!specs) co_return std::unexpected(execution_error(specs.error()));
        shared_specs = std::make_shared<const FilterSpecs>(std::move(*specs));
    }

    platform::async::TaskSet<Result<FetchWorkerResult>> workers(platform::async::Runtime::current()->executor());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (groups[g].empty()) continue;
        auto task = fetch_worker(ctx, g + 1, std::move(groups[g]), args, shared_specs);
        workers.spawn(std::move(task));
    }

    FetchWorkerResult totals;
    for (;;) {
        auto outcome = co_await workers.join_next();
        if (!outcome) break;
        if (!*outcome) {
            logging::error(kLogTarget, fmt::format("A worker panicked: {}", outcome->error().to_error().message()));
        } else if (!**outcome) {
            logging::error(kLogTarget, fmt::format("A worker failed: {}", (**outcome).error().chain_text()));
        } else {
            merge(totals, std::move(***outcome));
        }
    }

    co_return co_await write_report(ctx, totals, args, start);
}

Task<Status> run_fetch(commands::fetch::FetcherArgs args) {
    auto out = [](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    };
    co_return co_await run_fetch_with(std::move(args), std::move(out));
}

}  // namespace korvane::commands::fetch
