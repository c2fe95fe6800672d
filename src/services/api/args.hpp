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

// Built-in defaults of the `api` command (also the values the `[api]` layering compares against).
namespace api_defaults {
inline constexpr std::string_view bind = "127.0.0.1:8090";
inline constexpr std::size_t max_concurrent_runs = 4;
inline constexpr std::size_t log_buffer_lines = 5000;
inline constexpr std::size_t run_history = 100;
inline constexpr std::uint64_t scan_row_budget = 2000000;
inline constexpr std::size_t max_files_per_scan = 5000;
inline constexpr std::uint64_t exec_timeout_secs = 30;
inline constexpr std::size_t max_rows_per_page = 2000;
inline constexpr std::size_t max_export_rows = 1000000;
inline constexpr std::size_t query_memory_mb = 4096;
inline constexpr std::size_t research_temp_disk_mb = 8704;
inline constexpr std::uint64_t research_ml_deadline_secs = 1800;
inline constexpr std::size_t v3_read_concurrency = 3;
inline constexpr std::string_view browse_mode = "local";
inline constexpr std::string_view browse_url = "http://127.0.0.1:8130";
inline constexpr std::string_view db_path = ".korvane/korvane.db";
inline constexpr std::string_view platform_db_path = ".korvane/platform.db";
inline constexpr std::string_view workspaces_root = "./data/workspaces";
inline constexpr std::uint64_t command_timeout_secs = 60;
inline constexpr std::size_t command_output_max_bytes = 2097152;
inline constexpr std::uint64_t postgres_connect_timeout_secs = 10;
inline constexpr std::uint16_t postgres_max_preview_rows = 500;
inline constexpr std::size_t postgres_import_concurrency = 2;
inline constexpr std::uint64_t postgres_statement_timeout_secs = 3600;
inline constexpr std::string_view default_user = "Default";
inline constexpr std::int64_t audit_retention_days = 90;
}  // namespace api_defaults

// Options of `api` (and of the API server half of `serve`), in option order.
struct ApiArgs {
    std::string bind{api_defaults::bind};
    std::size_t max_concurrent_runs = api_defaults::max_concurrent_runs;
    std::size_t log_buffer_lines = api_defaults::log_buffer_lines;
    std::size_t run_history = api_defaults::run_history;
    std::optional<std::string> cors_allow_origin;
    std::uint64_t scan_row_budget = api_defaults::scan_row_budget;
    std::size_t max_files_per_scan = api_defaults::max_files_per_scan;
    std::uint64_t exec_timeout_secs = api_defaults::exec_timeout_secs;
    std::size_t max_rows_per_page = api_defaults::max_rows_per_page;
    std::size_t max_export_rows = api_defaults::max_export_rows;
    std::size_t query_memory_mb = api_defaults::query_memory_mb;
    std::size_t research_temp_disk_mb = api_defaults::research_temp_disk_mb;
    std::uint64_t research_ml_deadline_secs = api_defaults::research_ml_deadline_secs;
    std::size_t v3_read_concurrency = api_defaults::v3_read_concurrency;
    std::string browse_mode{api_defaults::browse_mode};
    std::string browse_url{api_defaults::browse_url};
    std::optional<std::string> browse_token;

    std::string db_path{api_defaults::db_path};
    std::string platform_db_path{api_defaults::platform_db_path};
    std::string workspaces_root{api_defaults::workspaces_root};
    std::optional<std::string> public_download_base_url;
    std::vector<std::filesystem::path> server_export_roots;
    bool library_allow_http_downloads = false;
    std::optional<std::filesystem::path> plugins_dir;
    std::uint64_t command_timeout_secs = api_defaults::command_timeout_secs;
    std::size_t command_output_max_bytes = api_defaults::command_output_max_bytes;
    std::uint64_t postgres_connect_timeout_secs = api_defaults::postgres_connect_timeout_secs;
    std::uint16_t postgres_max_preview_rows = api_defaults::postgres_max_preview_rows;
    std::size_t postgres_import_concurrency = api_defaults::postgres_import_concurrency;
    std::uint64_t postgres_statement_timeout_secs = api_defaults::postgres_statement_timeout_secs;
    bool allow_plaintext_postgres = false;
    std::optional<std::string> korvane_bin;
    std::optional<std::string> fs_root;
    std::optional<std::string> root;
    bool no_auth = false;
    std::string default_user{api_defaults::default_user};
    std::vector<std::string> menu_caps;
    std::optional<std::string> dashboard_note;
    bool dashboard_status_only = false;
    bool service_kiosk = false;
    bool allow_public_service_bind = false;
    bool disable_legacy_auth_token = false;
    std::int64_t audit_retention_days = api_defaults::audit_retention_days;

    // No option fills this; only the `[api]` section does.
    std::vector<std::string> auto_start;

    friend bool operator==(const ApiArgs&, const ApiArgs&) = default;
};

}  // namespace korvane::api
