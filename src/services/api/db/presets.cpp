// Combine presets: saved combine recipes, private to their owner, one per name key.
#include "platform/text/text.hpp"
#include "services/api/db/db.hpp"
#include "services/api/db/internal.hpp"

namespace korvane::api::db {

namespace {

constexpr std::string_view kPresetSelect =
    "SELECT id, owner_user_id, name, family_root_dataset_id, last_target_dataset_id, recipe_json, created_at, "
    "updated_at, last_used_at FROM dataset_combine_presets ";

Result<DatasetCombinePreset> preset_from_row(const Statement& st) {
    KV_TRY_VOID(require_columns(st, {0, 1, 2, 5, 6, 7}));
    return DatasetCombinePreset{st.int64(0),   st.int64(1), st.text(2), st.opt_int64(3), st.opt_int64(4),
                                st.text(5),    st.text(6),  st.text(7), st.opt_text(8)};
}

}  // namespace

Result<std::optional<DatasetCombinePreset>> Db::combine_preset(std::int64_t owner, std::int64_t preset_id) const {
    return with([&](Connection& c) -> Result<std::optional<DatasetCombinePreset>> {
        KV_TRY(auto st, c.prepare(std::string(kPresetSelect) + "WHERE id = ?1 AND owner_user_id = ?2"));
        KV_TRY_VOID(st.bind_all(preset_id, owner));
        return first_row(st, preset_from_row);
    });
}

Result<std::vector<DatasetCombinePreset>> Db::combine_presets(std::int64_t owner) const {
    return with([&](Connection& c) -> Result<std::vector<DatasetCombinePreset>> {
        KV_TRY(auto st, c.prepare(std::string(kPresetSelect) + "WHERE owner_user_id = ?1 ORDER BY updated_at DESC, id DESC"));
        KV_TRY_VOID(st.bind(1, owner));
        return collect(st, preset_from_row);
    });
}

Result<bool> Db::delete_combine_preset(std::int64_t owner, std::int64_t preset_id) const {
    return with([&](Connection& c) -> Result<bool> {
        KV_TRY(auto n, c.exec_changes("DELETE FROM dataset_combine_presets WHERE id = ?1 AND owner_user_id = ?2", preset_id,
                                      owner));
        return n > 0;
    });
}

Result<DatasetCombinePreset> Db::upsert_combine_preset(std::int64_t owner, const CombinePresetInput& in) const {
    const std::string now = now_text();
    const std::string name(platform::text::trim_unicode_ws(in.name));
    if (name.empty()) return fail(ErrorKind::InvalidInput, "preset name must not be empty");
    const std::string key = name_key(name);
    return with([&](Connection& c) -> Result<DatasetCombinePreset> {
        KV_TRY_VOID(c.exec("INSERT INTO dataset_combine_presets (owner_user_id, name, name_key, family_root_dataset_id, "
                           "last_target_dataset_id, recipe_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                           "?7, ?7) ON CONFLICT (owner_user_id, name_key) DO UPDATE SET name = excluded.name, "
                           "family_root_dataset_id = excluded.family_root_dataset_id, "
                           "last_target_dataset_id = excluded.last_target_dataset_id, recipe_json = excluded.recipe_json, "
                           "updated_at = excluded.updated_at",
                           owner, name, key, in.family_root_dataset_id, in.last_target_dataset_id, in.recipe_json, now));
        KV_TRY(auto st, c.prepare(std::string(kPresetSelect) + "WHERE owner_user_id = ?1 AND name_key = ?2"));
        KV_TRY_VOID(st.bind_all(owner, key));
        KV_TRY(auto stored, first_row(st, preset_from_row));
        if (!stored) return fail(ErrorKind::Internal, "combine preset vanished after upsert");
        return std::move(*stored);
    });
}

Status Db::touch_combine_preset(std::int64_t owner, std::int64_t preset_id) const {
    return with([&](Connection& c) {
        return c.exec("UPDATE dataset_combine_presets SET last_used_at = ?1 WHERE id = ?2 AND owner_user_id = ?3", now_text(),
                      preset_id, owner);
    });
}

}  // namespace korvane::api::db
