// The edit journal `journal/log.jsonl` of a store, as far as the commit writes it: the event record,
// the commit's append (undone by truncation when the manifest is not published after it), the
// backfill from the manifest's history, and lines of unpublished versions dropped before an append.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/env/env.hpp"
#include "platform/records/record.hpp"
#include "services/browse/core/batch_records.hpp"
#include "services/browse/core/store_records.hpp"

namespace korvane::browse {

enum class JournalKind {
    commit, cell_value, cell_formula, column_formula, style, comment, tag, format, row_append, row_insert, row_move, row_delete,
    rename, reorder, retype, drop_column, add_column, dictionary, merge, merge_materialize, compact, restore, enable, legacy_commit
};
KORVANE_ENUM(JournalKind, "JournalKind", "commit", "cell_value", "cell_formula", "column_formula", "style", "comment", "tag", "format",
             "row_append", "row_insert", "row_move", "row_delete", "rename", "reorder", "retype", "drop_column", "add_column", "dictionary",
             "merge", "merge_materialize", "compact", "restore", "enable", "legacy_commit")

struct JournalEvent {
    std::uint32_t v = 1;
    std::uint64_t seq = 0;
    std::uint32_t idx = 0;
    JournalKind kind = JournalKind::commit;
    std::optional<std::string> batch_id;
    std::optional<Origin> origin;
    std::optional<std::int64_t> actor_id;
    std::optional<std::string> actor_label;
    std::optional<std::string> at;
    std::optional<std::vector<std::string>> kinds;
    std::optional<std::vector<std::string>> cols;
    std::optional<std::vector<std::string>> column_ids;
    std::optional<std::uint32_t> events;
    std::optional<std::uint32_t> minted;
    std::optional<bool> spill;
    std::optional<std::int64_t> rid;
    std::optional<std::string> col;
    std::optional<std::string> column_id;
    std::optional<std::string> col_display;
    std::optional<json::Value> old;
    std::optional<json::Value> new_;
    std::optional<std::string> old_src;
    std::optional<std::string> new_src;
    std::optional<std::int64_t> anchor_rid;
    std::optional<std::string> position;
    std::optional<std::string> dtype;
    std::optional<std::uint64_t> from_seq;
    std::optional<std::uint64_t> to_seq;
    std::optional<std::uint64_t> squashed_versions;
    std::optional<std::uint64_t> value_layers;
    std::optional<std::uint64_t> rows;
    std::optional<std::string> source;
    std::optional<bool> approx;
    friend bool operator==(const JournalEvent&, const JournalEvent&) = default;
};
KORVANE_RECORD(JournalEvent, "JournalEvent", skip_unknown,
    KV_FIELD(JournalEvent, v, default_value(std::uint32_t{1})),
    KV_FIELD(JournalEvent, seq),
    KV_FIELD(JournalEvent, idx, defaulted),
    KV_FIELD(JournalEvent, kind),
    KV_FIELD(JournalEvent, batch_id, skip_if_absent),
    KV_FIELD(JournalEvent, origin, skip_if_absent),
    KV_FIELD(JournalEvent, actor_id, skip_if_absent),
    KV_FIELD(JournalEvent, actor_label, skip_if_absent),
    KV_FIELD(JournalEvent, at, skip_if_absent),
    KV_FIELD(JournalEvent, kinds, skip_if_absent),
    KV_FIELD(JournalEvent, cols, skip_if_absent),
    KV_FIELD(JournalEvent, column_ids, skip_if_absent),
    KV_FIELD(JournalEvent, events, skip_if_absent),
    KV_FIELD(JournalEvent, minted, skip_if_absent),
    KV_FIELD(JournalEvent, spill, skip_if_absent),
    KV_FIELD(JournalEvent, rid, skip_if_absent),
    KV_FIELD(JournalEvent, col, skip_if_absent),
    KV_FIELD(JournalEvent, column_id, skip_if_absent),
    KV_FIELD(JournalEvent, col_display, skip_if_absent),
    KV_FIELD(JournalEvent, old, skip_if_absent),
    KV_FIELD_KEY(JournalEvent, new_, "new", skip_if_absent),
    KV_FIELD(JournalEvent, old_src, skip_if_absent),
    KV_FIELD(JournalEvent, new_src, skip_if_absent),
    KV_FIELD(JournalEvent, anchor_rid, skip_if_absent),
    KV_FIELD(JournalEvent, position, skip_if_absent),
    KV_FIELD(JournalEvent, dtype, skip_if_absent),
    KV_FIELD(JournalEvent, from_seq, skip_if_absent),
    KV_FIELD(JournalEvent, to_seq, skip_if_absent),
    KV_FIELD(JournalEvent, squashed_versions, skip_if_absent),
    KV_FIELD(JournalEvent, value_layers, skip_if_absent),
    KV_FIELD(JournalEvent, rows, skip_if_absent),
    KV_FIELD(JournalEvent, source, skip_if_absent),
    KV_FIELD(JournalEvent, approx, skip_if_absent))

// One compact line without its line feed; `old` and `new` keep JSON null.
std::string journal_line(const JournalEvent& e);
Result<JournalEvent> read_journal_line(std::string_view line);

std::filesystem::path journal_path(const std::filesystem::path& store_dir);
bool journal_log_exists(platform::env::Env& os, const std::filesystem::path& store_dir);

// Stamps the events with `seq` and their positions and appends them, flushed. Lines of versions at
// or above `seq` (left by a commit whose manifest was never published) are dropped first. Returns
// the log's length before the append, for `journal_truncate`.
Result<std::uint64_t> journal_append_commit(platform::env::Env& os, const std::filesystem::path& store_dir, std::uint64_t seq,
                                            std::vector<JournalEvent> events);
// Cuts the log back to `length` and flushes it: the append of a commit that was not published.
Status journal_truncate(platform::env::Env& os, const std::filesystem::path& store_dir, std::uint64_t length);
// Creates the log from `events` when it does not exist yet (temporary file, flush, rename).
Status journal_backfill(platform::env::Env& os, const std::filesystem::path& store_dir, const std::vector<JournalEvent>& events);

// The events that describe the manifest's recorded versions, for a store whose journal is missing.
std::vector<JournalEvent> journal_backfill_events(const V3Manifest& m);
std::vector<std::string> commit_change_words(const V3Commit& c);

}  // namespace korvane::browse
