// Option records of the commands: plain data filled by the option parser, with each built-in
// default held in one named constant that the parser and the configuration layering share.
// Depends on the standard library only (and on config records that options carry as lists).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::api {

// Options of `api` (and of the API server half of `serve`), in option order.
struct ApiArgs {
    std::string bind{"127.0.0.1:8090"};
    std::size_t max_concurrent_runs = 4;
    std::size_t log_buffer_lines = 5000;
    std::size_t run_history = 100;
    std::optional<std::string> cors_allow_origin;
    std::uint64_t scan_row_budget = 2000000;
    std::size_t max_files_per_scan = 5000;
    std::uint64_t exec_timeout_secs = 30;
    std::size_t max_rows_per_page = 2000;
    std::size_t max_export_rows = 1000000;
    std::size_t query_memory_mb = 4096;
    std::size_t research_temp_disk_mb = 8704;
    std::uint64_t research_ml_deadline_secs = 1800;
    std::size_t v3_read_concurrency = 3;
    std::string browse_mode{"local"};
    std::string browse_url{"http://127.0.0.1:8130"};
    std::optional<std::string> browse_token;

    std::string db_path{".korvane/korvane.db"};
    std::string platform_db_path{".korvane/platform.db"};
    std::string workspaces_root{"./data/workspaces"};
    std::optional<std::string> public_download_base_url;
    std::vector<std::filesystem::path> server_export_roots;
    bool library_allow_http_downloads = false;
    std::optional<std::filesystem::path> plugins_dir;
    std::uint64_t command_timeout_secs = 60;
    std::size_t command_output_max_bytes = 2097152;
    std::uint64_t postgres_connect_timeout_secs = 10;
    std::uint16_t postgres_max_preview_rows = 500;
    std::size_t postgres_import_concurrency = 2;
    std::uint64_t postgres_statement_timeout_secs = 3600;
    bool allow_plaintext_postgres = false;
    std::optional<std::string> korvane_bin;
    std::optional<std::string> fs_root;
    std::optional<std::string> root;
    bool no_auth = false;
    std::string default_user{"Default"};
    std::vector<std::string> menu_caps;
    std::optional<std::string> dashboard_note;
    bool dashboard_status_only = false;
    bool service_kiosk = false;
    bool allow_public_service_bind = false;
    bool disable_legacy_auth_token = false;
    std::int64_t audit_retention_days = 90;

    // No option fills this; only the `[api]` section does.
    std::vector<std::string> auto_start;

    friend bool operator==(const ApiArgs&, const ApiArgs&) = default;
};

}  // namespace korvane::api
