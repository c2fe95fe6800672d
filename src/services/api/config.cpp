#include "services/api/config.hpp"

#include "platform/config/layering.hpp"

namespace korvane::api {

using platform::config::layer_section;
using platform::config::under;

api::ApiArgs apply_api_config(api::ApiArgs a, const ApiConfig& s) {
    using A = api::ApiArgs;
    using C = ApiConfig;
    layer_section(a, s, under(&A::bind, &C::bind), under(&A::max_concurrent_runs, &C::max_concurrent_runs),
                  under(&A::log_buffer_lines, &C::log_buffer_lines), under(&A::run_history, &C::run_history),
                  under(&A::cors_allow_origin, &C::cors_allow_origin),
                  under(&A::scan_row_budget, &C::scan_row_budget),
                  under(&A::max_files_per_scan, &C::max_files_per_scan),
                  under(&A::exec_timeout_secs, &C::exec_timeout_secs),
                  under(&A::max_rows_per_page, &C::max_rows_per_page),
                  under(&A::research_temp_disk_mb, &C::research_temp_disk_mb),
                  under(&A::research_ml_deadline_secs, &C::research_ml_deadline_secs),
                  under(&A::db_path, &C::db_path), under(&A::platform_db_path, &C::platform_db_path),
                  under(&A::workspaces_root, &C::workspaces_root),
                  under(&A::public_download_base_url, &C::public_download_base_url),
                  under(&A::server_export_roots, &C::server_export_roots),
                  under(&A::library_allow_http_downloads, &C::library_allow_http_downloads),
                  under(&A::command_timeout_secs, &C::command_timeout_secs),
                  under(&A::command_output_max_bytes, &C::command_output_max_bytes),
                  under(&A::korvane_bin, &C::korvane_bin), under(&A::auto_start, &C::auto_start));
    // Sandbox root: --fs-root, then the file, then the friendlier --root (which itself stays as given).
    if (!a.fs_root) a.fs_root = s.fs_root ? s.fs_root : a.root;
    return a;
}

}  // namespace korvane::api
