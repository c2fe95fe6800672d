// Small records and texts that the API core keeps for the services that exchange them, so that every
// reader and writer agrees on their names: condition operators, the audit listing, a scope query,
// the sharing request bodies, the heatmap body and the byte budget of snapshot files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/error.hpp"
#include "platform/records/record.hpp"
#include "services/api/identity/admin_records.hpp"

namespace korvane::api {

enum class Operator { eq, ne, lt, le, gt, ge, contains, starts_with, ends_with, is_null, is_not_null, is_finite };
KORVANE_ENUM(Operator, "Operator", "eq", "ne", "lt", "le", "gt", "ge", "contains", "starts_with", "ends_with",
             "is_null", "is_not_null", "is_finite")

// How the grid engine's messages name a column's type family.
enum class TypeFamily { numeric, text, temporal, boolean, unknown };
std::string_view type_family_name(TypeFamily family);

struct AuditListQuery {
    std::optional<std::string> action;
    std::optional<std::uint64_t> limit;
};
KORVANE_RECORD(AuditListQuery, "AuditListQuery", skip_unknown, field("action", &AuditListQuery::action),
               field("limit", &AuditListQuery::limit))

struct AuditListResp {
    std::vector<identity::AuditEvent> events;
};
KORVANE_RECORD(AuditListResp, "AuditListResp", skip_unknown, field("events", &AuditListResp::events))

// The workspace, runspace or research a request is scoped to.
struct ScopeQuery {
    std::optional<std::int64_t> workspace_id;
    std::optional<std::int64_t> runspace_id;
    std::optional<std::int64_t> research_id;
};
KORVANE_RECORD(ScopeQuery, "ScopeQuery", skip_unknown, field("workspace_id", &ScopeQuery::workspace_id),
               field("runspace_id", &ScopeQuery::runspace_id), field("research_id", &ScopeQuery::research_id))

// Sharing bodies; the role values belong to the handlers that read them.
struct CreateGrantReq {
    std::string email;
    std::string role;
    bool can_export = false;
};
KORVANE_RECORD(CreateGrantReq, "CreateGrantReq", skip_unknown, field("email", &CreateGrantReq::email),
               field("role", &CreateGrantReq::role), field("can_export", &CreateGrantReq::can_export, defaulted))

struct CreateMemberReq {
    std::string email;
    std::string role;
    bool can_export = false;
};
KORVANE_RECORD(CreateMemberReq, "CreateMemberReq", skip_unknown, field("email", &CreateMemberReq::email),
               field("role", &CreateMemberReq::role), field("can_export", &CreateMemberReq::can_export, defaulted))

struct PutFilterPresetShareReq {
    std::string email;
    std::string role;
};
KORVANE_RECORD(PutFilterPresetShareReq, "PutFilterPresetShareReq", skip_unknown,
               field("email", &PutFilterPresetShareReq::email), field("role", &PutFilterPresetShareReq::role))

// The result of an analytics heatmap as its answer writes it.
struct HeatmapAxisItem {
    std::string id;
    std::string label;
};
struct HeatmapResult {
    std::vector<HeatmapAxisItem> rows;
    std::vector<HeatmapAxisItem> columns;
    // One list per row, one value per column; none where the cell has no value.
    std::vector<std::vector<std::optional<double>>> cells;
    bool truncated = false;
};
// {"rows":[{"id","label"}],"columns":[...],"cells":[[n|null]],"truncated":b}; non-finite numbers are null.
nlohmann::ordered_json heatmap_json(const HeatmapResult& result);

// What is left of a snapshot file's byte allowance: a write is taken whole or not at all.
class SnapshotByteBudget {
public:
    explicit SnapshotByteBudget(std::uint64_t bytes) : left_(bytes) {}
    // Takes `n` bytes from the allowance, or fails with "snapshot file byte limit exceeded" taking nothing.
    Status take(std::size_t n);
    std::uint64_t left() const { return left_; }

private:
    std::uint64_t left_;
};

// "snapshot: {}" around a failure of the snapshot transport.
Error snapshot_error(const Error& cause);
// "formula calculation {} is {}" for a calculation not in a state to be read.
std::string formula_calculation_state_text(std::string_view calculation_id, std::string_view state);

}  // namespace korvane::api
