// The edit store's manifest on disk: reading it without following links, publishing it (temporary
// file, flush, rename, directory flush), the fast head read, and what is in force at a version
// (checkpoint, layers, column lists). Every file access goes through the OS seam.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/env/env.hpp"
#include "services/browse/core/store_records.hpp"

namespace korvane::browse {

namespace env = platform::env;
namespace stdfs = std::filesystem;

inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kManifestTmpName = "manifest.json.tmp";

// A file name read from a manifest or built from outside input: one plain entry of the store
// directory (not empty, not "." or "..", no "/", "\\" or NUL).
Status check_store_file_name(std::string_view name);

// None when manifest.json is missing, a directory, a link or not a regular file. Errors:
// "read manifest: {}" and "parse manifest: {}". Old commits' `layer_file` is upgraded into `layers`,
// and every file name the manifest names is checked.
Result<std::optional<V3Manifest>> read_manifest(env::Env& os, const stdfs::path& store_dir);

// The manifest's file text: pretty JSON, `head_seq` first, no trailing newline.
std::string manifest_text(const V3Manifest& m);

// Publishes the manifest: manifest.json.tmp written and flushed, renamed over manifest.json, the
// directory flushed. A failed flush fails and is not retried. Errors: "write manifest tmp: {}",
// "commit manifest: {}".
// `published` is set once the rename has put the new manifest in place (a later failure of the
// directory flush leaves it visible but not durable).
Status write_manifest(env::Env& os, const stdfs::path& store_dir, const V3Manifest& m, bool* published = nullptr);

// The head from the first bytes of the file when `head_seq` leads, else none.
std::optional<std::uint64_t> parse_head_seq_prefix(std::string_view text);
// The head sequence of a store: from the first 1024 bytes, else through read_manifest.
Result<std::optional<std::uint64_t>> read_head_seq(env::Env& os, const stdfs::path& store_dir);

// The base file in force at a version (absent: the head) and the checkpoint sequence.
struct BaseAt {
    std::string file;
    std::uint64_t checkpoint_seq = 0;
};
BaseAt base_file_at(const V3Manifest& m, std::optional<std::uint64_t> as_of = std::nullopt);
std::uint64_t history_floor_seq(const V3Manifest& m);

// A layer in force with the sequence of the commit that wrote it.
struct SeqLayer {
    std::uint64_t seq = 0;
    LayerRef ref;
};
// The layers of one kind in force at a version, oldest first: row-data kinds (value, delete,
// append) after the checkpoint, every other kind from the checkpoint commit on.
std::vector<SeqLayer> layer_refs_since_checkpoint(const V3Manifest& m, LayerKind kind,
                                                  std::optional<std::uint64_t> as_of = std::nullopt);

// The newest commit between the checkpoint and the version that carries the list `field`, or none.
template <class F>
auto list_in_force(const V3Manifest& m, F field, std::optional<std::uint64_t> as_of = std::nullopt)
    -> std::optional<std::remove_cvref_t<decltype(*field(m.versions.front()))>> {
    auto s = base_file_at(m, as_of).checkpoint_seq;
    for (auto it = m.versions.rbegin(); it != m.versions.rend(); ++it) {
        if (as_of && it->seq > *as_of) continue;
        if (it->seq < s) break;
        if (const auto& v = field(*it)) return *v;
    }
    return std::nullopt;
}

// The rename pairs (earlier, later) in force, the added columns and the retypes.
std::vector<TextPair> renames_at(const V3Manifest& m, std::optional<std::uint64_t> as_of = std::nullopt);
std::vector<TextPair> added_at(const V3Manifest& m, std::optional<std::uint64_t> as_of = std::nullopt);
std::vector<TextPair> retypes_at(const V3Manifest& m, std::optional<std::uint64_t> as_of = std::nullopt);
std::vector<std::string> dropped_at(const V3Manifest& m, std::optional<std::uint64_t> as_of = std::nullopt);
std::optional<std::vector<std::string>> reorder_at(const V3Manifest& m, std::optional<std::uint64_t> as_of = std::nullopt);
std::vector<TextPair> formats_at(const V3Manifest& m, std::optional<std::uint64_t> as_of = std::nullopt);

// Later name -> the stored (checkpoint) name; a name without an entry is stored under itself.
using RenameMap = std::map<std::string, std::string>;
RenameMap rename_map(const std::vector<TextPair>& pairs);
std::string renamed_or_same(const std::string& name, const RenameMap& map);
// Stored name -> the name shown now.
RenameMap display_map(const std::vector<TextPair>& pairs);

// "col_" and the first 32 hex digits of SHA-256 over the store path text, a NUL byte and the name.
std::string derived_column_id(const stdfs::path& store_dir, std::string_view name);
// The stable id recorded for a stored name, else the derived one.
std::string column_id_of(const V3Manifest& m, const stdfs::path& store_dir, const std::string& stored_name);
// The manifest's recorded id for a stored name, or none.
std::optional<std::string> recorded_column_id(const V3Manifest& m, const std::string& stored_name);

// The counters of the manifest grow by one and stay at their largest value.
inline std::uint64_t saturating_inc(std::uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

// Names of every file the manifest references (base files and layers).
std::vector<std::string> referenced_files(const V3Manifest& m);

}  // namespace korvane::browse
