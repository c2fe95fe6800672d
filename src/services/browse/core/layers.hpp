// The layer files of one commit, `v{seq}.{kind}.parquet`: each written under a temporary name,
// flushed and renamed into place through the OS seam; the directory is flushed once after the last
// one, before the manifest that names them. A name the current manifest references is never
// overwritten. Also the row sets a batch's operations give these writers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/env/env.hpp"
#include "platform/sql/parquet_writer.hpp"
#include "services/browse/core/edit_mod.hpp"
#include "services/browse/core/store_records.hpp"

namespace korvane::browse {

// The kind part of a layer file name ("cellformula" for cell formulas).
std::string_view layer_file_kind(LayerKind kind);
std::string layer_file_name(std::uint64_t seq, LayerKind kind);

class LayerWriter {
public:
    // `referenced`: every file name the store's current manifest names.
    LayerWriter(platform::env::Env& os, std::filesystem::path store_dir, std::uint64_t seq, std::set<std::string> referenced);

    std::uint64_t seq() const { return seq_; }
    // Writes one layer and returns its file name. Errors "create layer: {}", "write layer: {}",
    // "close layer: {}".
    Result<std::string> write(LayerKind kind, const std::vector<platform::sql::SmallColumn>& columns);
    // Flushes the store directory so that every renamed layer survives a crash.
    Status finish();

private:
    platform::env::Env* os_;
    std::filesystem::path dir_;
    std::uint64_t seq_;
    std::set<std::string> referenced_;
    bool wrote_ = false;
};

struct CellMetaRow {
    std::string col;
    std::int64_t rid = 0;
    std::optional<std::string> value;
    friend bool operator==(const CellMetaRow&, const CellMetaRow&) = default;
};

struct ValueRow {
    std::int64_t rid = 0;
    std::string col;
    std::optional<std::string> val;
};

struct OrderEntry {
    std::int64_t rid = 0;
    double order = 0;
    friend bool operator==(const OrderEntry&, const OrderEntry&) = default;
};

// Kinds append or delete only.
Result<std::string> write_rid_layer(LayerWriter& w, LayerKind kind, const std::vector<std::int64_t>& rids);
// Kinds style, comment or tag; the value column is named after the kind.
Result<std::string> write_cellmeta_layer(LayerWriter& w, LayerKind kind, const std::vector<CellMetaRow>& rows);
Result<std::string> write_cell_formula_layer(LayerWriter& w, const std::vector<CellMetaRow>& rows);
Result<std::string> write_value_layer(LayerWriter& w, const std::vector<ValueRow>& rows);
Result<std::string> write_order_layer(LayerWriter& w, const std::vector<OrderEntry>& entries);
Result<std::string> write_formula_layer(LayerWriter& w, const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);

// The text a value layer stores: null none, a string itself, anything else its compact JSON.
std::optional<std::string> json_value_text(const json::Value& v);

// Keyed row sets of a batch, last write wins, in key order (row id, then column bytes).
std::vector<CellMetaRow> collect_comment_changes(const std::vector<Mod>& mods);
std::vector<CellMetaRow> collect_tag_changes(const std::vector<Mod>& mods);
std::vector<std::pair<std::string, std::optional<std::string>>> collect_column_formula_changes(const std::vector<Mod>& mods);
// The columns the batch's cell and column operations name, once each in first appearance.
std::optional<std::vector<std::string>> batch_touched_columns(const std::vector<Mod>& mods);

}  // namespace korvane::browse
