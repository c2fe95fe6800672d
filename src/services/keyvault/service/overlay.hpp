// Patch and mask overlays: keys hidden or answered by replacement rows without rewriting stored
// data, loaded whole from a directory of Parquet files and swapped in when its listing changes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/async/async.hpp"
#include "platform/records/record.hpp"
#include "services/keyvault/args.hpp"
#include "services/keyvault/store/parquet.hpp"

namespace korvane::keyvault {

struct OverlayStats {
    bool enabled = false;
    std::string source_uri;
    std::uint64_t poll_interval_secs = 0;
    std::optional<std::string> loaded_at;  // RFC 3339, UTC
    std::optional<std::uint64_t> load_duration_ms;
    std::uint64_t file_count = 0;
    std::uint64_t row_count = 0;
    std::uint64_t record_count = 0;
    std::optional<std::string> manifest_hash;
    std::uint64_t in_memory_bytes = 0;
    std::optional<std::string> last_reload_reason;
    std::uint64_t duplicate_keys = 0;
};
KORVANE_RECORD(OverlayStats, "OverlayStats", skip_unknown, KV_FIELD(OverlayStats, enabled),
               KV_FIELD(OverlayStats, source_uri), KV_FIELD(OverlayStats, poll_interval_secs),
               KV_FIELD(OverlayStats, loaded_at, skip_if_absent, schema_format("date-time")), KV_FIELD(OverlayStats, load_duration_ms, skip_if_absent),
               KV_FIELD(OverlayStats, file_count), KV_FIELD(OverlayStats, row_count),
               KV_FIELD(OverlayStats, record_count), KV_FIELD(OverlayStats, manifest_hash, skip_if_absent),
               KV_FIELD(OverlayStats, in_memory_bytes), KV_FIELD(OverlayStats, last_reload_reason, skip_if_absent),
               KV_FIELD(OverlayStats, duplicate_keys))

// 32 per row read plus 256 per entry held, saturating.
std::uint64_t overlay_memory_estimate(std::uint64_t rows, std::uint64_t records);
OverlayStats disabled_overlay_stats();

// What both overlays share: the loaded listing's fingerprint and the statistics, each behind its
// own lock; the entries are the subclass's.
class OverlayBase {
public:
    OverlayStats stats() const;
    std::optional<std::string> loaded_manifest_hash() const;
    // Resets a disabled record to the enabled one of `cfg` first, then sets the reason.
    void note_reload_reason(std::string reason, const KeyVaultOverlaySettings& cfg);

protected:
    void set_meta(const OverlayStats& stats);
    mutable std::shared_mutex hash_mu_, stats_mu_;
    std::optional<std::string> hash_;
    OverlayStats stats_ = disabled_overlay_stats();
};

class PatchOverlay : public OverlayBase {
public:
    using Entries = std::unordered_map<std::string, Json>;
    std::optional<Json> get(const std::string& normalized_key) const;
    std::vector<Json> sample(std::uint64_t n) const;
    void install(Entries entries, const OverlayStats& stats);
    void disable();

private:
    mutable std::shared_mutex entries_mu_;
    Entries entries_;
};

class MaskOverlay : public OverlayBase {
public:
    using Entries = std::unordered_set<std::string>;
    bool is_masked(const std::string& normalized_key) const;
    void install(Entries entries, const OverlayStats& stats);
    void disable();

private:
    mutable std::shared_mutex entries_mu_;
    Entries entries_;
};

struct OverlayFile {
    std::string location;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
};
struct OverlaySourceListing {
    std::string manifest_hash;
    std::vector<OverlayFile> files;
};

// Lists the matching files of a local source (a path or a file:// URL); other schemes are refused.
Result<OverlaySourceListing> list_overlay_source(const KeyVaultOverlaySettings& cfg);

struct PatchLoad {
    PatchOverlay::Entries entries;
    std::uint64_t rows_read = 0, duplicates = 0;
};
struct MaskLoad {
    MaskOverlay::Entries entries;
    std::uint64_t rows_read = 0, duplicates = 0;
};
// Blocking: reads every listed file whole and keys its rows; the first row of a key wins.
Result<PatchLoad> load_patch_entries(const OverlaySourceListing& listing, const std::string& key_column,
                                     KeyNormalization norm);
Result<MaskLoad> load_mask_entries(const OverlaySourceListing& listing, const std::string& key_column,
                                   KeyNormalization norm);

}  // namespace korvane::keyvault
