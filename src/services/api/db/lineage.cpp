// Dataset families (one parent link per dataset, walked to the root) and lineage edges (every input
// of a produced dataset), with the view and registration built on them.
#include <fmt/format.h>

#include <set>

#include "services/api/db/db.hpp"
#include "services/api/db/internal.hpp"

namespace korvane::api::db {

namespace {

constexpr int kMaxAncestors = 64;

Result<LineageEdge> lineage_edge_from_row(const Statement& st) {
    KV_TRY_VOID(require_columns(st, {0, 1, 2, 3, 4}));
    return LineageEdge{st.int64(0), st.int64(1), st.text(2), st.int64(3), st.text(4)};
}

Result<std::vector<LineageEdge>> edges(const Db& db, std::string_view sql, std::int64_t owner, std::int64_t id) {
    return db.with([&](Connection& c) -> Result<std::vector<LineageEdge>> {
        KV_TRY(auto st, c.prepare(sql));
        KV_TRY_VOID(st.bind_all(owner, id));
        return collect(st, lineage_edge_from_row);
    });
}

}  // namespace

Result<std::vector<LineageEdge>> Db::lineage_edges_for_child(std::int64_t owner, std::int64_t child) const {
    return edges(*this,
                 "SELECT child_dataset_id, parent_dataset_id, role, pinned_seq, created_at FROM dataset_lineage_edges "
                 "WHERE owner_user_id = ?1 AND child_dataset_id = ?2 ORDER BY id",
                 owner, child);
}

Result<std::vector<LineageEdge>> Db::lineage_edges_for_parent(std::int64_t owner, std::int64_t parent) const {
    return edges(*this,
                 "SELECT child_dataset_id, parent_dataset_id, role, pinned_seq, created_at FROM dataset_lineage_edges "
                 "WHERE owner_user_id = ?1 AND parent_dataset_id = ?2 ORDER BY id DESC",
                 owner, parent);
}

Status Db::replace_lineage_edges(std::int64_t owner, std::int64_t child, const std::vector<LineageEdgeInput>& inputs) const {
    const std::string now = now_text();
    return transaction(TxKind::Immediate, [&](Connection& c) -> Status {
        KV_TRY(auto owned, c.query_value<std::int64_t>("SELECT COUNT(*) FROM datasets WHERE id = ?1 AND owner_user_id = ?2",
                                                       child, owner));
        if (owned.value_or(0) != 1) return failf(ErrorKind::NotFound, "dataset {} is not owned", child);
        KV_TRY_VOID(c.exec("DELETE FROM dataset_lineage_edges WHERE owner_user_id = ?1 AND child_dataset_id = ?2", owner, child));
        for (const auto& in : inputs) {
            KV_TRY_VOID(c.exec("INSERT INTO dataset_lineage_edges (owner_user_id, child_dataset_id, parent_dataset_id, role, "
                               "pinned_seq, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                               owner, child, in.parent_dataset_id, in.role, in.pinned_seq, now));
        }
        return {};
    });
}

Status Db::set_dataset_parent(std::int64_t owner, std::int64_t dataset_id, std::int64_t parent_id) const {
    return with([&](Connection& c) {
        return c.exec("UPDATE datasets SET parent_dataset_id = ?1, fork_seq = NULL WHERE id = ?2 AND owner_user_id = ?3",
                      parent_id, dataset_id, owner);
    });
}

Result<std::optional<Dataset>> Db::dataset_lineage(std::int64_t owner, std::int64_t dataset_id) const {
    KV_TRY(auto current, dataset_for_owner(owner, dataset_id));
    if (!current) return std::optional<Dataset>{};
    std::set<std::int64_t> seen{current->id};
    int followed = 0;
    while (current->parent_dataset_id) {
        const std::int64_t parent_id = *current->parent_dataset_id;
        if (!seen.insert(parent_id).second) {
            return failf(ErrorKind::Corruption, "dataset lineage cycle at {}", parent_id);
        }
        if (followed == kMaxAncestors) {
            return failf(ErrorKind::Corruption, "dataset lineage exceeds {} ancestors", kMaxAncestors);
        }
        KV_TRY(auto parent, dataset_for_owner(owner, parent_id));
        // A parent that is gone, or another owner's, ends the family here.
        if (!parent) break;
        current = std::move(parent);
        ++followed;
    }
    return current;
}

Result<std::map<std::int64_t, std::optional<std::int64_t>>> Db::dataset_parent_map(std::int64_t user_id) const {
    return with([&](Connection& c) -> Result<std::map<std::int64_t, std::optional<std::int64_t>>> {
        KV_TRY(auto st, c.prepare(
                            "SELECT d.id, d.parent_dataset_id FROM datasets d WHERE d.owner_user_id = ?1 "
                            "OR EXISTS (SELECT 1 FROM dataset_grants g WHERE g.dataset_id = d.id AND g.grantee_user_id = ?1 "
                            "AND g.role IN ('viewer', 'editor', 'admin', 'exporter')) "
                            "OR (d.owner_user_id IS NOT NULL AND EXISTS (SELECT 1 FROM workspace_members m WHERE "
                            "m.workspace_id = d.workspace_id AND m.member_user_id = ?1 "
                            "AND m.role IN ('viewer', 'editor', 'admin', 'exporter')))"));
        KV_TRY_VOID(st.bind(1, user_id));
        std::map<std::int64_t, std::optional<std::int64_t>> out;
        while (true) {
            KV_TRY(bool row, st.step());
            if (!row) return out;
            out.emplace(st.int64(0), st.opt_int64(1));
        }
    });
}

Result<std::optional<LineageView>> Db::dataset_lineage_view(std::int64_t owner, std::int64_t dataset_id) const {
    KV_TRY(auto dataset, dataset_for_owner(owner, dataset_id));
    if (!dataset) return std::optional<LineageView>{};
    LineageView view;
    auto neighbours = [&](std::vector<LineageEdge> list, bool parents) -> Result<std::vector<LineageNeighbour>> {
        std::vector<LineageNeighbour> out;
        for (auto& edge : list) {
            const std::int64_t other = parents ? edge.parent_dataset_id : edge.child_dataset_id;
            KV_TRY(auto found, dataset_for_owner(owner, other));
            std::optional<std::string> name;
            if (found) name = found->name;
            out.push_back(LineageNeighbour{std::move(edge), std::move(name)});
        }
        return out;
    };
    KV_TRY(auto parent_edges, lineage_edges_for_child(owner, dataset_id));
    KV_TRY(view.parents, neighbours(std::move(parent_edges), true));
    KV_TRY(auto child_edges, lineage_edges_for_parent(owner, dataset_id));
    KV_TRY(view.children, neighbours(std::move(child_edges), false));
    return std::optional<LineageView>(std::move(view));
}

Result<Dataset> Db::register_produced_dataset(std::int64_t owner, std::string_view path, std::string_view name,
                                              std::optional<std::string> notes, std::int64_t workspace_id,
                                              std::int64_t parent_id, std::string_view origin_json,
                                              const std::vector<LineageEdgeInput>& inputs) const {
    auto origin = nlohmann::json::parse(origin_json, nullptr, false);
    if (origin.is_discarded()) return fail(ErrorKind::InvalidInput, "origin is not valid JSON");
    auto registered = register_dataset_path(owner, path, name, std::move(notes), workspace_id);
    if (!registered) {
        const auto& e = registered.error();
        if (e.error) return std::unexpected(e.error->context("register dataset"));
        return failf(ErrorKind::NotFound, "dataset {}", e.vanished_dataset_id);
    }
    Dataset dataset = std::move(*registered);
    KV_TRY_VOID(set_dataset_parent(owner, dataset.id, parent_id));
    KV_TRY_VOID(set_dataset_origin(owner, dataset.id, origin));
    dataset.parent_dataset_id = parent_id;
    dataset.fork_seq.reset();
    dataset.origin_json = std::move(origin);
    KV_TRY_VOID(replace_lineage_edges(owner, dataset.id, inputs));
    return dataset;
}

}  // namespace korvane::api::db
