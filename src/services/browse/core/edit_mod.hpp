// `Mod`: one edit operation of a grid edit batch, tagged by "op", 23 kinds in a fixed order (the
// order is part of the wire contract: a kind's position is accepted in place of its name).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/records/record.hpp"
#include "services/browse/core/dictionary.hpp"
#include "services/browse/core/join_spec.hpp"
#include "services/browse/core/presentation.hpp"

namespace korvane::browse {

using RowValues = std::map<std::string, json::Value>;

enum class RowPosition { before, after };
KORVANE_ENUM(RowPosition, "RowPosition", "before", "after")

enum class FormulaClearScope { all_cells, all_columns, all };
KORVANE_ENUM(FormulaClearScope, "FormulaClearScope", "all_cells", "all_columns", "all")

// One cell of a formula attachment, written as the pair [rid, col].
struct FormulaCell {
    std::int64_t rid = 0;
    std::string col;
    friend bool operator==(const FormulaCell&, const FormulaCell&) = default;
};

// Where a formula lives: {"column": name} or {"cell": [rid, name]}.
struct FormulaAttachment : std::variant<std::string, FormulaCell> {
    using variant::variant;
};
KORVANE_UNION(FormulaAttachment, "FormulaAttachment", externally_tagged, "column", "cell")

#define KV_MOD(T, NAME, ...)                                      \
    KORVANE_RECORD(T, "Mod::" NAME, skip_unknown, __VA_ARGS__)

struct SetCell {
    std::int64_t rid = 0;
    std::string col;
    json::Value value;
    friend bool operator==(const SetCell&, const SetCell&) = default;
};
KV_MOD(SetCell, "SetCell", KV_FIELD(SetCell, rid), KV_FIELD(SetCell, col), KV_FIELD(SetCell, value))

struct DeleteRow {
    std::int64_t rid = 0;
    friend bool operator==(const DeleteRow&, const DeleteRow&) = default;
};
KV_MOD(DeleteRow, "DeleteRow", KV_FIELD(DeleteRow, rid))

struct AppendRow {
    RowValues values;
    friend bool operator==(const AppendRow&, const AppendRow&) = default;
};
KV_MOD(AppendRow, "AppendRow", KV_FIELD(AppendRow, values))

struct InsertRow {
    std::int64_t anchor_rid = 0;
    RowPosition position = RowPosition::before;
    RowValues values;
    friend bool operator==(const InsertRow&, const InsertRow&) = default;
};
KV_MOD(InsertRow, "InsertRow", KV_FIELD(InsertRow, anchor_rid), KV_FIELD(InsertRow, position), KV_FIELD(InsertRow, values, defaulted))

struct MoveRow {
    std::int64_t rid = 0;
    std::int64_t anchor_rid = 0;
    RowPosition position = RowPosition::before;
    friend bool operator==(const MoveRow&, const MoveRow&) = default;
};
KV_MOD(MoveRow, "MoveRow", KV_FIELD(MoveRow, rid), KV_FIELD(MoveRow, anchor_rid), KV_FIELD(MoveRow, position))

struct SetStyle {
    std::int64_t rid = 0;
    std::string col;
    CellStylePatch style;
    friend bool operator==(const SetStyle&, const SetStyle&) = default;
};
KV_MOD(SetStyle, "SetStyle", KV_FIELD(SetStyle, rid), KV_FIELD(SetStyle, col), KV_FIELD(SetStyle, style))

struct SetFormat {
    std::string col;
    std::optional<std::string> format;
    friend bool operator==(const SetFormat&, const SetFormat&) = default;
};
KV_MOD(SetFormat, "SetFormat", KV_FIELD(SetFormat, col), KV_FIELD(SetFormat, format))

struct SetComment {
    std::int64_t rid = 0;
    std::string col;
    std::optional<std::string> comment;
    friend bool operator==(const SetComment&, const SetComment&) = default;
};
KV_MOD(SetComment, "SetComment", KV_FIELD(SetComment, rid), KV_FIELD(SetComment, col), KV_FIELD(SetComment, comment))

struct SetCellTag {
    std::int64_t rid = 0;
    std::string col;
    std::optional<std::string> tag;
    friend bool operator==(const SetCellTag&, const SetCellTag&) = default;
};
KV_MOD(SetCellTag, "SetCellTag", KV_FIELD(SetCellTag, rid), KV_FIELD(SetCellTag, col), KV_FIELD(SetCellTag, tag))

struct SetFormula {
    FormulaAttachment attachment;
    std::optional<std::string> src;
    friend bool operator==(const SetFormula&, const SetFormula&) = default;
};
KV_MOD(SetFormula, "SetFormula", KV_FIELD(SetFormula, attachment), KV_FIELD(SetFormula, src))

struct CopyFormula {
    std::int64_t source_rid = 0;
    std::string source_col;
    std::int64_t target_rid = 0;
    std::string target_col;
    friend bool operator==(const CopyFormula&, const CopyFormula&) = default;
};
KV_MOD(CopyFormula, "CopyFormula", KV_FIELD(CopyFormula, source_rid), KV_FIELD(CopyFormula, source_col), KV_FIELD(CopyFormula, target_rid),
       KV_FIELD(CopyFormula, target_col))

struct SetFormulaTemplate {
    std::string template_id;
    std::string col;
    std::int64_t anchor_rid = 0;
    std::vector<std::int64_t> target_rids;
    std::optional<std::string> src;
    friend bool operator==(const SetFormulaTemplate&, const SetFormulaTemplate&) = default;
};
KV_MOD(SetFormulaTemplate, "SetFormulaTemplate", KV_FIELD(SetFormulaTemplate, template_id), KV_FIELD(SetFormulaTemplate, col),
       KV_FIELD(SetFormulaTemplate, anchor_rid), KV_FIELD(SetFormulaTemplate, target_rids), KV_FIELD(SetFormulaTemplate, src))

struct MaterializeColumn {
    std::string col;
    friend bool operator==(const MaterializeColumn&, const MaterializeColumn&) = default;
};
KV_MOD(MaterializeColumn, "MaterializeColumn", KV_FIELD(MaterializeColumn, col))

struct MaterializeFormulaCells {
    std::string col;
    std::vector<std::int64_t> rids;
    friend bool operator==(const MaterializeFormulaCells&, const MaterializeFormulaCells&) = default;
};
KV_MOD(MaterializeFormulaCells, "MaterializeFormulaCells", KV_FIELD(MaterializeFormulaCells, col), KV_FIELD(MaterializeFormulaCells, rids))

struct ClearAllFormulas {
    FormulaClearScope scope = FormulaClearScope::all;
    friend bool operator==(const ClearAllFormulas&, const ClearAllFormulas&) = default;
};
KV_MOD(ClearAllFormulas, "ClearAllFormulas", KV_FIELD(ClearAllFormulas, scope))

struct Rename {
    std::string from;
    std::string to;
    friend bool operator==(const Rename&, const Rename&) = default;
};
KV_MOD(Rename, "Rename", KV_FIELD(Rename, from), KV_FIELD(Rename, to))

struct Reorder {
    std::vector<std::string> order;
    friend bool operator==(const Reorder&, const Reorder&) = default;
};
KV_MOD(Reorder, "Reorder", KV_FIELD(Reorder, order))

struct Retype {
    std::string col;
    std::string dtype;
    friend bool operator==(const Retype&, const Retype&) = default;
};
KV_MOD(Retype, "Retype", KV_FIELD(Retype, col), KV_FIELD(Retype, dtype))

struct DropColumn {
    std::string col;
    friend bool operator==(const DropColumn&, const DropColumn&) = default;
};
KV_MOD(DropColumn, "DropColumn", KV_FIELD(DropColumn, col))

struct SetJoin {
    std::string join_id;
    std::optional<JoinSpec> spec;
    friend bool operator==(const SetJoin&, const SetJoin&) = default;
};
KV_MOD(SetJoin, "SetJoin", KV_FIELD(SetJoin, join_id), KV_FIELD(SetJoin, spec))

struct MaterializeJoin {
    std::string join_id;
    std::optional<std::string> column;
    friend bool operator==(const MaterializeJoin&, const MaterializeJoin&) = default;
};
KV_MOD(MaterializeJoin, "MaterializeJoin", KV_FIELD(MaterializeJoin, join_id), KV_FIELD(MaterializeJoin, column, skip_if_absent))

struct AddColumn {
    std::string col;
    std::string dtype;
    friend bool operator==(const AddColumn&, const AddColumn&) = default;
};
KV_MOD(AddColumn, "AddColumn", KV_FIELD(AddColumn, col), KV_FIELD(AddColumn, dtype))

struct SetDictionary {
    std::string col;
    std::optional<DictionaryBinding> binding;
    std::optional<std::vector<std::string>> allowed_keys;
    friend bool operator==(const SetDictionary&, const SetDictionary&) = default;
};
KV_MOD(SetDictionary, "SetDictionary", KV_FIELD(SetDictionary, col), KV_FIELD(SetDictionary, binding),
       KV_FIELD(SetDictionary, allowed_keys, skip_if_absent))

#undef KV_MOD

struct Mod : std::variant<SetCell, DeleteRow, AppendRow, InsertRow, MoveRow, SetStyle, SetFormat, SetComment, SetCellTag, SetFormula,
                          CopyFormula, SetFormulaTemplate, MaterializeColumn, MaterializeFormulaCells, ClearAllFormulas, Rename, Reorder,
                          Retype, DropColumn, SetJoin, MaterializeJoin, AddColumn, SetDictionary> {
    using variant::variant;
};
KORVANE_UNION(Mod, "Mod", internally_tagged("op"), "set_cell", "delete_row", "append_row", "insert_row", "move_row", "set_style",
              "set_format", "set_comment", "set_cell_tag", "set_formula", "copy_formula", "set_formula_template", "materialize_column",
              "materialize_formula_cells", "clear_all_formulas", "rename", "reorder", "retype", "drop_column", "set_join",
              "materialize_join", "add_column", "set_dictionary")

// The wire name of a Mod's kind ("set_cell", ...).
std::string_view mod_op_name(const Mod& m);
// The compact JSON array of a batch's operations: the form the batch body hash covers.
std::string write_mods_compact(const std::vector<Mod>& mods);

}  // namespace korvane::browse

// The cell of a formula attachment is a two-element array, not a record.
template <>
struct korvane::platform::records::Codec<korvane::browse::FormulaCell> {
    static ReadResult<void> read(Source& s, korvane::browse::FormulaCell& out, const Hints& h);
    static void write(Sink& k, const korvane::browse::FormulaCell& v);
};
