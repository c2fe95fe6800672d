#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "commands/export/export.hpp"
#include "platform/async/task.hpp"
#include "platform/env/env.hpp"
#include "platform/fs/fs.hpp"
#include "platform/logging/logging.hpp"
#include "platform/sql/exact_names.hpp"
#include "platform/sql/parse_tree.hpp"
#include "platform/sql/quote.hpp"
#include "platform/sql/sql_text.hpp"
#include "platform/sql/xxhash64.hpp"
#include "platform/text/text.hpp"

namespace korvane::commands::export_ {

namespace sql = platform::sql;
namespace objstore = platform::objstore;
namespace env = platform::env;
namespace pfs = platform::fs;
namespace stdfs = std::filesystem;
using platform::async::Task;
using shared::FileContentFilter;
using shared::Frame;
using shared::make_frame;
using shared::PendingUpload;
using shared::QueryContext;
using shared::RunStores;
using Clock = std::chrono::steady_clock;

namespace {

float seconds_since(Clock::time_point start) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return static_cast<float>(ns / 1'000'000'000) + static_cast<float>(ns % 1'000'000'000) / 1e9f;
}

void info(std::string_view message) { logging::info(kLogTarget, message); }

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

// ---- frames ----

// User SQL sits on lines of its own, so a trailing line comment cannot swallow what follows it.
std::string from(const Frame& frame) { return fmt::format("FROM (\n{}\n) AS t", frame.sql); }

// One expression and nothing that reads other data: it cannot close our parentheses or add a statement.
Status guard_expression(QueryContext& ctx, std::string_view expr) {
    if (auto single = sql::check_single_expression(expr, {.allow_comments = true}); !single)
        return std::unexpected(sql::planning_error(
            fmt::format("expected one expression, got `{}` ({})", expr, single.error().message())));
    if (auto item = sql::check_select_item(ctx.connection(), expr); !item)
        return std::unexpected(
            sql::planning_error(fmt::format("expected one expression, got `{}` ({})", expr, item.error().message())));
    return {};
}

Result<Frame> apply_where(QueryContext& ctx, const Frame& frame, const std::string& expr) {
    KV_TRY_VOID(guard_expression(ctx, expr));
    return make_frame(ctx, fmt::format("SELECT * {} WHERE\n{}\n", from(frame), expr));
}

bool selects_all(const std::vector<std::string>& items) { return items.size() == 1 && items[0] == "*"; }

// Every item is planned on its own first, in order, so the first bad one is the one reported.
Result<Frame> apply_select(QueryContext& ctx, const Frame& frame, const std::vector<std::string>& items) {
    std::string list;
    for (const auto& item : items) {
        KV_TRY_VOID(guard_expression(ctx, item));
        KV_TRY_VOID(ctx.describe(fmt::format("SELECT\n{}\n{}", item, from(frame))));
        list += (list.empty() ? "\n" : ",\n") + item + "\n";
    }
    if (items.empty()) return frame;
    return make_frame(ctx, fmt::format("SELECT{}{}", list, from(frame)));
}

Result<Frame> apply_limit(QueryContext& ctx, const Frame& frame, std::uint64_t limit) {
    return make_frame(ctx, fmt::format("SELECT * {} LIMIT {}", from(frame), limit));
}

// ---- filters by file contents ----

Status check_filter_values(const std::vector<std::string>& values, std::string_view default_action) {
    for (const auto& value : values) {
        auto [action, rest] = shared::parse_filter_by_file_contents(value, default_action);
        std::size_t colon = rest.find(':');
        bool has_path = false;
        if (colon != std::string::npos) {
            std::string_view list = std::string_view(rest).substr(colon + 1);
            for (std::size_t p = 0; p <= list.size() && !has_path;) {
                std::size_t e = list.find(';', p);
                if (e == std::string_view::npos) e = list.size();
                has_path = !platform::text::trim_unicode_ws(list.substr(p, e - p)).empty();
                p = e + 1;
            }
        }
        if (!has_path)
            return std::unexpected(sql::execution_error(
                fmt::format("--filter-by-file-contents expects col:path or col:path1;path2 (optionally prefixed with "
                            "include: or exclude:), got {}",
                            value)));
    }
    return {};
}

Result<std::vector<FileContentFilter>> build_filters(const FastArgs& args, const RunStores& stores) {
    const auto& c = args.common;
    KV_TRY_VOID(check_filter_values(c.filter_by_file_contents, c.filter_action));
    return shared::load_file_content_filters(c.filter_by_file_contents, c.filter_action, c.filter_match, stores,
                                             kLogTarget);
}

Result<Frame> apply_filters(QueryContext& ctx, const Frame& frame, const std::vector<FileContentFilter>& filters) {
    if (filters.empty()) return frame;
    KV_TRY(Frame out, shared::apply_file_content_filters(ctx, frame, filters));
    for (const auto& f : filters)
        logging::debug(kLogTarget, fmt::format("filter '{}' applied (action: {})", f.column,
                                                         f.exclude ? "exclude" : "include"));
    return out;
}

// ---- writing ----

std::string local_path_of(std::string_view path) {
    if (path.starts_with("file://")) path.remove_prefix(7);
    return std::string(path);
}

// The local parent directory of an output file, created durably when missing.
Status prepare_parent(std::string_view path) {
    if (shared::is_remote_path(path)) return {};
    stdfs::path parent = stdfs::path(local_path_of(path)).parent_path();
    if (parent.empty()) return {};
    auto st = env::stat_if_exists(env::system_env(), parent);
    if (st && *st) return {};
    if (Status made = pfs::create_dirs_durable(parent); !made)
        return std::unexpected(
            sql::execution_error(fmt::format("Failed to create directory {}: {}", parent.string(), made.error().message())));
    return {};
}

// Writes the rows of `select_sql` as one Parquet file named `path`: locally under a temporary name that
// is renamed into place once complete, remotely as a local copy handed back for upload.
// Source columns whose names differ only in case keep their footer names (the engine would rename one).
Status write_parquet_file(QueryContext& ctx, RunStores& stores, std::string_view select_sql,
                          const std::vector<sql::Field>& schema, const std::vector<std::string>& sources,
                          const std::string& path, std::vector<PendingUpload>& uploads) {
    std::string statement(select_sql);
    std::vector<sql::Field> columns = schema;
    KV_TRY(auto exact, sql::restore_source_names(ctx, statement, columns, sources));
    if (exact) {
        KV_TRY(Frame named, make_frame(ctx, std::move(*exact)));
        statement = std::move(named.sql);
        columns = std::move(named.schema);
    }
    auto copy = [&](const stdfs::path& target) {
        return sql::copy_to_file_keeping_names(ctx, statement, columns, sql::CopyFormat::Parquet, kWriterOptions, target);
    };
    if (shared::is_remote_path(path)) {
        stdfs::path local = stores.scratch_path(".parquet");
        KV_TRY_VOID(copy(local));
        uploads.push_back({std::move(local), path});
        return {};
    }
    KV_TRY_VOID(prepare_parent(path));
    return copy(local_path_of(path));
}

// A directory of ours, removed with what is left in it when the write ends.
// A remote output's staged files are uploaded after the engine work: they stay in the run's scratch space,
// which goes with the run.
struct Staging {
    stdfs::path dir;
    bool keep = false;
    ~Staging() {
        if (!dir.empty() && !keep) (void)env::remove_all(env::system_env(), dir);
    }
};

// A fresh private directory on the same file system as the local `final_dir`, beside it (readers of the
// output directory never see it), or in the run's scratch space for a remote output.
Status open_staging(Staging& staging, RunStores& stores, const std::string& final_dir) {
    if (shared::is_remote_path(final_dir)) {
        staging.dir = stores.scratch_path(".staging");
        staging.keep = true;
        return env::create_dirs(env::system_env(), staging.dir);
    }
    stdfs::path target = stdfs::absolute(std::string(trim_trailing_slashes(local_path_of(final_dir)))).lexically_normal();
    stdfs::path parent = target.parent_path();
    KV_TRY_VOID(pfs::create_dirs_durable(parent));
    std::string name = target.filename().string();
    staging.dir = parent / fmt::format(".{}.export-{}.tmp", name.empty() ? "out" : name, new_uuid());
    return env::create_dirs(env::system_env(), staging.dir);
}

// The staged files, by path relative to the staging directory, in name order.
std::vector<std::string> staged_files(const stdfs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file()) out.push_back(stdfs::relative(it->path(), dir).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

// Moves every staged file to its place under `final_dir` (`place` maps a staged relative path to the
// published one; nothing skips it): each flushed, renamed and its directory flushed. Remote outputs
// become uploads.
Status publish_staged(const Staging& staging, const std::string& final_dir,
                      const std::function<std::optional<std::string>(const std::string&)>& place,
                      std::vector<PendingUpload>& uploads) {
    std::string root(trim_trailing_slashes(final_dir));
    bool remote = shared::is_remote_path(root);
    for (const auto& rel : staged_files(staging.dir)) {
        auto target = place(rel);
        if (!target) continue;
        if (remote) {
            uploads.push_back({staging.dir / rel, root + "/" + *target});
            continue;
        }
        stdfs::path final_path = stdfs::path(local_path_of(root)) / *target;
        KV_TRY_VOID(pfs::create_dirs_durable(final_path.parent_path()));
        KV_TRY_VOID(pfs::publish_temp_file(staging.dir / rel, final_path));
    }
    return {};
}

Status copy_partitioned(QueryContext& ctx, std::string_view select_sql, const stdfs::path& dir,
                        std::string_view partition_refs) {
    KV_TRY(std::string target, sql::quote_literal(dir.string()));
    return ctx.connection().execute(
        fmt::format("COPY (\n{}\n) TO {} ({}, PARTITION_BY ({}), OVERWRITE_OR_IGNORE true, FILENAME_PATTERN "
                    "'data_{{uuid}}')",
                    select_sql, target, kWriterOptions, partition_refs));
}

// "name=value/..." of the engine's partitioned writer: the value of the first level.
std::optional<std::string> first_level_value(const std::string& rel) {
    std::size_t eq = rel.find('=');
    std::size_t slash = rel.find('/');
    if (eq == std::string::npos || slash == std::string::npos || eq > slash) return std::nullopt;
    return rel.substr(eq + 1, slash - eq - 1);
}

std::string base_name(const std::string& rel) {
    std::size_t slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// ---- global mode ----

std::uint64_t effective_concurrency(std::uint64_t concurrency) {
    return concurrency ? concurrency : std::max(1u, sql::engine_threads());
}

Status write_single(QueryContext& ctx, RunStores& stores, const Frame& frame, const std::string& output,
                    const std::vector<std::string>& sources, std::vector<PendingUpload>& uploads) {
    std::string_view trimmed = trim_trailing_slashes(output);
    std::string path = trimmed.ends_with(".parquet") ? std::string(trimmed)
                                                     : fmt::format("{}/data_{}.parquet", trimmed, new_uuid());
    return write_parquet_file(ctx, stores, frame.sql, frame.schema, sources, path, uploads);
}

Status write_partitioned_by(QueryContext& ctx, RunStores& stores, const Frame& frame, const FastArgs& args,
                            std::vector<PendingUpload>& uploads) {
    std::string refs;
    for (const auto& name : *args.common.partition_by) {
        KV_TRY(std::string ref, sql::column_reference(name));
        refs += (refs.empty() ? "" : ", ") + ref;
    }
    Staging staging;
    KV_TRY_VOID(open_staging(staging, stores, args.common.output_path));
    KV_TRY_VOID(copy_partitioned(ctx, frame.sql, staging.dir / "data", refs));
    auto place = [](const std::string& rel) -> std::optional<std::string> { return rel.substr(5); };
    return publish_staged(staging, args.common.output_path, place, uploads);
}

constexpr std::string_view kBucketColumn = "__korvane_bucket";

// One pass over the result: every row gets its bucket once and the engine's partitioned writer sends it
// to that bucket's directory. Rows without a bucket (a single NULL key) are written nowhere.
Status write_hash_partitioned(QueryContext& ctx, RunStores& stores, const Frame& frame, const FastArgs& args,
                              std::vector<PendingUpload>& uploads) {
    const std::uint32_t n = *args.common.hash_buckets;
    info("  -> Materializing source data into memory for hash partitioning...");
    KV_TRY(std::string bucket, sql::hash_bucket_expr(*args.common.hash_partition_on, n));
    std::string with_bucket = fmt::format("SELECT *, {} AS {} {}", bucket, kBucketColumn, from(frame));
    std::string rows = fmt::format("SELECT * FROM (\n{}\n) AS b WHERE {} IS NOT NULL", with_bucket, kBucketColumn);
    KV_TRY_VOID(ctx.describe(rows));
    info(fmt::format("  -> Starting parallel hash partition with concurrency: {}...",
                     effective_concurrency(args.common.concurrency)));
    Staging staging;
    KV_TRY_VOID(open_staging(staging, stores, args.common.output_path));
    KV_TRY_VOID(copy_partitioned(ctx, rows, staging.dir / "data", std::string(kBucketColumn)));
    auto place = [n](const std::string& rel) -> std::optional<std::string> {
        std::string inner = rel.substr(5);
        auto value = first_level_value(inner);
        if (!value) return std::nullopt;
        std::uint64_t index = 0;
        for (char c : *value) {
            if (c < '0' || c > '9') return std::nullopt;
            index = index * 10 + static_cast<std::uint64_t>(c - '0');
            if (index >= n) return std::nullopt;
        }
        return fmt::format("bucket={:04}/{}", index, base_name(inner));
    };
    KV_TRY_VOID(publish_staged(staging, args.common.output_path, place, uploads));
    if (shared::is_remote_path(args.common.output_path)) return {};
    // Every bucket has its directory, also one that received no rows.
    for (std::uint32_t i = 0; i < n; ++i) KV_TRY_VOID(pfs::create_dirs_durable(local_path_of(bucket_dir(args.common.output_path, i))));
    return {};
}

constexpr std::string_view kPartColumn = "__korvane_part";

// Rows dealt round-robin over `parts` files.
Status write_split(QueryContext& ctx, RunStores& stores, const Frame& frame, const FastArgs& args, std::uint64_t parts,
                   std::vector<PendingUpload>& uploads) {
    std::string dealt = fmt::format("SELECT *, (row_number() OVER () - 1) % {} AS {} {}", parts, kPartColumn, from(frame));
    Staging staging;
    KV_TRY_VOID(open_staging(staging, stores, args.common.output_path));
    KV_TRY_VOID(copy_partitioned(ctx, dealt, staging.dir / "data", std::string(kPartColumn)));
    auto place = [](const std::string& rel) -> std::optional<std::string> { return base_name(rel); };
    return publish_staged(staging, args.common.output_path, place, uploads);
}

Result<std::vector<PendingUpload>> global_in_engine(const FastArgs& args, RunStores& stores) {
    const auto& c = args.common;
    KV_TRY(QueryContext ctx, QueryContext::open());
    KV_TRY_VOID(sql::register_xxhash64(ctx));
    KV_TRY(Frame frame, shared::build_input_listing_table(ctx, stores, c.input_path, c.concurrency, args.non_recursive));
    // The files the table reads: remote inputs through the local copies the table was built over.
    std::vector<std::string> sources;
    if (shared::is_remote_path(c.input_path)) {
        sources = stores.kept_paths();
    } else {
        KV_TRY(auto listed, shared::list_input_files(c.input_path, args.non_recursive));
        for (const auto& f : listed)
            if (f.size > 0) sources.push_back(f.path);
    }
    if (c.where_expr) {
        info(fmt::format("  -> Applying filter: {}", *c.where_expr));
        KV_TRY(frame, apply_where(ctx, frame, *c.where_expr));
    }
    KV_TRY(auto filters, build_filters(args, stores));
    KV_TRY(frame, apply_filters(ctx, frame, filters));
    if (!selects_all(c.select)) {
        info(fmt::format("  -> Applying select: {}", bracket_list(c.select)));
        KV_TRY(frame, apply_select(ctx, frame, c.select));
    }
    if (c.limit) {
        info(fmt::format("  -> Applying limit: {}", *c.limit));
        KV_TRY(frame, apply_limit(ctx, frame, *c.limit));
    }
    std::vector<PendingUpload> uploads;
    if (c.partition_by) {
        info(fmt::format("  -> Writing output partitioned by directory: {}", bracket_list(*c.partition_by)));
        KV_TRY_VOID(write_partitioned_by(ctx, stores, frame, args, uploads));
    } else if (c.hash_buckets && c.hash_partition_on && *c.hash_buckets > 1) {
        info(fmt::format("  -> Writing output partitioned by hash ({} buckets)", *c.hash_buckets));
        KV_TRY_VOID(write_hash_partitioned(ctx, stores, frame, args, uploads));
    } else if (c.hash_buckets && c.hash_partition_on) {
        info("  -> Bucket count is 1, writing to a single directory (skipping hash repartition).");
        KV_TRY_VOID(write_single(ctx, stores, frame, c.output_path, sources, uploads));
    } else if (c.split_into) {
        std::uint64_t parts = *c.split_into ? *c.split_into : 1;
        info(fmt::format("  -> Repartitioning into {} output files (round-robin)", parts));
        KV_TRY_VOID(write_split(ctx, stores, frame, args, parts, uploads));
    } else {
        info("  -> Writing output to single directory");
        KV_TRY_VOID(write_single(ctx, stores, frame, c.output_path, sources, uploads));
    }
    return uploads;
}

Task<Status> run_global(std::shared_ptr<const FastArgs> args, std::shared_ptr<RunStores> stores) {
    info(fmt::format("  -> Registering dataset: {}", args->common.input_path));
    if (shared::is_remote_path(args->common.input_path))
        co_await shared::prestage_remote_inputs(*stores, args->common.input_path, args->non_recursive);
    co_await shared::prefetch_pattern_files(*stores, args->common);
    RunStores* st = stores.get();
    auto job = [args, st]() { return global_in_engine(*args, *st); };
    std::vector<PendingUpload> uploads;
    {
        auto written = co_await in_engine(std::move(job));
        if (!written) co_return std::unexpected(std::move(written.error()));
        uploads = std::move(*written);
    }
    co_return co_await shared::upload_outputs(*stores, std::move(uploads), kLogTarget);
}

// ---- per-file units ----

// Runs `count` units, at most `bound` at once (0: all at once), started in index order. With
// `stop_on_error` the first failure starts no further unit, tells the running ones to stop through
// `stop`, waits for them and is returned.
template <class MakeUnit>
Task<Status> run_bounded(std::size_t count, std::uint64_t bound, bool stop_on_error, std::shared_ptr<std::atomic<bool>> stop,
                         MakeUnit make) {
    std::uint64_t limit = bound ? bound : count;
    std::optional<Error> first;
    std::size_t next = 0;
    std::uint64_t running = 0;
    auto ex = co_await platform::async::asio::this_coro::executor;
    platform::async::TaskSet<Status> set(ex);
    while (next < count && running < limit) {
        set.spawn(make(next++));
        ++running;
    }
    while (running > 0) {
        auto joined = co_await set.join_next();
        if (!joined) break;
        --running;
        std::optional<Error> failed;
        if (!*joined)
            failed = sql::execution_error(joined->error().to_error().message());
        else if (!**joined)
            failed = std::move((*joined)->error());
        if (failed && stop_on_error && !first) {
            first = std::move(*failed);
            stop->store(true);
        }
        if (!stop->load() && next < count) {
            set.spawn(make(next++));
            ++running;
        }
    }
    if (first) co_return std::unexpected(std::move(*first));
    co_return Status{};
}

// What every unit of a run shares, read-only.
struct Shared {
    FastArgs args;
    std::shared_ptr<RunStores> stores;
    std::vector<std::string> inputs;  // URL texts of the listed files
    std::string input_root;           // object path of the input within its store
    std::vector<FileContentFilter> filters;
    std::vector<UnloadTask> tasks;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

// The listed file's path within its store: the key of an object URL, the local path without its "/".
std::string location_of(const std::string& url) {
    if (url.starts_with("file://")) {
        std::string_view rest = std::string_view(url).substr(7);
        while (rest.starts_with('/')) rest.remove_prefix(1);
        return std::string(rest);
    }
    std::size_t scheme = url.find("://");
    std::size_t slash = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
    return slash == std::string::npos ? std::string() : url.substr(slash + 1);
}

Result<std::string> input_root_of(const RunStores& stores, const std::string& input_path) {
    if (shared::is_remote_path(input_path)) {
        KV_TRY(auto resolved, objstore::resolve_object_store_input(stores.registry, input_path));
        return resolved.prefix;
    }
    std::string local = local_path_of(input_path);
    std::string abs = stdfs::absolute(local.empty() ? "." : local).lexically_normal().generic_string();
    std::string_view v = trim_trailing_slashes(abs);
    while (v.starts_with('/')) v.remove_prefix(1);
    return std::string(v);
}

std::string optional_text(const std::optional<std::uint64_t>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
}

// An estimate of a row's in-memory size: fixed widths, text and byte lengths with their offsets, and
// the text length of anything nested.
std::string row_bytes_expr(const std::vector<sql::Field>& schema) {
    std::string sum;
    for (const auto& f : schema) {
        auto ref = sql::quote_identifier(f.name);
        if (!ref) continue;
        std::string term;
        switch (f.type_id) {
            case DUCKDB_TYPE_BOOLEAN:
            case DUCKDB_TYPE_TINYINT:
            case DUCKDB_TYPE_UTINYINT: term = "1"; break;
            case DUCKDB_TYPE_SMALLINT:
            case DUCKDB_TYPE_USMALLINT: term = "2"; break;
            case DUCKDB_TYPE_INTEGER:
            case DUCKDB_TYPE_UINTEGER:
            case DUCKDB_TYPE_FLOAT:
            case DUCKDB_TYPE_DATE: term = "4"; break;
            case DUCKDB_TYPE_BIGINT:
            case DUCKDB_TYPE_UBIGINT:
            case DUCKDB_TYPE_DOUBLE:
            case DUCKDB_TYPE_TIMESTAMP:
            case DUCKDB_TYPE_TIMESTAMP_S:
            case DUCKDB_TYPE_TIMESTAMP_MS:
            case DUCKDB_TYPE_TIMESTAMP_NS:
            case DUCKDB_TYPE_TIMESTAMP_TZ:
            case DUCKDB_TYPE_TIME:
            case DUCKDB_TYPE_TIME_TZ: term = "8"; break;
            case DUCKDB_TYPE_HUGEINT:
            case DUCKDB_TYPE_UHUGEINT:
            case DUCKDB_TYPE_UUID:
            case DUCKDB_TYPE_INTERVAL:
            case DUCKDB_TYPE_DECIMAL: term = "16"; break;
            case DUCKDB_TYPE_BLOB: term = fmt::format("(4 + coalesce(octet_length({}), 0))", *ref); break;
            default: term = fmt::format("(4 + coalesce(strlen(CAST({} AS VARCHAR)), 0))", *ref); break;
        }
        sum += (sum.empty() ? "" : " + ") + term;
    }
    return sum.empty() ? "1" : sum;
}

constexpr std::string_view kRowNumber = "__korvane_rn";
// The engine's vector size: the batches the byte estimate is spread over.
constexpr std::uint64_t kBatchRows = 2048;

Status write_chunked(QueryContext& ctx, const Shared& sh, const Frame& frame, const std::vector<std::string>& sources,
                     const std::string& location, const std::string& relative, std::vector<PendingUpload>& uploads) {
    const FastArgs& args = sh.args;
    static std::atomic<std::uint64_t> counter{0};
    std::string table = fmt::format("__korvane_chunks_{}", counter.fetch_add(1));
    KV_TRY_VOID(ctx.connection().execute(fmt::format("CREATE TEMP TABLE {} AS SELECT row_number() OVER () AS {}, * {}",
                                                     table, kRowNumber, from(frame))));
    struct Drop {
        QueryContext& ctx;
        std::string table;
        ~Drop() { (void)ctx.connection().execute(fmt::format("DROP TABLE IF EXISTS {}", table)); }
    } drop{ctx, table};
    std::vector<Batch> batches;
    {
        std::string bytes = args.max_bytes_per_file ? row_bytes_expr(frame.schema) : "0";
        KV_TRY(auto result, ctx.connection().query(fmt::format(
                                "SELECT CAST(count(*) AS BIGINT), CAST(sum({}) AS BIGINT) FROM {} GROUP BY ({} - 1) // {} "
                                "ORDER BY ({} - 1) // {}",
                                bytes, table, kRowNumber, kBatchRows, kRowNumber, kBatchRows)));
        KV_TRY(auto rows, result.rows());
        for (const auto& r : rows) {
            Batch b;
            if (auto* n = std::get_if<std::int64_t>(&r[0])) b.rows = static_cast<std::uint64_t>(*n);
            if (auto* n = std::get_if<std::int64_t>(&r[1])) b.bytes = static_cast<std::uint64_t>(*n);
            batches.push_back(b);
        }
    }
    auto chunks = plan_chunks(batches, args.max_rows_per_file, args.max_bytes_per_file);
    std::uint64_t start = 0;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        if (sh.stop->load()) return std::unexpected(sql::execution_error("stopped after another file failed"));
        std::string path = chunk_file_path(args.common.output_path, location, relative, args.common.preserve_input_dirs,
                                           k + 1, new_uuid());
        info(fmt::format("  -> Writing chunk to: {}", path));
        std::string rows = fmt::format("SELECT * EXCLUDE ({0}) FROM {1} WHERE {0} > {2} AND {0} <= {3} ORDER BY {0}",
                                       kRowNumber, table, start, start + chunks[k]);
        KV_TRY_VOID(write_parquet_file(ctx, *sh.stores, rows, frame.schema, sources, path, uploads));
        start += chunks[k];
    }
    return {};
}

Result<std::vector<PendingUpload>> export_file_in_engine(const Shared& sh, const std::string& file,
                                                         const std::string& location) {
    const FastArgs& args = sh.args;
    const auto& c = args.common;
    KV_TRY(QueryContext ctx, QueryContext::open());
    KV_TRY(std::string scan, sql::read_parquet_sql({file}));
    KV_TRY(Frame frame, make_frame(ctx, fmt::format("SELECT * FROM {}", scan)));
    if (c.where_expr) {
        KV_TRY(frame, apply_where(ctx, frame, *c.where_expr));
    }
    KV_TRY(frame, apply_filters(ctx, frame, sh.filters));
    if (!selects_all(c.select)) {
        KV_TRY(frame, apply_select(ctx, frame, c.select));
    }
    if (c.limit) {
        info(fmt::format("  -> Applying limit: {}", *c.limit));
        KV_TRY(frame, apply_limit(ctx, frame, *c.limit));
    }
    std::string relative = relative_to_root(location, sh.input_root);
    std::vector<PendingUpload> uploads;
    if (args.max_rows_per_file || args.max_bytes_per_file) {
        info(fmt::format("  -> Writing chunked output (rows={}, bytes={})", optional_text(args.max_rows_per_file),
                         optional_text(args.max_bytes_per_file)));
        KV_TRY_VOID(write_chunked(ctx, sh, frame, {file}, location, relative, uploads));
        return uploads;
    }
    std::string path = output_file_path(c.output_path, relative, c.preserve_input_dirs, new_uuid());
    info(fmt::format("  -> Writing to: {}", path));
    if (sh.stop->load()) return std::unexpected(sql::execution_error("stopped after another file failed"));
    KV_TRY_VOID(write_parquet_file(ctx, *sh.stores, frame.sql, frame.schema, {file}, path, uploads));
    return uploads;
}

// The engine names staged copies by their local paths: messages name the objects they stand for.
Error named_for(const Error& e, const objstore::StagedFile& staged) {
    if (staged.path().string() == staged.url() || staged.url().starts_with("file://")) return e;
    return Error(objstore::Stager::describe(e.message(), {&staged}));
}

Task<Status> export_file(std::shared_ptr<const Shared> sh, std::string url) {
    std::string location = location_of(url);
    info(fmt::format("  -> Processing file: {}", url));
    objstore::StagedFile staged;
    {
        auto got = co_await sh->stores->stager->stage(sh->stores->registry, url);
        if (!got) co_return std::unexpected(std::move(got.error()));
        staged = std::move(*got);
    }
    std::string file = staged.path().string();
    auto job = [sh, file, location]() { return export_file_in_engine(*sh, file, location); };
    std::vector<PendingUpload> uploads;
    {
        auto done = co_await in_engine(std::move(job));
        if (!done) co_return std::unexpected(named_for(done.error(), staged));
        uploads = std::move(*done);
    }
    co_return co_await shared::upload_outputs(*sh->stores, std::move(uploads), kLogTarget);
}

Task<Result<std::vector<std::string>>> list_inputs(Shared& sh) {
    co_return co_await shared::discover_parquet_inputs(*sh.stores, sh.args.common.input_path, sh.args.non_recursive);
}

Task<Status> run_file_by_file(std::shared_ptr<Shared> sh) {
    {
        auto root = input_root_of(*sh->stores, sh->args.common.input_path);
        if (!root) co_return std::unexpected(std::move(root.error()));
        sh->input_root = std::move(*root);
    }
    {
        auto listed = co_await list_inputs(*sh);
        if (!listed) co_return std::unexpected(std::move(listed.error()));
        sh->inputs = std::move(*listed);
    }
    co_await shared::prefetch_pattern_files(*sh->stores, sh->args.common);
    {
        auto filters = build_filters(sh->args, *sh->stores);
        if (!filters) co_return std::unexpected(std::move(filters.error()));
        sh->filters = std::move(*filters);
    }
    info(fmt::format("Found {} Parquet files. Processing with concurrency of {}.", sh->inputs.size(),
                     sh->args.common.concurrency));
    std::shared_ptr<const Shared> shared_view = sh;
    auto make = [shared_view](std::size_t i) { return export_file(shared_view, shared_view->inputs[i]); };
    co_return co_await run_bounded(sh->inputs.size(), sh->args.common.concurrency, true, sh->stop, make);
}

// ---- multi-task mode ----

struct TaskUpload {
    std::string task_id;
    PendingUpload upload;
};

Result<std::vector<TaskUpload>> run_tasks_in_engine(const Shared& sh, const std::string& file, const std::string& shown) {
    const FastArgs& args = sh.args;
    KV_TRY(QueryContext ctx, QueryContext::open());
    KV_TRY_VOID(sql::register_xxhash64(ctx));
    static std::atomic<std::uint64_t> counter{0};
    std::string cached = fmt::format("__korvane_cached_{}", counter.fetch_add(1));
    KV_TRY(std::string scan, sql::read_parquet_sql({file}));
    KV_TRY_VOID(ctx.connection().execute(fmt::format("CREATE TEMP TABLE {} AS SELECT * FROM {}", cached, scan)));
    struct Drop {
        QueryContext& ctx;
        std::string table;
        ~Drop() { (void)ctx.connection().execute(fmt::format("DROP TABLE IF EXISTS {}", table)); }
    } drop{ctx, cached};
    info(fmt::format("Cached file {} in memory, starting tasks...", shown));
    std::vector<TaskUpload> out;
    auto task_error = [&](const UnloadTask& t, std::string_view what, const Error& e) {
        logging::error(kLogTarget, fmt::format("Task '{}' {} on file {}: {}", t.task_id, what, shown, e.message()));
    };
    for (const auto& task : sh.tasks) {
        auto base = make_frame(ctx, fmt::format("SELECT * FROM {}", cached));
        if (!base) return std::unexpected(std::move(base.error()));
        auto filtered = apply_where(ctx, *base, task.where_expr);
        if (!filtered) {
            task_error(task, "parse error in where_expr", filtered.error());
            continue;
        }
        Frame frame = std::move(*filtered);
        if (!selects_all(task.select_exprs)) {
            auto selected = apply_select(ctx, frame, task.select_exprs);
            if (!selected) {
                task_error(task, "select parse error", selected.error());
                continue;
            }
            frame = std::move(*selected);
        }
        if (args.common.limit) {
            info(fmt::format("  -> Applying limit: {}", *args.common.limit));
            auto limited = apply_limit(ctx, frame, *args.common.limit);
            if (!limited) {
                task_error(task, "limit error", limited.error());
                continue;
            }
            frame = std::move(*limited);
        }
        std::int64_t count = 0;
        {
            auto counted = ctx.connection().query(fmt::format("SELECT CAST(count(*) AS BIGINT) {}", from(frame)));
            Result<std::vector<std::vector<sql::Value>>> rows =
                counted ? counted->rows() : Result<std::vector<std::vector<sql::Value>>>(std::unexpected(counted.error()));
            if (!rows) {
                task_error(task, "count error", rows.error());
                continue;
            }
            if (!rows->empty() && std::holds_alternative<std::int64_t>((*rows)[0][0]))
                count = std::get<std::int64_t>((*rows)[0][0]);
        }
        if (count == 0) continue;
        std::string path =
            fmt::format("{}/{}/{}.parquet", trim_trailing_slashes(args.common.output_path), task.task_id, new_uuid());
        // The task id becomes a directory name: one plain name, never a way out of the output path.
        if (!pfs::is_safe_path_component(task.task_id)) {
            logging::error(kLogTarget,
                                     fmt::format("Failed to prepare {}: task_id is not a plain directory name", path));
            continue;
        }
        if (Status ready = prepare_parent(path); !ready) {
            logging::error(kLogTarget, fmt::format("Failed to prepare {}: {}", path, ready.error().message()));
            continue;
        }
        std::vector<PendingUpload> uploads;
        if (Status written = write_parquet_file(ctx, *sh.stores, frame.sql, frame.schema, {file}, path, uploads);
            !written) {
            task_error(task, "write error", written.error());
            continue;
        }
        for (auto& u : uploads) out.push_back({task.task_id, std::move(u)});
    }
    info(fmt::format("Completed all tasks for file {}.", shown));
    return out;
}

Task<Status> tasks_on_file(std::shared_ptr<const Shared> sh, std::string url) {
    objstore::StagedFile staged;
    {
        auto got = co_await sh->stores->stager->stage(sh->stores->registry, url);
        if (!got) co_return std::unexpected(std::move(got.error()));
        staged = std::move(*got);
    }
    std::string file = staged.path().string();
    auto job = [sh, file, url]() { return run_tasks_in_engine(*sh, file, url); };
    std::vector<TaskUpload> uploads;
    {
        auto done = co_await in_engine(std::move(job));
        if (!done) co_return std::unexpected(named_for(done.error(), staged));
        uploads = std::move(*done);
    }
    for (auto& u : uploads) {
        std::vector<PendingUpload> one{std::move(u.upload)};
        Status up = co_await shared::upload_outputs(*sh->stores, std::move(one), kLogTarget);
        if (!up)
            logging::error(kLogTarget, fmt::format("Task '{}' write error on file {}: {}", u.task_id, url,
                                                             up.error().message()));
    }
    co_return Status{};
}

Task<Status> process_file_tasks(std::shared_ptr<const Shared> sh, std::string url) {
    Status s = co_await tasks_on_file(sh, url);
    if (s)
        info(fmt::format("-> Successfully processed file: {}", url));
    else
        logging::error(kLogTarget, fmt::format("-> Failed to process file {}: {}", url, s.error().message()));
    co_return Status{};
}

Task<Status> run_multi_task(std::shared_ptr<Shared> sh) {
    const std::string path = *sh->args.multi_task_json;
    info(fmt::format("🚀 Starting unload in MultiTask mode from spec: {}...", path));
    std::string text;
    {
        auto read = [path]() -> Result<std::string> {
            KV_TRY(std::string t, env::read_file(env::system_env(), path));
            if (!platform::text::is_valid_utf8(t)) return fail("stream did not contain valid UTF-8");
            return t;
        };
        auto got = co_await platform::async::blocking(std::move(read));
        if (!got)
            co_return std::unexpected(
                sql::execution_error(fmt::format("Failed to read tasks file: {}", got.error().message())));
        text = std::move(*got);
    }
    {
        auto tasks = parse_unload_tasks(text);
        if (!tasks)
            co_return std::unexpected(
                sql::execution_error(fmt::format("Failed to parse tasks JSON: {}", tasks.error().message())));
        sh->tasks = std::move(*tasks);
    }
    if (sh->tasks.empty()) {
        info(fmt::format("No tasks found in {}. Exiting.", path));
        co_return Status{};
    }
    {
        auto listed = co_await list_inputs(*sh);
        if (!listed) co_return std::unexpected(std::move(listed.error()));
        sh->inputs = std::move(*listed);
    }
    info(fmt::format("Found {} Parquet files. Processing with concurrency of {}.", sh->inputs.size(),
                     sh->args.common.concurrency));
    std::shared_ptr<const Shared> shared_view = sh;
    auto make = [shared_view](std::size_t i) { return process_file_tasks(shared_view, shared_view->inputs[i]); };
    co_return co_await run_bounded(sh->inputs.size(), sh->args.common.concurrency, false, sh->stop, make);
}

Task<Status> register_stores(RunStores& stores, const FastArgs& args) {
    {
        Status in = co_await shared::register_path_store(stores.registry, args.common.input_path, args.common);
        if (!in) co_return in;
    }
    co_return co_await shared::register_path_store(stores.registry, args.common.output_path, args.common);
}

}  // namespace

Status check_export_args(const FastArgs& args) {
    using shared::ProcessingMode;
    const auto& c = args.common;
    bool global = c.mode == ProcessingMode::Global;
    auto refuse = [](std::string m) -> Status { return std::unexpected(sql::planning_error(std::move(m))); };
    if (!args.multi_task_json && c.preserve_input_dirs && global)
        return refuse("--preserve-input-dirs is only supported in file_by_file mode");
    if (c.split_into && !global) return refuse("--split-into is only supported in global mode");
    if ((args.max_rows_per_file || args.max_bytes_per_file) && global)
        return refuse("--max-rows-per-file and --max-bytes-per-file are only supported in file_by_file mode");
    if (args.max_rows_per_file && *args.max_rows_per_file == 0) return refuse("--max-rows-per-file must be greater than 0");
    if (args.max_bytes_per_file && *args.max_bytes_per_file == 0)
        return refuse("--max-bytes-per-file must be greater than 0");
    return {};
}

Task<Status> run_export(FastArgs args) {
    {
        Status checked = check_export_args(args);
        if (!checked) co_return checked;
    }
    auto start = Clock::now();
    sql::EngineConfig engine;
    engine.threads = static_cast<unsigned>(std::min<std::uint64_t>(args.common.concurrency, 1024));
    (void)sql::configure_engine(engine);
    // The engine opens while the stores are registered and the inputs listed.
    platform::async::post_blocking([] { (void)sql::engine(); });
    auto sh = std::make_shared<Shared>();
    sh->args = std::move(args);
    {
        auto created = RunStores::create();
        if (!created) co_return std::unexpected(std::move(created.error()));
        sh->stores = std::move(*created);
    }
    {
        Status registered = co_await register_stores(*sh->stores, sh->args);
        if (!registered) co_return registered;
    }
    Status done;
    if (sh->args.multi_task_json) {
        done = co_await run_multi_task(sh);
    } else if (sh->args.common.mode == shared::ProcessingMode::Global) {
        info("🚀 Starting unload in Global mode...");
        auto args_view = std::make_shared<const FastArgs>(sh->args);
        done = co_await run_global(args_view, sh->stores);
    } else {
        info(fmt::format("🚀 Starting unload in FileByFile mode with concurrency: {}...", sh->args.common.concurrency));
        done = co_await run_file_by_file(sh);
    }
    if (!done) co_return done;
    info(fmt::format("\n✅ Unload completed successfully. Total time: {:.2f}s", seconds_since(start)));
    co_return Status{};
}

}  // namespace korvane::commands::export_
