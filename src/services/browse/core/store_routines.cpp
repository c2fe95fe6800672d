#include "services/browse/core/store_routines.hpp"

#include <algorithm>

namespace korvane::browse {

namespace {

std::string quote_ident(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

bool in_bounds(const V3Commit& c, std::uint64_t lower, std::uint64_t upper) { return c.seq > lower && c.seq <= upper; }

}  // namespace

std::vector<ActiveJoin> collect_active_joins(std::map<std::string, ReplayedJoin> replayed) {
    std::vector<ActiveJoin> out;
    for (auto& [id, entry] : replayed)
        if (entry.active && entry.join && !entry.join->second.bring.empty()) out.push_back(std::move(*entry.join));
    return out;
}

std::vector<RowMove> collect_row_moves(const std::vector<Mod>& mods) {
    std::vector<RowMove> out;
    for (const auto& m : mods)
        if (const auto* mv = std::get_if<MoveRow>(&m)) out.push_back({mv->rid, mv->anchor_rid, mv->position});
    return out;
}

std::vector<std::pair<std::int64_t, double>> rid_order_pairs(const std::vector<std::int64_t>& rids,
                                                            const std::unordered_map<std::int64_t, double>& explicit_orders) {
    std::vector<std::pair<std::int64_t, double>> out;
    out.reserve(rids.size());
    for (auto rid : rids) {
        auto it = explicit_orders.find(rid);
        out.emplace_back(rid, it != explicit_orders.end() ? it->second : static_cast<double>(rid));
    }
    return out;
}

std::optional<std::int64_t> first_missing_rid(const std::vector<std::int64_t>& rids, const std::unordered_set<std::int64_t>& present) {
    for (auto rid : rids)
        if (!present.contains(rid)) return rid;
    return std::nullopt;
}

std::unordered_map<std::string, std::string> column_dtype_map(const std::vector<SchemaField>& fields,
                                                              const std::unordered_map<std::string, std::string>& renames) {
    std::unordered_map<std::string, std::string> out;
    for (const auto& f : fields) {
        auto it = renames.find(f.name);
        out.insert_or_assign(it != renames.end() ? it->second : f.name, f.dtype);
    }
    return out;
}

std::vector<std::string> rename_select_items(const std::vector<SchemaField>& fields,
                                             const std::unordered_map<std::string, std::string>& renames) {
    std::vector<std::string> out;
    out.reserve(fields.size());
    for (const auto& f : fields) {
        auto it = renames.find(f.name);
        if (it != renames.end() && !f.name.starts_with("__kr_")) out.push_back("base." + quote_ident(f.name) + " AS " + quote_ident(it->second));
        else out.push_back("base." + quote_ident(f.name));
    }
    return out;
}

std::pair<Retypes, Retypes> split_list_retypes(Retypes retypes) {
    std::pair<Retypes, Retypes> out;
    for (auto& r : retypes) {
        if (r.second.size() >= 2 && r.second.ends_with("[]")) out.first.push_back(std::move(r));
        else out.second.push_back(std::move(r));
    }
    return out;
}

std::uint64_t count_squashed_versions(const std::vector<V3Commit>& commits, std::uint64_t lower, std::uint64_t upper) {
    return static_cast<std::uint64_t>(std::count_if(commits.begin(), commits.end(), [&](const V3Commit& c) { return in_bounds(c, lower, upper); }));
}

std::uint64_t count_value_layers(const std::vector<V3Commit>& commits, std::uint64_t lower, std::uint64_t upper) {
    std::uint64_t n = 0;
    for (const auto& c : commits) {
        if (!in_bounds(c, lower, upper)) continue;
        for (const auto& l : c.layers)
            if (l.kind == LayerKind::value) ++n;
    }
    return n;
}

}  // namespace korvane::browse
