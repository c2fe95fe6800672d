#include "services/ledger/query.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "platform/logging/logging.hpp"
#include "platform/sql/context.hpp"
#include "platform/sql/parquet_footer.hpp"
#include "platform/sql/quote.hpp"
#include "platform/text/text.hpp"
#include "services/ledger/sink.hpp"

namespace korvane::ledger {

namespace async = platform::async;
namespace sql = platform::sql;
using platform::json::Value;

namespace {

constexpr std::string_view kQueryTarget = "korvane::services::ledger::query";
constexpr std::string_view kNoKey = "CAST(NULL AS BIGINT)";

std::string join(const std::vector<std::string>& names, std::string_view sep) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += sep;
        out += n;
    }
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return l(x) == l(y);
           });
}

std::uint64_t whole_ms(async::Clock::duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// ---- Pruned input ----

// A path in double quotes, bytes outside printable ASCII as \xNN.
std::string escaped_path(std::string_view p) {
    std::string out = "\"";
    for (char ch : p) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') out += '\\', out += ch;
        else if (c < 0x20 || c >= 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += ch;
    }
    return out + "\"";
}

struct FileGroup {
    Simplified residual;
    std::vector<DeltaFileView> files;
};

bool same_residual(const Simplified& a, const Simplified& b) {
    if (a.kind != b.kind) return false;
    return a.kind != Simplified::Kind::Residual || *a.residual == *b.residual;
}

// What a file's statistics say about its timestamp keys, for a file read without a row filter.
struct KeyRange {
    bool known = false;
    std::int64_t lo = 0, hi = 0;  // over rows with a key
    std::uint64_t keyed = 0;      // rows with a key
    std::uint64_t unkeyed = 0;    // rows without one (they sort first)
};

KeyRange key_range(const DeltaFileView& f, const std::string& ts_field) {
    KeyRange r;
    std::optional<FileStats> st = parse_file_stats(f.stats);
    if (!st || st->num_records <= 0) return r;
    auto lo = st->min_values.find(ts_field);
    auto hi = st->max_values.find(ts_field);
    auto nulls = st->null_count.find(ts_field);
    if (nulls == st->null_count.end() || nulls->second < 0 || nulls->second > st->num_records) return r;
    r.unkeyed = static_cast<std::uint64_t>(nulls->second);
    r.keyed = static_cast<std::uint64_t>(st->num_records) - r.unkeyed;
    if (r.keyed == 0) {
        r.known = true;
        return r;
    }
    if (lo == st->min_values.end() || hi == st->max_values.end() || !lo->second.is_number_integer() ||
        !hi->second.is_number_integer() || lo->second.is_number_unsigned() != hi->second.is_number_unsigned())
        return r;
    if (lo->second.is_number_unsigned() &&
        hi->second.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return r;
    r.lo = lo->second.get<std::int64_t>();
    r.hi = hi->second.get<std::int64_t>();
    r.known = true;
    return r;
}

// Drops the files of an unfiltered scan that cannot hold any of the first `fetch` rows in the
// order: once files known to hold `fetch` rows up to a bound are taken, a file whose every key lies
// beyond that bound has nothing to give. Files without usable statistics are always read.
void drop_files_beyond_page(std::vector<DeltaFileView>& files, const std::string& ts_field, std::uint64_t fetch,
                            RowOrder order) {
    std::vector<KeyRange> ranges;
    ranges.reserve(files.size());
    for (const auto& f : files) ranges.push_back(key_range(f, ts_field));
    std::vector<std::size_t> idx;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (ranges[i].known) idx.push_back(i);
    const bool asc = order == RowOrder::oldest_first;
    // The side of each file the order reaches first, and how many of its rows come at or before
    // its far side: rows without a key come first in ascending order and last in descending.
    auto near = [&](std::size_t i) -> std::int64_t {
        const KeyRange& r = ranges[i];
        if (asc) return r.unkeyed > 0 || r.keyed == 0 ? std::numeric_limits<std::int64_t>::min() : r.lo;
        return r.keyed == 0 ? std::numeric_limits<std::int64_t>::min() : r.hi;
    };
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return asc ? near(a) < near(b) : near(a) > near(b); });
    std::uint64_t taken = 0;
    std::optional<std::int64_t> bound;
    for (std::size_t i : idx) {
        const KeyRange& r = ranges[i];
        std::uint64_t rows = asc ? r.keyed + r.unkeyed : r.keyed;
        if (rows == 0) continue;
        std::int64_t far = asc ? r.hi : r.lo;
        if (r.keyed == 0) far = std::numeric_limits<std::int64_t>::min();
        bound = !bound ? far : asc ? std::max(*bound, far) : std::min(*bound, far);
        taken = saturating_add(taken, rows);
        if (taken >= fetch) break;
    }
    if (taken < fetch || !bound) return;
    std::vector<DeltaFileView> kept;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const KeyRange& r = ranges[i];
        bool beyond = r.known && r.unkeyed == 0 && r.keyed > 0 && (asc ? r.lo > *bound : r.hi < *bound);
        if (asc && r.known && r.keyed == 0 && r.unkeyed == 0) beyond = true;
        if (!asc && r.known && r.keyed == 0) beyond = true;
        if (!beyond) kept.push_back(std::move(files[i]));
    }
    files = std::move(kept);
}

struct KeptSlot {
    SlotSnapshot slot;
    Simplified residual;
};

// A column of a table as the statement addresses it; `known` is false for a file column the
// table's declared schema does not name, which is then only ever compared as text.
struct TableColumnRef {
    std::string quoted;
    ColumnType type = ColumnType::utf8;
    bool known = true;
};

struct Plan {
    std::string statement;
    std::vector<std::string> params;
    std::string prefix;
};

std::string_view sql_type(ColumnType t) {
    switch (t) {
        case ColumnType::int64: return "BIGINT";
        case ColumnType::float64: return "DOUBLE";
        case ColumnType::boolean: return "BOOLEAN";
        case ColumnType::utf8: return "VARCHAR";
    }
    return "VARCHAR";
}

Result<std::string> unicode_ws_literal() {
    std::string ws;
    for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u2001',
                       U'\u2002', U'\u2003', U'\u2004', U'\u2005', U'\u2006', U'\u2007', U'\u2008', U'\u2009', U'\u200A',
                       U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
        platform::text::append_utf8(ws, c);
    return sql::quote_literal(ws);
}

// The ordering key of a row from its timestamp column: the integer, or the decimal integer a text
// holds after trimming; NULL (first in timestamp order) for anything else, exactly as buffered rows
// are keyed. A plain integer column stays a bare reference, so the engine can skip row groups by it.
Result<std::string> key_expr(const std::optional<TableColumnRef>& ts) {
    if (!ts) return std::string(kNoKey);
    if (ts->known && ts->type == ColumnType::int64) return ts->quoted;
    if (ts->type == ColumnType::utf8) {
        KV_TRY(std::string ws, unicode_ws_literal());
        std::string trimmed = fmt::format("trim(CAST({} AS VARCHAR), {})", ts->quoted, ws);
        return fmt::format("CASE WHEN regexp_full_match({0}, '[+-]?[0-9]+') THEN TRY_CAST({0} AS BIGINT) END", trimmed);
    }
    return std::string(kNoKey);
}

void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                else out += ch;
        }
    }
    out += '"';
}

// The batch as a JSON array of objects keyed by column position, with each row's position as "r".
std::string batch_json(const RecordBatch& batch) {
    std::string out = "[";
    for (std::size_t r = 0; r < batch.rows; ++r) {
        if (r) out += ',';
        out += '{';
        for (std::size_t c = 0; c < batch.columns.size(); ++c) {
            const auto& col = batch.columns[c];
            out += fmt::format("\"c{}\":", c);
            if (!col.valid[r]) {
                out += "null,";
                continue;
            }
            switch (col.field.type) {
                case ColumnType::int64: out += std::to_string(col.i64[r]); break;
                case ColumnType::float64: out += ledger_float_text(col.f64[r]); break;
                case ColumnType::boolean: out += col.boolean[r] ? "true" : "false"; break;
                case ColumnType::utf8: append_json_string(out, col.text[r]); break;
            }
            out += ',';
        }
        out += fmt::format("\"r\":{}}}", r);
    }
    out += ']';
    return out;
}

// A prefix for the statement's own columns that no column of the data starts with.
std::string hidden_prefix(const std::set<std::string>& names) {
    for (int n = 0;; ++n) {
        std::string p = n == 0 ? "__kv_" : fmt::format("__kv{}_", n);
        bool clash = std::any_of(names.begin(), names.end(),
                                 [&](const std::string& name) { return name.size() >= p.size() && iequals_ascii(name.substr(0, p.size()), p); });
        if (!clash) return p;
    }
}

Result<Plan> build_plan(const std::vector<FileGroup>& groups, const std::vector<KeptSlot>& slots,
                        const LedgerSchema& schema, const TableSchema& declared, std::uint64_t fetch, RowOrder order,
                        std::vector<RecordBatch>& batches) {
    std::map<std::string, ColumnType> declared_types;
    for (const auto& c : declared) declared_types.emplace(c.name, c.type);

    // Column names per group, from the files' footers.
    std::vector<std::vector<std::string>> group_names;
    std::set<std::string> all_names;
    for (const auto& g : groups) {
        std::set<std::string> names;
        for (const auto& f : g.files) {
            auto footer = sql::cached_footer_schema(f.path);
            if (!footer) return std::unexpected(std::move(footer.error()).context(fmt::format("reading the footer of {}", f.path.string())));
            names.insert((*footer)->names.begin(), (*footer)->names.end());
        }
        all_names.insert(names.begin(), names.end());
        group_names.emplace_back(names.begin(), names.end());
    }
    for (const auto& s : slots) {
        batches.push_back(build_record_batch(s.slot.rows, schema.timestamp_field, schema.field_types));
        for (const auto& c : batches.back().columns) all_names.insert(c.field.name);
    }
    Plan plan;
    plan.prefix = hidden_prefix(all_names);
    KV_TRY(const std::string qk, sql::quote_identifier(plan.prefix + "k"));
    KV_TRY(const std::string qs, sql::quote_identifier(plan.prefix + "s"));
    KV_TRY(const std::string qf, sql::quote_identifier(plan.prefix + "f"));
    KV_TRY(const std::string qr, sql::quote_identifier(plan.prefix + "r"));
    KV_TRY(const std::string qnd, sql::quote_identifier(plan.prefix + "nd"));
    KV_TRY(const std::string qnm, sql::quote_identifier(plan.prefix + "nm"));
    // One total order for every table and the merge: key (no key first), files before the buffer,
    // then file and row; newest first is its exact reverse.
    const std::string_view dir = order == RowOrder::oldest_first ? "ASC" : "DESC";
    const std::string_view nulls = order == RowOrder::oldest_first ? "NULLS FIRST" : "NULLS LAST";
    const std::string order_by = fmt::format("{0} {4} {5}, {1} {4}, {2} {4}, {3} {4}", qk, qs, qf, qr, dir, nulls);
    const std::uint64_t limit = std::min<std::uint64_t>(fetch, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));

    auto finish = [&](const std::string& source, const std::optional<std::string>& filter) {
        return fmt::format("SELECT * FROM ({}){} ORDER BY {} LIMIT {}", source, filter ? " WHERE " + *filter : std::string(),
                           order_by, limit);
    };
    auto residual_sql = [](const Simplified& s, const std::map<std::string, TableColumnRef>& cols) -> Result<std::optional<std::string>> {
        if (s.kind != Simplified::Kind::Residual) return std::optional<std::string>();
        std::map<std::string, ColumnType> types;
        for (const auto& [n, c] : cols) types.emplace(n, c.type);
        SqlColumnLookup lookup = [&](std::string_view field) -> std::optional<SqlColumn> {
            auto name = resolve_filter_column(field, types);
            if (!name) return std::nullopt;
            const TableColumnRef& c = cols.at(*name);
            if (!c.known) return SqlColumn{fmt::format("CAST({} AS VARCHAR)", c.quoted), ColumnType::utf8};
            return SqlColumn{c.quoted, c.type};
        };
        KV_TRY(std::string text, s.residual->to_sql(lookup));
        return std::optional<std::string>(std::move(text));
    };

    std::vector<std::string> subs;
    std::size_t gi = 0;
    for (const auto& g : groups) {
        std::map<std::string, TableColumnRef> cols;
        bool row_number_shadowed = false;
        for (const auto& name : group_names[gi]) {
            KV_TRY(std::string q, sql::quote_identifier(name));
            TableColumnRef ref{std::move(q), ColumnType::utf8, false};
            if (auto it = declared_types.find(name); it != declared_types.end()) ref = {ref.quoted, it->second, true};
            cols.emplace(name, std::move(ref));
            row_number_shadowed = row_number_shadowed || iequals_ascii(name, "file_row_number");
        }
        ++gi;
        std::optional<TableColumnRef> ts;
        if (auto it = cols.find(schema.timestamp_field); it != cols.end()) ts = it->second;
        KV_TRY(std::string key_sql, key_expr(ts));
        std::vector<std::string> paths;
        for (const auto& f : g.files) paths.push_back(f.path.string());
        KV_TRY(std::string list, sql::read_parquet_sql(paths, true));
        // read_parquet_sql ends with its own options; the file column is named by our prefix.
        list.pop_back();
        KV_TRY(std::string fname, sql::quote_literal(plan.prefix + "f"));
        std::string source = fmt::format("SELECT {} AS {}, 0 AS {}, {} AS {}, * FROM {}, filename = {})", key_sql, qk, qs,
                                         row_number_shadowed ? "CAST(0 AS BIGINT)" : "file_row_number", qr, list, fname);
        KV_TRY(auto filter, residual_sql(g.residual, cols));
        subs.push_back(finish(source, filter));
    }

    for (std::size_t si = 0; si < slots.size(); ++si) {
        const RecordBatch& batch = batches[si];
        std::map<std::string, TableColumnRef> cols;
        std::string structure = "[{";
        std::string projection;
        for (std::size_t c = 0; c < batch.columns.size(); ++c) {
            const auto& f = batch.columns[c].field;
            KV_TRY(std::string q, sql::quote_identifier(f.name));
            structure += fmt::format("\"c{}\":\"{}\",", c, sql_type(f.type));
            projection += fmt::format(", c{} AS {}", c, q);
            cols.emplace(f.name, TableColumnRef{q, f.type, true});
        }
        structure += "\"r\":\"BIGINT\"}]";
        std::optional<TableColumnRef> ts;
        if (auto it = cols.find(schema.timestamp_field); it != cols.end()) ts = it->second;
        KV_TRY(std::string key_sql, key_expr(ts));
        KV_TRY(std::string structure_sql, sql::quote_literal(structure));
        std::string inner = fmt::format("SELECT unnest(from_json(CAST(? AS VARCHAR), {}), recursive := true)", structure_sql);
        // Keyed over the projected names, so the key sees the same columns the filter does.
        std::string projected = fmt::format("SELECT r AS {}{} FROM ({})", qr, projection, inner);
        std::string source = fmt::format("SELECT {} AS {}, 1 AS {}, '{:010}' AS {}, * FROM ({})", key_sql, qk, qs, si, qf, projected);
        KV_TRY(auto filter, residual_sql(slots[si].residual, cols));
        subs.push_back(finish(source, filter));
        plan.params.push_back(batch_json(batch));
    }

    std::string all;
    for (const auto& s : subs) all += (all.empty() ? "SELECT * FROM (" : " UNION ALL BY NAME SELECT * FROM (") + s + ")";
    plan.statement = fmt::format(
        "SELECT * FROM (SELECT *, count(*) FILTER (WHERE {0} = 0) OVER () AS {1}, count(*) FILTER (WHERE {0} = 1) OVER () AS {2} "
        "FROM ({3})) ORDER BY {4} LIMIT {5}",
        qs, qnd, qnm, all, order_by, limit);
    return plan;
}

struct RunOutcome {
    std::optional<LedgerApiError> error;
    bool timed_out = false;
    QueryOutput out;
};

Result<Value> cell_json(const sql::DataChunk& chunk, std::size_t col, std::size_t row, bool& present) {
    KV_TRY(sql::Value v, chunk.value(col, row));
    present = true;
    if (std::holds_alternative<std::monostate>(v)) {
        present = false;
        return Value();
    }
    if (const auto* b = std::get_if<bool>(&v)) return Value(*b);
    if (const auto* i = std::get_if<std::int64_t>(&v)) return Value(*i);
    if (const auto* d = std::get_if<double>(&v)) return Value(*d);
    return Value(std::get<std::string>(v));
}

// Runs the statement under one deadline and reads the page.
RunOutcome run_plan(const Plan& plan, std::uint64_t offset, std::uint64_t limit, std::uint64_t timeout_secs) {
    RunOutcome o;
    auto internal = [&](Error e) {
        o.error = LedgerApiError::internal(std::move(e));
        return o;
    };
    auto ctx = sql::QueryContext::open();
    if (!ctx) return internal(std::move(ctx.error()));
    std::optional<sql::Deadline> deadline;
    if (timeout_secs > 0) {
        auto secs = std::min<std::uint64_t>(timeout_secs, 100000000);
        deadline.emplace(ctx->connection(), std::chrono::seconds(secs));
    }
    auto fail = [&](Error e) {
        if (deadline && deadline->expired()) {
            o.timed_out = true;
            o.error = LedgerApiError::overloaded();
            return o;
        }
        return internal(std::move(e));
    };
    auto stmt = ctx->connection().prepare(plan.statement);
    if (!stmt) return fail(std::move(stmt.error()));
    for (std::size_t i = 0; i < plan.params.size(); ++i)
        if (auto b = stmt->bind(i + 1, std::string_view(plan.params[i])); !b) return internal(std::move(b.error()));
    auto result = stmt->run();
    if (!result) return fail(std::move(result.error()));

    const auto& columns = result->columns();
    const std::string pk = plan.prefix + "k", ps = plan.prefix + "s", pf = plan.prefix + "f", pr = plan.prefix + "r",
                      pnd = plan.prefix + "nd", pnm = plan.prefix + "nm";
    std::optional<std::size_t> nd_col, nm_col;
    std::vector<std::pair<std::size_t, std::string>> data;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const std::string& n = columns[c].name;
        if (n == pnd) nd_col = c;
        else if (n == pnm) nm_col = c;
        else if (n != pk && n != ps && n != pf && n != pr) data.emplace_back(c, n);
    }
    std::uint64_t seen = 0;
    bool counted = false;
    for (;;) {
        auto chunk = result->next_chunk();
        if (!chunk) return fail(std::move(chunk.error()));
        if (!*chunk) break;
        const sql::DataChunk& ch = **chunk;
        for (std::size_t r = 0; r < ch.row_count(); ++r, ++seen) {
            if (!counted && nd_col && nm_col) {
                auto nd = ch.value(*nd_col, r);
                auto nm = ch.value(*nm_col, r);
                if (nd && std::holds_alternative<std::int64_t>(*nd)) o.out.from_disk = static_cast<std::uint64_t>(std::get<std::int64_t>(*nd));
                if (nm && std::holds_alternative<std::int64_t>(*nm)) o.out.from_buffer = static_cast<std::uint64_t>(std::get<std::int64_t>(*nm));
                counted = true;
            }
            if (seen < offset || seen - offset >= limit) continue;
            Value row = Value::object();
            for (const auto& [c, name] : data) {
                bool present = false;
                auto v = cell_json(ch, c, r, present);
                if (!v) return internal(std::move(v.error()));
                if (present) row[name] = std::move(*v);
            }
            o.out.rows.push_back(std::move(row));
        }
    }
    return o;
}

}  // namespace

std::expected<std::string, LedgerApiError> resolve_index(const LedgerSchema& schema, const std::optional<std::string>& index) {
    std::vector<std::string> names;
    for (const auto& layout : schema.partition_layouts) names.push_back(layout_dir_name(layout));
    auto unknown = [&] {
        return std::unexpected(LedgerApiError::bad_request(
            fmt::format("unknown index '{}' for schema '{}'; valid: [{}]", *index, schema.id, join(names, ", "))));
    };
    if (names.size() >= 2) {
        if (!index)
            return std::unexpected(LedgerApiError::bad_request(fmt::format(
                "schema '{}' has multiple indexes; specify ?index=<name>, valid: [{}]", schema.id, join(names, ", "))));
        if (std::find(names.begin(), names.end(), *index) == names.end()) return unknown();
        return *index;
    }
    if (!index) return names.empty() ? std::string("all") : names[0];
    if (names.size() == 1 && *index == names[0]) return *index;
    return unknown();
}

async::Task<std::expected<QueryOutput, LedgerApiError>> execute_query(AppState& state, const LedgerSchema& schema,
                                                                      const Predicate* predicate, std::uint64_t limit,
                                                                      std::uint64_t offset, std::vector<SlotSnapshot> slots,
                                                                      std::vector<DeltaFileView> files, TableSchema columns,
                                                                      RowOrder order) {
    const std::uint64_t fetch = saturating_add(limit, offset);
    std::map<PartitionValues, FileGroup> groups;
    std::uint64_t files_scanned = 0;
    for (auto& f : files) {
        Simplified s = Simplified::always();
        if (predicate) {
            s = predicate->simplify_with_partitions(f.partition_values);
            if (s.kind == Simplified::Kind::Never) continue;
            if (s.kind == Simplified::Kind::Residual) {
                std::optional<FileStats> stats = parse_file_stats(f.stats);
                if (!s.residual->may_match({}, stats ? &*stats : nullptr)) continue;
            }
        }
        if (!platform::text::is_valid_utf8(f.path.native()))
            co_return std::unexpected(LedgerApiError::bad_request(fmt::format("non-utf8 active file path: {}", escaped_path(f.path.native()))));
        auto [it, inserted] = groups.try_emplace(f.partition_values, FileGroup{std::move(s), {}});
        it->second.files.push_back(std::move(f));
        ++files_scanned;
    }
    std::vector<KeptSlot> kept;
    for (auto& slot : slots) {
        if (slot.rows.empty()) continue;
        Simplified s = Simplified::always();
        if (predicate) {
            s = predicate->simplify_with_partitions(slot_partition_values(slot.key));
            if (s.kind == Simplified::Kind::Never) continue;
        }
        kept.push_back(KeptSlot{std::move(slot), std::move(s)});
    }
    QueryOutput out;
    out.files_scanned = files_scanned;
    // An empty page needs no reading at all.
    if (limit == 0 || (groups.empty() && kept.empty())) co_return out;

    // Groups that need the same condition are read as one table: the engine pays its fixed cost
    // per table, and the merged order is the same either way.
    std::vector<FileGroup> scans;
    for (auto& [key, g] : groups) {
        auto same = std::find_if(scans.begin(), scans.end(), [&](const FileGroup& s) { return same_residual(s.residual, g.residual); });
        if (same == scans.end()) scans.push_back(std::move(g));
        else std::move(g.files.begin(), g.files.end(), std::back_inserter(same->files));
    }
    for (auto& scan : scans)
        if (scan.residual.kind == Simplified::Kind::Always) drop_files_beyond_page(scan.files, schema.timestamp_field, fetch, order);
    std::erase_if(scans, [](const FileGroup& s) { return s.files.empty(); });
    if (scans.empty() && kept.empty()) co_return out;

    const std::uint64_t timeout_secs = state.settings().query.exec_timeout_secs;
    RunOutcome outcome;
    {
        auto job = [&]() -> RunOutcome {
            std::vector<RecordBatch> batches;
            auto plan = build_plan(scans, kept, schema, columns, fetch, order, batches);
            if (!plan) {
                RunOutcome o;
                o.error = LedgerApiError::internal(std::move(plan.error()));
                return o;
            }
            return run_plan(*plan, offset, limit, timeout_secs);
        };
        outcome = co_await async::blocking(std::move(job));
    }
    if (outcome.timed_out) {
        logging::warn(kQueryTarget, "ledger query exceeded exec_timeout_secs; plan dropped, slot freed",
                                {{"timeout_secs", timeout_secs}});
    }
    if (outcome.error) co_return std::unexpected(std::move(*outcome.error));
    outcome.out.files_scanned = files_scanned;
    co_return std::move(outcome.out);
}

async::Task<std::expected<RowsResponse, LedgerApiError>> query_rows(std::shared_ptr<AppState> state, std::string schema_id,
                                                                    RowsRequest request, RowOrder order) {
    const auto started = async::Clock::now();
    std::shared_ptr<const LedgerSchema> schema;
    {
        auto s = state->schema(schema_id);
        if (!s) co_return std::unexpected(LedgerApiError::not_found(fmt::format("unknown schema: {}", schema_id)));
        schema = *s;
    }
    std::string layout;
    {
        auto l = resolve_index(*schema, request.index);
        if (!l) co_return std::unexpected(std::move(l.error()));
        layout = std::move(*l);
    }
    const LedgerSettings& settings = state->settings();
    const std::uint64_t limit = std::min(request.limit.value_or(settings.default_limit), settings.max_limit);
    const std::uint64_t offset = request.offset.value_or(0);
    if (offset > settings.query.max_offset) {
        co_return std::unexpected(LedgerApiError::bad_request(fmt::format(
            "offset {} exceeds max_offset {} \xE2\x80\x94 deep offsets re-materialize every skipped row; narrow the filter (e.g. a "
            "`{}:gte:...` bound) instead",
            offset, settings.query.max_offset, schema->timestamp_field)));
    }
    std::optional<Predicate> predicate;
    if (request.filter) {
        auto p = parse_filter_clauses(*request.filter);
        if (!p) co_return std::unexpected(LedgerApiError::bad_request("invalid filter: " + p.error().message()));
        predicate = std::move(*p);
    }
    if (schema->require_time_filter && (!predicate || !predicate->references_field(schema->timestamp_field))) {
        co_return std::unexpected(LedgerApiError::bad_request(fmt::format(
            "schema `{}` requires a time-bounded filter \xE2\x80\x94 add e.g. `filter={}:gte:<epoch_ms>`", schema->id,
            schema->timestamp_field)));
    }
    const Predicate* pred = predicate ? &*predicate : nullptr;

    ScanEstimate preflight;
    {
        auto e = co_await scan_estimate(*state, schema->id, layout, pred);
        if (!e) co_return std::unexpected(std::move(e.error()));
        preflight = *e;
    }
    if (auto c = check_scan_limits(preflight); !c) co_return std::unexpected(std::move(c.error()));

    const bool disk = preflight.scanned_files > 0;
    async::Semaphore& pool = disk ? state->disk_slots : state->memory_slots;
    const auto asked = async::Clock::now();
    std::optional<async::SemaphorePermit> permit;
    const std::uint64_t wait_secs = settings.query.slot_wait_max_secs;
    if (wait_secs == 0) {
        permit = pool.try_acquire();
    } else {
        auto got = co_await async::timeout(std::chrono::seconds(std::min<std::uint64_t>(wait_secs, 100000000)), pool.acquire());
        if (got && *got) permit = std::move(**got);
    }
    if (!permit) co_return std::unexpected(LedgerApiError::overloaded());
    const std::uint64_t slot_wait_ms = whole_ms(async::Clock::now() - asked);

    std::vector<SlotSnapshot> slots;
    std::vector<DeltaFileView> files;
    TableSchema columns;
    std::optional<Error> table_failure;
    {
        auto commit_guard = co_await state->flush_commit_lock.read();
        {
            auto buffered = co_await state->snapshot_buffers();
            for (auto& [key, rows] : buffered)
                if (key.schema == schema->id && key.layout == layout && !rows.empty()) slots.push_back(SlotSnapshot{key, std::move(rows)});
        }
        std::optional<TableHandle> handle;
        {
            auto r = co_await state->tables.open_delta_table(schema->id, layout);
            if (!r) table_failure = std::move(r.error());
            else handle = std::move(*r);
        }
        if (handle) {
            auto guard = co_await (*handle)->mutex.lock();
            files = active_file_views((*handle)->table);
            columns = (*handle)->table.snapshot().schema;
        }
    }
    if (table_failure) co_return std::unexpected(LedgerApiError::internal(std::move(*table_failure)));

    {
        std::optional<LedgerApiError> refused;
        {
            std::optional<std::vector<DeltaFileView>> known(files);
            auto e = co_await scan_estimate(*state, schema->id, layout, pred, std::move(known));
            if (!e) refused = std::move(e.error());
            else if (auto c = check_scan_limits(*e); !c) refused = std::move(c.error());
        }
        if (refused) co_return std::unexpected(std::move(*refused));
    }

    QueryOutput output;
    {
        std::optional<LedgerApiError> failed;
        {
            auto r = co_await execute_query(*state, *schema, pred, limit, offset, std::move(slots), std::move(files),
                                            std::move(columns), order);
            if (!r) failed = std::move(r.error());
            else output = std::move(*r);
        }
        if (failed) co_return std::unexpected(std::move(*failed));
    }
    permit.reset();

    RowsResponse resp;
    resp.schema = schema->id;
    resp.layout = layout;
    resp.rows_returned = output.rows.size();
    resp.from_disk = output.from_disk;
    resp.from_buffer = output.from_buffer;
    resp.files_scanned = output.files_scanned;
    resp.slot_kind = disk ? "disk" : "memory";
    resp.slot_wait_ms = slot_wait_ms;
    resp.rows = Value::array();
    for (auto& r : output.rows) resp.rows.push_back(std::move(r));
    resp.elapsed_ms = whole_ms(async::Clock::now() - started);
    co_return resp;
}

async::Task<Result<std::vector<Value>>> pipeline_ledger_query(std::shared_ptr<AppState> state, std::string schema_id,
                                                              std::optional<std::string> filter, std::uint64_t limit) {
    RowsRequest request;
    request.limit = std::min(std::max<std::uint64_t>(limit, 1), state->settings().max_limit);
    request.offset = 0;
    request.filter = std::move(filter);
    RowsResponse response;
    {
        std::optional<LedgerApiError> failed;
        {
            auto r = co_await query_rows(state, std::move(schema_id), std::move(request), RowOrder::newest_first);
            if (!r) failed = std::move(r.error());
            else response = std::move(*r);
        }
        if (failed) co_return std::unexpected(Error("ledger query failed: " + failed->debug_text()));
    }
    if (!response.rows.is_array()) co_return std::unexpected(Error(fmt::format("expected array of rows, got {}", response.rows.dump())));
    std::vector<Value> rows;
    rows.reserve(response.rows.size());
    for (auto& r : response.rows) rows.push_back(std::move(r));
    co_return rows;
}

}  // namespace korvane::ledger
