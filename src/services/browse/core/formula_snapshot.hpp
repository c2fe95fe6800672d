// What lets formula results computed in the background be published safely and cheaply: the
// fingerprint of the store head they were planned against, the row-id index stored beside a
// checkpoint base, and the narrowing of node scopes to rows that exist.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/env/env.hpp"
#include "services/browse/core/store_records.hpp"

namespace korvane::browse {

// "sha256:" and 64 lower-case hex digits over the pinned head: the store's generation id, the
// caller's demand key, scope label ("local" when none) and value, the base file, and every commit
// up to the pinned sequence number (the manifest's head when none) with its layer files and their
// sizes as found in `store_dir`.
Result<std::string> formula_demand_snapshot_id(platform::env::Env& os, const std::filesystem::path& store_dir, const V3Manifest& manifest,
                                               std::string_view generation_id, std::optional<std::uint64_t> pinned_seq, std::uint64_t value,
                                               std::string_view demand_key, std::optional<std::string_view> scope_label);

// "{base}.formula-rids.roaring".
std::string formula_base_rid_index_name(std::string_view base_file);

// The set of row ids as a 64-bit roaring bitmap in the portable treemap form: an 8-byte count of
// 32-bit bitmaps, then per bitmap its 4-byte high key and the bitmap in the portable roaring form
// (array and bitmap containers only). Row ids are taken as unsigned.
std::string serialize_rid_treemap(const std::set<std::uint64_t>& rids);

// Writes the index beside the checkpoint base through a temporary file of its own, flushed and
// renamed over the final name; the previous index stays whole until the rename.
Status publish_formula_base_rid_index(platform::env::Env& os, const std::filesystem::path& store_dir, std::string_view base_file,
                                      const std::set<std::uint64_t>& rids);

// What publication reads of one node of the formula graph: its target column and the column each
// reference names (none for references that name no column).
struct FormulaNodeColumns {
    std::string target_column;
    std::vector<std::optional<std::string>> reference_columns;
};

// The column names touched by the given nodes, each once, in byte order.
std::set<std::string> formula_node_column_names(const std::vector<FormulaNodeColumns>& graph, const std::set<std::size_t>& nodes);

// The rows of a publication plan: the base's row ids when known, plus the rows it adds.
struct PlanRowUniverse {
    std::optional<std::set<std::int64_t>> base_rids;
    std::vector<std::int64_t> added_rids;
};

// Each node's row-id list, where it carries one, sorted, without duplicates and without rows that
// are not in the universe.
void narrow_scoped_rids(const PlanRowUniverse& universe, std::map<std::size_t, std::optional<std::vector<std::int64_t>>>& scoped);

}  // namespace korvane::browse
