// Deleting datasets with the rows that name them, all or nothing: a connector's source table and a
// dictionary's backing dataset are never deleted; the owner's insights hold a delete unless forced.
#include <fmt/format.h>

#include <set>

#include "services/api/db/db.hpp"
#include "services/api/db/internal.hpp"

namespace korvane::api::db {

namespace {

Status guards(Connection& c, std::int64_t dataset_id) {
    KV_TRY(bool modules, table_exists(c, "wb_modules"));
    if (modules) {
        KV_TRY(auto service, c.query_value<std::int64_t>("SELECT service_id FROM wb_modules WHERE dataset_id=?1", dataset_id));
        if (service) {
            return failf(ErrorKind::Conflict,
                         "dataset {} is managed by WB service {}; delete the service before deleting its source table",
                         dataset_id, *service);
        }
    }
    KV_TRY(auto dictionary,
           c.query_value<std::string>("SELECT name FROM reference_catalogs WHERE dataset_id = ?1 LIMIT 1", dataset_id));
    if (dictionary) {
        return failf(ErrorKind::Conflict,
                     "dataset {} backs dictionary '{}'; dictionary backing datasets are retained for pinned history and "
                     "cannot be deleted directly",
                     dataset_id, *dictionary);
    }
    return {};
}

Result<std::vector<Insight>> linked_insights(Connection& c, std::int64_t owner, std::int64_t dataset_id) {
    KV_TRY(auto st, c.prepare(fmt::format("SELECT {} FROM insights WHERE owner_user_id = ?1 AND dataset_id = ?2 ORDER BY "
                                          "updated_at DESC, id DESC",
                                          kInsightColumns)));
    KV_TRY_VOID(st.bind_all(owner, dataset_id));
    return collect(st, map_insight_row);
}

// Removes the dataset's row and the rows naming it without a foreign-key action; true when the
// dataset's row went.
Result<bool> remove(Connection& c, std::int64_t owner, std::int64_t dataset_id, bool with_insights) {
    if (with_insights) {
        KV_TRY_VOID(c.exec("DELETE FROM insights WHERE dataset_id = ?1 AND owner_user_id = ?2", dataset_id, owner));
    }
    KV_TRY_VOID(c.exec("DELETE FROM reference_bindings_index WHERE target_dataset_id = ?1", dataset_id));
    KV_TRY_VOID(c.exec("DELETE FROM dataset_grants WHERE dataset_id = ?1", dataset_id));
    KV_TRY(auto n, c.exec_changes("DELETE FROM datasets WHERE id = ?1 AND owner_user_id = ?2", dataset_id, owner));
    return n > 0;
}

}  // namespace

Result<DeleteDatasetOutcome> Db::delete_dataset(std::int64_t owner, std::int64_t dataset_id, bool force) const {
    return transaction(TxKind::Immediate, [&](Connection& c) -> Result<DeleteDatasetOutcome> {
        KV_TRY(auto owned, c.query_value<std::int64_t>("SELECT COUNT(*) FROM datasets WHERE id = ?1 AND owner_user_id = ?2",
                                                       dataset_id, owner));
        if (owned.value_or(0) == 0) return DeleteDatasetOutcome{};
        KV_TRY_VOID(guards(c, dataset_id));
        KV_TRY(auto insights, linked_insights(c, owner, dataset_id));
        if (!force && !insights.empty()) return DeleteDatasetOutcome{true, false, std::move(insights)};
        KV_TRY(bool deleted, remove(c, owner, dataset_id, !insights.empty()));
        return DeleteDatasetOutcome{false, deleted, {}};
    });
}

Result<BatchDeleteOutcome> Db::delete_datasets(std::int64_t owner, const std::vector<std::int64_t>& ids, bool force) const {
    BatchDeleteOutcome out;
    bool dry_run = false;
    auto done = transaction(TxKind::Immediate, [&](Connection& c) -> Status {
        out = BatchDeleteOutcome{};
        std::vector<Dataset> found;
        std::set<std::int64_t> seen;
        for (std::int64_t id : ids) {
            if (!seen.insert(id).second) continue;
            KV_TRY(auto st, c.prepare(fmt::format("SELECT {} FROM datasets WHERE id = ?1 AND owner_user_id = ?2", kDatasetColumns)));
            KV_TRY_VOID(st.bind_all(id, owner));
            KV_TRY(auto d, first_row(st, dataset_from_row));
            if (d) {
                found.push_back(std::move(*d));
            } else {
                out.not_found.push_back(id);
            }
        }
        for (const auto& d : found) KV_TRY_VOID(guards(c, d.id));
        std::vector<std::vector<Insight>> insights;
        for (const auto& d : found) {
            KV_TRY(auto list, linked_insights(c, owner, d.id));
            insights.push_back(std::move(list));
        }
        if (!force) {
            for (std::size_t i = 0; i < found.size(); ++i) {
                if (!insights[i].empty()) out.blocked.push_back(DeleteBlocker{found[i], std::move(insights[i])});
            }
            if (!out.blocked.empty()) {
                // Nothing of the batch goes: the answer asks for confirmation.
                dry_run = true;
                return fail(ErrorKind::Cancelled, "batch delete blocked");
            }
        }
        for (std::size_t i = 0; i < found.size(); ++i) {
            KV_TRY(bool deleted, remove(c, owner, found[i].id, force));
            (deleted ? out.deleted : out.not_found).push_back(found[i].id);
        }
        return {};
    });
    if (!done && !dry_run) return std::unexpected(std::move(done.error()));
    return out;
}

}  // namespace korvane::api::db
