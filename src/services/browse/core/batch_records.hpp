// The edit batch a client submits, the answer to a committed batch and the conflict that refuses a
// stale one, plus the error of the mutating grid operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/records/record.hpp"
#include "services/browse/core/edit_mod.hpp"

namespace korvane::browse {

// What produced a batch; also the journal's origin of its events.
enum class Origin { ui, fill, recalc, import, materialize, clear_formulas, restore_value, replace, merge_repin, merge_materialize };
KORVANE_ENUM(Origin, "EditOrigin", "ui", "fill", "recalc", "import", "materialize", "clear_formulas", "restore_value", "replace",
             "merge_repin", "merge_materialize")

struct ApplyReq {
    std::uint64_t base_seq = 0;
    std::string batch_id;
    std::vector<Mod> mods;
    std::optional<std::int64_t> actor_user_id;
    std::optional<std::string> actor_label;
    std::optional<Origin> origin;
    friend bool operator==(const ApplyReq&, const ApplyReq&) = default;
};
KORVANE_RECORD(ApplyReq, "ApplyReq", skip_unknown,
    KV_FIELD(ApplyReq, base_seq),
    KV_FIELD(ApplyReq, batch_id),
    KV_FIELD(ApplyReq, mods),
    KV_FIELD(ApplyReq, actor_user_id, skip_if_absent),
    KV_FIELD(ApplyReq, actor_label, skip_if_absent),
    KV_FIELD(ApplyReq, origin, skip_if_absent))

struct Version {
    std::uint64_t seq = 0;
    std::uint32_t base_version = 0;
    friend bool operator==(const Version&, const Version&) = default;
};
KORVANE_RECORD(Version, "Version", skip_unknown, KV_FIELD(Version, seq), KV_FIELD(Version, base_version))

// What a change invalidated in formula results. Its scope belongs to the formula cache and is carried
// here as the JSON value it gave.
struct FormulaInvalidationHintV2 {
    std::uint64_t head_seq = 0;
    std::uint64_t calculation_revision = 0;
    json::Value scope;
    friend bool operator==(const FormulaInvalidationHintV2&, const FormulaInvalidationHintV2&) = default;
};
KORVANE_RECORD(FormulaInvalidationHintV2, "FormulaInvalidationHintV2", skip_unknown,
    KV_FIELD(FormulaInvalidationHintV2, head_seq),
    KV_FIELD(FormulaInvalidationHintV2, calculation_revision),
    KV_FIELD(FormulaInvalidationHintV2, scope))

struct BatchResult {
    Version version;
    std::vector<std::int64_t> minted_rids;
    std::optional<FormulaInvalidationHintV2> formula_invalidation;
    friend bool operator==(const BatchResult&, const BatchResult&) = default;
};
KORVANE_RECORD(BatchResult, "BatchResult", skip_unknown,
    KV_FIELD(BatchResult, version),
    KV_FIELD(BatchResult, minted_rids),
    KV_FIELD(BatchResult, formula_invalidation, defaulted, skip_if_absent))

enum class ConflictKind { version, cell };
KORVANE_ENUM(ConflictKind, "ConflictKind", "version", "cell")

struct ConflictCell {
    std::int64_t rid = 0;
    std::string column;
    std::string column_id;
    std::uint64_t server_seq = 0;
    friend bool operator==(const ConflictCell&, const ConflictCell&) = default;
};
KORVANE_RECORD(ConflictCell, "ConflictCell", skip_unknown,
    KV_FIELD(ConflictCell, rid),
    KV_FIELD(ConflictCell, column),
    KV_FIELD(ConflictCell, column_id),
    KV_FIELD(ConflictCell, server_seq))

// At most this many cells are listed; `conflicts_truncated` says more were found.
inline constexpr std::size_t kMaxConflictCells = 16;

struct Conflict {
    std::uint64_t your_base_seq = 0;
    std::uint64_t head_seq = 0;
    ConflictKind kind = ConflictKind::version;
    std::vector<ConflictCell> cells;
    bool conflicts_truncated = false;
    friend bool operator==(const Conflict&, const Conflict&) = default;
};
KORVANE_RECORD(Conflict, "Conflict", skip_unknown,
    KV_FIELD(Conflict, your_base_seq),
    KV_FIELD(Conflict, head_seq),
    KV_FIELD(Conflict, kind, defaulted),
    KV_FIELD(Conflict, cells, defaulted),
    KV_FIELD(Conflict, conflicts_truncated, defaulted))

// The error of the mutating grid operations; `display` gives the text shown to the user.
struct ApplyError {
    struct StaleBase {
        Conflict conflict;
    };
    struct IdempotencyMismatch {
        std::string batch_id;
        std::uint64_t seq = 0;
    };
    struct Invalid {
        std::string message;
    };
    struct Forbidden {};
    struct FormulaPending {
        std::string calculation_id;
    };
    struct FormulaCancelled {
        std::string calculation_id;
    };
    struct MaterializationBusy {
        std::vector<std::string> columns;
    };
    struct Internal {
        std::string message;
    };
    std::variant<StaleBase, IdempotencyMismatch, Invalid, Forbidden, FormulaPending, FormulaCancelled, MaterializationBusy, Internal> v;

    static ApplyError invalid(std::string m) { return {Invalid{std::move(m)}}; }
    static ApplyError internal(std::string m) { return {Internal{std::move(m)}}; }
    static ApplyError internal(const Error& e) { return {Internal{e.chain_text()}}; }
    static ApplyError stale(Conflict c) { return {StaleBase{std::move(c)}}; }

    template <class T>
    bool is() const { return std::holds_alternative<T>(v); }
    std::string display() const;
};

}  // namespace korvane::browse
