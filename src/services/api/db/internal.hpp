// Helpers shared by the store's operation files; not part of the store's interface.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "services/api/db/db.hpp"

namespace korvane::api::db {

// The current time in the one stored form.
std::string now_text();

// Fails the row when a required column holds NULL.
Status require_columns(const Statement& st, std::initializer_list<int> columns);

// The highest role of the present sources; export when any source has it.
struct RoleGrantMax {
    std::optional<RoleGrant> best;
    bool add(std::optional<RoleGrant> source);
};

std::vector<std::string> drop_connector_caps(std::vector<std::string> caps, bool connector_managed);

// `name` as a double-quoted SQLite identifier, by SQLite's own quoting.
std::string sqlite_identifier(std::string_view name);

// Steps `st` to its end, mapping each row; the first failure ends the list.
template <class Map>
auto collect(Statement& st, Map&& map) -> Result<std::vector<typename std::invoke_result_t<Map&, const Statement&>::value_type>> {
    using T = typename std::invoke_result_t<Map&, const Statement&>::value_type;
    std::vector<T> out;
    while (true) {
        KV_TRY(bool row, st.step());
        if (!row) return out;
        KV_TRY(auto item, map(static_cast<const Statement&>(st)));
        out.push_back(std::move(item));
    }
}

// The first row mapped, or nullopt.
template <class Map>
auto first_row(Statement& st, Map&& map) -> Result<std::optional<typename std::invoke_result_t<Map&, const Statement&>::value_type>> {
    using T = typename std::invoke_result_t<Map&, const Statement&>::value_type;
    KV_TRY(bool row, st.step());
    if (!row) return std::optional<T>{};
    KV_TRY(auto item, map(static_cast<const Statement&>(st)));
    return std::optional<T>(std::move(item));
}

inline constexpr std::string_view kDatasetColumns =
    "id, name, path, format, notes, workspace_id, created_at, parent_dataset_id, fork_seq, origin_json";
inline constexpr std::string_view kInsightColumns =
    "id, name, is_default, config_json, dataset_id, dataset_path, widget_kind, widget_version, workspace_id, "
    "created_at, updated_at";
inline constexpr std::string_view kWorkspaceColumns =
    "id, name, description, owner_user_id, slug, storage_subdir, archived_at, created_at, updated_at";

}  // namespace korvane::api::db
