#include "services/api/legacy_table.hpp"

#include <charconv>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/crypto/crypto.hpp"
#include "platform/http/typed.hpp"
#include "platform/sql/context.hpp"
#include "platform/sql/parse_tree.hpp"
#include "platform/sql/sql_text.hpp"
#include "services/api/handlers/auth/caller.hpp"
#include "services/api/read_source.hpp"
#include "services/api/state.hpp"

namespace korvane::api {

namespace http = platform::http;
namespace sql = platform::sql;
using platform::async::Task;

struct TablePathQuery {
    std::string path;
    std::optional<std::uint64_t> at_seq;
};
KORVANE_RECORD(TablePathQuery, "TablePathQuery", skip_unknown, field("path", &TablePathQuery::path),
               field("at_seq", &TablePathQuery::at_seq))

struct TableRowsQuery {
    std::string path;
    std::optional<std::uint64_t> at_seq;
    std::optional<std::string> select;
    std::optional<std::string> where;
    std::optional<std::string> order_by;
    bool desc = false;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
};
KORVANE_RECORD(TableRowsQuery, "TableRowsQuery", skip_unknown, field("path", &TableRowsQuery::path),
               field("at_seq", &TableRowsQuery::at_seq), field("select", &TableRowsQuery::select),
               field("where", &TableRowsQuery::where), field("order_by", &TableRowsQuery::order_by),
               field("desc", &TableRowsQuery::desc, defaulted), field("limit", &TableRowsQuery::limit),
               field("offset", &TableRowsQuery::offset))

struct ColInfo {
    std::string name;
    std::string dtype;
    bool nullable = true;
};
KORVANE_RECORD(ColInfo, "ColInfo", skip_unknown, field("name", &ColInfo::name), field("dtype", &ColInfo::dtype),
               field("nullable", &ColInfo::nullable))

struct SchemaResp {
    std::vector<ColInfo> columns;
    std::uint64_t files_considered = 0;
    std::optional<std::string> notice;
};
KORVANE_RECORD(SchemaResp, "SchemaResp", skip_unknown, field("columns", &SchemaResp::columns),
               field("files_considered", &SchemaResp::files_considered),
               field("notice", &SchemaResp::notice, skip_if_absent))

struct StatsResp {
    std::uint64_t files = 0;
    std::uint64_t total_rows = 0;
    std::uint64_t total_bytes = 0;
    bool cap_applied = false;
    std::uint64_t row_budget = 0;
};
KORVANE_RECORD(StatsResp, "StatsResp", skip_unknown, field("files", &StatsResp::files),
               field("total_rows", &StatsResp::total_rows), field("total_bytes", &StatsResp::total_bytes),
               field("cap_applied", &StatsResp::cap_applied), field("row_budget", &StatsResp::row_budget))

struct ScanInfo {
    std::uint64_t files_considered = 0;
    std::uint64_t row_budget = 0;
    bool cap_applied = true;
};
KORVANE_RECORD(ScanInfo, "ScanInfo", skip_unknown, field("files_considered", &ScanInfo::files_considered),
               field("row_budget", &ScanInfo::row_budget), field("cap_applied", &ScanInfo::cap_applied))

struct TablePage {
    std::vector<std::string> headers;
    std::vector<std::vector<nlohmann::json>> columns;
    std::uint64_t next_offset = 0;
    std::optional<std::string> notice;
    std::optional<ScanInfo> scan_info;
};
KORVANE_RECORD(TablePage, "TablePage", skip_unknown, field("headers", &TablePage::headers),
               field("columns", &TablePage::columns), field("next_offset", &TablePage::next_offset),
               field("notice", &TablePage::notice, skip_if_absent),
               field("scan_info", &TablePage::scan_info, skip_if_absent))

namespace {

inline constexpr std::string_view hidden_column_prefix = "__kr_";

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The common prelude: the caller's own current data, or the reason why not.
Task<ApiResult<ReadSource>> resolve_own(std::shared_ptr<ApiState> state, std::int64_t caller, std::string path,
                                        bool historical) {
    auto r = co_await resolve_grid_read_source(std::move(state), caller, std::move(path), historical);
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (r->owner_user_id != caller)
        co_return std::unexpected(ApiError::forbidden("shared datasets are available only through the Grid API"));
    co_return std::move(*r);
}

template <class T>
Task<ApiResult<T>> unauthenticated() {
    co_return std::unexpected(ApiError::unauthenticated("authentication required"));
}

ApiError read_failed(const Error& e) { return ApiError::invalid_argument("read_parquet failed: " + e.chain_text()); }
ApiError plan_failed(std::string_view cause) { return ApiError::invalid_argument(fmt::format("sql plan error: {}", cause)); }

// Whether each top-level field of the file may hold nulls, in schema order.
Result<std::vector<bool>> top_level_nullability(sql::Connection& conn, const std::string& file) {
    KV_TRY(std::string lit, sql::path_literal(file));
    KV_TRY(auto result, conn.query(fmt::format(
                            "SELECT CAST(repetition_type AS VARCHAR), CAST(COALESCE(num_children, 0) AS BIGINT) "
                            "FROM parquet_schema({})",
                            lit)));
    KV_TRY(auto rows, result.rows());
    auto text_at = [&](std::size_t i) {
        auto* s = std::get_if<std::string>(&rows[i][0]);
        return s ? *s : std::string();
    };
    auto children_at = [&](std::size_t i) -> std::int64_t {
        auto* n = std::get_if<std::int64_t>(&rows[i][1]);
        return n ? *n : 0;
    };
    std::vector<bool> out;
    if (rows.empty()) return out;
    // Row 0 is the root; its children follow depth first, each subtree right after its node.
    std::size_t i = 1;
    for (std::int64_t k = 0; k < children_at(0) && i < rows.size(); ++k) {
        out.push_back(text_at(i) != "REQUIRED");
        std::int64_t pending = children_at(i);
        ++i;
        while (pending > 0 && i < rows.size()) {
            pending += children_at(i) - 1;
            ++i;
        }
    }
    return out;
}

ApiResult<SchemaResp> read_schema(const ApiState& state, const ReadSource& src) {
    SchemaResp out;
    const std::string& first = src.files.files.front();
    auto ctx = sql::QueryContext::open();
    if (!ctx) return std::unexpected(read_failed(ctx.error()));
    auto source = sql::read_parquet_sql({first});
    if (!source) return std::unexpected(read_failed(source.error()));
    auto fields = ctx->describe("SELECT * FROM " + *source);
    if (!fields) return std::unexpected(read_failed(fields.error()));
    auto nullable = top_level_nullability(ctx->connection(), first);
    if (!nullable) return std::unexpected(read_failed(nullable.error()));
    for (std::size_t i = 0; i < fields->size(); ++i) {
        const auto& f = (*fields)[i];
        if (f.name.starts_with(hidden_column_prefix)) continue;
        out.columns.push_back(ColInfo{f.name, f.type, i < nullable->size() ? (*nullable)[i] : true});
    }
    std::size_t n = src.files.files.size();
    out.files_considered = n;
    if (src.files.cap_applied)
        out.notice = fmt::format("Schema inferred from first of {} files (scan was capped by budget).", n);
    else if (n >= 2)
        out.notice = fmt::format("Schema inferred from first of {} files; assumed uniform across the directory.", n);
    (void)state;
    return out;
}

// The select list as the caller wrote it: pieces trimmed, blanks dropped, "*" for none.
std::vector<std::string> projection_pieces(const std::optional<std::string>& select) {
    std::string_view text = trim(select ? std::string_view(*select) : std::string_view("*"));
    if (text.empty() || text == "*") return {"*"};
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        auto piece = trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (out.empty()) out.emplace_back("*");
    return out;
}

// The caller's text is pasted into our statement, and the engine can read any file through a table
// function or a subquery: each piece must parse as one select item and nothing more.
std::optional<ApiError> check_piece(sql::Connection& conn, std::string_view piece) {
    if (piece == "*") return std::nullopt;
    if (auto single = sql::check_single_expression(piece, {.allow_comments = true}); !single)
        return plan_failed(fmt::format("expected one expression, got `{}` ({})", piece, single.error().message()));
    if (auto item = sql::check_select_item(conn, piece); !item)
        return plan_failed(fmt::format("expected one expression, got `{}` ({})", piece, item.error().message()));
    return std::nullopt;
}

std::string fresh_table_name() {
    auto bytes = platform::crypto::random_bytes(16);
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
    std::string out = "t_";
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// How a result column is read back: as it is, or cast to a type the reader takes.
enum class ReadAs { AsIs, BigInt, Double, Text, UnsignedText };

ReadAs read_as(const sql::Field& f) {
    const std::string& t = f.type;
    if (t == "Boolean" || t == "Int64" || t == "Float64" || t == "Utf8" || t == "Null") return ReadAs::AsIs;
    if (t == "Int8" || t == "Int16" || t == "Int32" || t == "UInt8" || t == "UInt16" || t == "UInt32")
        return ReadAs::BigInt;
    if (t == "Float16" || t == "Float32") return ReadAs::Double;
    // Beyond the signed range: read as text and written as an exact JSON number.
    if (t == "UInt64") return ReadAs::UnsignedText;
    return ReadAs::Text;
}

nlohmann::json cell_json(const sql::Value& v, ReadAs how) {
    if (std::holds_alternative<std::monostate>(v)) return nullptr;
    if (auto* b = std::get_if<bool>(&v)) return *b;
    if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (auto* d = std::get_if<double>(&v)) return std::isfinite(*d) ? nlohmann::json(*d) : nlohmann::json(nullptr);
    const auto& s = std::get<std::string>(v);
    if (how == ReadAs::UnsignedText) {
        std::uint64_t u = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
        if (ec == std::errc() && end == s.data() + s.size()) return u;
    }
    return s;
}

ApiResult<TablePage> read_rows(const ApiState& state, const ReadSource& src, const TableRowsQuery& q) {
    const auto& settings = state.settings;
    auto ctx = sql::QueryContext::open();
    if (!ctx) return std::unexpected(ApiError::internal(std::move(ctx.error())));
    auto& conn = ctx->connection();

    auto pieces = projection_pieces(q.select);
    std::string where{q.where ? trim(*q.where) : std::string_view()};
    std::string order_by{q.order_by ? trim(*q.order_by) : std::string_view()};
    for (const auto& p : pieces)
        if (auto e = check_piece(conn, p)) return std::unexpected(std::move(*e));
    if (!where.empty())
        if (auto e = check_piece(conn, where)) return std::unexpected(std::move(*e));
    if (!order_by.empty())
        if (auto e = check_piece(conn, order_by)) return std::unexpected(std::move(*e));

    std::uint64_t requested = q.limit.value_or(200);
    std::uint64_t page = std::max<std::uint64_t>(std::min<std::uint64_t>(requested, settings.max_rows_per_page), 1);
    std::uint64_t offset = q.offset.value_or(0);

    std::string table = fresh_table_name();
    {
        auto source = sql::read_parquet_sql(src.files.files);
        if (!source) return std::unexpected(read_failed(source.error()));
        if (auto r = ctx->register_view_as(table, "SELECT * FROM " + *source); !r)
            return std::unexpected(read_failed(r.error()));
    }

    // Each piece of the caller's text on lines of its own, so a trailing comment ends with its line.
    std::string projection;
    for (std::size_t i = 0; i < pieces.size(); ++i) projection += fmt::format("{}\n{}\n", i ? "," : "", pieces[i]);
    std::string inner = fmt::format("SELECT\n{}FROM {}\n{}{}LIMIT {} OFFSET {}", projection, table,
                                    where.empty() ? "" : fmt::format("WHERE\n{}\n", where),
                                    order_by.empty() ? "" : fmt::format("ORDER BY\n{}\n{}\n", order_by, q.desc ? "DESC" : "ASC"),
                                    page, offset);
    auto fields = ctx->describe(inner);
    if (!fields) return std::unexpected(plan_failed(fields.error().chain_text()));

    // Columns are renamed by position, so duplicate output names stay apart.
    std::vector<ReadAs> how;
    std::string outer = "SELECT ";
    std::string names;
    for (std::size_t i = 0; i < fields->size(); ++i) {
        how.push_back(read_as((*fields)[i]));
        std::string col = fmt::format("c{}", i);
        if (i) {
            outer += ", ";
            names += ", ";
        }
        names += col;
        switch (how.back()) {
            case ReadAs::AsIs: outer += col; break;
            case ReadAs::BigInt: outer += fmt::format("CAST({} AS BIGINT)", col); break;
            case ReadAs::Double: outer += fmt::format("CAST({} AS DOUBLE)", col); break;
            case ReadAs::Text:
            case ReadAs::UnsignedText: outer += fmt::format("CAST({} AS VARCHAR)", col); break;
        }
    }
    if (fields->empty()) outer += "1";
    outer += fmt::format(" FROM (\n{}\n) AS q({})", inner, names);
    if (fields->empty()) outer = "SELECT 1 WHERE false";

    TablePage out;
    for (const auto& f : *fields) out.headers.push_back(f.name);
    out.columns.resize(fields->size());
    std::uint64_t rows = 0;
    {
        sql::Deadline deadline(conn, std::chrono::seconds(settings.exec_timeout_secs));
        auto failed = [&](const Error& e) -> ApiError {
            if (deadline.expired())
                return ApiError::invalid_argument(fmt::format("query timeout after {} s", settings.exec_timeout_secs));
            return ApiError::internal(Error(fmt::format("collect error: {}", e.chain_text())));
        };
        auto result = conn.query(outer);
        if (!result) return std::unexpected(failed(result.error()));
        for (;;) {
            auto chunk = result->next_chunk();
            if (!chunk) return std::unexpected(failed(chunk.error()));
            if (!*chunk) break;
            for (std::size_t r = 0; r < (*chunk)->row_count(); ++r) {
                for (std::size_t c = 0; c < fields->size(); ++c) {
                    auto v = (*chunk)->value(c, r);
                    if (!v) return std::unexpected(failed(v.error()));
                    out.columns[c].push_back(cell_json(*v, how[c]));
                }
                ++rows;
            }
        }
    }
    out.next_offset = offset + rows;

    if (src.files.cap_applied) {
        std::size_t n = src.files.files.size();
        out.notice = fmt::format(
            "Capped scan at ~{} rows across {} files (of a larger dataset). Results are a bounded slice.",
            settings.scan_row_budget, n);
        out.scan_info = ScanInfo{n, settings.scan_row_budget, true};
    }
    if (requested > settings.max_rows_per_page) {
        std::string sentence = fmt::format("Limit was capped server-side at {} rows per page.", settings.max_rows_per_page);
        out.notice = out.notice ? *out.notice + " " + sentence : sentence;
    }
    return out;
}

template <class F>
auto on_pool(F fn) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto guarded = [fn = std::move(fn)]() mutable -> R {
        try {
            return fn();
        } catch (const std::exception& e) {
            return std::unexpected(ApiError::internal(Error(std::string("join: task panicked: ") + e.what())));
        }
    };
    auto out = co_await platform::async::blocking(std::move(guarded));
    co_return out;
}

Task<ApiResult<StatsResp>> do_stats(std::shared_ptr<ApiState> state, std::int64_t caller, TablePathQuery q) {
    auto src = co_await resolve_own(state, caller, std::move(q.path), q.at_seq.has_value());
    if (!src) co_return std::unexpected(std::move(src.error()));
    co_return StatsResp{src->files.files.size(), src->files.total_rows, src->files.total_bytes, src->files.cap_applied,
                        state->settings.scan_row_budget};
}

Task<ApiResult<SchemaResp>> do_schema(std::shared_ptr<ApiState> state, std::int64_t caller, TablePathQuery q) {
    auto src = co_await resolve_own(state, caller, q.path, q.at_seq.has_value());
    if (!src) co_return std::unexpected(std::move(src.error()));
    if (src->files.files.empty())
        co_return std::unexpected(ApiError::not_found(fmt::format("no .parquet files found under {}", q.path)));
    // Bound to a local first: a temporary inside co_await is not safe with this compiler.
    auto work = [state, found = std::move(*src)]() { return read_schema(*state, found); };
    auto out = co_await on_pool(std::move(work));
    co_return out;
}

Task<ApiResult<TablePage>> do_rows(std::shared_ptr<ApiState> state, std::int64_t caller, TableRowsQuery q) {
    auto src = co_await resolve_own(state, caller, q.path, q.at_seq.has_value());
    if (!src) co_return std::unexpected(std::move(src.error()));
    if (src->files.files.empty())
        co_return std::unexpected(ApiError::not_found(fmt::format("no .parquet files found under {}", q.path)));
    auto work = [state, found = std::move(*src), q = std::move(q)]() { return read_rows(*state, found, q); };
    auto out = co_await on_pool(std::move(work));
    co_return out;
}

}  // namespace

platform::http::Route legacy_table_schema(const std::shared_ptr<ApiState>& state) {
    return http::handle(state, [](http::State<ApiState> st, http::Request& req,
                                  http::Query<TablePathQuery> q) -> Task<ApiResult<SchemaResp>> {
               const handlers::auth::CurrentUser* caller = handlers::auth::current_user(req);
               if (!caller) return unauthenticated<SchemaResp>();
               return do_schema(st.ptr, caller->user.id, std::move(q.value));
           });
}

platform::http::Route legacy_table_rows(const std::shared_ptr<ApiState>& state) {
    return http::handle(state, [](http::State<ApiState> st, http::Request& req,
                                  http::Query<TableRowsQuery> q) -> Task<ApiResult<TablePage>> {
               const handlers::auth::CurrentUser* caller = handlers::auth::current_user(req);
               if (!caller) return unauthenticated<TablePage>();
               return do_rows(st.ptr, caller->user.id, std::move(q.value));
           });
}

platform::http::Route legacy_table_stats(const std::shared_ptr<ApiState>& state) {
    return http::handle(state, [](http::State<ApiState> st, http::Request& req,
                                  http::Query<TablePathQuery> q) -> Task<ApiResult<StatsResp>> {
               const handlers::auth::CurrentUser* caller = handlers::auth::current_user(req);
               if (!caller) return unauthenticated<StatsResp>();
               return do_stats(st.ptr, caller->user.id, std::move(q.value));
           });
}

}  // namespace korvane::api
