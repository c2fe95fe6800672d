// Schema steps of the stores built on korvane.db by other subsystems (smart import, library,
// dashboards, research, insights). Their tables are not built yet: each step is a named no-op that the
// owning store fills in, so the open already calls them in their final order.
#include "services/api/db/db.hpp"

namespace korvane::api::db {

Status Db::ensure_smart_import_sessions_schema() const { return {}; }
Status Db::ensure_smart_import_runs_schema() const { return {}; }
Status Db::ensure_smart_import_preparations_table() const { return {}; }
Status Db::ensure_smart_import_explorer_table() const { return {}; }
Status Db::ensure_wb_modules_table() const { return {}; }

Status Db::migrate_library_schema() const { return {}; }

Status Db::ensure_dashboards_schema() const { return {}; }
Status Db::migrate_dashboards_layout() const { return {}; }
Status Db::ensure_dashboard_overview_column() const { return {}; }
Status Db::ensure_dashboard_appearance_column() const { return {}; }
Status Db::ensure_dashboard_page_design_columns() const { return {}; }
Status Db::ensure_dashboard_proposals_schema() const { return {}; }

Status Db::ensure_research_studies_table() const { return {}; }
Status Db::ensure_research_snapshots_table() const { return {}; }
Status Db::ensure_research_runs_tables() const { return {}; }
Status Db::ensure_research_run_events_table() const { return {}; }
Status Db::ensure_research_finalization_intents_table() const { return {}; }
Status Db::ensure_research_artifact_pins_table() const { return {}; }
Status Db::ensure_research_publications_table() const { return {}; }
Status Db::ensure_research_prepared_inputs_table() const { return {}; }
Status Db::ensure_research_run_parameters_column() const { return {}; }
Status Db::ensure_research_method_definitions() const { return {}; }
Status Db::ensure_research_profiles_table() const { return {}; }
Status Db::ensure_research_run_diagnostic_column() const { return {}; }

Status Db::backfill_insight_widget_kind() const { return {}; }

}  // namespace korvane::api::db
