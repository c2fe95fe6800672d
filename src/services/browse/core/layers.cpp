#include "services/browse/core/layers.hpp"

#include <fcntl.h>

#include "platform/fs/fs.hpp"

namespace korvane::browse {

namespace env = platform::env;
namespace sql = platform::sql;
using Kind = sql::SmallColumn::Kind;

std::string_view layer_file_kind(LayerKind kind) {
    if (kind == LayerKind::cell_formula) return "cellformula";
    return platform::records::enum_name(kind);
}

std::string layer_file_name(std::uint64_t seq, LayerKind kind) { return fmt::format("v{}.{}.parquet", seq, layer_file_kind(kind)); }

LayerWriter::LayerWriter(env::Env& os, std::filesystem::path store_dir, std::uint64_t seq, std::set<std::string> referenced)
    : os_(&os), dir_(std::move(store_dir)), seq_(seq), referenced_(std::move(referenced)) {}

Result<std::string> LayerWriter::write(LayerKind kind, const std::vector<sql::SmallColumn>& columns) {
    std::string name = layer_file_name(seq_, kind);
    if (referenced_.contains(name)) return fail(fmt::format("create layer: {} is named by the current manifest", name));
    auto bytes = sql::small_table_parquet(columns);
    if (!bytes) return fail("write layer: " + bytes.error().chain_text());
    const auto target = dir_ / name;
    const auto tmp = dir_ / (name + ".tmp");
    auto bad = [&](std::string_view step, const Error& e) {
        os_->unlink(tmp.c_str());
        return std::unexpected(Error(fmt::format("{}: {}", step, e.chain_text())));
    };
    int fd = os_->open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return bad("create layer", env::os_error(errno));
    env::File f(*os_, fd);
    if (auto w = env::write_all(*os_, fd, *bytes); !w) return bad("write layer", w.error());
    if (os_->fsync(fd) != 0) return bad("close layer", env::os_error(errno));
    if (auto c = f.close(); !c) return bad("close layer", c.error());
    if (os_->rename(tmp.c_str(), target.c_str()) != 0) return bad("close layer", env::os_error(errno));
    wrote_ = true;
    return name;
}

Status LayerWriter::finish() {
    if (!wrote_) return {};
    if (auto s = platform::fs::sync_directory(dir_, *os_); !s) return fail("sync layers: " + s.error().chain_text());
    return {};
}

namespace {

sql::SmallColumn int_col(std::string name, std::vector<std::int64_t> v) {
    sql::SmallColumn c{.name = std::move(name), .kind = Kind::int64};
    c.ints = std::move(v);
    return c;
}

sql::SmallColumn seq_col(std::uint64_t seq, std::size_t n) {
    return int_col("__kr_seq", std::vector<std::int64_t>(n, static_cast<std::int64_t>(seq)));
}

sql::SmallColumn text_col(std::string name, bool nullable) {
    return sql::SmallColumn{.name = std::move(name), .kind = Kind::text, .nullable = nullable};
}

Result<std::string> keyed_layer(LayerWriter& w, LayerKind kind, std::string value_name, const std::vector<CellMetaRow>& rows) {
    std::vector<std::int64_t> rids;
    auto col = text_col("col", false);
    auto val = text_col(std::move(value_name), true);
    for (const auto& r : rows) {
        rids.push_back(r.rid);
        col.texts.emplace_back(r.col);
        val.texts.push_back(r.value);
    }
    return w.write(kind, {int_col("__kr_rid", std::move(rids)), std::move(col), std::move(val), seq_col(w.seq(), rows.size())});
}

template <class Op, class Get>
std::vector<CellMetaRow> keyed_changes(const std::vector<Mod>& mods, Get get) {
    std::map<std::pair<std::int64_t, std::string>, std::optional<std::string>> m;
    for (const auto& mod : mods)
        if (const auto* op = std::get_if<Op>(&mod)) m[{op->rid, op->col}] = get(*op);
    std::vector<CellMetaRow> out;
    for (auto& [k, v] : m) out.push_back({k.second, k.first, v});
    return out;
}

}  // namespace

Result<std::string> write_rid_layer(LayerWriter& w, LayerKind kind, const std::vector<std::int64_t>& rids) {
    if (kind != LayerKind::append && kind != LayerKind::del) return fail("assemble rid layer: not a row-id layer kind");
    return w.write(kind, {int_col("__kr_rid", rids), seq_col(w.seq(), rids.size())});
}

Result<std::string> write_cellmeta_layer(LayerWriter& w, LayerKind kind, const std::vector<CellMetaRow>& rows) {
    if (kind != LayerKind::style && kind != LayerKind::comment && kind != LayerKind::tag)
        return fail("assemble cellmeta layer: not a cell-metadata layer kind");
    return keyed_layer(w, kind, platform::records::enum_name(kind), rows);
}

Result<std::string> write_cell_formula_layer(LayerWriter& w, const std::vector<CellMetaRow>& rows) {
    return keyed_layer(w, LayerKind::cell_formula, "src", rows);
}

Result<std::string> write_value_layer(LayerWriter& w, const std::vector<ValueRow>& rows) {
    std::vector<std::int64_t> rids;
    auto col = text_col("col", false);
    auto val = text_col("val", true);
    rids.reserve(rows.size());
    col.texts.reserve(rows.size());
    val.texts.reserve(rows.size());
    for (const auto& r : rows) {
        rids.push_back(r.rid);
        col.texts.emplace_back(r.col);
        val.texts.push_back(r.val);
    }
    return w.write(LayerKind::value, {int_col("__kr_rid", std::move(rids)), std::move(col), std::move(val), seq_col(w.seq(), rows.size())});
}

Result<std::string> write_order_layer(LayerWriter& w, const std::vector<OrderEntry>& entries) {
    std::vector<std::int64_t> rids;
    sql::SmallColumn order{.name = "__kr_order", .kind = Kind::float64};
    for (const auto& e : entries) {
        rids.push_back(e.rid);
        order.floats.push_back(e.order);
    }
    return w.write(LayerKind::order, {int_col("__kr_rid", std::move(rids)), std::move(order), seq_col(w.seq(), entries.size())});
}

Result<std::string> write_formula_layer(LayerWriter& w, const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    auto col = text_col("col", false);
    auto src = text_col("src", true);
    for (const auto& [c, s] : changes) {
        col.texts.emplace_back(c);
        src.texts.push_back(s);
    }
    return w.write(LayerKind::formula, {std::move(col), std::move(src), seq_col(w.seq(), changes.size())});
}

std::optional<std::string> json_value_text(const json::Value& v) {
    if (v.is_null()) return std::nullopt;
    if (v.is_string()) return v.get<std::string>();
    return platform::json::to_text(v);
}

std::vector<CellMetaRow> collect_comment_changes(const std::vector<Mod>& mods) {
    return keyed_changes<SetComment>(mods, [](const SetComment& c) { return c.comment; });
}

std::vector<CellMetaRow> collect_tag_changes(const std::vector<Mod>& mods) {
    return keyed_changes<SetCellTag>(mods, [](const SetCellTag& c) { return c.tag; });
}

std::vector<std::pair<std::string, std::optional<std::string>>> collect_column_formula_changes(const std::vector<Mod>& mods) {
    std::map<std::string, std::optional<std::string>> m;
    for (const auto& mod : mods)
        if (const auto* f = std::get_if<SetFormula>(&mod))
            if (const auto* col = std::get_if<std::string>(&f->attachment)) m[*col] = f->src;
    return {m.begin(), m.end()};
}

std::optional<std::vector<std::string>> batch_touched_columns(const std::vector<Mod>& mods) {
    std::vector<std::string> out;
    auto add = [&](const std::string& c) {
        if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    };
    for (const auto& m : mods) {
        std::visit(
            [&](const auto& op) {
                using T = std::decay_t<decltype(op)>;
                if constexpr (std::is_same_v<T, SetCell> || std::is_same_v<T, SetStyle> || std::is_same_v<T, SetFormat> ||
                              std::is_same_v<T, SetComment> || std::is_same_v<T, SetCellTag> || std::is_same_v<T, SetFormulaTemplate>)
                    add(op.col);
                else if constexpr (std::is_same_v<T, SetFormula>) {
                    if (const auto* c = std::get_if<std::string>(&op.attachment)) add(*c);
                    else add(std::get<FormulaCell>(op.attachment).col);
                }
            },
            m);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace korvane::browse
