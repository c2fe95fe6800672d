// Small pure routines over the edit store's records, shared by the commit, the compaction, the
// formula readers and the merge loader.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "services/browse/core/edit_mod.hpp"
#include "services/browse/core/join_spec.hpp"
#include "services/browse/core/store_records.hpp"

namespace korvane::browse {

using ActiveJoin = std::pair<std::string, JoinSpec>;

// One entry of the merge loader's replay of the join layers.
struct ReplayedJoin {
    std::optional<ActiveJoin> join;
    std::uint64_t seq = 0;
    bool active = false;
};

struct RowMove {
    std::int64_t rid = 0;
    std::int64_t anchor_rid = 0;
    RowPosition position = RowPosition::before;
    friend bool operator==(const RowMove&, const RowMove&) = default;
};

// A column of a relation as the query engine reports it, with its dtype text.
struct SchemaField {
    std::string name;
    std::string dtype;
};

using Retypes = std::vector<TextPair>;

std::vector<ActiveJoin> collect_active_joins(std::map<std::string, ReplayedJoin> replayed);
std::vector<RowMove> collect_row_moves(const std::vector<Mod>& mods);
std::vector<std::pair<std::int64_t, double>> rid_order_pairs(const std::vector<std::int64_t>& rids,
                                                            const std::unordered_map<std::int64_t, double>& explicit_orders);
std::optional<std::int64_t> first_missing_rid(const std::vector<std::int64_t>& rids, const std::unordered_set<std::int64_t>& present);
std::unordered_map<std::string, std::string> column_dtype_map(const std::vector<SchemaField>& fields,
                                                              const std::unordered_map<std::string, std::string>& renames);
std::vector<std::string> rename_select_items(const std::vector<SchemaField>& fields,
                                             const std::unordered_map<std::string, std::string>& renames);
// The list retypes (target ending in "[]"), then the others; both in input order.
std::pair<Retypes, Retypes> split_list_retypes(Retypes retypes);
std::uint64_t count_squashed_versions(const std::vector<V3Commit>& commits, std::uint64_t lower, std::uint64_t upper);
std::uint64_t count_value_layers(const std::vector<V3Commit>& commits, std::uint64_t lower, std::uint64_t upper);

}  // namespace korvane::browse
