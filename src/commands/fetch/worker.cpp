#include "commands/fetch/internal.hpp"
#include "platform/logging/logging.hpp"

namespace korvane::commands::fetch {
namespace {

using platform::sql::Connection;
using platform::sql::quote_literal;

void log_info(const std::string& message) { logging::info(kLogTarget, message); }

// The three statistics of one file, each its own query over the filtered relation.
Status process_file(Connection& conn, const platform::objstore::StagedFile& file, std::size_t position,
                    std::size_t count, std::uint64_t worker_number, const commands::fetch::FetcherArgs& args,
                    const FilterSpecs& filters, FetchWorkerResult& out) {
    KV_TRY(auto source, detail::parquet_source({file.path().string()}));
    KV_TRY(auto schema, detail::describe(conn, source));
    KV_TRY(auto relation, detail::positional_relation(source, schema, args.where_expr));

    KV_TRY(auto counted, conn.query(fmt::format("SELECT count(*) FROM {}", relation)));
    KV_TRY(auto count_rows, counted.rows());
    std::uint64_t rows = 0;
    if (!count_rows.empty() && std::holds_alternative<std::int64_t>(count_rows[0][0]))
        rows = static_cast<std::uint64_t>(std::get<std::int64_t>(count_rows[0][0]));
    out.total_rows += rows;
    log_info(fmt::format("{} [{}/{}] {} rows", worker_log_prefix(worker_number), position, count, group_digits(rows)));

    for (const auto& [column, values] : filters) {
        KV_TRY(auto idx, detail::column_index(schema, column));
        std::string list;
        for (const auto& v : values) {
            KV_TRY(auto lit, quote_literal(v));
            list += (list.empty() ? "" : ", ") + lit;
        }
        KV_TRY(auto grouped, conn.query(fmt::format(
                                 "SELECT CAST(t.c{0} AS VARCHAR) AS v, count(1) AS n FROM {1} "
                                 "WHERE CAST(t.c{0} AS VARCHAR) IN ({2}) GROUP BY 1",
                                 idx, relation, list)));
        for (;;) {
            KV_TRY(auto chunk, grouped.next_chunk());
            if (!chunk) break;
            for (std::size_t r = 0; r < chunk->row_count(); ++r) {
                KV_TRY(auto v, chunk->value(0, r));
                KV_TRY(auto n, chunk->value(1, r));
                if (!std::holds_alternative<std::string>(v) || !std::holds_alternative<std::int64_t>(n)) continue;
                out.filter_counts[column][std::get<std::string>(v)] += static_cast<std::uint64_t>(std::get<std::int64_t>(n));
            }
        }
    }

    if (!args.approx_distinct) {
        for (const auto& column : args.distinct) {
            KV_TRY(auto idx, detail::column_index(schema, column));
            KV_TRY(auto distinct, conn.query(fmt::format("SELECT DISTINCT CAST(t.c{} AS VARCHAR) FROM {}", idx, relation)));
            auto& set = out.distinct_values[column];
            for (;;) {
                KV_TRY(auto chunk, distinct.next_chunk());
                if (!chunk) break;
                for (std::size_t r = 0; r < chunk->row_count(); ++r) {
                    KV_TRY(auto v, chunk->value(0, r));
                    if (std::holds_alternative<std::string>(v)) set.insert(std::get<std::string>(std::move(v)));
                }
            }
        }
    }
    return {};
}

}  // namespace

Task<Result<FetchWorkerResult>> fetch_worker(RunContext ctx, std::uint64_t worker_number, std::vector<std::string> files,
                                             commands::fetch::FetcherArgs args, std::shared_ptr<const FilterSpecs> filters) {
    // Unpacked at once: no expected lives across the suspensions below.
    std::optional<Connection> conn;
    {
        auto opened = Connection::open(*ctx.database);
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        conn.emplace(std::move(*opened));
    }
    FetchWorkerResult result;
    const std::size_t n = files.size();
    log_info(fmt::format("{} start - {} files", worker_log_prefix(worker_number), n));
    for (std::size_t k = 0; k < n; ++k) {
        log_info(fmt::format("{} [{}/{}] processing {}", worker_log_prefix(worker_number), k + 1, n, files[k]));
        std::optional<platform::objstore::StagedFile> staged;
        {
            auto got = co_await ctx.stager->stage(*ctx.stores, files[k]);
            if (!got) co_return std::unexpected(std::move(got.error()));
            staged.emplace(std::move(*got));
        }
        Connection* c = &*conn;
        const platform::objstore::StagedFile* f = &*staged;
        const commands::fetch::FetcherArgs* a = &args;
        const FilterSpecs* specs = filters.get();
        FetchWorkerResult* out = &result;
        auto job = [c, f, k, n, worker_number, a, specs, out]() -> Status {
            auto r = process_file(*c, *f, k + 1, n, worker_number, *a, *specs, *out);
            if (!r) return std::unexpected(detail::user_error(r.error(), {f}));
            return r;
        };
        std::optional<Error> failed;
        {
            auto done = co_await platform::async::blocking(std::move(job));
            if (!done) failed = std::move(done.error());
        }
        if (failed) co_return std::unexpected(std::move(*failed));
    }
    log_info(fmt::format("{} done - processed {} rows", worker_log_prefix(worker_number), group_digits(result.total_rows)));
    co_return result;
}

}  // namespace korvane::commands::fetch
