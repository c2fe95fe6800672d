// Records the metadata store's operations read and write: datasets, workspaces, sharing, access,
// per-user limits, lineage, presets, catalogues, settings and the row records of other tables.
// Plain values owned by the caller; nothing refers back into the store.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/error.hpp"
#include "platform/time/time.hpp"

namespace korvane::api::db {

using Instant = platform::time::Instant;

// ---- datasets ----

struct Dataset {
    std::int64_t id = 0;
    std::string name;
    std::string path;
    std::string format;
    std::optional<std::string> notes;
    std::optional<std::int64_t> workspace_id;
    std::optional<std::int64_t> parent_dataset_id;
    std::optional<std::int64_t> fork_seq;
    std::optional<nlohmann::json> origin_json;
    Instant created_at{};
};

struct NewDataset {
    std::string name;
    std::string path;
    std::string format;
    std::optional<std::string> notes;
    std::optional<std::int64_t> workspace_id;
};

// An absent field keeps its stored value.
struct DatasetPatch {
    std::optional<std::string> name;
    std::optional<std::string> path;
    std::optional<std::string> format;
    std::optional<std::string> notes;
    std::optional<std::int64_t> workspace_id;
};

// The fields of a finished source import job that its publication reads.
struct SourceImportPublication {
    std::string job_id;
    std::int64_t owner_user_id = 0;
    std::int64_t workspace_id = 0;
    std::string dataset_name;
    std::string out_path;
    std::optional<std::string> notes;
};

struct DatasetPage {
    std::vector<Dataset> items;
    std::int64_t total = 0;
};

struct DatasetWithOwner {
    Dataset dataset;
    std::optional<std::int64_t> owner_user_id;
};

struct RenameDatasetOutcome {
    enum class Kind { Renamed, Unchanged, NotFound, NameChanged, NameTaken };
    Kind kind = Kind::NotFound;
    std::optional<Dataset> dataset;  // present for Renamed, Unchanged and NameChanged
};

struct RegisterDatasetError {
    enum class Kind { Store, Write, Vanished };
    Kind kind = Kind::Store;
    std::optional<Error> error;              // Store and Write
    std::int64_t vanished_dataset_id = 0;    // Vanished
    std::string message() const;
};

// The error code of a per-owner name clash ("a dataset with this name already exists").
inline constexpr std::string_view kDatasetNameTakenCode = "dataset_name_taken";
inline constexpr std::string_view kDatasetNameTakenMessage = "a dataset with this name already exists";

// ---- insights and other rows ----

struct Insight {
    std::int64_t id = 0;
    std::string name;
    bool is_default = false;
    std::string config_json;
    std::optional<std::int64_t> dataset_id;
    std::optional<std::string> dataset_path;
    std::optional<std::string> widget_kind;
    std::optional<std::int64_t> widget_version;
    std::optional<std::int64_t> workspace_id;
    Instant created_at{};
    Instant updated_at{};
};

struct Chat {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::int64_t> agent_service_id;
    std::optional<std::string> profile;
    std::optional<std::int64_t> workspace_id;
    std::optional<std::string> pack_id;
    std::string work_mode;
    std::optional<std::int64_t> runspace_id;
    std::optional<std::int64_t> research_id;
    std::optional<std::string> agent_session_id;
    std::int64_t agent_event_seq = 0;
    std::string messages_json;
    std::string tool_runs_json;
    Instant created_at{};
    Instant updated_at{};
};

struct ChatMessageRecord {
    std::int64_t id = 0;
    std::int64_t chat_id = 0;
    std::string role;
    std::string content;
    std::string agent_kind;
    std::optional<std::string> turn_id;
    Instant created_at{};
};

struct ServiceRow {
    std::int64_t id = 0;
    std::string name;
    std::string kind;
    std::string parquet_path;
    std::string bind;
    std::optional<std::string> notes;
    std::optional<std::string> config_toml;
    Instant created_at{};
    std::optional<std::string> svc_token;
};

struct ImplementationPlan {
    std::int64_t id = 0;
    std::int64_t workspace_id = 0;
    std::optional<std::int64_t> chat_id;
    std::string title;
    std::string objective;
    std::string status;
    std::int64_t current_revision = 0;
    std::string content_markdown;
    std::string steps_json;
    std::optional<std::int64_t> source_message_index;
    Instant created_at{};
    Instant updated_at{};
};

// ---- deletion ----

struct DeleteDatasetOutcome {
    // Blocked: not forced and the owner's insights below hold the dataset; nothing changed.
    bool blocked = false;
    bool deleted = false;
    std::vector<Insight> blockers;
};

struct DeleteBlocker {
    Dataset dataset;
    std::vector<Insight> insights;
};

struct BatchDeleteOutcome {
    std::vector<std::int64_t> deleted;
    std::vector<DeleteBlocker> blocked;
    std::vector<std::int64_t> not_found;
};

// ---- lineage ----

struct LineageEdge {
    std::int64_t child_dataset_id = 0;
    std::int64_t parent_dataset_id = 0;
    std::string role;
    std::int64_t pinned_seq = 0;
    std::string created_at;
};

struct LineageEdgeInput {
    std::string role;
    std::int64_t parent_dataset_id = 0;
    std::int64_t pinned_seq = 0;
};

struct LineageNeighbour {
    LineageEdge edge;
    std::optional<std::string> name;
};

struct LineageView {
    std::vector<LineageNeighbour> parents;
    std::vector<LineageNeighbour> children;
};

// ---- workspaces ----

struct Workspace {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::int64_t> owner_user_id;
    std::string slug;
    std::string storage_subdir;
    std::optional<std::string> outputs_path;
    std::optional<Instant> archived_at;
    Instant created_at{};
    Instant updated_at{};
};

struct NewWorkspace {
    std::string name;
    std::optional<std::string> description;
};

struct WorkspacePatch {
    std::optional<std::string> name;
    std::optional<std::string> description;
};

// ---- sharing and access ----

// Ordered: the highest of several roles is the largest.
enum class ObjectRole { Viewer = 0, Editor = 1, Admin = 2 };
using WorkspaceMemberRole = ObjectRole;
using DatasetGrantRole = ObjectRole;

struct RoleGrant {
    ObjectRole role = ObjectRole::Viewer;
    bool can_export = false;
    friend bool operator==(const RoleGrant&, const RoleGrant&) = default;
};

// Who asks for a grant or membership write: the granting user and whether they are a system
// administrator (who may share anything).
struct Granter {
    std::int64_t user_id = 0;
    bool is_admin = false;
};

enum class ShareWrite {
    Written,
    NotFound,      // the workspace or dataset does not exist
    NotPermitted,  // the granter is neither its owner, an admin of it, nor a system administrator
};

struct DatasetGrant {
    std::int64_t dataset_id = 0;
    std::int64_t grantee_user_id = 0;
    ObjectRole role = ObjectRole::Viewer;
    bool can_export = false;
    std::optional<std::int64_t> granted_by;
    Instant granted_at{};
};

struct WorkspaceMember {
    std::int64_t workspace_id = 0;
    std::int64_t member_user_id = 0;
    ObjectRole role = ObjectRole::Viewer;
    bool can_export = false;
    std::optional<std::int64_t> granted_by;
    Instant granted_at{};
};

struct SharedSummary {
    std::int64_t datasets = 0;
    std::int64_t workspaces = 0;
    std::optional<std::string> latest_granted_at;
};

enum class DatasetMaskRuleMode { Rectangle, Rows, RowsExcept, OutsideRectangle };

struct DatasetMaskRule {
    std::string id;
    DatasetMaskRuleMode mode = DatasetMaskRuleMode::Rectangle;
    std::vector<std::int64_t> row_ids;
    std::vector<std::string> column_ids;
    friend bool operator==(const DatasetMaskRule&, const DatasetMaskRule&) = default;
};

enum class DatasetEditMode { Full, Scoped };

struct DatasetUserLimits {
    std::int64_t dataset_id = 0;
    std::int64_t user_id = 0;
    std::int64_t revision = 0;
    std::vector<std::string> hidden_column_ids;
    DatasetEditMode edit_mode = DatasetEditMode::Full;
    std::optional<std::string> dataset_generation;
    std::vector<std::int64_t> edit_row_ids;
    std::vector<std::string> edit_column_ids;
    std::optional<std::string> mask_dataset_generation;
    std::vector<DatasetMaskRule> mask_rules;
    friend bool operator==(const DatasetUserLimits&, const DatasetUserLimits&) = default;
};

// The input of a limits write; `expected_revision` is the revision the writer read (0 for none).
struct UserLimitsWrite {
    std::int64_t expected_revision = 0;
    std::vector<std::string> hidden_column_ids;
    bool scoped = false;
    std::optional<std::string> dataset_generation;
    std::vector<std::int64_t> edit_row_ids;
    std::vector<std::string> edit_column_ids;
    std::optional<std::string> mask_dataset_generation;
    std::vector<DatasetMaskRule> mask_rules;
};

struct UserLimitsWriteOutcome {
    bool saved = false;  // false: stale revision, `limits` is the stored state
    DatasetUserLimits limits;
};

struct DatasetEditScope {
    std::optional<std::string> dataset_generation;
    std::vector<std::int64_t> row_ids;
    std::vector<std::string> column_ids;
};

struct DatasetDisplayMask {
    std::optional<std::string> dataset_generation;
    std::vector<DatasetMaskRule> rules;
};

enum class RecentKind { Dataset, Chat, Insight, Dashboard };
std::string_view recent_kind_text(RecentKind kind);
std::optional<RecentKind> parse_recent_kind(std::string_view text);

struct RecentOpen {
    std::int64_t workspace_id = 0;
    RecentKind kind = RecentKind::Dataset;
    std::int64_t object_id = 0;
};

struct RecentItem {
    std::int64_t workspace_id = 0;
    RecentKind kind = RecentKind::Dataset;
    std::int64_t object_id = 0;
    std::string name;
    std::string opened_at;  // as stored
};

struct DatasetAccess {
    std::int64_t storage_owner_user_id = 0;
    std::vector<std::string> caps;
    bool is_owner = false;
    std::vector<std::string> hidden_column_ids;
    std::optional<DatasetEditScope> edit_scope;
    std::optional<DatasetDisplayMask> display_mask;
    bool has(std::string_view cap) const;
};

struct WorkspaceAccess {
    std::int64_t owner_user_id = 0;
    bool can_edit = false;
    bool can_export = false;
};

// ---- settings ----

struct RuntimeTuning {
    std::optional<std::uint64_t> query_memory_mb;
    std::optional<std::uint64_t> v3_read_concurrency;
};

struct UpdateSourceOverride {
    std::optional<std::string> url;
    std::optional<std::string> channel;
};

struct ToolSettingRow {
    std::string tool;
    bool enabled = true;
    std::optional<bool> agent_exposed;
    std::vector<std::string> required_caps;
    std::optional<std::string> approval_override;
    std::optional<nlohmann::json> budget;
    std::optional<nlohmann::json> config;
    std::string updated_at;
};

// ---- table listing ----

struct SchemaColumn {
    std::string name;
    std::string data_type;
    bool nullable = true;
    bool primary_key = false;
    std::optional<std::string> default_value;
};

struct SchemaForeignKey {
    std::string from_column;
    std::string to_table;
    std::string to_column;
};

struct SchemaIndex {
    std::string name;
    std::vector<std::string> columns;
    bool unique = false;
};

struct SchemaTable {
    std::string name;
    std::vector<SchemaColumn> columns;
    std::vector<SchemaForeignKey> foreign_keys;
    std::vector<SchemaIndex> indexes;
    std::int64_t row_count = 0;
};

// ---- filter presets, catalogues, combine presets ----

enum class FilterPresetVisibility { Private, Workspace };
enum class FilterPresetAclRole { Viewer, Editor };

struct FilterPreset {
    std::int64_t id = 0;
    std::int64_t workspace_id = 0;
    std::int64_t dataset_id = 0;
    std::int64_t owner_user_id = 0;
    std::string name;
    std::optional<std::string> description;
    FilterPresetVisibility visibility = FilterPresetVisibility::Private;
    std::int64_t current_revision = 1;
    std::int64_t row_version = 1;
    std::int64_t created_by = 0;
    Instant created_at{};
    std::int64_t updated_by = 0;
    Instant updated_at{};
    std::optional<Instant> archived_at;
};

struct FilterPresetAclEntry {
    std::int64_t preset_id = 0;
    std::int64_t user_id = 0;
    FilterPresetAclRole role = FilterPresetAclRole::Viewer;
    std::int64_t granted_by = 0;
    Instant granted_at{};
    Instant updated_at{};
};

enum class ReferenceCatalogKeyKind { Text, WholeNumber, Number };

struct ReferenceCatalog {
    std::int64_t id = 0;
    std::int64_t workspace_id = 0;
    std::int64_t dataset_id = 0;
    std::string name;
    std::string key_column;
    std::string label_column;
    std::optional<std::string> active_column;
    std::optional<std::string> order_column;
    ReferenceCatalogKeyKind key_kind = ReferenceCatalogKeyKind::Text;
    bool managed = false;
    std::int64_t created_by = 0;
    Instant created_at{};
    Instant updated_at{};
    std::optional<Instant> archived_at;
};

struct NewReferenceCatalog {
    std::int64_t workspace_id = 0;
    std::int64_t dataset_id = 0;
    std::string name;
    std::string key_column;
    std::string label_column;
    std::optional<std::string> active_column;
    std::optional<std::string> order_column;
    ReferenceCatalogKeyKind key_kind = ReferenceCatalogKeyKind::Text;
    bool managed = false;
    std::int64_t created_by = 0;
};

struct ReferenceBindingIndex {
    std::int64_t catalog_id = 0;
    std::int64_t target_dataset_id = 0;
    std::string target_column_id;
    std::uint64_t target_head_seq = 0;
    std::uint64_t catalog_seq = 0;
    std::string binding_id;
    Instant updated_at{};
};

struct DatasetCombinePreset {
    std::int64_t id = 0;
    std::int64_t owner_user_id = 0;
    std::string name;
    std::optional<std::int64_t> family_root_dataset_id;
    std::optional<std::int64_t> last_target_dataset_id;
    std::string recipe_json;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> last_used_at;
};

struct CombinePresetInput {
    std::string name;
    std::optional<std::int64_t> family_root_dataset_id;
    std::optional<std::int64_t> last_target_dataset_id;
    std::string recipe_json;
};

}  // namespace korvane::api::db
