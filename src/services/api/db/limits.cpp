// Per-user limits on one dataset: hidden columns, a scoped edit range and visual mask rules. One
// writer replaces them whole under a compare-and-swap on the revision.
#include <fmt/format.h>

#include <algorithm>

#include "services/api/db/db.hpp"
#include "services/api/db/internal.hpp"

namespace korvane::api::db {

namespace {

template <class T>
void sort_unique(std::vector<T>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

Result<std::vector<std::string>> text_list(Connection& c, std::string_view sql, std::int64_t dataset_id,
                                           std::int64_t user_id, std::optional<std::string_view> rule_id = {}) {
    KV_TRY(auto st, c.prepare(sql));
    KV_TRY_VOID(st.bind_all(dataset_id, user_id));
    if (rule_id) KV_TRY_VOID(st.bind(3, *rule_id));
    return collect(st, [](const Statement& s) -> Result<std::string> {
        KV_TRY_VOID(require_columns(s, {0}));
        return s.text(0);
    });
}

Result<std::vector<std::int64_t>> int_list(Connection& c, std::string_view sql, std::int64_t dataset_id,
                                           std::int64_t user_id, std::optional<std::string_view> rule_id = {}) {
    KV_TRY(auto st, c.prepare(sql));
    KV_TRY_VOID(st.bind_all(dataset_id, user_id));
    if (rule_id) KV_TRY_VOID(st.bind(3, *rule_id));
    return collect(st, [](const Statement& s) -> Result<std::int64_t> {
        KV_TRY_VOID(require_columns(s, {0}));
        return s.int64(0);
    });
}

}  // namespace

Result<DatasetUserLimits> dataset_user_limits_on(Connection& c, std::int64_t dataset_id, std::int64_t user_id) {
    DatasetUserLimits limits;
    limits.dataset_id = dataset_id;
    limits.user_id = user_id;
    {
        KV_TRY(auto st, c.prepare("SELECT revision, edit_mode, dataset_generation, mask_dataset_generation FROM "
                                  "dataset_user_limits WHERE dataset_id = ?1 AND user_id = ?2"));
        KV_TRY_VOID(st.bind_all(dataset_id, user_id));
        KV_TRY(bool row, st.step());
        if (row) {
            limits.revision = st.int64(0);
            limits.edit_mode = st.text(1) == "scoped" ? DatasetEditMode::Scoped : DatasetEditMode::Full;
            limits.dataset_generation = st.opt_text(2);
            limits.mask_dataset_generation = st.opt_text(3);
        }
    }
    KV_TRY(limits.hidden_column_ids,
           text_list(c, "SELECT column_id FROM dataset_user_hidden_columns WHERE dataset_id = ?1 AND user_id = ?2 "
                        "ORDER BY column_id",
                     dataset_id, user_id));
    KV_TRY(limits.edit_row_ids, int_list(c, "SELECT row_id FROM dataset_user_edit_rows WHERE dataset_id = ?1 AND "
                                            "user_id = ?2 ORDER BY row_id",
                                         dataset_id, user_id));
    KV_TRY(limits.edit_column_ids, text_list(c, "SELECT column_id FROM dataset_user_edit_columns WHERE dataset_id = ?1 "
                                                "AND user_id = ?2 ORDER BY column_id",
                                             dataset_id, user_id));
    std::vector<std::pair<std::string, std::string>> rules;
    {
        KV_TRY(auto st, c.prepare("SELECT rule_id, mode FROM dataset_user_mask_rules WHERE dataset_id = ?1 AND "
                                  "user_id = ?2 ORDER BY rule_order, rule_id"));
        KV_TRY_VOID(st.bind_all(dataset_id, user_id));
        KV_TRY(rules, collect(st, [](const Statement& s) -> Result<std::pair<std::string, std::string>> {
                   KV_TRY_VOID(require_columns(s, {0, 1}));
                   return std::pair{s.text(0), s.text(1)};
               }));
    }
    for (auto& [rule_id, mode_text] : rules) {
        auto mode = parse_mask_rule_mode(mode_text);
        if (!mode) continue;
        DatasetMaskRule rule;
        rule.id = rule_id;
        rule.mode = *mode;
        KV_TRY(rule.row_ids, int_list(c, "SELECT row_id FROM dataset_user_mask_rule_rows WHERE dataset_id = ?1 AND "
                                         "user_id = ?2 AND rule_id = ?3 ORDER BY row_id",
                                      dataset_id, user_id, rule_id));
        KV_TRY(rule.column_ids, text_list(c, "SELECT column_id FROM dataset_user_mask_rule_columns WHERE dataset_id = ?1 "
                                             "AND user_id = ?2 AND rule_id = ?3 ORDER BY column_id",
                                          dataset_id, user_id, rule_id));
        limits.mask_rules.push_back(std::move(rule));
    }
    return limits;
}

Result<UserLimitsWriteOutcome> Db::replace_user_limits(std::int64_t dataset_id, std::int64_t user_id,
                                                       UserLimitsWrite in) const {
    sort_unique(in.hidden_column_ids);
    sort_unique(in.edit_row_ids);
    sort_unique(in.edit_column_ids);
    if (!in.scoped) {
        in.edit_row_ids.clear();
        in.edit_column_ids.clear();
    }
    for (auto& rule : in.mask_rules) {
        sort_unique(rule.row_ids);
        sort_unique(rule.column_ids);
    }
    if (in.mask_rules.empty()) in.mask_dataset_generation.reset();
    const std::string now = now_text();

    return transaction(TxKind::Immediate, [&](Connection& c) -> Result<UserLimitsWriteOutcome> {
        KV_TRY(auto stored, dataset_user_limits_on(c, dataset_id, user_id));
        if (stored.revision != in.expected_revision) return UserLimitsWriteOutcome{false, std::move(stored)};
        const std::int64_t revision = in.expected_revision + 1;
        KV_TRY_VOID(c.exec(
            "INSERT INTO dataset_user_limits (dataset_id, user_id, revision, edit_mode, dataset_generation, mask_mode, "
            "mask_dataset_generation, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
            "ON CONFLICT(dataset_id, user_id) DO UPDATE SET revision = excluded.revision, edit_mode = excluded.edit_mode, "
            "dataset_generation = excluded.dataset_generation, mask_mode = excluded.mask_mode, "
            "mask_dataset_generation = excluded.mask_dataset_generation, updated_at = excluded.updated_at",
            dataset_id, user_id, revision, std::string_view(in.scoped ? "scoped" : "full"), in.dataset_generation,
            std::string_view(in.mask_rules.empty() ? "none" : "rules"), in.mask_dataset_generation, now));
        static constexpr std::string_view kChildren[] = {
            "DELETE FROM dataset_user_hidden_columns WHERE dataset_id = ?1 AND user_id = ?2",
            "DELETE FROM dataset_user_edit_rows WHERE dataset_id = ?1 AND user_id = ?2",
            "DELETE FROM dataset_user_edit_columns WHERE dataset_id = ?1 AND user_id = ?2",
            "DELETE FROM dataset_user_mask_rows WHERE dataset_id = ?1 AND user_id = ?2",
            "DELETE FROM dataset_user_mask_columns WHERE dataset_id = ?1 AND user_id = ?2",
            "DELETE FROM dataset_user_mask_rule_rows WHERE dataset_id = ?1 AND user_id = ?2",
            "DELETE FROM dataset_user_mask_rule_columns WHERE dataset_id = ?1 AND user_id = ?2",
            "DELETE FROM dataset_user_mask_rules WHERE dataset_id = ?1 AND user_id = ?2",
        };
        for (auto sql : kChildren) KV_TRY_VOID(c.exec(sql, dataset_id, user_id));
        for (const auto& col : in.hidden_column_ids) {
            KV_TRY_VOID(c.exec("INSERT INTO dataset_user_hidden_columns (dataset_id, user_id, column_id) VALUES (?1, ?2, ?3)",
                               dataset_id, user_id, col));
        }
        for (auto row : in.edit_row_ids) {
            KV_TRY_VOID(c.exec("INSERT INTO dataset_user_edit_rows (dataset_id, user_id, row_id) VALUES (?1, ?2, ?3)",
                               dataset_id, user_id, row));
        }
        for (const auto& col : in.edit_column_ids) {
            KV_TRY_VOID(c.exec("INSERT INTO dataset_user_edit_columns (dataset_id, user_id, column_id) VALUES (?1, ?2, ?3)",
                               dataset_id, user_id, col));
        }
        for (std::size_t order = 0; order < in.mask_rules.size(); ++order) {
            const auto& rule = in.mask_rules[order];
            KV_TRY_VOID(c.exec("INSERT INTO dataset_user_mask_rules (dataset_id, user_id, rule_id, rule_order, mode) "
                               "VALUES (?1, ?2, ?3, ?4, ?5)",
                               dataset_id, user_id, rule.id, static_cast<std::int64_t>(order), mask_rule_mode_text(rule.mode)));
            for (auto row : rule.row_ids) {
                KV_TRY_VOID(c.exec("INSERT INTO dataset_user_mask_rule_rows (dataset_id, user_id, rule_id, row_id) VALUES "
                                   "(?1, ?2, ?3, ?4)",
                                   dataset_id, user_id, rule.id, row));
            }
            for (const auto& col : rule.column_ids) {
                KV_TRY_VOID(c.exec("INSERT INTO dataset_user_mask_rule_columns (dataset_id, user_id, rule_id, column_id) "
                                   "VALUES (?1, ?2, ?3, ?4)",
                                   dataset_id, user_id, rule.id, col));
            }
        }
        DatasetUserLimits saved;
        saved.dataset_id = dataset_id;
        saved.user_id = user_id;
        saved.revision = revision;
        saved.hidden_column_ids = std::move(in.hidden_column_ids);
        saved.edit_mode = in.scoped ? DatasetEditMode::Scoped : DatasetEditMode::Full;
        saved.dataset_generation = std::move(in.dataset_generation);
        saved.edit_row_ids = std::move(in.edit_row_ids);
        saved.edit_column_ids = std::move(in.edit_column_ids);
        saved.mask_dataset_generation = std::move(in.mask_dataset_generation);
        saved.mask_rules = std::move(in.mask_rules);
        return UserLimitsWriteOutcome{true, std::move(saved)};
    });
}

Result<std::int64_t> Db::user_limits_revision(std::int64_t dataset_id, std::int64_t user_id) const {
    return with([&](Connection& c) -> Result<std::int64_t> {
        KV_TRY(auto v, c.query_value<std::int64_t>(
                           "SELECT revision FROM dataset_user_limits WHERE dataset_id = ?1 AND user_id = ?2", dataset_id,
                           user_id));
        return v.value_or(0);
    });
}

Result<std::vector<std::string>> Db::hidden_columns_of_dataset(std::int64_t dataset_id) const {
    return with([&](Connection& c) -> Result<std::vector<std::string>> {
        KV_TRY(auto st, c.prepare("SELECT DISTINCT column_id FROM dataset_user_hidden_columns WHERE dataset_id = ?1 "
                                  "ORDER BY column_id"));
        KV_TRY_VOID(st.bind(1, dataset_id));
        return collect(st, [](const Statement& s) -> Result<std::string> { return s.text(0); });
    });
}

Result<bool> Db::dataset_has_hidden_columns(std::int64_t dataset_id) const {
    return with([&](Connection& c) -> Result<bool> {
        KV_TRY(auto v, c.query_value<std::int64_t>("SELECT 1 FROM dataset_user_hidden_columns WHERE dataset_id = ?1 LIMIT 1",
                                                   dataset_id));
        return v.has_value();
    });
}

}  // namespace korvane::api::db
