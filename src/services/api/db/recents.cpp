// Recent items: per user and workspace, the objects opened last (newest 100 kept), each listed only
// while the user still sees it in that workspace. Dashboards are not stored here yet, so an opened
// dashboard is never visible until their store exists.
#include <fmt/format.h>

#include "platform/time/time.hpp"
#include "services/api/db/db.hpp"
#include "services/api/db/internal.hpp"

namespace korvane::api::db {

namespace {

constexpr std::int64_t kKeep = 100;

}  // namespace

std::string_view recent_kind_text(RecentKind kind) {
    switch (kind) {
        case RecentKind::Dataset: return "dataset";
        case RecentKind::Chat: return "chat";
        case RecentKind::Insight: return "insight";
        case RecentKind::Dashboard: return "dashboard";
    }
    return "dataset";
}

std::optional<RecentKind> parse_recent_kind(std::string_view text) {
    for (RecentKind k : {RecentKind::Dataset, RecentKind::Chat, RecentKind::Insight, RecentKind::Dashboard}) {
        if (recent_kind_text(k) == text) return k;
    }
    return std::nullopt;
}

Status Db::ensure_recent_items_table() const {
    return with([](Connection& c) -> Status {
        return c.exec_batch(
            "CREATE TABLE IF NOT EXISTS recent_items ("
            " owner_user_id INTEGER NOT NULL,"
            " workspace_id INTEGER NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,"
            " kind TEXT NOT NULL CHECK (kind IN ('dataset','chat','insight','dashboard')),"
            " object_id INTEGER NOT NULL,"
            " opened_at TEXT NOT NULL,"
            " opened_seq INTEGER NOT NULL,"
            " PRIMARY KEY (owner_user_id, workspace_id, kind, object_id));"
            "CREATE INDEX IF NOT EXISTS ix_recent_items_owner_seq ON recent_items (owner_user_id, workspace_id, "
            "opened_seq DESC);");
    });
}

Result<std::optional<std::string>> Db::recent_object_name(std::int64_t user_id, const RecentOpen& open) const {
    using Name = std::optional<std::string>;
    auto dataset_name = [&](std::int64_t dataset_id) -> Result<Name> {
        KV_TRY(auto access, dataset_access(user_id, dataset_id));
        if (!access) return Name{};
        KV_TRY(auto row, dataset_by_id(dataset_id));
        if (!row || row->dataset.workspace_id != open.workspace_id) return Name{};
        return Name(row->dataset.name);
    };
    switch (open.kind) {
        case RecentKind::Dataset:
            return dataset_name(open.object_id);
        case RecentKind::Chat:
            return with([&](Connection& c) -> Result<Name> {
                KV_TRY(auto st, c.prepare("SELECT name FROM chats WHERE id = ?1 AND owner_user_id = ?2 AND "
                                          "workspace_id = ?3 AND runspace_id IS NULL"));
                KV_TRY_VOID(st.bind_all(open.object_id, user_id, open.workspace_id));
                KV_TRY(bool row, st.step());
                if (!row) return Name{};
                return Name(st.text(0));
            });
        case RecentKind::Insight: {
            struct InsightRow {
                std::string name;
                std::optional<std::int64_t> dataset_id;
                std::optional<std::int64_t> workspace_id;
            };
            KV_TRY(auto insight, with([&](Connection& c) -> Result<std::optional<InsightRow>> {
                       KV_TRY(auto st, c.prepare("SELECT name, dataset_id, workspace_id FROM insights WHERE id = ?1"));
                       KV_TRY_VOID(st.bind(1, open.object_id));
                       KV_TRY(bool row, st.step());
                       if (!row) return std::optional<InsightRow>{};
                       return std::optional<InsightRow>(InsightRow{st.text(0), st.opt_int64(1), st.opt_int64(2)});
                   }));
            if (!insight) return Name{};
            if (insight->dataset_id) {
                KV_TRY(auto visible, dataset_name(*insight->dataset_id));
                if (!visible) return Name{};
                return Name(insight->name);
            }
            if (insight->workspace_id != open.workspace_id) return Name{};
            return Name(insight->name);
        }
        case RecentKind::Dashboard:
            return Name{};
    }
    return Name{};
}

Result<bool> Db::record_recent(std::int64_t user_id, const RecentOpen& open) const {
    KV_TRY(bool visible, workspace_visible_to(user_id, open.workspace_id));
    if (!visible) return false;
    KV_TRY(auto name, recent_object_name(user_id, open));
    if (!name) return false;
    const std::string opened_at = platform::time::rfc3339(platform::time::now(), 6);
    KV_TRY_VOID(transaction(TxKind::Immediate, [&](Connection& c) -> Status {
        KV_TRY(auto top, c.query_value<std::int64_t>("SELECT COALESCE(MAX(opened_seq), 0) FROM recent_items WHERE "
                                                     "owner_user_id = ?1 AND workspace_id = ?2",
                                                     user_id, open.workspace_id));
        const std::int64_t seq = top.value_or(0) + 1;
        KV_TRY_VOID(c.exec("INSERT INTO recent_items (owner_user_id, workspace_id, kind, object_id, opened_at, "
                           "opened_seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(owner_user_id, workspace_id, kind, "
                           "object_id) DO UPDATE SET opened_at = excluded.opened_at, opened_seq = excluded.opened_seq",
                           user_id, open.workspace_id, recent_kind_text(open.kind), open.object_id, opened_at, seq));
        return c.exec("DELETE FROM recent_items WHERE owner_user_id = ?1 AND workspace_id = ?2 AND opened_seq NOT IN ("
                      "SELECT opened_seq FROM recent_items WHERE owner_user_id = ?1 AND workspace_id = ?2 "
                      "ORDER BY opened_seq DESC LIMIT ?3)",
                      user_id, open.workspace_id, kKeep);
    }));
    return true;
}

Result<std::optional<std::vector<RecentItem>>> Db::list_recents(std::int64_t user_id, std::int64_t workspace_id,
                                                               std::int64_t wanted) const {
    using Out = std::optional<std::vector<RecentItem>>;
    KV_TRY(bool visible, workspace_visible_to(user_id, workspace_id));
    if (!visible) return Out{};
    const std::int64_t cap = std::clamp<std::int64_t>(wanted, 1, kKeep);
    struct Row {
        std::string kind;
        std::int64_t object_id = 0;
        std::string opened_at;
    };
    KV_TRY(auto rows, with([&](Connection& c) -> Result<std::vector<Row>> {
               KV_TRY(auto st, c.prepare("SELECT kind, object_id, opened_at FROM recent_items WHERE owner_user_id = ?1 "
                                         "AND workspace_id = ?2 ORDER BY opened_seq DESC LIMIT ?3"));
               KV_TRY_VOID(st.bind_all(user_id, workspace_id, kKeep));
               return collect(st, [](const Statement& s) -> Result<Row> {
                   return Row{s.text(0), s.int64(1), s.text(2)};
               });
           }));
    std::vector<RecentItem> items;
    for (const auto& r : rows) {
        if (static_cast<std::int64_t>(items.size()) >= cap) break;
        auto kind = parse_recent_kind(r.kind);
        if (!kind) continue;
        RecentOpen open{workspace_id, *kind, r.object_id};
        KV_TRY(auto name, recent_object_name(user_id, open));
        if (!name) continue;
        items.push_back(RecentItem{workspace_id, *kind, r.object_id, std::move(*name), r.opened_at});
    }
    return Out(std::move(items));
}

}  // namespace korvane::api::db
