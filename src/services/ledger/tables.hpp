// Ledger tables per schema and layout: where a table lives, how a written Parquet part becomes an
// add action, the table columns and the event ordering key, the start-up repair of a table (legacy
// scan, reconcile) and the process's cache of open tables for readers and the writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/async.hpp"
#include "platform/base/error.hpp"
#include "platform/env/env.hpp"
#include "platform/json/json.hpp"
#include "services/ledger/delta_log.hpp"

namespace korvane::ledger {

// ---- Location ----

struct TableLocation {
    std::filesystem::path dir;  // canonical, absolute
    std::string url;            // file:// URL of `dir`, ending in "/"
};

// `<data_root>/parquet/schema=<id>/<layout>`, created with its parents.
Result<TableLocation> ledger_table_root(platform::env::Env& env, const std::filesystem::path& data_root,
                                        std::string_view schema_id, std::string_view layout);

// The local directory of a file:// table URL; "non-file delta url" otherwise.
Result<std::filesystem::path> delta_url_to_path(std::string_view url);

// A relative path as the log records it: a URI path, so "%" and the like are escaped.
std::string uri_path(std::string_view path);

// `key=value` as a directory name: bytes that paths cannot hold safely (controls, "/", "\", ":",
// "%", "=", quotes, "*", "?", "#", brackets, "{", "^") are written as "%XX".
std::string partition_dir_name(std::string_view key, std::string_view value);

// The part's directory under the table root, in the schema's partition order.
std::filesystem::path partition_dir(std::string_view date, std::uint32_t bucket, bool bucket_first);

// The bucket as the partition value: decimal, zero-padded to at least four digits.
std::string bucket_text(std::uint32_t bucket);

// ---- Add actions ----

struct StagedPart {
    std::filesystem::path path;  // final name
    std::string date;
    std::uint32_t bucket = 0;
    std::optional<std::string> stats;
    // Set by the part writer.
    std::filesystem::path tmp_path;
    std::string schema;
    std::string layout;
    std::string part;  // final file name
    std::optional<std::int64_t> min_ts;
    std::optional<std::int64_t> max_ts;
    std::uint64_t rows = 0;
};

// The add action of a part under `table_root`: its relative path (URI-escaped, "/"-separated),
// partition values, size and modification time read from the file.
Result<AddFile> delta_add_action(platform::env::Env& env, const StagedPart& part,
                                 const std::filesystem::path& table_root, bool data_change);

// ---- Columns and ordering ----

// The input's columns, then `date` and `bucket` (text, not nullable) unless present by exact name.
TableSchema table_schema_with_partitions(const TableSchema& schema);

inline constexpr std::int64_t kNoOrderingKey = std::numeric_limits<std::int64_t>::min();

// The ordering key of an event: an integer field's value (above the signed range: its bit pattern),
// a text of an optional sign and digits after trimming; anything else gives kNoOrderingKey.
std::int64_t json_field_i64(const platform::json::Value& event, std::string_view field);

// Sorts stably by json_field_i64 of `field`, events without a key first.
void sort_events_by_key(std::vector<platform::json::Value>& events, std::string_view field);

// ---- Repair ----

// Every `*.parquet` two levels below `dir` in `date=`/`bucket=` directories (either order) as an add
// action without statistics; an absent directory gives none.
Result<std::vector<AddFile>> scan_legacy_parquet(platform::env::Env& env, const std::filesystem::path& dir);

// Adopts Parquet files the log does not know (neither active nor tombstoned) in one commit and
// deletes unknown compaction outputs (`compact-*`); returns the number adopted.
Result<std::uint64_t> reconcile_delta_table(LedgerTable& table);

// Removes `*.parquet.tmp` files in the partition directories; returns how many.
Result<std::uint64_t> sweep_orphan_parquet_tmp(platform::env::Env& env, const std::filesystem::path& dir);

// ---- The cache of open tables ----

// One open table shared in the process; users hold `mutex` while they touch `table`.
struct SharedTable {
    explicit SharedTable(LedgerTable t) : table(std::move(t)) {}
    platform::async::Mutex mutex;
    LedgerTable table;
};
using TableHandle = std::shared_ptr<SharedTable>;

class LedgerTables {
public:
    LedgerTables(platform::env::Env& env, std::filesystem::path data_root, std::uint64_t log_retention_secs)
        : env_(&env), data_root_(std::move(data_root)), log_retention_secs_(log_retention_secs) {}

    // The table for readers: the cached handle, or nothing when the table does not exist (remembered
    // until this process's writer creates it). Never creates, sweeps or repairs.
    platform::async::Task<Result<std::optional<TableHandle>>> open_delta_table(std::string schema_id, std::string layout);

    // The table for the writer: the cached handle, or the table loaded and reconciled, or created
    // with `columns` (plus the partition columns) and any legacy Parquet under it migrated.
    platform::async::Task<Result<TableHandle>> ensure_delta_table(std::string schema_id, std::string layout,
                                                                  TableSchema columns);

    // Caches a table opened and repaired elsewhere (start-up recovery), unless one is cached already.
    platform::async::Task<TableHandle> adopt(std::string schema_id, std::string layout, LedgerTable table);

    // Every cached table with its key.
    platform::async::Task<std::vector<std::pair<std::pair<std::string, std::string>, TableHandle>>> cached();

private:
    using Key = std::pair<std::string, std::string>;
    // Blocking parts, run on the blocking pool.
    Result<std::optional<LedgerTable>> load(const Key& key);
    Result<LedgerTable> prepare_for_writing(const Key& key, const TableSchema& columns);
    platform::async::Task<TableHandle> insert(const Key& key, LedgerTable table);

    platform::env::Env* env_;
    std::filesystem::path data_root_;
    std::uint64_t log_retention_secs_;
    platform::async::RwLock cache_lock_;
    std::map<Key, TableHandle> cache_;
    platform::async::RwLock missing_lock_;
    std::set<Key> missing_;
};

}  // namespace korvane::ledger
