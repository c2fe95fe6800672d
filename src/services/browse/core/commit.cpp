#include "services/browse/core/commit.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "platform/crypto/crypto.hpp"
#include "platform/logging/logging.hpp"
#include "platform/sql/context.hpp"
#include "platform/sql/exact_names.hpp"
#include "platform/sql/quote.hpp"
#include "platform/sql/sql_text.hpp"
#include "services/browse/core/compose.hpp"
#include "services/browse/core/journal.hpp"
#include "services/browse/core/layers.hpp"
#include "services/browse/core/manifest.hpp"
#include "services/browse/core/row_order.hpp"
#include "services/browse/core/value_contract.hpp"
#include "services/browse/core/writer_lock.hpp"

namespace korvane::browse {

namespace sql = platform::sql;
namespace rec = platform::records;

using Outcome = std::expected<BatchResult, ApplyError>;

std::string body_hash_of(const std::vector<Mod>& mods) {
    return platform::crypto::hex_lower(platform::crypto::sha256(write_mods_compact(mods)));
}

std::optional<std::string> sql_type_for_arrow(std::string_view n) {
    static const std::map<std::string, std::string, std::less<>> kNames = {
        {"whole number", "BIGINT"}, {"number", "DOUBLE"}, {"text", "VARCHAR"}, {"yes/no", "BOOLEAN"}, {"date", "DATE"},
        {"list of text", "VARCHAR[]"}, {"list of numbers", "DOUBLE[]"}, {"Int64", "BIGINT"}, {"Int32", "BIGINT"}, {"Int16", "BIGINT"},
        {"Int8", "BIGINT"}, {"Float64", "DOUBLE"}, {"Float32", "DOUBLE"}, {"Utf8", "VARCHAR"}, {"LargeUtf8", "VARCHAR"},
        {"Utf8View", "VARCHAR"}, {"Boolean", "BOOLEAN"}, {"Date32", "DATE"}, {"Date64", "DATE"}, {"BIGINT", "BIGINT"},
        {"DOUBLE", "DOUBLE"}, {"VARCHAR", "VARCHAR"}, {"BOOLEAN", "BOOLEAN"}, {"DATE", "DATE"}, {"TIMESTAMP", "TIMESTAMP"},
        {"BIGINT[]", "BIGINT[]"}, {"DOUBLE[]", "DOUBLE[]"}, {"VARCHAR[]", "VARCHAR[]"}, {"BOOLEAN[]", "BOOLEAN[]"}, {"DATE[]", "DATE[]"},
        {"List(Utf8)", "VARCHAR[]"}, {"List(Int64)", "BIGINT[]"}, {"List(Float64)", "DOUBLE[]"}, {"List(Boolean)", "BOOLEAN[]"},
        {"List(Date32)", "DATE[]"},
    };
    auto it = kNames.find(n);
    if (it != kNames.end()) return it->second;
    if (n.starts_with("Timestamp(")) return "TIMESTAMP";
    return std::nullopt;
}

namespace {

constexpr std::string_view kTarget = "grid_v3";
constexpr std::size_t kRebaseCellBudget = 100000;
constexpr std::size_t kRebaseMaxCommits = 32;

bool is_list_type(std::string_view sql_type) { return sql_type.size() >= 2 && sql_type.ends_with("[]"); }

std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(b, e - b + 1));
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return l(x) == l(y);
           });
}

// A whole-word occurrence of `word` in formula source text.
bool contains_word(std::string_view text, std::string_view word) {
    if (word.empty()) return false;
    auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        bool left = at == 0 || !is_word(text[at - 1]);
        bool right = at + word.size() >= text.size() || !is_word(text[at + word.size()]);
        if (left && right) return true;
    }
    return false;
}

// Row-id sets reach the engine as bound parameters, never pasted: a short set as one parameter per
// id (the scan filters on them directly), a long one as one text the statement splits back into
// BIGINTs, so the parser never meets one literal per row. "{rids}" in the text stands for the set.
struct RidSet {
    std::vector<std::int64_t> ids;
};
constexpr std::size_t kInlineRids = 512;

Result<std::vector<std::vector<sql::Value>>> query_rows(sql::Connection& conn, const std::string& text,
                                                        const std::optional<RidSet>& rids = std::nullopt) {
    if (!rids) {
        KV_TRY(auto r, conn.query(text));
        return r.rows();
    }
    const bool inline_ids = rids->ids.size() <= kInlineRids;
    std::string set;
    if (inline_ids) {
        set = "(";
        for (std::size_t i = 0; i < rids->ids.size(); ++i) set += i ? ", ?" : "?";
        set += ")";
        if (rids->ids.empty()) set = "(SELECT NULL::BIGINT WHERE false)";
    } else {
        set = "(SELECT unnest(CAST(string_split(?, ',') AS BIGINT[])))";
    }
    std::string sql_text;
    std::size_t uses = 0;
    for (std::size_t at = 0;;) {
        auto p = text.find("{rids}", at);
        sql_text.append(text, at, p == std::string::npos ? std::string::npos : p - at);
        if (p == std::string::npos) break;
        sql_text += set;
        ++uses;
        at = p + 6;
    }
    KV_TRY(auto st, conn.prepare(sql_text));
    std::string joined;
    if (!inline_ids)
        for (auto r : rids->ids) {
            if (!joined.empty()) joined += ',';
            joined += std::to_string(r);
        }
    std::size_t n = 1;
    for (std::size_t u = 0; u < uses; ++u) {
        if (inline_ids)
            for (auto r : rids->ids) KV_TRY_VOID(st.bind(n++, r));
        else
            KV_TRY_VOID(st.bind(n++, std::string_view(joined)));
    }
    KV_TRY(auto r, st.run());
    return r.rows();
}

Result<std::string> parquet_of(const stdfs::path& dir, const std::vector<std::string>& names) {
    std::vector<std::string> files;
    for (const auto& n : names) files.push_back((dir / n).string());
    return sql::read_parquet_sql(files);
}

// The same with each row's position in its file, so that rows of one commit keep their written
// order: the later row of a cell wins.
Result<std::string> ordered_parquet_of(const stdfs::path& dir, const std::vector<std::string>& names) {
    KV_TRY(std::string rp, parquet_of(dir, names));
    rp.insert(rp.size() - 1, ", file_row_number = true");
    return rp;
}
constexpr std::string_view kLayerOrder = "ORDER BY \"__kr_seq\", \"file_row_number\"";

struct StoredColumn {
    std::string name;      // stored (checkpoint) name
    std::string sql_type;  // engine type text in force
    bool in_base = false;
};

// Everything the commit works on, from the manifest read to the publication.
struct Work {
    const CommitTarget& t;
    const ApplyReq& batch;
    V3Manifest m;
    V3Manifest original;  // as read, for undoing a publication whose flush failed
    std::uint64_t seq = 0;
    std::string base_file;
    std::string base_sql;  // the base relation with retypes cast and added columns present
    std::vector<StoredColumn> columns;
    std::map<std::string, std::size_t> column_at;  // stored name -> index
    std::vector<TextPair> renames_before, renames_after;
    RenameMap rename_before, rename_after;  // current name -> stored name
    RenameMap display_before, display_after;  // stored name -> current name
    std::set<std::string> dropped;
    std::map<std::string, std::string> column_formulas;  // current name -> source
    std::set<std::string> formula_derived;
    std::optional<std::string> composed;  // SQL of the head relation, built on first use
    V3Commit record;
};

std::unexpected<Error> fail_invalid(std::string m) { return std::unexpected(Error(ErrorKind::InvalidInput, std::move(m))); }

ApplyError to_apply_error(const Error& e) {
    if (e.kind() == ErrorKind::InvalidInput) return ApplyError::invalid(e.message());
    return ApplyError::internal(e.chain_text());
}

// ---- steps ----

const char* unsupported_op(const Mod& m) {
    switch (m.index()) {
        case 10: return "copy_formula";
        case 11: return "set_formula_template";
        case 12: return "materialize_column";
        case 13: return "materialize_formula_cells";
        case 14: return "clear_all_formulas";
        case 19: return "set_join";
        case 20: return "materialize_join";
        case 22: return "set_dictionary";
        default: return nullptr;
    }
}

Status read_base(Work& w) {
    auto at = base_file_at(w.m);
    w.base_file = at.file;
    auto read = [&]() -> Status {
        KV_TRY_VOID(check_store_file_name(w.base_file));
        KV_TRY(std::string rp, parquet_of(w.t.store_dir, {w.base_file}));
        KV_TRY(auto rows, query_rows(*w.t.conn, "DESCRIBE SELECT * FROM " + rp));
        std::vector<std::string> names;
        for (const auto& r : rows) {
            if (r.size() < 2 || !std::holds_alternative<std::string>(r[0]) || !std::holds_alternative<std::string>(r[1]))
                return fail("unexpected schema row");
            names.push_back(std::get<std::string>(r[0]));
            w.columns.push_back({std::get<std::string>(r[0]), std::get<std::string>(r[1]), true});
        }
        // The engine matches quoted names regardless of ASCII case: two such names would read the wrong column.
        if (sql::names_collide(names)) return fail("the base file has column names that differ only in case");
        w.base_sql = rp;
        return {};
    };
    if (auto s = read(); !s) return fail("read base: " + s.error().chain_text());
    return {};
}

void index_columns(Work& w) {
    w.column_at.clear();
    for (std::size_t i = 0; i < w.columns.size(); ++i) w.column_at[w.columns[i].name] = i;
}

// Added columns and retypes in force make the base relation the one readers see.
Status shape_columns(Work& w, const std::vector<TextPair>& added, const std::vector<TextPair>& retypes) {
    for (const auto& [name, type] : added)
        if (!std::any_of(w.columns.begin(), w.columns.end(), [&](const StoredColumn& c) { return c.name == name; }))
            w.columns.push_back({name, type, false});
    index_columns(w);
    std::map<std::string, std::string> retype_of;
    for (const auto& [cur, type] : retypes) retype_of[renamed_or_same(cur, w.rename_after)] = type;
    std::string list;
    for (auto& c : w.columns) {
        KV_TRY(std::string q, sql::quote_identifier(c.name));
        if (!list.empty()) list += ", ";
        auto rt = retype_of.find(c.name);
        if (rt != retype_of.end() && !is_hidden_column(c.name)) c.sql_type = rt->second;
        if (!c.in_base) list += fmt::format("CAST(NULL AS {}) AS {}", c.sql_type, q);
        else if (rt != retype_of.end() && !is_hidden_column(c.name)) list += fmt::format("TRY_CAST({0} AS {1}) AS {0}", q, c.sql_type);
        else list += q;
    }
    w.base_sql = fmt::format("SELECT {} FROM {}", list, w.base_sql);
    return {};
}

Result<std::string> head_relation(Work& w) {
    if (w.composed) return *w.composed;
    std::vector<ComposeColumn> cols;
    for (const auto& c : w.columns) cols.push_back({c.name, c.sql_type, is_hidden_column(c.name), c.sql_type == "NULL"});
    auto files = [&](LayerKind k) {
        std::vector<std::string> out;
        for (const auto& l : layer_refs_since_checkpoint(w.m, k)) out.push_back((w.t.store_dir / l.ref.file).string());
        return out;
    };
    KV_TRY(std::string s, compose_layered_sql(*w.t.conn, w.base_sql, cols, files(LayerKind::value), files(LayerKind::del), files(LayerKind::append)));
    w.composed = s;
    return s;
}

// Newest entry per key of the keyed layers of one kind in force (rows in ascending seq).
struct KeyedRow {
    std::int64_t rid;
    std::string col;
    std::optional<std::string> value;
};
Result<std::vector<KeyedRow>> read_keyed_layers(Work& w, LayerKind kind, std::string_view value_col, const std::vector<std::int64_t>& rids) {
    std::vector<KeyedRow> out;
    auto refs = layer_refs_since_checkpoint(w.m, kind);
    if (refs.empty() || rids.empty()) return out;
    std::vector<std::string> names;
    for (const auto& r : refs) names.push_back(r.ref.file);
    KV_TRY(std::string rp, ordered_parquet_of(w.t.store_dir, names));
    KV_TRY(std::string vq, sql::quote_identifier(value_col));
    KV_TRY(auto rows, query_rows(*w.t.conn,
                                 fmt::format("SELECT \"__kr_rid\", \"col\", {} FROM {} WHERE \"__kr_rid\" IN {{rids}} {}", vq, rp, kLayerOrder),
                                 RidSet{rids}));
    for (auto& r : rows) {
        if (!std::holds_alternative<std::int64_t>(r[0]) || !std::holds_alternative<std::string>(r[1])) continue;
        std::optional<std::string> v;
        if (auto* s = std::get_if<std::string>(&r[2])) v = *s;
        out.push_back({std::get<std::int64_t>(r[0]), std::get<std::string>(r[1]), std::move(v)});
    }
    return out;
}

Status read_column_formulas(Work& w) {
    auto refs = layer_refs_since_checkpoint(w.m, LayerKind::formula);
    if (refs.empty()) return {};
    std::vector<std::string> names;
    for (const auto& r : refs) names.push_back(r.ref.file);
    auto go = [&]() -> Status {
        KV_TRY(std::string rp, ordered_parquet_of(w.t.store_dir, names));
        KV_TRY(auto rows, query_rows(*w.t.conn, fmt::format("SELECT \"col\", \"src\" FROM {} {}", rp, kLayerOrder)));
        for (auto& r : rows) {
            auto* c = std::get_if<std::string>(&r[0]);
            if (!c) continue;
            if (auto* s = std::get_if<std::string>(&r[1])) w.column_formulas[*c] = *s;
            else w.column_formulas.erase(*c);
        }
        return {};
    };
    if (auto s = go(); !s) return fail("read formulas: " + s.error().chain_text());
    return {};
}

// Which of the row ids are live at the head: in the base or appended, and not deleted. The same
// answer as the layered table gives, without composing its cells.
Result<std::vector<std::vector<sql::Value>>> existing_rids(Work& w, const std::vector<std::int64_t>& rids) {
    auto files = [&](LayerKind k) {
        std::vector<std::string> out;
        for (const auto& l : layer_refs_since_checkpoint(w.m, k)) out.push_back(l.ref.file);
        return out;
    };
    KV_TRY(std::string base, parquet_of(w.t.store_dir, {w.base_file}));
    std::string live = fmt::format("SELECT \"__kr_rid\" AS r FROM {} WHERE \"__kr_rid\" IN {{rids}}", base);
    if (auto a = files(LayerKind::append); !a.empty()) {
        KV_TRY(std::string rp, parquet_of(w.t.store_dir, a));
        live += fmt::format(" UNION SELECT \"__kr_rid\" FROM {} WHERE \"__kr_rid\" IN {{rids}}", rp);
    }
    std::string text = fmt::format("SELECT r FROM ({}) AS live", live);
    if (auto d = files(LayerKind::del); !d.empty()) {
        KV_TRY(std::string rp, parquet_of(w.t.store_dir, d));
        text += fmt::format(" WHERE r NOT IN (SELECT \"__kr_rid\" FROM {} WHERE \"__kr_rid\" IN {{rids}})", rp);
    }
    return query_rows(*w.t.conn, text, RidSet{rids});
}

// ---- stale base ----

std::optional<Outcome> rebase_check(Work& w) {
    const auto base = w.batch.base_seq, head = w.m.head_seq;
    auto version = [&] {
        return Outcome(std::unexpect, ApplyError::stale(Conflict{base, head, ConflictKind::version, {}, false}));
    };
    auto rmap = rename_map(renames_at(w.m, base));
    std::set<std::pair<std::int64_t, std::string>> touched;
    for (const auto& mod : w.batch.mods) {
        std::optional<std::pair<std::int64_t, std::string>> cell;
        if (auto* s = std::get_if<SetCell>(&mod)) cell = {{s->rid, s->col}};
        else if (auto* s = std::get_if<SetStyle>(&mod)) cell = {{s->rid, s->col}};
        else if (auto* s = std::get_if<SetComment>(&mod)) cell = {{s->rid, s->col}};
        else if (auto* s = std::get_if<SetCellTag>(&mod)) cell = {{s->rid, s->col}};
        else if (auto* f = std::get_if<SetFormula>(&mod); f && std::holds_alternative<FormulaCell>(f->attachment)) {
            const auto& fc = std::get<FormulaCell>(f->attachment);
            cell = {{fc.rid, fc.col}};
        }
        if (!cell) return version();
        touched.insert({cell->first, renamed_or_same(cell->second, rmap)});
        if (touched.size() > kRebaseCellBudget) return version();
    }
    if (touched.empty()) return version();
    std::vector<std::pair<std::uint64_t, std::string>> files;
    std::size_t later = 0;
    for (const auto& c : w.m.versions) {
        if (c.seq <= base || c.seq > head) continue;
        ++later;
        if (c.reorder || c.renames || c.retypes || c.dropped || c.formats || c.added || c.dictionaries || c.base_file || c.layer_file ||
            c.compact || c.restore)
            return version();
        for (const auto& l : c.layers) {
            if (l.kind != LayerKind::value && l.kind != LayerKind::style && l.kind != LayerKind::comment && l.kind != LayerKind::tag &&
                l.kind != LayerKind::cell_formula)
                return version();
            files.push_back({c.seq, l.file});
        }
    }
    if (later < 1 || later > kRebaseMaxCommits) return version();
    std::map<std::pair<std::int64_t, std::string>, std::uint64_t> conflicts;
    std::size_t read = 0;
    for (const auto& [fseq, file] : files) {
        std::size_t budget = read >= kRebaseCellBudget ? 0 : kRebaseCellBudget - read;
        auto rp = parquet_of(w.t.store_dir, {file});
        if (!rp || !check_store_file_name(file)) return version();
        auto rows = query_rows(*w.t.conn, fmt::format("SELECT \"__kr_rid\", \"col\" FROM {} LIMIT {}", *rp, budget + 1));
        if (!rows || rows->size() > budget) return version();
        for (const auto& r : *rows) {
            auto* rid = std::get_if<std::int64_t>(&r[0]);
            auto* col = std::get_if<std::string>(&r[1]);
            if (!rid || !col) return version();
            std::pair<std::int64_t, std::string> key{*rid, *col};
            if (touched.contains(key)) conflicts[key] = std::max(conflicts[key], fseq);
        }
        read += rows->size();
    }
    if (conflicts.empty()) {
        logging::log(logging::Level::Info, kTarget, "auto-rebased stale-base cell batch onto head",
                     {{"base", base}, {"head", head}, {"batch_id", w.batch.batch_id}});
        return std::nullopt;
    }
    Conflict c{base, head, ConflictKind::cell, {}, conflicts.size() > kMaxConflictCells};
    for (const auto& [key, s] : conflicts) {
        if (c.cells.size() == kMaxConflictCells) break;
        c.cells.push_back({key.first, key.second, column_id_of(w.m, w.t.store_dir, key.second), s});
    }
    logging::log(logging::Level::Info, kTarget, "rejected stale Dede R3 batch touching a winning cell",
                 {{"event", "grid.collab.same_cell_conflict"}, {"base_seq", base}, {"head_seq", head}, {"count", c.cells.size()},
                  {"truncated", c.conflicts_truncated}});
    return Outcome(std::unexpect, ApplyError::stale(std::move(c)));
}

// ---- column changes ----

struct ColumnChanges {
    std::optional<std::vector<TextPair>> renames, retypes, formats, added;
    std::optional<std::vector<std::string>> dropped, format_overrides, reorder;
    std::vector<TextPair> added_by_batch;  // (name, sql type)
};

// Current names of the user columns (stored names mapped through the renames in force).
std::vector<std::string> current_names(const Work& w, const RenameMap& display) {
    std::vector<std::string> out;
    for (const auto& c : w.columns) out.push_back(renamed_or_same(c.name, display));
    return out;
}

Result<ColumnChanges> column_changes(Work& w) {
    ColumnChanges ch;
    const auto& mods = w.batch.mods;
    // Renames: pairs (first name -> current name).
    bool has_rename = std::any_of(mods.begin(), mods.end(), [](const Mod& m) { return std::holds_alternative<Rename>(m); });
    std::map<std::string, std::string> pairs;  // stored -> current
    for (const auto& p : w.renames_before) pairs[p.first] = p.second;
    if (has_rename) {
        for (const auto& mod : mods) {
            const auto* r = std::get_if<Rename>(&mod);
            if (!r) continue;
            std::string to = trim(r->to);
            if (to.empty() || to.starts_with("__kr_")) return fail_invalid(fmt::format("'{}' is not a valid column name", to));
            std::optional<std::string> first;
            for (const auto& [f, cur] : pairs)
                if (cur == r->from) first = f;
            if (!first && w.column_at.contains(r->from) && !pairs.contains(r->from) && !is_hidden_column(r->from) &&
                !w.dropped.contains(r->from))
                first = r->from;
            if (!first) return fail_invalid(fmt::format("unknown column '{}'", r->from));
            std::string cur = pairs.contains(*first) ? pairs[*first] : *first;
            if (w.column_formulas.contains(cur))
                return fail_invalid(fmt::format("'{}' is a formula column; clear its formula before renaming", cur));
            for (const auto& [fcol, src] : w.column_formulas)
                if (fcol != cur && (contains_word(src, cur) || contains_word(src, *first)))
                    return fail_invalid(fmt::format("This column is used by formula '{}'. Remove or edit that formula first.", fcol));
            bool same = false;
            for (const auto& c : w.columns) {
                if (c.name == *first || is_hidden_column(c.name)) continue;
                std::string other = pairs.contains(c.name) ? pairs[c.name] : c.name;
                // The engine cannot keep names apart that differ only in ASCII case.
                if (ascii_iequal(other, to) && to != cur) return fail_invalid(fmt::format("a column named '{}' already exists", to));
                if (other == to && to == cur) same = true;
            }
            if (!same && to != cur && w.column_formulas.contains(to))
                return fail_invalid(fmt::format("a column named '{}' already exists", to));
            if (to == *first) pairs.erase(*first);
            else pairs[*first] = to;
        }
        ch.renames.emplace();
        for (const auto& [f, cur] : pairs) ch.renames->push_back({f, cur});
        w.renames_after = *ch.renames;
    } else {
        w.renames_after = w.renames_before;
    }
    w.rename_after = rename_map(w.renames_after);
    w.display_after = display_map(w.renames_after);

    // Retypes, keyed by current name.
    bool has_retype = std::any_of(mods.begin(), mods.end(), [](const Mod& m) { return std::holds_alternative<Retype>(m); });
    if (has_retype) {
        std::map<std::string, std::string> types;
        for (const auto& p : retypes_at(w.m)) types[p.first] = p.second;
        for (const auto& mod : mods) {
            const auto* r = std::get_if<Retype>(&mod);
            if (!r) continue;
            std::string stored = renamed_or_same(r->col, w.rename_after);
            if (w.formula_derived.contains(r->col))
                return fail_invalid(fmt::format("column '{}' is formula-derived and cannot be retyped; edit the formula instead", r->col));
            auto at = w.column_at.find(stored);
            if (stored.empty() || stored.starts_with("__kr_") || at == w.column_at.end() || w.dropped.contains(stored))
                return fail_invalid(fmt::format("unknown column '{}'", r->col));
            auto sql_type = sql_type_for_arrow(r->dtype);
            if (!sql_type)
                return fail_invalid(fmt::format("Can't change a column to \"{}\". Supported types: whole number, number, text, yes/no, date, list "
                                                "of text, list of numbers.",
                                                r->dtype));
            if (is_list_type(w.columns[at->second].sql_type)) {
                if (is_list_type(*sql_type))
                    return fail_invalid("changing one list type to another isn't supported yet — add a new list column and fill it instead");
                if (*sql_type != "BIGINT" && *sql_type != "DOUBLE" && *sql_type != "VARCHAR")
                    return fail_invalid("a list column can only change to text (items joined with a comma) or a number (single-item lists)");
            }
            types[renamed_or_same(stored, w.display_after)] = *sql_type;
        }
        ch.retypes.emplace();
        for (auto& [c, ty] : types) ch.retypes->push_back({c, ty});
    }

    // Drops.
    bool has_drop = std::any_of(mods.begin(), mods.end(), [](const Mod& m) { return std::holds_alternative<DropColumn>(m); });
    if (has_drop) {
        std::vector<std::string> dropped(w.dropped.begin(), w.dropped.end());
        for (const auto& mod : mods) {
            const auto* d = std::get_if<DropColumn>(&mod);
            if (!d) continue;
            std::string stored = renamed_or_same(d->col, w.rename_after);
            if (!w.column_at.contains(stored) || is_hidden_column(stored) || w.dropped.contains(stored))
                return fail_invalid(fmt::format("unknown column '{}'", d->col));
            if (w.formula_derived.contains(d->col))
                return fail_invalid(fmt::format("column '{}' is formula-derived; clear its formula instead of dropping it", d->col));
            for (const auto& [fcol, src] : w.column_formulas)
                if (fcol != d->col && contains_word(src, d->col))
                    return fail_invalid(fmt::format("This column is used by formula '{}'. Remove or edit that formula first.", fcol));
            if (std::find(dropped.begin(), dropped.end(), stored) == dropped.end()) dropped.push_back(stored);
        }
        ch.dropped = dropped;
    }

    // Formats.
    bool has_format = std::any_of(mods.begin(), mods.end(), [](const Mod& m) { return std::holds_alternative<SetFormat>(m); });
    if (has_format) {
        auto formats = formats_at(w.m);
        auto overrides_in_force = list_in_force(w.m, [](const V3Commit& c) -> const auto& { return c.format_overrides; });
        std::set<std::string> overrides;
        if (overrides_in_force) overrides.insert(overrides_in_force->begin(), overrides_in_force->end());
        for (const auto& mod : mods) {
            const auto* f = std::get_if<SetFormat>(&mod);
            if (!f) continue;
            std::string stored = renamed_or_same(f->col, w.rename_after);
            if (!w.column_at.contains(stored) || is_hidden_column(stored)) return fail_invalid(fmt::format("unknown column '{}'", f->col));
            std::erase_if(formats, [&](const TextPair& p) { return p.first == f->col; });
            if (f->format) formats.push_back({f->col, *f->format});
            overrides.insert(stored);
        }
        ch.formats = formats;
        ch.format_overrides = std::vector<std::string>(overrides.begin(), overrides.end());
    }

    // Added columns.
    bool has_add = std::any_of(mods.begin(), mods.end(), [](const Mod& m) { return std::holds_alternative<AddColumn>(m); });
    if (has_add) {
        auto added = added_at(w.m);
        auto names = current_names(w, w.display_after);
        for (const auto& mod : mods) {
            const auto* a = std::get_if<AddColumn>(&mod);
            if (!a) continue;
            std::string name = trim(a->col);
            if (name.empty() || name.starts_with("__kr_")) return fail_invalid(fmt::format("'{}' is not a valid column name", name));
            for (const auto& n : names)
                if (ascii_iequal(n, name)) return fail_invalid(fmt::format("a column named '{}' already exists", name));
            // A dropped or renamed-away stored name keeps its data under that name.
            if (w.column_at.contains(name)) return fail_invalid(fmt::format("a column named '{}' already exists", name));
            auto type = sql_type_for_arrow(a->dtype);
            if (!type) return fail_invalid(fmt::format("unsupported column type '{}'", a->dtype));
            added.push_back({name, *type});
            ch.added_by_batch.push_back({name, *type});
            names.push_back(name);
            w.columns.push_back({name, *type, false});
            index_columns(w);
        }
        ch.added = added;
    }

    // Column order: the last reorder, or the stored order rewritten for renames.
    for (auto it = mods.rbegin(); it != mods.rend(); ++it)
        if (const auto* r = std::get_if<Reorder>(&*it)) {
            ch.reorder = r->order;
            break;
        }
    if (!ch.reorder && ch.renames) {
        if (auto order = reorder_at(w.m)) {
            bool changed = false;
            for (const auto& c : w.columns) {
                std::string before = renamed_or_same(c.name, w.display_before), after = renamed_or_same(c.name, w.display_after);
                if (before == after) continue;
                for (auto& o : *order)
                    if (o == before) o = after, changed = true;
            }
            if (changed) ch.reorder = *order;
        }
    }
    return ch;
}

// ---- values ----

struct CellEdit {
    std::int64_t rid;
    std::string col;  // stored name
    json::Value value;
};

Status check_value(const Work& w, const std::string& shown, const std::string& stored, const json::Value& v) {
    if (stored.empty() || is_hidden_column(stored)) return fail_invalid(fmt::format("column '{}' is internal and not editable", shown));
    auto at = w.column_at.find(stored);
    if (at == w.column_at.end() || w.dropped.contains(stored))
        return fail_invalid(fmt::format("unknown column '{}' (derived/computed columns are not editable)", shown));
    const auto& type = w.columns[at->second].sql_type;
    const std::string dtype = sql::arrow_type_name(type);
    if (v.is_null()) return {};
    if (is_list_type(type)) {
        if (!v.is_array()) return fail_invalid(fmt::format("column '{}' is a list — the value must be a list of items", shown));
        std::string item_dtype = effective_dtype(dtype);
        for (std::size_t i = 0; i < v.size(); ++i) {
            const auto& item = v[i];
            if (item.is_array() || item.is_object() || !exact_set_value_compatible(item, item_dtype))
                return fail_invalid(fmt::format("list item {} in '{}' does not fit its type {}", i + 1, shown, item_dtype));
            if (item.is_string() && item.get<std::string>().find('\x1f') != std::string::npos)
                return fail_invalid(fmt::format("list item {} in '{}' contains an unsupported control character", i + 1, shown));
        }
        return {};
    }
    if (v.is_array()) return fail_invalid(fmt::format("column '{}' holds a single value — use a list column for multiple values", shown));
    // The engine's casts are lenient ('2.5' becomes 3): a value that does not fit exactly is refused here.
    if (v.is_object() || !exact_set_value_compatible(v, dtype))
        return fail_invalid(fmt::format("value {} does not fit column '{}' of type {}", platform::json::to_text(v), shown, dtype));
    return {};
}

std::optional<std::string> layer_text(const Work& w, const CellEdit& e) {
    auto at = w.column_at.find(e.col);
    if (at != w.column_at.end() && is_list_type(w.columns[at->second].sql_type) && e.value.is_array()) {
        std::string out;
        for (std::size_t i = 0; i < e.value.size(); ++i) {
            if (i) out += '\x1f';
            out += json_value_text(e.value[i]).value_or("");
        }
        return out;
    }
    return json_value_text(e.value);
}

bool raises_formula_epoch(const Mod& m) {
    return !(std::holds_alternative<SetStyle>(m) || std::holds_alternative<SetFormat>(m) || std::holds_alternative<SetComment>(m) ||
             std::holds_alternative<SetCellTag>(m) || std::holds_alternative<CopyFormula>(m) || std::holds_alternative<Rename>(m) ||
             std::holds_alternative<Reorder>(m));
}

Result<json::Value> parse_json_text(const std::string& s) {
    auto v = platform::json::parse(s);
    if (!v) return std::unexpected(v.error());
    return std::move(*v);
}

// A value-layer text as the JSON value of the typed cell: what the layered table's cast gives.
json::Value layer_value(const std::string& sql_type, const std::string& text) {
    auto scalar = [](std::string_view type, const std::string& t) -> json::Value {
        if (type == "VARCHAR") return t;
        if (t.empty()) return nullptr;
        if (type == "BOOLEAN") return t == "true" ? json::Value(true) : t == "false" ? json::Value(false) : json::Value(nullptr);
        const bool numeric = type == "BIGINT" || type == "INTEGER" || type == "SMALLINT" || type == "TINYINT" || type == "HUGEINT" ||
                             type == "UBIGINT" || type == "UINTEGER" || type == "USMALLINT" || type == "UTINYINT" || type == "DOUBLE" ||
                             type == "FLOAT" || type.starts_with("DECIMAL");
        if (numeric) {
            auto p = platform::json::parse(t);
            return p && p->is_number() ? std::move(*p) : json::Value(nullptr);
        }
        return t;
    };
    if (is_list_type(sql_type)) {
        json::Value out = json::Value::array();
        if (text.empty()) return out;
        std::string_view item_type(sql_type.data(), sql_type.size() - 2);
        std::size_t at = 0;
        for (;;) {
            auto sep = text.find('\x1f', at);
            out.push_back(scalar(item_type, text.substr(at, sep == std::string::npos ? std::string::npos : sep - at)));
            if (sep == std::string::npos) break;
            at = sep + 1;
        }
        return out;
    }
    return scalar(sql_type, text);
}

// ---- the commit ----

Outcome run(Work& w, const std::string& body_hash) {
    auto& os = *w.t.os;
    auto& conn = *w.t.conn;
    const auto& mods = w.batch.mods;

    // 1. Manifest.
    auto mr = read_manifest(os, w.t.store_dir);
    if (!mr) return std::unexpected(ApplyError::internal(mr.error().chain_text()));
    if (!*mr) return std::unexpected(ApplyError::invalid("dataset is not v3-edit-enabled"));
    w.m = std::move(**mr);
    w.original = w.m;

    // 2. Replay.
    for (const auto& c : w.m.versions) {
        if (c.body_hash.empty() || c.batch_id != w.batch.batch_id || c.base_seq != w.batch.base_seq) continue;
        if (c.body_hash == body_hash) return BatchResult{Version{c.seq, 1}, c.minted_rids, std::nullopt};
        return std::unexpected(ApplyError{ApplyError::IdempotencyMismatch{w.batch.batch_id, c.seq}});
    }

    // 3. Base.
    if (w.batch.base_seq > w.m.head_seq)
        return std::unexpected(ApplyError::stale(Conflict{w.batch.base_seq, w.m.head_seq, ConflictKind::version, {}, false}));
    if (w.batch.base_seq < w.m.head_seq)
        if (auto stop = rebase_check(w)) return std::move(*stop);

    for (const auto& mod : mods)
        if (const char* op = unsupported_op(mod))
            return std::unexpected(ApplyError::invalid(fmt::format("operation '{}' is not available yet", op)));

    // 4. Base relation and columns.
    if (auto s = read_base(w); !s) return std::unexpected(ApplyError::internal(s.error().chain_text()));
    w.renames_before = renames_at(w.m);
    w.rename_before = rename_map(w.renames_before);
    w.display_before = display_map(w.renames_before);
    w.rename_after = w.rename_before;
    w.display_after = w.display_before;
    for (const auto& d : dropped_at(w.m)) w.dropped.insert(d);
    index_columns(w);
    for (const auto& [name, type] : added_at(w.m))
        if (!w.column_at.contains(name)) {
            w.columns.push_back({name, type, false});
            index_columns(w);
        }

    // 5. Column formulas at the head.
    if (auto s = read_column_formulas(w); !s) return std::unexpected(ApplyError::internal(s.error().chain_text()));
    std::map<std::string, std::optional<std::string>> last_formula;
    for (const auto& mod : mods)
        if (const auto* f = std::get_if<SetFormula>(&mod))
            if (const auto* col = std::get_if<std::string>(&f->attachment)) last_formula[*col] = f->src;
    for (const auto& [col, src] : w.column_formulas) {
        auto it = last_formula.find(col);
        if (it == last_formula.end() || it->second) w.formula_derived.insert(col);
    }

    // 7. Column changes.
    auto chr = column_changes(w);
    if (!chr) return std::unexpected(to_apply_error(chr.error()));
    auto& ch = *chr;
    if (auto s = shape_columns(w, {}, ch.retypes ? *ch.retypes : retypes_at(w.m)); !s)
        return std::unexpected(ApplyError::internal(s.error().chain_text()));
    w.seq = w.m.head_seq + 1;

    // Stable ids for every column without one.
    std::set<std::string> added_before;
    for (const auto& p : added_at(w.m)) added_before.insert(p.first);
    for (const auto& c : w.columns) {
        if (is_hidden_column(c.name) || recorded_column_id(w.m, c.name)) continue;
        bool fresh = std::any_of(ch.added_by_batch.begin(), ch.added_by_batch.end(), [&](const TextPair& p) { return p.first == c.name; }) &&
                     !added_before.contains(c.name);
        std::string id = derived_column_id(w.t.store_dir, c.name);
        if (fresh) {
            std::string u = uuid_v4();
            std::erase(u, '-');
            id = "col_" + u;
        }
        w.m.column_ids.push_back({c.name, id});
    }

    // 9. Rows.
    std::vector<std::int64_t> minted;
    std::vector<CellEdit> row_edits;
    std::vector<OrderEntry> order_entries;
    std::vector<std::int64_t> visible_rids;
    bool renumbered = false;
    const bool has_append = std::any_of(mods.begin(), mods.end(), [](const Mod& m) { return std::holds_alternative<AppendRow>(m); });
    const bool has_insert = std::any_of(mods.begin(), mods.end(), [](const Mod& m) { return std::holds_alternative<InsertRow>(m); });
    const bool has_move = std::any_of(mods.begin(), mods.end(), [](const Mod& m) { return std::holds_alternative<MoveRow>(m); });
    auto check_row_values = [&](const RowValues& values) -> Status {
        for (const auto& [col, v] : values)
            if (w.formula_derived.contains(col))
                return fail_invalid(fmt::format(
                    "column '{}' is formula-derived and cannot be edited as a raw value; edit the formula or source cells instead", col));
        for (const auto& [col, v] : values) KV_TRY_VOID(check_value(w, col, renamed_or_same(col, w.rename_after), v));
        return {};
    };
    if (has_append || has_insert || has_move) {
        std::int64_t counter = 0;
        // New ids start past every id the base holds, whatever next_rid says.
        auto rp = parquet_of(w.t.store_dir, {w.base_file});
        if (!rp) return std::unexpected(ApplyError::internal("base count: " + rp.error().chain_text()));
        auto stats = query_rows(conn, fmt::format("SELECT count(*), max(\"__kr_rid\") FROM {}", *rp));
        if (!stats) return std::unexpected(ApplyError::internal("base count: " + stats.error().chain_text()));
        if (!stats->empty()) {
            if (auto* n = std::get_if<std::int64_t>(&(*stats)[0][0])) counter = *n;
            if (auto* mx = std::get_if<std::int64_t>(&(*stats)[0][1])) counter = std::max(counter, *mx + 1);
        }
        if (w.m.next_rid) counter = std::max(counter, *w.m.next_rid);

        for (const auto& mod : mods) {
            const auto* a = std::get_if<AppendRow>(&mod);
            if (!a) continue;
            if (auto s = check_row_values(a->values); !s) return std::unexpected(to_apply_error(s.error()));
            std::int64_t rid = counter++;
            minted.push_back(rid);
            for (const auto& [col, v] : a->values) row_edits.push_back({rid, renamed_or_same(col, w.rename_after), v});
        }
        if (has_insert || has_move) {
            auto head = head_relation(w);
            if (!head) return std::unexpected(ApplyError::internal(head.error().chain_text()));
            auto rows = query_rows(conn, fmt::format("SELECT \"__kr_rid\" FROM ({})", *head));
            if (!rows) return std::unexpected(ApplyError::internal("rid collect: " + rows.error().chain_text()));
            std::unordered_map<std::int64_t, double> overrides;
            auto ord_refs = layer_refs_since_checkpoint(w.m, LayerKind::order);
            if (!ord_refs.empty()) {
                std::vector<std::string> names;
                for (const auto& r : ord_refs) names.push_back(r.ref.file);
                auto orp = ordered_parquet_of(w.t.store_dir, names);
                auto orows = orp ? query_rows(conn, fmt::format("SELECT \"__kr_rid\", \"__kr_order\" FROM {} {}", *orp, kLayerOrder))
                                 : Result<std::vector<std::vector<sql::Value>>>(std::unexpected(orp.error()));
                if (!orows) return std::unexpected(ApplyError::internal("read order layers: " + orows.error().chain_text()));
                for (const auto& r : *orows)
                    if (auto* rid = std::get_if<std::int64_t>(&r[0]))
                        if (auto* o = std::get_if<double>(&r[1])) overrides[*rid] = *o;
            }
            std::vector<OrderPair> pairs;
            std::unordered_map<std::int64_t, std::size_t> at;
            for (const auto& r : *rows)
                if (auto* rid = std::get_if<std::int64_t>(&r[0])) {
                    auto it = overrides.find(*rid);
                    at[*rid] = pairs.size();
                    pairs.push_back({*rid, it != overrides.end() ? it->second : static_cast<double>(*rid)});
                }
            for (auto rid : minted) {
                at[rid] = pairs.size();
                pairs.push_back({rid, static_cast<double>(rid)});
            }
            auto reindex = [&] {
                at.clear();
                for (std::size_t i = 0; i < pairs.size(); ++i) at[pairs[i].rid] = i;
            };
            std::vector<OrderEntry> insert_entries, move_entries;
            for (const auto& mod : mods) {
                const auto* ins = std::get_if<InsertRow>(&mod);
                if (!ins) continue;
                for (const auto& [col, v] : ins->values)
                    if (w.formula_derived.contains(col))
                        return std::unexpected(ApplyError::invalid(fmt::format(
                            "column '{}' is formula-derived and cannot be edited as a raw value; edit the formula or source cells instead", col)));
                if (auto s = check_row_values(ins->values); !s) return std::unexpected(to_apply_error(s.error()));
                if (!at.contains(ins->anchor_rid))
                    return std::unexpected(ApplyError::invalid("cannot insert: the anchor row no longer exists (it may have been deleted)"));
                auto key = order_key_beside(pairs, pairs[at[ins->anchor_rid]].order, ins->position);
                if (!key.inside) {
                    renumber_orders(pairs);
                    reindex();
                    renumbered = true;
                    key = order_key_beside(pairs, pairs[at[ins->anchor_rid]].order, ins->position);
                }
                std::int64_t rid = counter++;
                minted.push_back(rid);
                at[rid] = pairs.size();
                pairs.push_back({rid, key.order});
                insert_entries.push_back({rid, key.order});
                for (const auto& [col, v] : ins->values) row_edits.push_back({rid, renamed_or_same(col, w.rename_after), v});
            }
            for (const auto& mod : mods) {
                const auto* mv = std::get_if<MoveRow>(&mod);
                if (!mv) continue;
                if (mv->rid == mv->anchor_rid) return std::unexpected(ApplyError::invalid("cannot move a row relative to itself"));
                if (!at.contains(mv->rid))
                    return std::unexpected(ApplyError::invalid("cannot move: the row no longer exists (it may have been deleted)"));
                if (!at.contains(mv->anchor_rid))
                    return std::unexpected(ApplyError::invalid("cannot move: the anchor row no longer exists (it may have been deleted)"));
                auto others = [&] {
                    std::vector<OrderPair> o;
                    o.reserve(pairs.size());
                    for (const auto& p : pairs)
                        if (p.rid != mv->rid) o.push_back(p);
                    return o;
                };
                auto key = order_key_beside(others(), pairs[at[mv->anchor_rid]].order, mv->position);
                if (!key.inside) {
                    renumber_orders(pairs);
                    reindex();
                    renumbered = true;
                    key = order_key_beside(others(), pairs[at[mv->anchor_rid]].order, mv->position);
                }
                pairs[at[mv->rid]].order = key.order;
                move_entries.push_back({mv->rid, key.order});
            }
            if (renumbered) {
                for (const auto& p : pairs) order_entries.push_back({p.rid, p.order});
            } else {
                order_entries = std::move(insert_entries);
                order_entries.insert(order_entries.end(), move_entries.begin(), move_entries.end());
            }
            for (const auto& p : pairs) visible_rids.push_back(p.rid);
        }
        w.m.next_rid = counter;
    }
    std::set<std::int64_t> minted_set(minted.begin(), minted.end());

    // 10. Targets: the rows named by cell operations must exist at the head.
    std::set<std::int64_t> targets;
    for (const auto& mod : mods) {
        if (auto* s = std::get_if<SetCell>(&mod)) targets.insert(s->rid);
        else if (auto* s = std::get_if<SetStyle>(&mod)) targets.insert(s->rid);
        else if (auto* s = std::get_if<SetComment>(&mod)) targets.insert(s->rid);
        else if (auto* s = std::get_if<SetCellTag>(&mod)) targets.insert(s->rid);
        else if (auto* s = std::get_if<DeleteRow>(&mod)) targets.insert(s->rid);
        else if (auto* f = std::get_if<SetFormula>(&mod); f && std::holds_alternative<FormulaCell>(f->attachment))
            targets.insert(std::get<FormulaCell>(f->attachment).rid);
    }
    for (auto r : minted) targets.erase(r);
    if (!targets.empty()) {
        std::vector<std::int64_t> list(targets.begin(), targets.end());
        auto rows = existing_rids(w, list);
        if (!rows) return std::unexpected(ApplyError::internal("rid target check: " + rows.error().chain_text()));
        std::unordered_set<std::int64_t> found;
        for (const auto& r : *rows)
            if (auto* rid = std::get_if<std::int64_t>(&r[0])) found.insert(*rid);
        for (auto r : list)
            if (!found.contains(r)) return std::unexpected(ApplyError::invalid(fmt::format("row {} no longer exists (or was never created)", r)));
    }

    // Cell edits: one per cell, in (row, column) order; appended and inserted values win.
    std::map<std::pair<std::int64_t, std::string>, json::Value> edits;
    std::vector<std::pair<std::string, const SetCell*>> shown;
    for (const auto& mod : mods)
        if (auto* s = std::get_if<SetCell>(&mod)) {
            if (w.formula_derived.contains(s->col))
                return std::unexpected(ApplyError::invalid(fmt::format(
                    "column '{}' is formula-derived and cannot be edited as a raw value; edit the formula or source cells instead", s->col)));
            std::string stored = renamed_or_same(s->col, w.rename_after);
            if (auto c = check_value(w, s->col, stored, s->value); !c) return std::unexpected(to_apply_error(c.error()));
            edits[{s->rid, stored}] = s->value;
        }
    for (const auto& e : row_edits) edits[{e.rid, e.col}] = e.value;

    // Column formula and cell formula records (evaluated by the formula subsystems).
    auto column_formula_changes = collect_column_formula_changes(mods);
    for (const auto& [col, src] : column_formula_changes) {
        std::string stored = renamed_or_same(col, w.rename_after);
        if (col.empty() || col.starts_with("__kr_"))
            return std::unexpected(ApplyError::invalid(fmt::format("column '{}' is internal and not a valid formula target", col)));
        if (auto at = w.column_at.find(stored); at != w.column_at.end() && is_list_type(w.columns[at->second].sql_type))
            return std::unexpected(ApplyError::invalid(fmt::format("'{}' is a list column — formulas on list columns aren't supported yet", col)));
    }
    std::map<std::pair<std::int64_t, std::string>, std::optional<std::string>> cell_formulas;
    for (const auto& mod : mods) {
        const auto* f = std::get_if<SetFormula>(&mod);
        if (!f || !std::holds_alternative<FormulaCell>(f->attachment)) continue;
        const auto& cell = std::get<FormulaCell>(f->attachment);
        std::string stored = renamed_or_same(cell.col, w.rename_after);
        if (stored.empty() || stored.starts_with("__kr_"))
            return std::unexpected(ApplyError::invalid(fmt::format("'{}' is not a valid cell-formula target (internal column)", cell.col)));
        if (f->src && w.formula_derived.contains(cell.col))
            return std::unexpected(ApplyError::invalid(fmt::format(
                "column '{}' is formula-derived and cannot be edited with a cell formula; edit the formula or source cells instead", cell.col)));
        if (f->src)
            if (auto at = w.column_at.find(stored); at != w.column_at.end() && is_list_type(w.columns[at->second].sql_type))
                return std::unexpected(
                    ApplyError::invalid(fmt::format("'{}' is a list column — formulas on list columns aren't supported yet", cell.col)));
        cell_formulas[{cell.rid, stored}] = f->src;
    }

    // Attribute changes, under stored names.
    std::map<std::pair<std::int64_t, std::string>, CellStylePatch> styles;
    for (const auto& mod : mods)
        if (auto* s = std::get_if<SetStyle>(&mod)) {
            auto key = std::make_pair(s->rid, renamed_or_same(s->col, w.rename_after));
            auto& p = styles[key];
            CellStyle merged = CellStyle{p.bg, p.fg, p.bold, p.italic, p.align}.apply_patch(s->style);
            p = CellStylePatch{merged.bg, merged.fg, merged.bold, merged.italic, merged.align};
        }
    static const std::set<std::string> kTags = {"attention", "question", "checked", "important", "star"};
    auto comments = collect_comment_changes(mods);
    auto tags = collect_tag_changes(mods);
    for (const auto& t : tags)
        if (t.value && !kTags.contains(*t.value))
            return std::unexpected(ApplyError::invalid(fmt::format(
                "unknown cell tag '{}' for column '{}' (supported: attention, question, checked, important, star)", *t.value, t.col)));
    auto to_stored = [&](std::vector<CellMetaRow> rows) {
        std::map<std::pair<std::int64_t, std::string>, std::optional<std::string>> m;
        for (auto& r : rows) m[{r.rid, renamed_or_same(r.col, w.rename_after)}] = r.value;
        std::vector<CellMetaRow> out;
        for (auto& [k, v] : m) out.push_back({k.second, k.first, v});
        return out;
    };
    comments = to_stored(std::move(comments));
    tags = to_stored(std::move(tags));
    std::vector<std::int64_t> deleted;
    for (const auto& mod : mods)
        if (auto* d = std::get_if<DeleteRow>(&mod))
            if (std::find(deleted.begin(), deleted.end(), d->rid) == deleted.end()) deleted.push_back(d->rid);

    // 13. Old state for the journal.
    std::map<std::pair<std::int64_t, std::string>, json::Value> old_cells;
    std::map<std::int64_t, json::Value> old_rows;
    {
        std::set<std::int64_t> rows;
        std::set<std::string> cols;
        for (const auto& [k, v] : edits)
            if (!minted_set.contains(k.first)) rows.insert(k.first), cols.insert(k.second);
        for (auto r : deleted) rows.insert(r);
        std::vector<std::string> read_cols;
        if (!deleted.empty()) {
            for (const auto& c : w.columns)
                if (!is_hidden_column(c.name)) read_cols.push_back(c.name);
        } else {
            read_cols.assign(cols.begin(), cols.end());
        }
        std::erase_if(read_cols, [&](const std::string& c) { return !w.column_at.contains(c); });
        if (!rows.empty() && !read_cols.empty()) {
            // The cells as the layered table shows them, read from the base rows and the value-layer rows of
            // these row ids only, newest row of a cell winning: the layered table without composing it.
            auto go = [&]() -> Status {
                std::vector<std::int64_t> list(rows.begin(), rows.end());
                std::set<std::int64_t> del(deleted.begin(), deleted.end());
                std::map<std::pair<std::int64_t, std::string>, json::Value> cells;
                std::string proj = "\"__kr_rid\"";
                for (const auto& c : read_cols) {
                    KV_TRY(std::string q, sql::quote_identifier(c));
                    proj += fmt::format(", CAST(to_json({}) AS VARCHAR)", q);
                }
                auto base = query_rows(conn, fmt::format("SELECT {} FROM ({}) WHERE \"__kr_rid\" IN {{rids}}", proj, w.base_sql), RidSet{list});
                if (!base) return fail("journal base read: " + base.error().chain_text());
                std::set<std::int64_t> live(rows.begin(), rows.end());
                for (const auto& row : *base) {
                    auto* rid = std::get_if<std::int64_t>(&row[0]);
                    if (!rid) continue;
                    for (std::size_t i = 0; i < read_cols.size(); ++i) {
                        json::Value v = nullptr;
                        if (auto* t = std::get_if<std::string>(&row[i + 1]))
                            if (auto p = platform::json::parse(*t)) v = std::move(*p);
                        cells[{*rid, read_cols[i]}] = std::move(v);
                    }
                }
                std::vector<std::string> value_files;
                for (const auto& l : layer_refs_since_checkpoint(w.m, LayerKind::value)) value_files.push_back(l.ref.file);
                if (!value_files.empty()) {
                    KV_TRY(std::string rp, ordered_parquet_of(w.t.store_dir, value_files));
                    auto layer = query_rows(conn, fmt::format("SELECT \"__kr_rid\", \"col\", \"val\" FROM {} WHERE \"__kr_rid\" IN {{rids}} {}", rp, kLayerOrder),
                                            RidSet{list});
                    if (!layer) return fail("journal collect: " + layer.error().chain_text());
                    std::set<std::string> wanted(read_cols.begin(), read_cols.end());
                    for (const auto& row : *layer) {
                        auto* rid = std::get_if<std::int64_t>(&row[0]);
                        auto* col = std::get_if<std::string>(&row[1]);
                        if (!rid || !col || !wanted.contains(*col)) continue;
                        const auto* text = std::get_if<std::string>(&row[2]);
                        cells[{*rid, *col}] = text ? layer_value(w.columns[w.column_at.at(*col)].sql_type, *text) : json::Value(nullptr);
                    }
                }
                for (auto rid : list)
                    for (const auto& c : read_cols) {
                        auto it = cells.find({rid, c});
                        json::Value v = it != cells.end() ? it->second : json::Value(nullptr);
                        if (edits.contains({rid, c})) old_cells[{rid, c}] = v;
                        if (del.contains(rid)) old_rows[rid][c] = v;
                    }
                (void)live;
                return {};
            };
            if (auto s = go(); !s) return std::unexpected(ApplyError::internal("journal old-state: " + s.error().chain_text()));
        }
    }
    std::map<std::pair<std::int64_t, std::string>, std::string> old_style, old_comment, old_tag, old_formula;
    {
        std::set<std::int64_t> attr_rows;
        for (const auto& [k, v] : styles) attr_rows.insert(k.first);
        for (const auto& r : comments) attr_rows.insert(r.rid);
        for (const auto& r : tags) attr_rows.insert(r.rid);
        for (const auto& [k, v] : cell_formulas) attr_rows.insert(k.first);
        std::vector<std::int64_t> list(attr_rows.begin(), attr_rows.end());
        auto fold = [&](LayerKind kind, std::string_view col, auto& out) -> Status {
            KV_TRY(auto rows, read_keyed_layers(w, kind, col, list));
            for (auto& r : rows) {
                if (r.value) out[{r.rid, r.col}] = *r.value;
                else out.erase({r.rid, r.col});
            }
            return {};
        };
        auto go = [&]() -> Status {
            KV_TRY(auto srows, read_keyed_layers(w, LayerKind::style, "style", list));
            std::map<std::pair<std::int64_t, std::string>, CellStyle> st;
            for (auto& r : srows) {
                if (!r.value) {
                    st.erase({r.rid, r.col});
                    continue;
                }
                auto p = rec::read_json_record<CellStylePatch>(*r.value);
                if (p) st[{r.rid, r.col}] = st[{r.rid, r.col}].apply_patch(*p);
            }
            for (auto& [k, s] : st) old_style[k] = rec::write_json_record(s);
            KV_TRY_VOID(fold(LayerKind::comment, "comment", old_comment));
            KV_TRY_VOID(fold(LayerKind::tag, "tag", old_tag));
            KV_TRY_VOID(fold(LayerKind::cell_formula, "src", old_formula));
            return {};
        };
        if (!list.empty())
            if (auto s = go(); !s) return std::unexpected(ApplyError::internal("journal old-attrs: " + s.error().chain_text()));
    }

    // 14. Journal events.
    const auto now = os.now();
    const std::string at = rfc3339_shortest(now);
    std::vector<JournalEvent> events;
    auto detail = [&](JournalKind k) -> JournalEvent& {
        events.emplace_back();
        events.back().kind = k;
        return events.back();
    };
    auto set_col = [&](JournalEvent& e, const std::string& stored) {
        e.col = stored;
        auto shown_name = renamed_or_same(stored, w.display_after);
        if (shown_name != stored) e.col_display = shown_name;
    };
    for (const auto& [k, v] : edits) {
        if (minted_set.contains(k.first)) continue;
        auto cf = cell_formulas.find(k);
        if (cf != cell_formulas.end() && cf->second) continue;
        auto& e = detail(JournalKind::cell_value);
        e.rid = k.first;
        set_col(e, k.second);
        if (auto o = old_cells.find(k); o != old_cells.end()) e.old = o->second;
        e.new_ = v;
    }
    for (const auto& [k, src] : cell_formulas) {
        if (!src) continue;
        auto& e = detail(JournalKind::cell_formula);
        e.rid = k.first;
        set_col(e, k.second);
        if (auto o = old_cells.find(k); o != old_cells.end()) e.old = o->second;
        if (auto n = edits.find(k); n != edits.end()) e.new_ = n->second;
        if (auto o = old_formula.find(k); o != old_formula.end()) e.old_src = o->second;
        e.new_src = *src;
    }
    for (const auto& [k, src] : cell_formulas) {
        if (src) continue;
        auto& e = detail(JournalKind::cell_formula);
        e.rid = k.first;
        set_col(e, k.second);
        if (auto o = old_formula.find(k); o != old_formula.end()) e.old_src = o->second;
    }
    for (const auto& [col, src] : column_formula_changes) {
        auto& e = detail(JournalKind::column_formula);
        e.col = col;
        if (auto o = w.column_formulas.find(col); o != w.column_formulas.end()) e.old_src = o->second;
        e.new_src = src;
    }
    std::vector<CellMetaRow> style_rows;
    for (const auto& [k, patch] : styles) {
        auto& e = detail(JournalKind::style);
        e.rid = k.first;
        set_col(e, k.second);
        CellStyle before;
        if (auto o = old_style.find(k); o != old_style.end()) {
            if (auto v = parse_json_text(o->second)) e.old = *v;
            if (auto s = rec::read_json_record<CellStylePatch>(o->second)) before = CellStyle{s->bg, s->fg, s->bold, s->italic, s->align};
        }
        e.new_ = rec::record_to_value(before.apply_patch(patch));
        style_rows.push_back({k.second, k.first, rec::write_json_record(patch)});
    }
    for (const auto& [rows, kind, old] : {std::tuple{&comments, JournalKind::comment, &old_comment}, std::tuple{&tags, JournalKind::tag, &old_tag}}) {
        for (const auto& r : *rows) {
            auto& e = detail(kind);
            e.rid = r.rid;
            set_col(e, r.col);
            if (auto o = old->find({r.rid, r.col}); o != old->end()) e.old = o->second;
            if (r.value) e.new_ = *r.value;
        }
    }
    auto formats_before = formats_at(w.m);
    auto retypes_before = retypes_at(w.m);
    for (const auto& mod : mods) {
        if (auto* f = std::get_if<SetFormat>(&mod)) {
            auto& e = detail(JournalKind::format);
            set_col(e, renamed_or_same(f->col, w.rename_after));
            for (const auto& p : formats_before)
                if (p.first == f->col) e.old = p.second;
            if (f->format) e.new_ = *f->format;
        } else if (auto* r = std::get_if<Rename>(&mod)) {
            auto& e = detail(JournalKind::rename);
            set_col(e, renamed_or_same(r->from, w.rename_before));
            e.old = r->from;
            e.new_ = trim(r->to);
        } else if (auto* r = std::get_if<Retype>(&mod)) {
            auto& e = detail(JournalKind::retype);
            std::string stored = renamed_or_same(r->col, w.rename_after);
            set_col(e, stored);
            for (const auto& p : retypes_before)
                if (p.first == r->col) e.old = p.second;
            e.new_ = sql_type_for_arrow(r->dtype).value_or(r->dtype);
        } else if (auto* d = std::get_if<DropColumn>(&mod)) {
            auto& e = detail(JournalKind::drop_column);
            set_col(e, renamed_or_same(d->col, w.rename_after));
        } else if (auto* a = std::get_if<AddColumn>(&mod)) {
            auto& e = detail(JournalKind::add_column);
            e.col = trim(a->col);
            e.dtype = sql_type_for_arrow(a->dtype).value_or(a->dtype);
        }
    }
    for (auto it = mods.rbegin(); it != mods.rend(); ++it)
        if (auto* r = std::get_if<Reorder>(&*it)) {
            auto& e = detail(JournalKind::reorder);
            e.new_ = r->order;
            if (auto o = reorder_at(w.m)) e.old = *o;
            break;
        }
    {
        std::size_t k = 0;
        for (const auto& mod : mods) {
            auto* a = std::get_if<AppendRow>(&mod);
            if (!a) continue;
            auto& e = detail(JournalKind::row_append);
            e.rid = minted[k++];
            e.new_ = json::Value::object();
            for (const auto& [c, v] : a->values) (*e.new_)[c] = v;
        }
        for (const auto& mod : mods) {
            auto* ins = std::get_if<InsertRow>(&mod);
            if (!ins) continue;
            auto& e = detail(JournalKind::row_insert);
            e.rid = minted[k++];
            e.anchor_rid = ins->anchor_rid;
            e.position = std::string(rec::enum_name(ins->position));
            e.new_ = json::Value::object();
            for (const auto& [c, v] : ins->values) (*e.new_)[c] = v;
        }
    }
    for (const auto& mod : mods)
        if (auto* mv = std::get_if<MoveRow>(&mod)) {
            auto& e = detail(JournalKind::row_move);
            e.rid = mv->rid;
            e.anchor_rid = mv->anchor_rid;
            e.position = std::string(rec::enum_name(mv->position));
        }
    for (auto rid : deleted) {
        auto& e = detail(JournalKind::row_delete);
        e.rid = rid;
        if (auto o = old_rows.find(rid); o != old_rows.end()) e.old = o->second;
    }
    std::vector<std::string> kinds;
    std::set<std::string> ids;
    for (auto& e : events) {
        if (e.col && e.kind != JournalKind::merge) e.column_id = recorded_column_id(w.m, *e.col);
        std::string kn = rec::enum_name(e.kind);
        if (std::find(kinds.begin(), kinds.end(), kn) == kinds.end()) kinds.push_back(kn);
        if (e.column_id) ids.insert(*e.column_id);
    }
    auto touched = batch_touched_columns(mods);
    JournalEvent head_event;
    head_event.kind = JournalKind::commit;
    head_event.batch_id = w.batch.batch_id;
    head_event.origin = w.batch.origin;
    head_event.actor_id = w.batch.actor_user_id;
    head_event.actor_label = w.batch.actor_label;
    head_event.at = at;
    head_event.kinds = kinds;
    head_event.cols = touched;
    if (!ids.empty()) {
        std::vector<std::string> v(ids.begin(), ids.end());
        if (v.size() > 64) v.resize(64);
        head_event.column_ids = v;
    }
    head_event.events = static_cast<std::uint32_t>(events.size());
    head_event.minted = static_cast<std::uint32_t>(minted.size());
    events.insert(events.begin(), std::move(head_event));

    // 15. Publication: layers, then the journal, then the manifest.
    std::set<std::string> referenced;
    for (auto& f : referenced_files(w.m)) referenced.insert(std::move(f));
    LayerWriter lw(os, w.t.store_dir, w.seq, std::move(referenced));
    std::vector<LayerRef> layers;
    auto put = [&](LayerKind kind, Result<std::string> r) -> Status {
        if (!r) return std::unexpected(r.error());
        layers.push_back({kind, std::move(*r)});
        return {};
    };
    auto write_layers = [&]() -> Status {
        if (!minted.empty()) KV_TRY_VOID(put(LayerKind::append, write_rid_layer(lw, LayerKind::append, minted)));
        if (!edits.empty()) {
            std::vector<ValueRow> rows;
            rows.reserve(edits.size());
            for (const auto& [k, v] : edits) rows.push_back({k.first, k.second, layer_text(w, CellEdit{k.first, k.second, v})});
            KV_TRY_VOID(put(LayerKind::value, write_value_layer(lw, rows)));
        }
        if (!order_entries.empty()) KV_TRY_VOID(put(LayerKind::order, write_order_layer(lw, order_entries)));
        if (!deleted.empty()) KV_TRY_VOID(put(LayerKind::del, write_rid_layer(lw, LayerKind::del, deleted)));
        if (!style_rows.empty()) KV_TRY_VOID(put(LayerKind::style, write_cellmeta_layer(lw, LayerKind::style, style_rows)));
        if (!comments.empty()) KV_TRY_VOID(put(LayerKind::comment, write_cellmeta_layer(lw, LayerKind::comment, comments)));
        if (!tags.empty()) KV_TRY_VOID(put(LayerKind::tag, write_cellmeta_layer(lw, LayerKind::tag, tags)));
        if (!column_formula_changes.empty()) KV_TRY_VOID(put(LayerKind::formula, write_formula_layer(lw, column_formula_changes)));
        if (!cell_formulas.empty()) {
            std::vector<CellMetaRow> rows;
            for (const auto& [k, src] : cell_formulas) rows.push_back({k.second, k.first, src});
            KV_TRY_VOID(put(LayerKind::cell_formula, write_cell_formula_layer(lw, rows)));
        }
        return lw.finish();
    };
    if (auto s = write_layers(); !s) return std::unexpected(ApplyError::internal(s.error().chain_text()));

    if (!w.m.versions.empty() && !journal_log_exists(os, w.t.store_dir))
        if (auto s = journal_backfill(os, w.t.store_dir, journal_backfill_events(w.m)); !s)
            return std::unexpected(ApplyError::internal("journal backfill: " + s.error().chain_text()));
    auto appended = journal_append_commit(os, w.t.store_dir, w.seq, std::move(events));
    if (!appended) return std::unexpected(ApplyError::internal("journal append: " + appended.error().chain_text()));

    V3Commit& c = w.record;
    c.seq = w.seq;
    c.batch_id = w.batch.batch_id;
    c.actor_user_id = w.batch.actor_user_id;
    c.committed_at = at;
    c.touched_cols = touched;
    c.base_seq = w.batch.base_seq;
    c.body_hash = body_hash;
    c.layers = std::move(layers);
    c.minted_rids = minted;
    c.reorder = ch.reorder;
    c.renames = ch.renames;
    c.retypes = ch.retypes;
    c.dropped = ch.dropped;
    c.formats = ch.formats;
    c.format_overrides = ch.format_overrides;
    c.added = ch.added;
    w.m.versions.push_back(c);
    w.m.head_seq = w.seq;
    if (std::any_of(mods.begin(), mods.end(), raises_formula_epoch)) w.m.formula_epoch = saturating_inc(w.m.formula_epoch);
    bool published = false;
    if (auto s = write_manifest(os, w.t.store_dir, w.m, &published); !s) {
        // Renamed in place but not flushed: the manifest read at the start goes back, so that a failed
        // commit stays invisible. Only when the old manifest is in place again does the journal lose
        // the lines of this version; readers skip lines above the head in any case.
        if (published) {
            bool restored = false;
            (void)write_manifest(os, w.t.store_dir, w.original, &restored);
            published = !restored;
        }
        if (!published) (void)journal_truncate(os, w.t.store_dir, *appended);
        return std::unexpected(ApplyError::internal(s.error().chain_text()));
    }
    return BatchResult{Version{w.seq, 1}, minted, std::nullopt};
}

}  // namespace

Result<std::optional<std::string>> layered_head_sql(const CommitTarget& t) {
    static const ApplyReq kNone;
    Work w{t, kNone};
    KV_TRY(auto m, read_manifest(*t.os, t.store_dir));
    if (!m) return std::optional<std::string>();
    w.m = std::move(*m);
    KV_TRY_VOID(read_base(w));
    w.renames_before = w.renames_after = renames_at(w.m);
    w.rename_before = w.rename_after = rename_map(w.renames_before);
    for (const auto& d : dropped_at(w.m)) w.dropped.insert(d);
    KV_TRY_VOID(shape_columns(w, added_at(w.m), retypes_at(w.m)));
    KV_TRY(std::string s, head_relation(w));
    return std::optional<std::string>(std::move(s));
}

std::expected<BatchResult, ApplyError> commit_batch(const CommitTarget& t, const ApplyReq& batch, const std::string& body_hash) {
    Work w{t, batch};
    try {
        return run(w, body_hash);
    } catch (const std::exception& e) {
        return std::unexpected(ApplyError::internal(fmt::format("commit: {}", e.what())));
    }
}

}  // namespace korvane::browse
