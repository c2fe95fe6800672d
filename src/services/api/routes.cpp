#include "services/api/routes.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

#include "platform/http/errors.hpp"
#include "platform/http/layers.hpp"
#include "services/api/api_error.hpp"
#include "services/api/auth_hooks.hpp"
#include "services/api/handlers/accounts/accounts_routes.hpp"
#include "services/api/handlers/auth/auth_routes.hpp"
#include "services/api/handlers/auth/flows.hpp"
#include "services/api/handlers/health/health.hpp"
#include "services/api/handlers/workspaces/workspaces_routes.hpp"
#include "services/api/legacy_table.hpp"
#include "services/api/state.hpp"

namespace korvane::api {

namespace {

namespace http = platform::http;
using http::verb;

constexpr std::optional<std::size_t> dflt = std::nullopt;
constexpr std::optional<std::size_t> mib256 = std::size_t{256} * 1024 * 1024;
constexpr std::optional<std::size_t> mib512 = std::size_t{512} * 1024 * 1024;
constexpr std::optional<std::size_t> unlimited = std::numeric_limits<std::size_t>::max();
constexpr Guard P = Guard::public_;
constexpr Guard A = Guard::protected_;

struct Row {
    std::string_view method;  // one method, or "ANY"
    std::string_view path;
    Guard guard;
    std::optional<std::size_t> limit;
    std::string_view area;  // names the area in the 501 answer until its handlers land
};

// Registration order: public routes, then the workspace library, then the protected routes by area.
constexpr Row kRows[] = {
    {"GET", "/downloads/:token", P, dflt, "Library downloads"},
    {"GET", "/health", P, dflt, "Authentication"},
    {"GET", "/version", P, dflt, "Authentication"},
    {"POST", "/auth/register", P, dflt, "Authentication"},
    {"POST", "/auth/login", P, dflt, "Authentication"},
    {"POST", "/auth/logout", P, dflt, "Authentication"},
    {"POST", "/auth/forgot-password", P, dflt, "Authentication"},
    {"POST", "/auth/reset-password", P, dflt, "Authentication"},
    {"GET", "/auth/me", P, dflt, "Authentication"},
    {"GET", "/auth/status", P, dflt, "Authentication"},
    {"GET", "/auth/token", P, dflt, "Authentication"},
    {"POST", "/auth/invitations/inspect", P, dflt, "Invitations"},
    {"POST", "/auth/invitations/accept", P, dflt, "Invitations"},
    {"GET", "/workspaces/:ws/library", A, dflt, "Workspace library"},
    {"GET", "/workspaces/:ws/folders", A, dflt, "Workspace library"},
    {"POST", "/workspaces/:ws/folders", A, dflt, "Workspace library"},
    {"GET", "/folders/:id", A, dflt, "Workspace library"},
    {"PATCH", "/folders/:id", A, dflt, "Workspace library"},
    {"DELETE", "/folders/:id", A, dflt, "Workspace library"},
    {"GET", "/folders/:id/grants", A, dflt, "Workspace library"},
    {"PUT", "/folders/:id/grants", A, dflt, "Workspace library"},
    {"DELETE", "/folders/:id/grants/:user", A, dflt, "Workspace library"},
    {"GET", "/shared/folders", A, dflt, "Workspace library"},
    {"GET", "/shared/library", A, dflt, "Workspace library"},
    {"POST", "/workspaces/:ws/library/move/preview", A, dflt, "Workspace library"},
    {"POST", "/workspaces/:ws/library/move", A, dflt, "Workspace library"},
    {"POST", "/workspaces/:ws/library/copy", A, dflt, "Workspace library"},
    {"GET", "/library/objects/:kind/:id", A, dflt, "Workspace library"},
    {"GET", "/library/objects/:kind/:id/access", A, dflt, "Workspace library"},
    {"GET", "/library/objects/:kind/:id/content", A, dflt, "Workspace library"},
    {"GET", "/library/objects/:kind/:id/grants", A, dflt, "Workspace library"},
    {"PUT", "/library/objects/:kind/:id/grants", A, dflt, "Workspace library"},
    {"DELETE", "/library/objects/:kind/:id/grants/:user", A, dflt, "Workspace library"},
    {"POST", "/workspaces/:ws/files/uploads", A, dflt, "Workspace library"},
    {"PUT", "/storage/operations/:id/content", A, unlimited, "Workspace library"},
    {"POST", "/workspaces/:ws/files/from-url", A, dflt, "Workspace library"},
    {"POST", "/workspaces/:ws/files/copy", A, dflt, "Workspace library"},
    {"GET", "/storage/operations/:id", A, dflt, "Workspace library"},
    {"GET", "/storage/operations", A, dflt, "Workspace library"},
    {"POST", "/storage/operations/:id/cancel", A, dflt, "Workspace library"},
    {"GET", "/files/:id/revisions", A, dflt, "Workspace library"},
    {"POST", "/files/:id/restore", A, dflt, "Workspace library"},
    {"DELETE", "/files/:id", A, dflt, "Workspace library"},
    {"GET", "/storage/export-roots", A, dflt, "Workspace library"},
    {"POST", "/files/:id/export-server", A, dflt, "Workspace library"},
    {"GET", "/files/:id/download", A, dflt, "Workspace library"},
    {"GET", "/files/:id/download-links", A, dflt, "Workspace library"},
    {"POST", "/files/:id/download-links", A, dflt, "Workspace library"},
    {"DELETE", "/files/:id/download-links/:link", A, dflt, "Workspace library"},
    {"GET", "/workspaces/:ws/library/public-downloads", A, dflt, "Workspace library"},
    {"PUT", "/workspaces/:ws/library/public-downloads", A, dflt, "Workspace library"},
    {"GET", "/table/schema", A, dflt, "Legacy table reads"},
    {"GET", "/table/rows", A, dflt, "Legacy table reads"},
    {"GET", "/table/stats", A, dflt, "Legacy table reads"},
    {"POST", "/v3/table/window", A, dflt, "Grid table"},
    {"POST", "/v3/table/duplicates", A, dflt, "Grid table"},
    {"POST", "/v3/table/duplicates/window", A, dflt, "Grid table"},
    {"POST", "/v3/table/marks", A, dflt, "Grid table"},
    {"POST", "/v3/table/mark-nav", A, dflt, "Grid table"},
    {"POST", "/v3/table/aggregate", A, dflt, "Grid table"},
    {"POST", "/v3/table/filter-values", A, dflt, "Grid table"},
    {"POST", "/v3/table/style-values", A, dflt, "Grid table"},
    {"POST", "/v3/table/tag-values", A, dflt, "Grid table"},
    {"POST", "/v3/table/pivot", A, dflt, "Grid table"},
    {"POST", "/v3/table/pivot.csv", A, dflt, "Grid table"},
    {"POST", "/v3/table/pivot.xlsx", A, dflt, "Grid table"},
    {"POST", "/v3/table/apply", A, mib256, "Grid table"},
    {"POST", "/v3/table/bulk-replace", A, dflt, "Grid table"},
    {"POST", "/v3/table/compact", A, dflt, "Grid table"},
    {"POST", "/v3/table/fill", A, dflt, "Grid table"},
    {"POST", "/v3/table/recalc-cells", A, dflt, "Grid table"},
    {"POST", "/v3/table/history", A, dflt, "Grid table"},
    {"POST", "/v3/table/head", A, dflt, "Grid table"},
    {"POST", "/v3/table/formula-calculation/status", A, dflt, "Grid table"},
    {"POST", "/v3/table/formula-calculation/ensure", A, dflt, "Grid table"},
    {"POST", "/v3/table/formula-calculation/rebuild", A, dflt, "Grid table"},
    {"POST", "/v3/table/formula-calculation/cancel", A, dflt, "Grid table"},
    {"GET", "/v3/table/presentation", A, dflt, "Grid table"},
    {"PUT", "/v3/table/presentation", A, dflt, "Grid table"},
    {"GET", "/v3/table/events", A, dflt, "Grid table"},
    {"PUT", "/v3/table/edit-presence", A, dflt, "Grid table"},
    {"POST", "/v3/table/journal-cell", A, dflt, "Grid table"},
    {"POST", "/v3/table/journal-row", A, dflt, "Grid table"},
    {"POST", "/v3/table/journal-row-latest", A, dflt, "Grid table"},
    {"POST", "/v3/table/journal-row-activity", A, dflt, "Grid table"},
    {"POST", "/v3/table/journal-row-times", A, dflt, "Grid table"},
    {"POST", "/v3/table/journal-commits", A, dflt, "Grid table"},
    {"POST", "/v3/table/restore", A, dflt, "Grid table"},
    {"POST", "/v3/table/fork", A, dflt, "Grid table"},
    {"POST", "/v3/table/merge-preview", A, dflt, "Grid table"},
    {"POST", "/v3/table/merge-repin", A, dflt, "Grid table"},
    {"POST", "/v3/table/validate", A, dflt, "Grid table"},
    {"GET", "/v3/table/formula-functions", A, dflt, "Grid table"},
    {"POST", "/v3/table/retype-preview", A, dflt, "Grid table"},
    {"GET", "/v3/table/export.csv", A, mib256, "Grid table"},
    {"POST", "/v3/table/export.csv", A, mib256, "Grid table"},
    {"GET", "/v3/table/export.xlsx", A, mib256, "Grid table"},
    {"POST", "/v3/table/export.xlsx", A, mib256, "Grid table"},
    {"GET", "/datasets", A, dflt, "Dataset catalogue"},
    {"POST", "/datasets", A, dflt, "Dataset catalogue"},
    {"GET", "/data-sources", A, dflt, "Data sources"},
    {"POST", "/data-sources", A, dflt, "Data sources"},
    {"GET", "/data-sources/:id", A, dflt, "Data sources"},
    {"PATCH", "/data-sources/:id", A, dflt, "Data sources"},
    {"DELETE", "/data-sources/:id", A, dflt, "Data sources"},
    {"POST", "/data-sources/:id/test", A, dflt, "Data sources"},
    {"POST", "/data-sources/:id/session", A, dflt, "Data sources"},
    {"DELETE", "/data-sources/:id/session/:session_id", A, dflt, "Data sources"},
    {"POST", "/data-sources/:id/catalog/relations", A, dflt, "Data sources"},
    {"POST", "/data-sources/:id/preview", A, dflt, "Data sources"},
    {"POST", "/data-sources/:id/imports", A, dflt, "Source imports"},
    {"GET", "/source-import-jobs", A, dflt, "Source imports"},
    {"GET", "/source-import-jobs/:id", A, dflt, "Source imports"},
    {"GET", "/source-import-jobs/:id/stream", A, dflt, "Source imports"},
    {"POST", "/source-import-jobs/:id/cancel", A, dflt, "Source imports"},
    {"POST", "/source-import-jobs/:id/retry", A, dflt, "Source imports"},
    {"GET", "/datasets/:dataset_id/filter-presets", A, dflt, "Filter presets"},
    {"POST", "/datasets/:dataset_id/filter-presets", A, dflt, "Filter presets"},
    {"GET", "/filter-presets/:id", A, dflt, "Filter presets"},
    {"PATCH", "/filter-presets/:id", A, dflt, "Filter presets"},
    {"DELETE", "/filter-presets/:id", A, dflt, "Filter presets"},
    {"POST", "/filter-presets/:id/revisions", A, dflt, "Filter presets"},
    {"POST", "/filter-presets/:id/resolve", A, dflt, "Filter presets"},
    {"GET", "/filter-presets/:id/shares", A, dflt, "Filter presets"},
    {"PUT", "/filter-presets/:id/shares", A, dflt, "Filter presets"},
    {"DELETE", "/filter-presets/:id/shares/:user_id", A, dflt, "Filter presets"},
    {"GET", "/reference-catalogs", A, dflt, "Reference catalogues and column dictionaries"},
    {"POST", "/reference-catalogs", A, dflt, "Reference catalogues and column dictionaries"},
    {"POST", "/reference-catalogs/adopt", A, dflt, "Reference catalogues and column dictionaries"},
    {"GET", "/reference-catalogs/:id", A, dflt, "Reference catalogues and column dictionaries"},
    {"DELETE", "/reference-catalogs/:id", A, dflt, "Reference catalogues and column dictionaries"},
    {"GET", "/reference-catalogs/:id/consumers", A, dflt, "Reference catalogues and column dictionaries"},
    {"PUT", "/datasets/:dataset_id/columns/:column_id/dictionary", A, dflt, "Reference catalogues and column dictionaries"},
    {"DELETE", "/datasets/:dataset_id/columns/:column_id/dictionary", A, dflt, "Reference catalogues and column dictionaries"},
    {"GET", "/datasets/:dataset_id/columns/:column_id/dictionary/options", A, dflt, "Reference catalogues and column dictionaries"},
    {"POST", "/datasets/:dataset_id/columns/:column_id/dictionary/create-from-values", A, dflt, "Reference catalogues and column dictionaries"},
    {"POST", "/datasets/:dataset_id/columns/:column_id/dictionary/refresh", A, dflt, "Reference catalogues and column dictionaries"},
    {"POST", "/datasets/:dataset_id/columns/:column_id/dictionary/preview", A, dflt, "Reference catalogues and column dictionaries"},
    {"POST", "/datasets/delete-batch", A, dflt, "Dataset batch operations and spreadsheet import"},
    {"POST", "/datasets/create-empty", A, dflt, "Dataset batch operations and spreadsheet import"},
    {"GET", "/datasets/xlsx-sheets", A, dflt, "Dataset batch operations and spreadsheet import"},
    {"POST", "/datasets/import-xlsx", A, dflt, "Dataset batch operations and spreadsheet import"},
    {"GET", "/smart-import/sessions", A, dflt, "Smart import"},
    {"POST", "/smart-import/sessions", A, dflt, "Smart import"},
    {"GET", "/smart-import/sessions/:id", A, dflt, "Smart import"},
    {"GET", "/smart-import/sessions/:id/explorer", A, dflt, "Smart import"},
    {"PUT", "/smart-import/sessions/:id/explorer/decisions", A, dflt, "Smart import"},
    {"POST", "/smart-import/sessions/:id/explorer/ask", A, dflt, "Smart import"},
    {"PUT", "/smart-import/sessions/:id/explorer/relations/:relation", A, dflt, "Smart import"},
    {"GET", "/smart-import/sessions/:id/source-window", A, dflt, "Smart import"},
    {"GET", "/workspaces/:workspace_id/datasets/:dataset_id/semantics", A, dflt, "Smart import"},
    {"GET", "/smart-import/sessions/:id/prepare", A, dflt, "Smart import"},
    {"POST", "/smart-import/sessions/:id/prepare", A, dflt, "Smart import"},
    {"POST", "/smart-import/sessions/:id/prepare/cancel", A, dflt, "Smart import"},
    {"GET", "/workspaces/:workspace_id/smart-import/sessions/:id/agent-context", A, dflt, "Smart import"},
    {"POST", "/smart-import/sessions/:id/sources", A, mib512, "Smart import"},
    {"POST", "/smart-import/sessions/:id/analyze", A, dflt, "Smart import"},
    {"POST", "/smart-import/sessions/:id/boundary-preview", A, dflt, "Smart import"},
    {"GET", "/smart-import/sessions/:id/suggestions", A, dflt, "Smart import"},
    {"POST", "/smart-import/sessions/:id/suggestions", A, dflt, "Smart import"},
    {"GET", "/smart-import/sessions/:id/regions", A, dflt, "Smart import"},
    {"GET", "/smart-import/sessions/:id/regions/:region/preview", A, dflt, "Smart import"},
    {"PUT", "/smart-import/sessions/:id/plan", A, dflt, "Smart import"},
    {"GET", "/smart-import/sessions/:id/plans/:revision", A, dflt, "Smart import"},
    {"POST", "/smart-import/sessions/:id/preview", A, dflt, "Smart import"},
    {"POST", "/smart-import/sessions/:id/commit", A, dflt, "Smart import"},
    {"GET", "/smart-import/sessions/:id/events", A, dflt, "Smart import"},
    {"GET", "/smart-import/sessions/:id/runs/:run/report", A, dflt, "Smart import"},
    {"POST", "/smart-import/sessions/:id/runs/:run/cancel", A, dflt, "Smart import"},
    {"GET", "/smart-import/recipes", A, dflt, "Smart import"},
    {"POST", "/smart-import/recipes", A, dflt, "Smart import"},
    {"POST", "/smart-import/recipes/:id/resolve", A, dflt, "Smart import"},
    {"POST", "/datasets/import-csv", A, dflt, "CSV and plan import"},
    {"POST", "/datasets/import-preview", A, dflt, "CSV and plan import"},
    {"POST", "/datasets/import-plan-preview", A, dflt, "CSV and plan import"},
    {"POST", "/datasets/detect-plan", A, dflt, "CSV and plan import"},
    {"POST", "/datasets/import-plan", A, dflt, "CSV and plan import"},
    {"GET", "/datasets/import-sample", A, dflt, "CSV and plan import"},
    {"POST", "/datasets/combine", A, dflt, "Combine and import advice"},
    {"POST", "/datasets/combine/stream", A, dflt, "Combine and import advice"},
    {"POST", "/datasets/combine/suggest", A, dflt, "Combine and import advice"},
    {"POST", "/datasets/combine/analyze", A, dflt, "Combine and import advice"},
    {"GET", "/datasets/combine/presets", A, dflt, "Combine and import advice"},
    {"POST", "/datasets/combine/presets", A, dflt, "Combine and import advice"},
    {"POST", "/datasets/combine/presets/:id/resolve", A, dflt, "Combine and import advice"},
    {"DELETE", "/datasets/combine/presets/:id", A, dflt, "Combine and import advice"},
    {"POST", "/datasets/import-suggest", A, dflt, "Combine and import advice"},
    {"GET", "/datasets/import-suggest/available", A, dflt, "Combine and import advice"},
    {"POST", "/datasets/import-layout-suggest", A, dflt, "Combine and import advice"},
    {"GET", "/datasets/:id", A, dflt, "Dataset records"},
    {"PATCH", "/datasets/:id", A, dflt, "Dataset records"},
    {"DELETE", "/datasets/:id", A, dflt, "Dataset records"},
    {"PATCH", "/datasets/:id/name", A, dflt, "Dataset records"},
    {"POST", "/datasets/create", A, dflt, "Dataset records"},
    {"PATCH", "/datasets/:id/update", A, dflt, "Dataset records"},
    {"DELETE", "/datasets/:id/delete", A, dflt, "Dataset records"},
    {"GET", "/datasets/:id/insights", A, dflt, "Dataset records"},
    {"GET", "/datasets/:id/lineage", A, dflt, "Dataset records"},
    {"GET", "/datasets/:id/grants", A, dflt, "Grants and access limits"},
    {"POST", "/datasets/:id/grants", A, dflt, "Grants and access limits"},
    {"DELETE", "/datasets/:id/grants/:user_id", A, dflt, "Grants and access limits"},
    {"GET", "/datasets/:id/access-limits/:user_id", A, dflt, "Grants and access limits"},
    {"PUT", "/datasets/:id/access-limits/:user_id", A, dflt, "Grants and access limits"},
    {"GET", "/datasets/shared", A, dflt, "Grants and access limits"},
    {"GET", "/shared/summary", A, dflt, "Grants and access limits"},
    {"GET", "/commands", A, dflt, "Commands and generated events"},
    {"GET", "/commands/:name", A, dflt, "Commands and generated events"},
    {"POST", "/commands/:name/run", A, dflt, "Commands and generated events"},
    {"GET", "/gen-events/config", A, dflt, "Commands and generated events"},
    {"PUT", "/gen-events/config", A, dflt, "Commands and generated events"},
    {"DELETE", "/gen-events/config", A, dflt, "Commands and generated events"},
    {"GET", "/fs/list", A, dflt, "File system"},
    {"GET", "/fs/scan", A, dflt, "File system"},
    {"POST", "/usage/ingest", A, dflt, "Usage"},
    {"GET", "/usage/settings", A, dflt, "Usage"},
    {"PUT", "/usage/settings", A, dflt, "Usage"},
    {"GET", "/usage/analytics", A, dflt, "Usage"},
    {"POST", "/fs/upload", A, unlimited, "Upload"},
    {"GET", "/services", A, dflt, "Services"},
    {"POST", "/services", A, dflt, "Services"},
    {"GET", "/services/summary", A, dflt, "Services"},
    {"POST", "/services/stop-all", A, dflt, "Services"},
    {"GET", "/services/:id", A, dflt, "Services"},
    {"DELETE", "/services/:id", A, dflt, "Services"},
    {"PATCH", "/services/:id/config", A, dflt, "Services"},
    {"GET", "/services/:id/wb/settings", A, dflt, "Services"},
    {"PUT", "/services/:id/wb/settings", A, dflt, "Services"},
    {"POST", "/services/:id/wb/test", A, dflt, "Services"},
    {"POST", "/services/:id/wb/fetch", A, dflt, "Services"},
    {"GET", "/services/:id/wb/runs", A, dflt, "Services"},
    {"POST", "/services/:id/wb/runs/:run_id/cancel", A, dflt, "Services"},
    {"POST", "/services/:id/start", A, dflt, "Services"},
    {"POST", "/services/:id/stop", A, dflt, "Services"},
    {"POST", "/services/:id/rotate-token", A, dflt, "Services"},
    {"GET", "/chats", A, dflt, "Chats and implementation plans"},
    {"POST", "/chats", A, dflt, "Chats and implementation plans"},
    {"GET", "/chats/:id", A, dflt, "Chats and implementation plans"},
    {"PATCH", "/chats/:id", A, dflt, "Chats and implementation plans"},
    {"DELETE", "/chats/:id", A, dflt, "Chats and implementation plans"},
    {"GET", "/chats/:id/messages", A, dflt, "Chats and implementation plans"},
    {"POST", "/chats/:id/messages", A, dflt, "Chats and implementation plans"},
    {"GET", "/implementation-plans", A, dflt, "Chats and implementation plans"},
    {"POST", "/implementation-plans", A, dflt, "Chats and implementation plans"},
    {"GET", "/implementation-plans/:id", A, dflt, "Chats and implementation plans"},
    {"POST", "/implementation-plans/:id/revisions", A, dflt, "Chats and implementation plans"},
    {"GET", "/insights", A, dflt, "Insights, charts and workspace dashboards"},
    {"POST", "/insights", A, dflt, "Insights, charts and workspace dashboards"},
    {"POST", "/charts/query", A, dflt, "Insights, charts and workspace dashboards"},
    {"GET", "/workspaces/:workspace_id/dashboards", A, dflt, "Insights, charts and workspace dashboards"},
    {"POST", "/workspaces/:workspace_id/dashboards", A, dflt, "Insights, charts and workspace dashboards"},
    {"GET", "/workspaces/:workspace_id/research/catalog", A, dflt, "Research"},
    {"GET", "/workspaces/:workspace_id/research/tasks", A, dflt, "Research"},
    {"GET", "/workspaces/:workspace_id/research/preparation/schema", A, dflt, "Research"},
    {"POST", "/workspaces/:workspace_id/research/materialize-sql", A, dflt, "Research"},
    {"POST", "/workspaces/:workspace_id/research/studies/:id/validate", A, dflt, "Research"},
    {"POST", "/workspaces/:workspace_id/research/studies/:id/marts/bind", A, dflt, "Research"},
    {"GET", "/workspaces/:workspace_id/research/studies", A, dflt, "Research"},
    {"POST", "/workspaces/:workspace_id/research/studies", A, dflt, "Research"},
    {"GET", "/workspaces/:workspace_id/research/studies/:id", A, dflt, "Research"},
    {"PATCH", "/workspaces/:workspace_id/research/studies/:id", A, dflt, "Research"},
    {"GET", "/workspaces/:workspace_id/research/studies/:id/revisions/:revision", A, dflt, "Research"},
    {"POST", "/workspaces/:workspace_id/research/studies/:id/proposals", A, dflt, "Research"},
    {"GET", "/workspaces/:workspace_id/research/studies/:id/proposals/:proposal_id", A, dflt, "Research"},
    {"POST", "/workspaces/:workspace_id/research/studies/:id/proposals/:proposal_id/apply", A, dflt, "Research"},
    {"POST", "/workspaces/:workspace_id/research/studies/:id/profiles", A, dflt, "Research"},
    {"POST", "/workspaces/:workspace_id/research/studies/:id/profiles/resolve", A, dflt, "Research"},
    {"POST", "/workspaces/:workspace_id/research/studies/:id/preparation/preview", A, dflt, "Research"},
    {"GET", "/workspaces/:workspace_id/research/studies/:id/runs", A, dflt, "Research"},
    {"POST", "/workspaces/:workspace_id/research/studies/:id/runs", A, dflt, "Research"},
    {"GET", "/workspaces/:workspace_id/research/studies/:study_id/runs/:id", A, dflt, "Research"},
    {"POST", "/workspaces/:workspace_id/research/studies/:study_id/runs/:id/cancel", A, dflt, "Research"},
    {"GET", "/workspaces/:workspace_id/research/studies/:study_id/runs/:id/results", A, dflt, "Research"},
    {"POST", "/workspaces/:workspace_id/research/studies/:study_id/runs/:id/publish", A, dflt, "Research"},
    {"GET", "/workspaces/:workspace_id/research/studies/:study_id/runs/:id/publications", A, dflt, "Research"},
    {"GET", "/workspaces/:workspace_id/research/studies/:study_id/runs/:id/figures", A, dflt, "Research"},
    {"GET", "/workspaces/:workspace_id/research/runs", A, dflt, "Research"},
    {"GET", "/workspaces/:workspace_id/research/runs/:id", A, dflt, "Research"},
    {"GET", "/workspaces/:workspace_id/research/runs/:id/events", A, dflt, "Research"},
    {"POST", "/workspaces/:workspace_id/research/runs/:id/cancel", A, dflt, "Research"},
    {"GET", "/workspaces/:workspace_id/research/runs/:id/results", A, dflt, "Research"},
    {"GET", "/dashboards/:id", A, dflt, "Dashboards and analytics"},
    {"DELETE", "/dashboards/:id", A, dflt, "Dashboards and analytics"},
    {"PUT", "/dashboards/:id/document", A, dflt, "Dashboards and analytics"},
    {"GET", "/workspaces/:workspace_id/dashboards/:id", A, dflt, "Dashboards and analytics"},
    {"POST", "/workspaces/:workspace_id/dashboards/:id/render-snapshot", A, dflt, "Dashboards and analytics"},
    {"POST", "/workspaces/:workspace_id/dashboard-proposals", A, dflt, "Dashboards and analytics"},
    {"GET", "/workspaces/:workspace_id/dashboard-proposals/:proposal_id", A, dflt, "Dashboards and analytics"},
    {"POST", "/workspaces/:workspace_id/dashboard-proposals/:proposal_id/apply", A, dflt, "Dashboards and analytics"},
    {"POST", "/dashboards/:id/duplicate", A, dflt, "Dashboards and analytics"},
    {"POST", "/dashboards/:id/blocks/from-insight", A, dflt, "Dashboards and analytics"},
    {"GET", "/insights/:id/dashboards", A, dflt, "Dashboards and analytics"},
    {"POST", "/dashboards/:id/render-snapshot", A, dflt, "Dashboards and analytics"},
    {"POST", "/analytics/query", A, dflt, "Dashboards and analytics"},
    {"GET", "/workspaces/:workspace_id/analytics/:dataset_id/schema", A, dflt, "Dashboards and analytics"},
    {"POST", "/workspaces/:workspace_id/analytics/:dataset_id/query", A, dflt, "Dashboards and analytics"},
    {"POST", "/workspaces/:workspace_id/analytics/:dataset_id/preview", A, dflt, "Dashboards and analytics"},
    {"POST", "/analytics/preview", A, dflt, "Dashboards and analytics"},
    {"POST", "/insights/:id/query", A, dflt, "Dashboards and analytics"},
    {"GET", "/charts/:dataset_id/schema", A, dflt, "Dashboards and analytics"},
    {"GET", "/recent-items", A, dflt, "Recent items"},
    {"POST", "/recent-items", A, dflt, "Recent items"},
    {"GET", "/insights/:id", A, dflt, "Insight records"},
    {"PATCH", "/insights/:id", A, dflt, "Insight records"},
    {"DELETE", "/insights/:id", A, dflt, "Insight records"},
    {"GET", "/workspaces", A, dflt, "Workspaces"},
    {"POST", "/workspaces", A, dflt, "Workspaces"},
    {"GET", "/workspaces/:id", A, dflt, "Workspaces"},
    {"PATCH", "/workspaces/:id", A, dflt, "Workspaces"},
    {"DELETE", "/workspaces/:id", A, dflt, "Workspaces"},
    {"GET", "/workspaces/:id/import-type-rules", A, dflt, "Workspaces"},
    {"PUT", "/workspaces/:id/import-type-rules", A, dflt, "Workspaces"},
    {"DELETE", "/workspaces/:id/import-type-rules", A, dflt, "Workspaces"},
    {"GET", "/workspaces/:id/datasets", A, dflt, "Workspaces"},
    {"GET", "/workspaces/:id/discovery", A, dflt, "Workspaces"},
    {"POST", "/workspaces/:id/discovery/inspect", A, dflt, "Workspaces"},
    {"POST", "/workspaces/:id/discovery/combine/suggest", A, dflt, "Workspaces"},
    {"POST", "/workspaces/:id/discovery/combine/analyze", A, dflt, "Workspaces"},
    {"GET", "/workspaces/:id/members", A, dflt, "Workspaces"},
    {"POST", "/workspaces/:id/members", A, dflt, "Workspaces"},
    {"DELETE", "/workspaces/:id/members/:user_id", A, dflt, "Workspaces"},
    {"GET", "/workspaces/shared", A, dflt, "Workspaces"},
    {"GET", "/tools", A, dflt, "Tools and jobs"},
    {"POST", "/tools/cleanse/analyze", A, dflt, "Tools and jobs"},
    {"GET", "/tools/settings", A, dflt, "Tools and jobs"},
    {"PUT", "/tools/:name/settings", A, dflt, "Tools and jobs"},
    {"POST", "/tools/:name/run", A, dflt, "Tools and jobs"},
    {"GET", "/jobs", A, dflt, "Tools and jobs"},
    {"GET", "/jobs/:id", A, dflt, "Tools and jobs"},
    {"GET", "/jobs/:id/stream", A, dflt, "Tools and jobs"},
    {"GET", "/jobs/:id/log", A, dflt, "Tools and jobs"},
    {"POST", "/jobs/:id/cancel", A, dflt, "Tools and jobs"},
    {"POST", "/jobs/:id/retry", A, dflt, "Tools and jobs"},
    {"POST", "/jobs/:id/resume", A, dflt, "Tools and jobs"},
    {"GET", "/analytics_config/widgets", A, dflt, "Analytics widget configuration"},
    {"GET", "/analytics_config/widgets/:kind", A, dflt, "Analytics widget configuration"},
    {"POST", "/analytics_config/validate", A, dflt, "Analytics widget configuration"},
    {"POST", "/analytics_config/suggest", A, dflt, "Analytics widget configuration"},
    {"GET", "/explore/sqlite", A, dflt, "Metadata explorer"},
    {"GET", "/explore/sqlite/export", A, dflt, "Metadata explorer"},
    {"GET", "/audit", A, dflt, "Audit"},
    {"GET", "/mail/config", A, dflt, "Mail"},
    {"PUT", "/mail/config", A, dflt, "Mail"},
    {"POST", "/mail/test", A, dflt, "Mail"},
    {"GET", "/mail/outbox", A, dflt, "Mail"},
    {"POST", "/mail/outbox/:id/retry", A, dflt, "Mail"},
    {"ANY", "/workspaces/:workspace_id/mcp", A, dflt, "Workspace MCP endpoint and service gateway"},
    {"ANY", "/svc/:id", A, dflt, "Workspace MCP endpoint and service gateway"},
    {"ANY", "/svc/:id/*rest", A, dflt, "Workspace MCP endpoint and service gateway"},
    {"GET", "/system/info", A, dflt, "System administration"},
    {"GET", "/system/diagnostics", A, dflt, "System administration"},
    {"POST", "/system/action", A, dflt, "System administration"},
    {"PATCH", "/system/config", A, dflt, "System administration"},
    {"POST", "/system/update", A, dflt, "System administration"},
    {"GET", "/system/update/capabilities", A, dflt, "System administration"},
    {"PATCH", "/system/update/source", A, dflt, "System administration"},
    {"GET", "/auth/sessions", A, dflt, "Sessions, tokens and password change"},
    {"DELETE", "/auth/sessions/:id", A, dflt, "Sessions, tokens and password change"},
    {"POST", "/auth/change-password", A, dflt, "Sessions, tokens and password change"},
    {"GET", "/auth/tokens", A, dflt, "Sessions, tokens and password change"},
    {"POST", "/auth/tokens", A, dflt, "Sessions, tokens and password change"},
    {"DELETE", "/auth/tokens/:id", A, dflt, "Sessions, tokens and password change"},
    {"GET", "/users", A, dflt, "Users, groups and invitations"},
    {"POST", "/users", A, dflt, "Users, groups and invitations"},
    {"POST", "/users/temporary", A, dflt, "Users, groups and invitations"},
    {"GET", "/users/directory", A, dflt, "Users, groups and invitations"},
    {"POST", "/users/groups", A, dflt, "Users, groups and invitations"},
    {"PATCH", "/users/groups/:id", A, dflt, "Users, groups and invitations"},
    {"DELETE", "/users/groups/:id", A, dflt, "Users, groups and invitations"},
    {"POST", "/users/invitations", A, dflt, "Users, groups and invitations"},
    {"POST", "/users/invitations/:id/resend", A, dflt, "Users, groups and invitations"},
    {"DELETE", "/users/invitations/:id", A, dflt, "Users, groups and invitations"},
    {"PATCH", "/users/:id", A, dflt, "Users, groups and invitations"},
    {"DELETE", "/users/:id", A, dflt, "Users, groups and invitations"},
    {"POST", "/users/:id/password", A, dflt, "Users, groups and invitations"},
    {"POST", "/users/:id/temporary-password", A, dflt, "Users, groups and invitations"},
    {"POST", "/users/:id/sessions/revoke-all", A, dflt, "Users, groups and invitations"},
    {"POST", "/users/:id/roles/:role_id", A, dflt, "Users, groups and invitations"},
    {"DELETE", "/users/:id/roles/:role_id", A, dflt, "Users, groups and invitations"},
    {"POST", "/users/:id/groups/:group_id", A, dflt, "Users, groups and invitations"},
    {"DELETE", "/users/:id/groups/:group_id", A, dflt, "Users, groups and invitations"},
    {"GET", "/capabilities", A, dflt, "Capabilities and roles"},
    {"GET", "/roles", A, dflt, "Capabilities and roles"},
    {"POST", "/roles", A, dflt, "Capabilities and roles"},
    {"PATCH", "/roles/:id", A, dflt, "Capabilities and roles"},
    {"DELETE", "/roles/:id", A, dflt, "Capabilities and roles"},
};

verb method_of(std::string_view m) {
    if (m == "GET") return verb::get;
    if (m == "POST") return verb::post;
    if (m == "PUT") return verb::put;
    if (m == "PATCH") return verb::patch;
    if (m == "DELETE") return verb::delete_;
    throw std::logic_error("unknown method in the route table: " + std::string(m));
}

using Key = std::pair<std::string_view, std::string_view>;

// Handlers built so far, by method and path; every other row answers 501.
std::map<Key, http::Route> built_handlers(const std::shared_ptr<ApiState>& state) {
    std::map<Key, http::Route> h;
    h[{"GET", "/health"}] = handlers::health::health(state);
    h[{"GET", "/version"}] = handlers::health::version();
    h[{"GET", "/table/schema"}] = legacy_table_schema(state);
    h[{"GET", "/table/rows"}] = legacy_table_rows(state);
    h[{"GET", "/table/stats"}] = legacy_table_stats(state);
    namespace auth = handlers::auth;
    h[{"POST", "/auth/login"}] = auth::login(state);
    h[{"POST", "/auth/logout"}] = auth::logout(state);
    h[{"GET", "/auth/me"}] = auth::me(state);
    h[{"GET", "/auth/status"}] = auth::status(state);
    h[{"GET", "/auth/token"}] = auth::legacy_token(state);
    h[{"GET", "/auth/sessions"}] = auth::list_sessions(state);
    h[{"DELETE", "/auth/sessions/:id"}] = auth::revoke_session(state);
    h[{"POST", "/auth/tokens"}] = auth::create_token(state);
    h[{"GET", "/auth/tokens"}] = auth::list_tokens(state);
    h[{"DELETE", "/auth/tokens/:id"}] = auth::revoke_token(state);
    h[{"POST", "/auth/register"}] = auth::register_user(state);
    h[{"POST", "/auth/forgot-password"}] = auth::forgot_password(state);
    h[{"POST", "/auth/reset-password"}] = auth::reset_password(state);
    h[{"POST", "/auth/change-password"}] = auth::change_required_password(state);
    h[{"GET", "/capabilities"}] = auth::list_capabilities(state);
    h[{"GET", "/roles"}] = auth::list_roles(state);
    h[{"POST", "/roles"}] = auth::create_role(state);
    h[{"PATCH", "/roles/:id"}] = auth::update_role(state);
    h[{"DELETE", "/roles/:id"}] = auth::delete_role(state);
    namespace accounts = handlers::accounts;
    h[{"GET", "/users"}] = accounts::list_users(state);
    h[{"POST", "/users"}] = accounts::create_user(state);
    h[{"POST", "/users/temporary"}] = accounts::create_temporary_user(state);
    h[{"GET", "/users/directory"}] = accounts::user_directory(state);
    h[{"POST", "/users/groups"}] = accounts::create_group(state);
    h[{"PATCH", "/users/groups/:id"}] = accounts::update_group(state);
    h[{"DELETE", "/users/groups/:id"}] = accounts::delete_group(state);
    h[{"POST", "/users/invitations"}] = accounts::create_invitation(state);
    h[{"POST", "/users/invitations/:id/resend"}] = accounts::resend_invitation(state);
    h[{"DELETE", "/users/invitations/:id"}] = accounts::revoke_invitation(state);
    h[{"PATCH", "/users/:id"}] = accounts::update_user(state);
    h[{"DELETE", "/users/:id"}] = accounts::delete_user(state);
    h[{"POST", "/users/:id/password"}] = accounts::set_password(state);
    h[{"POST", "/users/:id/temporary-password"}] = accounts::issue_temporary_password(state);
    h[{"POST", "/users/:id/sessions/revoke-all"}] = accounts::revoke_all_sessions(state);
    h[{"POST", "/users/:id/roles/:role_id"}] = accounts::assign_role(state);
    h[{"DELETE", "/users/:id/roles/:role_id"}] = accounts::unassign_role(state);
    h[{"POST", "/users/:id/groups/:group_id"}] = accounts::assign_group(state);
    h[{"DELETE", "/users/:id/groups/:group_id"}] = accounts::unassign_group(state);
    h[{"POST", "/auth/invitations/inspect"}] = accounts::inspect_invitation(state);
    h[{"POST", "/auth/invitations/accept"}] = accounts::accept_invitation(state);
    h[{"GET", "/audit"}] = accounts::list_audit(state);
    namespace workspaces = handlers::workspaces;
    h[{"GET", "/workspaces"}] = workspaces::list_workspaces(state);
    h[{"POST", "/workspaces"}] = workspaces::create_workspace(state);
    h[{"GET", "/workspaces/:id"}] = workspaces::get_workspace(state);
    h[{"PATCH", "/workspaces/:id"}] = workspaces::update_workspace(state);
    h[{"DELETE", "/workspaces/:id"}] = workspaces::delete_workspace(state);
    h[{"GET", "/workspaces/:id/datasets"}] = workspaces::list_workspace_datasets(state);
    h[{"GET", "/workspaces/:id/members"}] = workspaces::list_members(state);
    h[{"POST", "/workspaces/:id/members"}] = workspaces::create_member(state);
    h[{"DELETE", "/workspaces/:id/members/:user_id"}] = workspaces::revoke_member(state);
    h[{"GET", "/workspaces/shared"}] = workspaces::list_shared_workspaces(state);
    h[{"GET", "/workspaces/:id/discovery"}] = workspaces::discovery_catalog(state);
    h[{"GET", "/recent-items"}] = workspaces::list_recents(state);
    h[{"POST", "/recent-items"}] = workspaces::record_recent(state);
    return h;
}

void add_rows(http::Router& r, Guard guard, std::map<Key, http::Route>& built) {
    for (const Row& row : kRows) {
        if (row.guard != guard) continue;
        http::Route h;
        if (auto it = built.find(Key{row.method, row.path}); it != built.end()) {
            h = std::move(it->second);
            built.erase(it);
        } else {
            h = http::Route{not_built(row.area), nullptr};
        }
        if (row.method == "ANY") {
            r.any(row.path, std::move(h.handler));
            continue;
        }
        // Innermost, so that the guards answer first and the handler never sees an oversized body.
        h = std::move(h).layer(http::refuse_declared_oversize());
        if (row.limit) r.route(method_of(row.method), row.path, std::move(h), *row.limit);
        else r.route(method_of(row.method), row.path, std::move(h));
    }
}

}  // namespace

http::Handler not_built(std::string_view area) {
    auto reply = std::make_shared<const http::ErrorReply>(not_built_reply(area.empty() ? "this endpoint" : area));
    return [reply](http::Request&) -> http::asio::awaitable<http::Response> { co_return http::error_response(*reply); };
}

const std::vector<RouteRow>& route_rows() {
    static const std::vector<RouteRow> rows = [] {
        std::vector<RouteRow> out;
        for (const Row& r : kRows) out.push_back(RouteRow{r.method, r.path, r.guard, r.limit});
        return out;
    }();
    return rows;
}

namespace {

http::Router guarded(const std::shared_ptr<ApiState>& state, std::map<Key, http::Route>& built) {
    http::Router r;
    add_rows(r, Guard::protected_, built);
    AuthLayers guards = auth_layers(state);
    // Each wrap encloses the previous one: a request meets same_origin_guard first.
    r.layer(guards.password_change_gate);
    r.layer(guards.require_authenticated);
    r.layer(guards.same_origin_guard);
    return r;
}

}  // namespace

http::Router protected_router(const std::shared_ptr<ApiState>& state) {
    auto built = built_handlers(state);
    return guarded(state, built);
}

http::Router api_router(const std::shared_ptr<ApiState>& state) {
    auto built = built_handlers(state);
    http::Router r;
    add_rows(r, Guard::public_, built);
    r.merge(guarded(state, built));
    // A handler whose method and path are not in the table would never be reached.
    if (!built.empty()) {
        throw std::logic_error("handler for a route missing from the table: " + std::string(built.begin()->first.first) +
                               " " + std::string(built.begin()->first.second));
    }
    return r;
}

}  // namespace korvane::api
