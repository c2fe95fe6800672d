// The edit store's `manifest.json` records: the manifest, its commits and their layer files.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/records/record.hpp"
#include "services/browse/core/dictionary.hpp"
#include "services/browse/core/presentation.hpp"

namespace korvane::browse {

// A two-element JSON array.
template <class A, class B>
struct Pair {
    A first{};
    B second{};
    friend bool operator==(const Pair&, const Pair&) = default;
};
using TextPair = Pair<std::string, std::string>;

}  // namespace korvane::browse

template <class A, class B>
struct korvane::platform::records::Codec<korvane::browse::Pair<A, B>> {
    static ReadResult<void> read(Source& s, korvane::browse::Pair<A, B>& out, const Hints& h) {
        auto tok = s.peek();
        if (!tok) return std::unexpected(tok.error());
        if (*tok != Token::array) return std::unexpected(s.invalid_type("a tuple of size 2"));
        auto c = s.take_buffered();
        if (!c) return std::unexpected(c.error());
        if (c->items.size() != 2)
            return std::unexpected(s.value_error(fmt::format("invalid length {}, expected a tuple of size 2", c->items.size())));
        TreeSource first(c->items[0], s.flavor());
        auto r = Codec<A>::read(first, out.first, h);
        if (r) {
            TreeSource second(c->items[1], s.flavor());
            r = Codec<B>::read(second, out.second, h);
        }
        if (!r) return std::unexpected(s.value_error(r.error().message));
        return {};
    }
    static void write(Sink& k, const korvane::browse::Pair<A, B>& v) {
        k.begin_array();
        Codec<A>::write(k, v.first);
        Codec<B>::write(k, v.second);
        k.end_array();
    }
};

namespace korvane::browse {

enum class LayerKind { value, del, append, style, number_format, comment, tag, formula, cell_formula, join, order };
KORVANE_ENUM(LayerKind, "LayerKind", "value", "delete", "append", "style", "number_format", "comment", "tag", "formula", "cell_formula",
             "join", "order")

struct LayerRef {
    LayerKind kind = LayerKind::value;
    std::string file;
    friend bool operator==(const LayerRef&, const LayerRef&) = default;
};
KORVANE_RECORD(LayerRef, "LayerRef", skip_unknown, KV_FIELD(LayerRef, kind), KV_FIELD(LayerRef, file))

struct CompactInfo {
    std::uint64_t from_seq = 0;
    std::uint64_t to_seq = 0;
    std::uint64_t squashed_versions = 0;
    std::uint64_t value_layers = 0;
    bool history_retained = false;
    friend bool operator==(const CompactInfo&, const CompactInfo&) = default;
};
KORVANE_RECORD(CompactInfo, "CompactInfo", skip_unknown, KV_FIELD(CompactInfo, from_seq), KV_FIELD(CompactInfo, to_seq),
               KV_FIELD(CompactInfo, squashed_versions), KV_FIELD(CompactInfo, value_layers),
               KV_FIELD(CompactInfo, history_retained, defaulted))

struct RestoreInfo {
    std::uint64_t from_seq = 0;
    friend bool operator==(const RestoreInfo&, const RestoreInfo&) = default;
};
KORVANE_RECORD(RestoreInfo, "RestoreInfo", skip_unknown, KV_FIELD(RestoreInfo, from_seq))

// Absent optional lists stay absent (not empty): readers look for the newest commit carrying one.
struct V3Commit {
    std::uint64_t seq = 0;
    std::string batch_id;
    std::optional<std::int64_t> actor_user_id;
    std::optional<std::string> committed_at;  // RFC 3339
    std::optional<std::vector<std::string>> touched_cols;
    std::uint64_t base_seq = 0;
    std::string body_hash;
    std::vector<LayerRef> layers;
    std::vector<std::int64_t> minted_rids;
    std::optional<std::string> layer_file;
    std::optional<std::vector<std::string>> reorder;
    std::optional<std::vector<TextPair>> renames;
    std::optional<std::vector<TextPair>> retypes;
    std::optional<std::vector<std::string>> dropped;
    std::optional<std::vector<TextPair>> formats;
    std::optional<std::vector<std::string>> format_overrides;
    std::optional<std::vector<TextPair>> added;
    std::optional<std::vector<Pair<std::string, DictionaryBinding>>> dictionaries;
    std::optional<CompactInfo> compact;
    std::optional<std::string> base_file;
    std::optional<RestoreInfo> restore;
    friend bool operator==(const V3Commit&, const V3Commit&) = default;
};
KORVANE_RECORD(V3Commit, "V3Commit", skip_unknown,
    KV_FIELD(V3Commit, seq),
    KV_FIELD(V3Commit, batch_id),
    KV_FIELD(V3Commit, actor_user_id, defaulted, skip_if_absent),
    KV_FIELD(V3Commit, committed_at, defaulted, skip_if_absent),
    KV_FIELD(V3Commit, touched_cols, defaulted, skip_if_absent),
    KV_FIELD(V3Commit, base_seq, defaulted),
    KV_FIELD(V3Commit, body_hash),
    KV_FIELD(V3Commit, layers, defaulted),
    KV_FIELD(V3Commit, minted_rids, defaulted),
    KV_FIELD(V3Commit, layer_file, defaulted, skip_if_absent),
    KV_FIELD(V3Commit, reorder, defaulted, skip_if_absent),
    KV_FIELD(V3Commit, renames, defaulted, skip_if_absent),
    KV_FIELD(V3Commit, retypes, defaulted, skip_if_absent),
    KV_FIELD(V3Commit, dropped, defaulted, skip_if_absent),
    KV_FIELD(V3Commit, formats, defaulted, skip_if_absent),
    KV_FIELD(V3Commit, format_overrides, defaulted, skip_if_absent),
    KV_FIELD(V3Commit, added, defaulted, skip_if_absent),
    KV_FIELD(V3Commit, dictionaries, defaulted, skip_if_absent),
    KV_FIELD(V3Commit, compact, defaulted, skip_if_absent),
    KV_FIELD(V3Commit, base_file, defaulted, skip_if_absent),
    KV_FIELD(V3Commit, restore, defaulted, skip_if_absent))

struct ImportedWorkbook {
    json::Value formulas;
    json::Value columns;
    friend bool operator==(const ImportedWorkbook&, const ImportedWorkbook&) = default;
};
KORVANE_RECORD(ImportedWorkbook, "ImportedWorkbook", skip_unknown, KV_FIELD(ImportedWorkbook, formulas, defaulted),
               KV_FIELD(ImportedWorkbook, columns, defaulted))

struct V3Manifest {
    std::uint64_t head_seq = 0;
    std::uint64_t formula_epoch = 0;
    std::uint64_t presentation_revision = 0;
    std::map<std::string, ColumnPresentation> column_presentation;
    std::string base_file;
    std::optional<std::int64_t> next_rid;
    std::vector<TextPair> column_ids;
    std::vector<V3Commit> versions;
    std::optional<ImportedWorkbook> imported_workbook;
    friend bool operator==(const V3Manifest&, const V3Manifest&) = default;
};
KORVANE_RECORD(V3Manifest, "V3Manifest", skip_unknown,
    KV_FIELD(V3Manifest, head_seq),
    KV_FIELD(V3Manifest, formula_epoch, defaulted),
    KV_FIELD(V3Manifest, presentation_revision, defaulted),
    KV_FIELD(V3Manifest, column_presentation, defaulted,
             skip_when([](const std::map<std::string, ColumnPresentation>& m) { return m.empty(); })),
    KV_FIELD(V3Manifest, base_file),
    KV_FIELD(V3Manifest, next_rid, defaulted),
    KV_FIELD(V3Manifest, column_ids, defaulted),
    KV_FIELD(V3Manifest, versions),
    KV_FIELD(V3Manifest, imported_workbook, defaulted, skip_if_absent))

}  // namespace korvane::browse

