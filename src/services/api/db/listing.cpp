// The structure of the store as SQLite's catalogue describes it, and the insights a user may see.
#include <fmt/format.h>

#include <sqlite3.h>

#include "services/api/db/db.hpp"
#include "services/api/db/internal.hpp"

namespace korvane::api::db {

std::string sqlite_identifier(std::string_view name) {
    const std::string owned(name);
    char* quoted = sqlite3_mprintf("\"%w\"", owned.c_str());
    std::string out = quoted != nullptr ? quoted : "\"\"";
    sqlite3_free(quoted);
    return out;
}

Result<std::vector<SchemaTable>> Db::sqlite_schema_tables() const {
    return with([](Connection& c) -> Result<std::vector<SchemaTable>> {
        std::vector<std::string> names;
        {
            KV_TRY(auto st, c.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                      "ORDER BY name"));
            KV_TRY(names, collect(st, [](const Statement& s) -> Result<std::string> { return s.text(0); }));
        }
        std::vector<SchemaTable> tables;
        for (const auto& name : names) {
            SchemaTable t;
            t.name = name;
            // The table-valued pragma forms take the name as a bound value, never as SQL text.
            {
                KV_TRY(auto st, c.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)"));
                KV_TRY_VOID(st.bind(1, name));
                KV_TRY(t.columns, collect(st, [](const Statement& s) -> Result<SchemaColumn> {
                           KV_TRY_VOID(require_columns(s, {0}));
                           return SchemaColumn{s.text(0), s.text(1), !s.is_null(2) && s.int64(2) == 0,
                                               !s.is_null(4) && s.int64(4) > 0, s.opt_text(3)};
                       }));
            }
            {
                KV_TRY(auto st, c.prepare("SELECT \"from\", \"table\", \"to\" FROM pragma_foreign_key_list(?1)"));
                KV_TRY_VOID(st.bind(1, name));
                KV_TRY(t.foreign_keys, collect(st, [](const Statement& s) -> Result<SchemaForeignKey> {
                           KV_TRY_VOID(require_columns(s, {0, 1, 2}));
                           return SchemaForeignKey{s.text(0), s.text(1), s.text(2)};
                       }));
            }
            {
                KV_TRY(auto st, c.prepare("SELECT name, \"unique\" FROM pragma_index_list(?1)"));
                KV_TRY_VOID(st.bind(1, name));
                KV_TRY(t.indexes, collect(st, [](const Statement& s) -> Result<SchemaIndex> {
                           return SchemaIndex{s.text(0), {}, s.int64(1) != 0};
                       }));
            }
            for (auto& index : t.indexes) {
                KV_TRY(auto st, c.prepare("SELECT name FROM pragma_index_info(?1)"));
                KV_TRY_VOID(st.bind(1, index.name));
                KV_TRY(index.columns, collect(st, [](const Statement& s) -> Result<std::string> {
                           KV_TRY_VOID(require_columns(s, {0}));
                           return s.text(0);
                       }));
            }
            auto count = c.query_value<std::int64_t>("SELECT COUNT(*) FROM " + sqlite_identifier(name));
            t.row_count = count ? count->value_or(0) : 0;
            tables.push_back(std::move(t));
        }
        return tables;
    });
}

Result<std::vector<Insight>> Db::visible_insights(std::int64_t user_id, std::optional<std::int64_t> dataset_id,
                                                  std::optional<std::int64_t> workspace_id) const {
    // Candidates are narrowed in SQL to what the caller reaches: their own insights and those of
    // workspaces they own or belong to; a bound dataset is then checked for this caller only.
    std::vector<std::pair<Insight, std::optional<std::int64_t>>> candidates;
    KV_TRY_VOID(with([&](Connection& c) -> Status {
        KV_TRY(auto st, c.prepare(fmt::format(
                            "SELECT i.{} FROM insights i JOIN workspaces w ON w.id = i.workspace_id "
                            "WHERE w.archived_at IS NULL AND (?2 IS NULL OR i.dataset_id = ?2) "
                            "AND (?3 IS NULL OR i.workspace_id = ?3) "
                            "AND (i.owner_user_id = ?1 OR w.owner_user_id = ?1 OR EXISTS (SELECT 1 FROM workspace_members m "
                            "WHERE m.workspace_id = w.id AND m.member_user_id = ?1 "
                            "AND m.role IN ('viewer', 'editor', 'admin', 'exporter'))) "
                            "ORDER BY i.updated_at DESC, i.id DESC",
                            "id, i.name, i.is_default, i.config_json, i.dataset_id, i.dataset_path, i.widget_kind, "
                            "i.widget_version, i.workspace_id, i.created_at, i.updated_at")));
        KV_TRY_VOID(st.bind_all(user_id, dataset_id, workspace_id));
        KV_TRY(auto rows, collect(st, map_insight_row));
        for (auto& row : rows) {
            auto bound = row.dataset_id;
            candidates.emplace_back(std::move(row), bound);
        }
        for (auto& [insight, bound] : candidates) {
            if (!bound) continue;
            KV_TRY(auto access, dataset_access_on(c, user_id, *bound));
            if (!access) bound = -1;  // marks an insight whose dataset the caller cannot see
        }
        return {};
    }));
    std::vector<Insight> out;
    for (auto& [insight, bound] : candidates) {
        if (bound && *bound == -1) continue;
        out.push_back(std::move(insight));
    }
    return out;
}

}  // namespace korvane::api::db
