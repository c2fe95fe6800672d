// DDL texts of korvane.db's own tables. Every statement is idempotent (IF NOT EXISTS); indexes on
// columns that older files may lack are made by the step that adds the column.
#pragma once

#include <string_view>

namespace korvane::api::db::schema {

// The catalogue, sharing, services, chats, insights and tools tables with the indexes whose
// columns every layout has.
extern const std::string_view kBase;
// dataset_user_limits without its mask columns, dataset_user_hidden_columns and the user index.
extern const std::string_view kUserLimits;
// The edit, mask and mask-rule child tables of dataset_user_limits.
extern const std::string_view kUserLimitChildren;
// Legacy rectangle masks carried into rule 'legacy-rectangle'.
extern const std::string_view kCopyLegacyRectangleMasks;
extern const std::string_view kImportTypeRuleSettings;
extern const std::string_view kChatMessages;
extern const std::string_view kImplementationPlans;

}  // namespace korvane::api::db::schema
