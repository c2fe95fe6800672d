// Dataset records: listing, lookups, the per-owner name rule, registration, rename and origin.
#include <fmt/format.h>

#include "platform/text/text.hpp"
#include "services/api/db/db.hpp"
#include "services/api/db/internal.hpp"

namespace korvane::api::db {

namespace {

std::string dataset_select(std::string_view where) {
    return fmt::format("SELECT {} FROM datasets WHERE {}", kDatasetColumns, where);
}

Error name_taken_error() {
    return Error(ErrorKind::Conflict, std::string(kDatasetNameTakenMessage)).with_code(std::string(kDatasetNameTakenCode));
}

Result<std::optional<Dataset>> read_owned(Connection& c, std::int64_t dataset_id, std::int64_t owner) {
    KV_TRY(auto st, c.prepare(dataset_select("id = ?1 AND owner_user_id = ?2")));
    KV_TRY_VOID(st.bind_all(dataset_id, owner));
    return first_row(st, dataset_from_row);
}

Result<std::vector<Dataset>> list_for_owner(Connection& c, std::int64_t owner, std::optional<std::int64_t> workspace_id,
                                            std::int64_t limit, std::int64_t offset) {
    std::string sql = dataset_select(workspace_id ? "owner_user_id = ? AND workspace_id = ?" : "owner_user_id = ?") +
                      " ORDER BY created_at DESC, id DESC";
    if (limit > 0) sql += " LIMIT ? OFFSET ?";
    KV_TRY(auto st, c.prepare(sql));
    int i = 0;
    KV_TRY_VOID(st.bind(++i, owner));
    if (workspace_id) KV_TRY_VOID(st.bind(++i, *workspace_id));
    if (limit > 0) {
        KV_TRY_VOID(st.bind(++i, limit));
        KV_TRY_VOID(st.bind(++i, std::max<std::int64_t>(offset, 0)));
    }
    return collect(st, dataset_from_row);
}

}  // namespace

Result<bool> dataset_name_taken(Connection& conn, std::int64_t owner, std::string_view name,
                                std::optional<std::int64_t> except_id) {
    const std::string wanted = normalize_display_name(name);
    KV_TRY(auto st, conn.prepare("SELECT id, name FROM datasets WHERE owner_user_id = ?1 AND id != ?2"));
    KV_TRY_VOID(st.bind_all(owner, except_id.value_or(-1)));
    while (true) {
        KV_TRY(bool row, st.step());
        if (!row) return false;
        if (normalize_display_name(st.text(1)) == wanted) return true;
    }
}

Result<Dataset> dataset_for_owner_on(Connection& conn, std::int64_t dataset_id, std::int64_t owner) {
    KV_TRY(auto found, read_owned(conn, dataset_id, owner));
    if (!found) return failf(ErrorKind::NotFound, "dataset {} not found", dataset_id);
    return std::move(*found);
}

Result<std::vector<Dataset>> Db::datasets_for_owner(std::int64_t owner, std::optional<std::int64_t> workspace_id) const {
    return with([&](Connection& c) { return list_for_owner(c, owner, workspace_id, 0, 0); });
}

Result<DatasetPage> Db::datasets_page(std::int64_t owner, std::optional<std::int64_t> workspace_id, std::int64_t limit,
                                      std::int64_t offset) const {
    return with([&](Connection& c) -> Result<DatasetPage> {
        DatasetPage page;
        if (workspace_id) {
            KV_TRY(auto total, c.query_value<std::int64_t>(
                                   "SELECT COUNT(*) FROM datasets WHERE owner_user_id = ? AND workspace_id = ?", owner,
                                   *workspace_id));
            page.total = total.value_or(0);
        } else {
            KV_TRY(auto total, c.query_value<std::int64_t>("SELECT COUNT(*) FROM datasets WHERE owner_user_id = ?", owner));
            page.total = total.value_or(0);
        }
        KV_TRY(page.items, list_for_owner(c, owner, workspace_id, limit, offset));
        return page;
    });
}

Result<std::optional<DatasetWithOwner>> Db::dataset_by_id(std::int64_t dataset_id) const {
    return with([&](Connection& c) -> Result<std::optional<DatasetWithOwner>> {
        KV_TRY(auto st, c.prepare(fmt::format("SELECT {}, owner_user_id FROM datasets WHERE id = ?1", kDatasetColumns)));
        KV_TRY_VOID(st.bind(1, dataset_id));
        return first_row(st, [](const Statement& s) -> Result<DatasetWithOwner> {
            KV_TRY(auto d, dataset_from_row(s));
            return DatasetWithOwner{std::move(d), s.opt_int64(10)};
        });
    });
}

Result<std::optional<Dataset>> Db::dataset_for_owner(std::int64_t owner, std::int64_t dataset_id) const {
    return with([&](Connection& c) { return read_owned(c, dataset_id, owner); });
}

Result<bool> Db::dataset_name_taken(std::int64_t owner, std::string_view name,
                                    std::optional<std::int64_t> except_id) const {
    return with([&](Connection& c) { return db::dataset_name_taken(c, owner, name, except_id); });
}

Result<Dataset> Db::insert(std::int64_t owner, const NewDataset& input) const {
    const Instant now = platform::time::now();
    const std::string format =
        platform::text::is_blank(input.format) ? std::string("parquet") : input.format;
    if (!input.workspace_id) return fail(ErrorKind::InvalidInput, "workspace_id is required");
    const std::int64_t workspace_id = *input.workspace_id;
    KV_TRY(auto workspace, workspace_for_owner(owner, workspace_id));
    if (!workspace) return failf(ErrorKind::InvalidInput, "workspace {} is not owned by the caller", workspace_id);
    KV_TRY(std::int64_t id, transaction(TxKind::Immediate, [&](Connection& c) -> Result<std::int64_t> {
               KV_TRY(bool taken, db::dataset_name_taken(c, owner, input.name, std::nullopt));
               if (taken) return std::unexpected(name_taken_error());
               KV_TRY_VOID(c.exec("INSERT INTO datasets (name, path, format, notes, workspace_id, owner_user_id, "
                                  "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                  input.name, input.path, format, input.notes, workspace_id, owner,
                                  platform::time::stored(now)));
               return c.last_insert_rowid();
           }));
    Dataset d;
    d.id = id;
    d.name = input.name;
    d.path = input.path;
    d.format = format;
    d.notes = input.notes;
    d.workspace_id = workspace_id;
    d.created_at = now;
    return d;
}

Result<std::optional<Dataset>> Db::update_dataset(std::int64_t owner, std::int64_t dataset_id,
                                                  const DatasetPatch& patch) const {
    if (patch.workspace_id) {
        KV_TRY(auto workspace, workspace_for_owner(owner, *patch.workspace_id));
        if (!workspace) {
            return failf(ErrorKind::InvalidInput, "workspace {} is not owned by the caller", *patch.workspace_id);
        }
    }
    return transaction(TxKind::Immediate, [&](Connection& c) -> Result<std::optional<Dataset>> {
        KV_TRY(auto current, read_owned(c, dataset_id, owner));
        if (!current) return std::optional<Dataset>{};
        if (patch.name && *patch.name != current->name) {
            KV_TRY(bool taken, db::dataset_name_taken(c, owner, *patch.name, dataset_id));
            if (taken) return std::unexpected(name_taken_error());
        }
        KV_TRY_VOID(c.exec("UPDATE datasets SET name = COALESCE(?1, name), path = COALESCE(?2, path), "
                           "format = COALESCE(?3, format), notes = COALESCE(?4, notes), "
                           "workspace_id = COALESCE(?5, workspace_id) WHERE id = ?6 AND owner_user_id = ?7",
                           patch.name, patch.path, patch.format, patch.notes, patch.workspace_id, dataset_id, owner));
        return read_owned(c, dataset_id, owner);
    });
}

Result<RenameDatasetOutcome> Db::rename_dataset(std::int64_t owner, std::int64_t dataset_id,
                                                std::string_view expected_name, std::string_view new_name) const {
    using Kind = RenameDatasetOutcome::Kind;
    return transaction(TxKind::Immediate, [&](Connection& c) -> Result<RenameDatasetOutcome> {
        KV_TRY(auto current, read_owned(c, dataset_id, owner));
        if (!current) return RenameDatasetOutcome{Kind::NotFound, std::nullopt};
        if (current->name != expected_name) return RenameDatasetOutcome{Kind::NameChanged, std::move(current)};
        if (current->name == new_name) return RenameDatasetOutcome{Kind::Unchanged, std::move(current)};
        KV_TRY(bool taken, db::dataset_name_taken(c, owner, new_name, dataset_id));
        if (taken) return RenameDatasetOutcome{Kind::NameTaken, std::nullopt};
        KV_TRY_VOID(c.exec("UPDATE datasets SET name = ?1 WHERE id = ?2 AND owner_user_id = ?3", new_name, dataset_id,
                           owner));
        KV_TRY(auto renamed, read_owned(c, dataset_id, owner));
        if (!renamed) return fail(ErrorKind::Internal, "dataset vanished during rename");
        return RenameDatasetOutcome{Kind::Renamed, std::move(renamed)};
    });
}

Status Db::set_dataset_origin(std::int64_t owner, std::int64_t dataset_id, const nlohmann::json& origin) const {
    const std::string text = origin.dump();
    return with([&](Connection& c) {
        return c.exec("UPDATE datasets SET origin_json = ?1 WHERE id = ?2 AND owner_user_id = ?3", text, dataset_id,
                      owner);
    });
}

std::expected<Dataset, RegisterDatasetError> Db::register_dataset_path(std::int64_t owner, std::string_view path,
                                                                       std::string_view name,
                                                                       std::optional<std::string> notes,
                                                                       std::int64_t workspace_id) const {
    using Kind = RegisterDatasetError::Kind;
    auto listed = datasets_for_owner(owner, std::nullopt);
    if (!listed) return std::unexpected(RegisterDatasetError{Kind::Store, std::move(listed.error()), 0});
    const Dataset* existing = nullptr;
    for (const auto& d : *listed) {
        if (d.path == path) {
            existing = &d;
            break;
        }
    }
    if (existing == nullptr) {
        NewDataset input{std::string(name), std::string(path), "parquet", std::move(notes), workspace_id};
        auto inserted = insert(owner, input);
        if (!inserted) return std::unexpected(RegisterDatasetError{Kind::Write, std::move(inserted.error()), 0});
        return std::move(*inserted);
    }
    DatasetPatch patch;
    patch.name = std::string(name);
    patch.notes = std::move(notes);
    const std::int64_t id = existing->id;
    auto updated = update_dataset(owner, id, patch);
    if (!updated) return std::unexpected(RegisterDatasetError{Kind::Write, std::move(updated.error()), 0});
    if (!*updated) return std::unexpected(RegisterDatasetError{Kind::Vanished, std::nullopt, id});
    return std::move(**updated);
}

Result<Dataset> Db::register_sql_result(std::string_view base_name, std::string_view path, std::int64_t owner,
                                        std::int64_t workspace_id) const {
    std::string candidate(base_name);
    for (std::int64_t counter = 2;; ++counter) {
        KV_TRY(bool taken, dataset_name_taken(owner, candidate));
        if (!taken) break;
        candidate = fmt::format("{} ({})", base_name, counter);
    }
    auto registered = register_dataset_path(owner, path, candidate, "Materialized from a Vaza Ridiza SQL cell", workspace_id);
    if (!registered) return failf("register SQL result: {}", registered.error().message());
    return std::move(*registered);
}

Result<Dataset> Db::publish_source_import(const SourceImportPublication& job, const nlohmann::json& origin) const {
    const Instant now = platform::time::now();
    const std::string now_stored = platform::time::stored(now);
    const std::string origin_text = origin.dump();
    std::string base(platform::text::trim_unicode_ws(job.dataset_name));
    if (base.empty()) base = "postgres_snapshot";
    KV_TRY(auto published, transaction(TxKind::Deferred, [&](Connection& c) -> Result<std::pair<std::int64_t, std::string>> {
               KV_TRY(auto available, c.query_value<std::int64_t>(
                                          "SELECT EXISTS(SELECT 1 FROM workspaces WHERE id = ?1 AND owner_user_id = ?2)",
                                          job.workspace_id, job.owner_user_id));
               if (available.value_or(0) == 0) return fail(ErrorKind::Conflict, "target workspace is no longer available");
               std::string candidate = base;
               bool free = false;
               for (int i = 2; i <= 1001 && !free; ++i) {
                   KV_TRY(bool taken, db::dataset_name_taken(c, job.owner_user_id, candidate, std::nullopt));
                   free = !taken;
                   if (!free && i <= 1000) candidate = fmt::format("{}_{}", base, i);
               }
               if (!free) return fail(ErrorKind::Conflict, "could not allocate a unique dataset name");
               KV_TRY_VOID(c.exec("INSERT INTO datasets (name, path, format, notes, workspace_id, owner_user_id, origin_json, "
                                  "created_at) VALUES (?1, ?2, 'parquet', ?3, ?4, ?5, ?6, ?7)",
                                  candidate, job.out_path, job.notes, job.workspace_id, job.owner_user_id, origin_text,
                                  now_stored));
               const std::int64_t id = c.last_insert_rowid();
               KV_TRY(auto marked, c.exec_changes("UPDATE source_import_jobs SET status = 'succeeded', dataset_id = ?1, "
                                                  "finished_at = ?2 WHERE id = ?3 AND owner_user_id = ?4 AND status = "
                                                  "'running'",
                                                  id, now_stored, job.job_id, job.owner_user_id));
               if (marked != 1) return fail(ErrorKind::Conflict, "source import job is no longer running");
               return std::pair{id, candidate};
           }));
    Dataset d;
    d.id = published.first;
    d.name = std::move(published.second);
    d.path = job.out_path;
    d.format = "parquet";
    d.notes = job.notes;
    d.workspace_id = job.workspace_id;
    d.origin_json = origin;
    d.created_at = now;
    return d;
}

Result<DatasetPage> Db::workspace_datasets(std::int64_t workspace_id, std::int64_t limit, std::int64_t offset) const {
    return with([&](Connection& c) -> Result<DatasetPage> {
        DatasetPage page;
        KV_TRY(auto total, c.query_value<std::int64_t>("SELECT COUNT(*) FROM datasets WHERE workspace_id = ?1", workspace_id));
        page.total = total.value_or(0);
        std::string sql = dataset_select("workspace_id = ? ORDER BY created_at DESC, id DESC");
        if (limit > 0) sql += " LIMIT ? OFFSET ?";
        KV_TRY(auto st, c.prepare(sql));
        KV_TRY_VOID(st.bind(1, workspace_id));
        if (limit > 0) KV_TRY_VOID(st.bind_all(workspace_id, limit, std::max<std::int64_t>(offset, 0)));
        KV_TRY(page.items, collect(st, dataset_from_row));
        return page;
    });
}

Result<std::vector<DatasetWithOwner>> Db::datasets_in_workspaces(const std::vector<std::int64_t>& workspace_ids) const {
    if (workspace_ids.empty()) return std::vector<DatasetWithOwner>{};
    std::string marks;
    for (std::size_t i = 0; i < workspace_ids.size(); ++i) marks += i == 0 ? "?" : ",?";
    const std::string sql = fmt::format(
        "SELECT {}, owner_user_id FROM datasets WHERE owner_user_id IS NOT NULL AND workspace_id IN ({}) ORDER BY id",
        kDatasetColumns, marks);
    return with([&](Connection& c) -> Result<std::vector<DatasetWithOwner>> {
        KV_TRY(auto st, c.prepare(sql));
        for (std::size_t i = 0; i < workspace_ids.size(); ++i) {
            KV_TRY_VOID(st.bind(static_cast<int>(i + 1), workspace_ids[i]));
        }
        return collect(st, [](const Statement& s) -> Result<DatasetWithOwner> {
            KV_TRY(auto d, dataset_from_row(s));
            return DatasetWithOwner{std::move(d), s.opt_int64(10)};
        });
    });
}

Result<std::optional<DatasetAccess>> Db::dataset_access(std::int64_t user_id, std::int64_t dataset_id) const {
    return with([&](Connection& c) { return dataset_access_on(c, user_id, dataset_id); });
}

Result<DatasetUserLimits> Db::dataset_user_limits(std::int64_t dataset_id, std::int64_t user_id) const {
    return with([&](Connection& c) { return dataset_user_limits_on(c, dataset_id, user_id); });
}

}  // namespace korvane::api::db
