// Reference catalogues (dictionaries over a workspace's dataset) and the index of bound columns.
#include <fmt/format.h>

#include "platform/text/text.hpp"
#include "services/api/db/db.hpp"
#include "services/api/db/internal.hpp"

namespace korvane::api::db {

namespace {

constexpr std::string_view kCatalogColumns =
    "id, workspace_id, dataset_id, name, key_column, label_column, active_column, order_column, key_kind, managed, "
    "created_by, created_at, updated_at, archived_at";

Result<std::optional<ReferenceCatalog>> catalog_where(const Db& db, std::string_view where, std::int64_t value) {
    return db.with([&](Connection& c) -> Result<std::optional<ReferenceCatalog>> {
        KV_TRY(auto st, c.prepare(fmt::format("SELECT {} FROM reference_catalogs WHERE {}", kCatalogColumns, where)));
        KV_TRY_VOID(st.bind(1, value));
        return first_row(st, reference_catalog_from_row);
    });
}

std::optional<std::string> trimmed_optional(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    std::string t(platform::text::trim_unicode_ws(*v));
    if (t.empty()) return std::nullopt;
    return t;
}

}  // namespace

Result<ReferenceCatalog> Db::insert_reference_catalog(const NewReferenceCatalog& in) const {
    namespace text = platform::text;
    const std::string name(text::trim_unicode_ws(in.name));
    const std::string key(text::trim_unicode_ws(in.key_column));
    const std::string label(text::trim_unicode_ws(in.label_column));
    if (name.empty() || key.empty() || label.empty()) {
        return fail(ErrorKind::InvalidInput, "catalog name, key column and label column are required");
    }
    const auto active = trimmed_optional(in.active_column);
    const auto order = trimmed_optional(in.order_column);
    const std::string now = now_text();
    KV_TRY(std::int64_t id, with([&](Connection& c) -> Result<std::int64_t> {
               KV_TRY(auto ws, c.query_value<std::int64_t>("SELECT workspace_id FROM datasets WHERE id = ?1", in.dataset_id));
               if (!ws || *ws != in.workspace_id) {
                   return failf(ErrorKind::InvalidInput, "catalog dataset {} does not belong to workspace {}", in.dataset_id,
                                in.workspace_id);
               }
               KV_TRY_VOID(c.exec("INSERT INTO reference_catalogs (workspace_id, dataset_id, name, key_column, label_column, "
                                  "active_column, order_column, key_kind, managed, created_by, created_at, updated_at) "
                                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11)",
                                  in.workspace_id, in.dataset_id, name, key, label, active, order,
                                  reference_catalog_key_kind_text(in.key_kind), in.managed, in.created_by, now));
               return c.last_insert_rowid();
           }));
    KV_TRY(auto stored, reference_catalog_by_id(id));
    if (!stored) return fail(ErrorKind::Internal, "reference catalog disappeared after insert");
    return std::move(*stored);
}

Result<bool> Db::archive_reference_catalog(std::int64_t catalog_id) const {
    return with([&](Connection& c) -> Result<bool> {
        KV_TRY(auto n, c.exec_changes("UPDATE reference_catalogs SET archived_at = ?1, updated_at = ?1 WHERE id = ?2 AND "
                                      "archived_at IS NULL",
                                      now_text(), catalog_id));
        return n > 0;
    });
}

Result<ReferenceCatalog> Db::archive_reference_catalog_and_reload(std::int64_t catalog_id) const {
    KV_TRY(bool archived, archive_reference_catalog(catalog_id));
    if (!archived) return fail(ErrorKind::Conflict, "dictionary was already archived");
    KV_TRY(auto reloaded, reference_catalog_by_id(catalog_id));
    if (!reloaded) return fail(ErrorKind::NotFound, "dictionary disappeared after archive");
    return std::move(*reloaded);
}

Result<std::optional<ReferenceCatalog>> Db::reference_catalog_by_id(std::int64_t catalog_id) const {
    return catalog_where(*this, "id = ?1", catalog_id);
}

Result<std::optional<ReferenceCatalog>> Db::reference_catalog_for_dataset(std::int64_t dataset_id) const {
    return catalog_where(*this, "dataset_id = ?1", dataset_id);
}

Result<std::vector<ReferenceCatalog>> Db::reference_catalogs_for_workspace(std::int64_t workspace_id,
                                                                          bool include_archived) const {
    const std::string sql =
        include_archived
            ? fmt::format("SELECT {} FROM reference_catalogs WHERE workspace_id = ?1 ORDER BY archived_at IS NOT NULL, "
                          "name COLLATE NOCASE, id",
                          kCatalogColumns)
            : fmt::format("SELECT {} FROM reference_catalogs WHERE workspace_id = ?1 AND archived_at IS NULL ORDER BY name "
                          "COLLATE NOCASE, id",
                          kCatalogColumns);
    return with([&](Connection& c) -> Result<std::vector<ReferenceCatalog>> {
        KV_TRY(auto st, c.prepare(sql));
        KV_TRY_VOID(st.bind(1, workspace_id));
        return collect(st, reference_catalog_from_row);
    });
}

Status Db::upsert_reference_binding(std::int64_t catalog_id, std::int64_t target_dataset_id,
                                    std::string_view target_column_id, std::int64_t target_head_seq,
                                    std::int64_t catalog_seq, std::string_view binding_id) const {
    return with([&](Connection& c) {
        return c.exec("INSERT INTO reference_bindings_index (catalog_id, target_dataset_id, target_column_id, "
                      "target_head_seq, catalog_seq, binding_id, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                      "ON CONFLICT(target_dataset_id, target_column_id) DO UPDATE SET catalog_id = excluded.catalog_id, "
                      "target_head_seq = excluded.target_head_seq, catalog_seq = excluded.catalog_seq, "
                      "binding_id = excluded.binding_id, updated_at = excluded.updated_at",
                      catalog_id, target_dataset_id, target_column_id, target_head_seq, catalog_seq, binding_id,
                      now_text());
    });
}

Result<std::vector<ReferenceBindingIndex>> Db::reference_bindings_for_catalog(std::int64_t catalog_id) const {
    return with([&](Connection& c) -> Result<std::vector<ReferenceBindingIndex>> {
        KV_TRY(auto st, c.prepare("SELECT catalog_id, target_dataset_id, target_column_id, target_head_seq, catalog_seq, "
                                  "binding_id, updated_at FROM reference_bindings_index WHERE catalog_id = ?1 ORDER BY "
                                  "target_dataset_id, target_column_id"));
        KV_TRY_VOID(st.bind(1, catalog_id));
        return collect(st, map_reference_binding_row);
    });
}

Result<bool> Db::delete_reference_binding(std::int64_t target_dataset_id, std::string_view target_column_id) const {
    return with([&](Connection& c) -> Result<bool> {
        KV_TRY(auto n, c.exec_changes("DELETE FROM reference_bindings_index WHERE target_dataset_id = ?1 AND "
                                      "target_column_id = ?2",
                                      target_dataset_id, target_column_id));
        return n > 0;
    });
}

Result<std::int64_t> Db::delete_reference_bindings_for_catalog(std::int64_t catalog_id) const {
    return with([&](Connection& c) {
        return c.exec_changes("DELETE FROM reference_bindings_index WHERE catalog_id = ?1", catalog_id);
    });
}

}  // namespace korvane::api::db
