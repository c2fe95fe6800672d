// A bucket's manifests (`_kv/manifest-NNNNNNNNN.json`), its `CURRENT` pointer, the rules on the
// names and paths they hold, loading and crash-safe publication.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/keyvault/store/layout.hpp"

namespace korvane::keyvault {

struct ActiveFile {
    std::string path;
    std::optional<std::uint64_t> rows;
    std::optional<std::uint64_t> size_bytes;
    std::optional<std::string> kind;
    std::optional<std::uint64_t> min_key_hash;
    std::optional<std::uint64_t> max_key_hash;
    std::optional<std::uint64_t> created_at_ms;
    friend bool operator==(const ActiveFile&, const ActiveFile&) = default;
};

struct Tombstone {
    std::string path;
    std::uint64_t removed_at_ms = 0;
    friend bool operator==(const Tombstone&, const Tombstone&) = default;
};

struct BucketManifest {
    std::uint64_t version = 0;
    std::uint32_t bucket = 0;
    std::vector<ActiveFile> active_files;
    std::vector<Tombstone> tombstones;
    std::optional<std::uint64_t> created_at_ms;
    friend bool operator==(const BucketManifest&, const BucketManifest&) = default;
};

std::string manifest_text(const BucketManifest& m);
Result<BucketManifest> parse_manifest_text(std::string_view text);
std::string manifest_file_name(std::uint64_t version);

Status validate_manifest_pointer(std::string_view name);
Result<fs::path> validate_manifest_path(const fs::path& bucket_dir, std::string_view path, bool active);
Status validate_manifest_refs(Env& env, const fs::path& bucket_dir, const BucketManifest& m, bool require_present);

// Pointer name and manifest, or nothing when the bucket has no live manifest.
using LoadedManifest = std::optional<std::pair<std::string, BucketManifest>>;
Result<LoadedManifest> read_current_manifest(Env& env, const fs::path& bucket_dir);

// Publishes `m` as the bucket's live manifest: manifest file, then CURRENT, each flushed and
// renamed with the directory flushed after. Callers hold the bucket's maintenance lock.
Status write_manifest(Env& env, const fs::path& bucket_dir, const BucketManifest& m);

}  // namespace korvane::keyvault
