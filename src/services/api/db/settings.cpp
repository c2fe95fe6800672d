// Run-time, update and tool settings overrides kept in the store.
#include "platform/text/text.hpp"
#include "services/api/db/db.hpp"
#include "services/api/db/internal.hpp"

namespace korvane::api::db {

Result<std::optional<std::uint64_t>> runtime_setting(Connection& c, std::string_view key) {
    KV_TRY(auto v, c.query_value<std::int64_t>("SELECT value FROM runtime_settings WHERE key = ?1", key));
    if (!v) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>(*v <= 0 ? 0 : static_cast<std::uint64_t>(*v));
}

Result<std::optional<std::string>> update_setting(Connection& c, std::string_view key) {
    KV_TRY(auto v, c.query_value<std::string>("SELECT value FROM update_settings WHERE key = ?1", key));
    if (!v) return std::optional<std::string>{};
    std::string trimmed(platform::text::trim_unicode_ws(*v));
    if (trimmed.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(trimmed));
}

Result<RuntimeTuning> Db::runtime_tuning() const {
    return with([](Connection& c) -> Result<RuntimeTuning> {
        RuntimeTuning t;
        KV_TRY(t.query_memory_mb, runtime_setting(c, "query_memory_mb"));
        KV_TRY(t.v3_read_concurrency, runtime_setting(c, "v3_read_concurrency"));
        return t;
    });
}

Result<UpdateSourceOverride> Db::update_settings() const {
    return with([](Connection& c) -> Result<UpdateSourceOverride> {
        UpdateSourceOverride o;
        KV_TRY(o.url, update_setting(c, "update_url"));
        KV_TRY(o.channel, update_setting(c, "update_channel"));
        return o;
    });
}

Result<std::optional<ToolSettingRow>> Db::tool_setting(std::string_view tool) const {
    return with([&](Connection& c) -> Result<std::optional<ToolSettingRow>> {
        KV_TRY(auto st, c.prepare("SELECT tool, enabled, agent_exposed, required_caps_json, approval_override, budget_json, "
                                  "config_json, updated_at FROM tool_settings WHERE tool = ?1"));
        KV_TRY_VOID(st.bind(1, tool));
        return first_row(st, map_tool_setting_row);
    });
}

Result<std::optional<std::string>> Db::workspace_import_type_rule_settings(std::int64_t owner,
                                                                          std::int64_t workspace_id) const {
    return with([&](Connection& c) {
        return c.query_value<std::string>(
            "SELECT s.settings_json FROM workspace_import_type_rule_settings s JOIN workspaces w ON w.id = s.workspace_id "
            "WHERE s.workspace_id = ?1 AND w.owner_user_id = ?2",
            workspace_id, owner);
    });
}

}  // namespace korvane::api::db
