#include "services/api/config.hpp"

#include "platform/config/layering.hpp"

namespace korvane::api {

using platform::config::layer_default;
using platform::config::layer_absent;

api::ApiArgs apply_api_config(api::ApiArgs a, const ApiConfig& s) {
    namespace d = api::api_defaults;
    layer_default(a.bind, d::bind, s.bind);
    layer_default(a.max_concurrent_runs, d::max_concurrent_runs, s.max_concurrent_runs);
    layer_default(a.log_buffer_lines, d::log_buffer_lines, s.log_buffer_lines);
    layer_default(a.run_history, d::run_history, s.run_history);
    layer_absent(a.cors_allow_origin, s.cors_allow_origin);
    layer_default(a.scan_row_budget, d::scan_row_budget, s.scan_row_budget);
    layer_default(a.max_files_per_scan, d::max_files_per_scan, s.max_files_per_scan);
    layer_default(a.exec_timeout_secs, d::exec_timeout_secs, s.exec_timeout_secs);
    layer_default(a.max_rows_per_page, d::max_rows_per_page, s.max_rows_per_page);
    layer_default(a.research_temp_disk_mb, d::research_temp_disk_mb, s.research_temp_disk_mb);
    layer_default(a.research_ml_deadline_secs, d::research_ml_deadline_secs, s.research_ml_deadline_secs);
    layer_default(a.db_path, d::db_path, s.db_path);
    layer_default(a.platform_db_path, d::platform_db_path, s.platform_db_path);
    layer_default(a.workspaces_root, d::workspaces_root, s.workspaces_root);
    layer_absent(a.public_download_base_url, s.public_download_base_url);
    if (a.server_export_roots.empty()) a.server_export_roots = s.server_export_roots;
    if (!a.library_allow_http_downloads) a.library_allow_http_downloads = s.library_allow_http_downloads.value_or(false);
    layer_default(a.command_timeout_secs, d::command_timeout_secs, s.command_timeout_secs);
    layer_default(a.command_output_max_bytes, d::command_output_max_bytes, s.command_output_max_bytes);
    layer_absent(a.korvane_bin, s.korvane_bin);
    // Sandbox root: --fs-root, then the file, then the friendlier --root (which itself stays as given).
    if (!a.fs_root) a.fs_root = s.fs_root ? s.fs_root : a.root;
    if (a.auto_start.empty()) a.auto_start = s.auto_start;
    return a;
}


}  // namespace korvane::api
