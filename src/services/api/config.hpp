// The API server's `[api]` section, its options and their layering; the `serve` command; the servers list of
// the services' API documents. Depends on platform (cli, config, records, logging) only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "services/api/args.hpp"
#include "platform/records/record.hpp"
#include "platform/config/path_value.hpp"

namespace korvane::api {

// The `[api]` section: file-level settings of the API server. Every key is optional.
struct ApiConfig {
    std::optional<std::string> bind;
    std::optional<std::size_t> max_concurrent_runs;
    std::optional<std::size_t> log_buffer_lines;
    std::optional<std::size_t> run_history;
    std::optional<std::string> cors_allow_origin;
    std::optional<std::uint64_t> scan_row_budget;
    std::optional<std::size_t> max_files_per_scan;
    std::optional<std::uint64_t> exec_timeout_secs;
    std::optional<std::size_t> max_rows_per_page;
    std::optional<std::string> db_path;
    std::optional<std::string> platform_db_path;
    std::optional<std::string> workspaces_root;
    std::optional<std::string> public_download_base_url;
    std::vector<std::filesystem::path> server_export_roots;
    std::optional<bool> library_allow_http_downloads;
    std::optional<std::uint64_t> command_timeout_secs;
    std::optional<std::size_t> command_output_max_bytes;
    std::optional<std::size_t> research_temp_disk_mb;
    std::optional<std::uint64_t> research_ml_deadline_secs;
    std::optional<std::string> korvane_bin;
    std::optional<std::string> fs_root;
    std::vector<std::string> auto_start;

    friend bool operator==(const ApiConfig&, const ApiConfig&) = default;
};

// Lays the `[api]` section under the parsed `api` options: an option still at its built-in
// default yields to a set key; `fs_root` falls back to the file, then to `--root`.
api::ApiArgs apply_api_config(api::ApiArgs args, const ApiConfig& section);

KORVANE_RECORD(ApiConfig, "ApiConfig", skip_unknown,
    KV_FIELD(ApiConfig, bind),
    KV_FIELD(ApiConfig, max_concurrent_runs, as_usize),
    KV_FIELD(ApiConfig, log_buffer_lines, as_usize),
    KV_FIELD(ApiConfig, run_history, as_usize),
    KV_FIELD(ApiConfig, cors_allow_origin),
    KV_FIELD(ApiConfig, scan_row_budget),
    KV_FIELD(ApiConfig, max_files_per_scan, as_usize),
    KV_FIELD(ApiConfig, exec_timeout_secs),
    KV_FIELD(ApiConfig, max_rows_per_page, as_usize),
    KV_FIELD(ApiConfig, db_path),
    KV_FIELD(ApiConfig, platform_db_path),
    KV_FIELD(ApiConfig, workspaces_root),
    KV_FIELD(ApiConfig, public_download_base_url),
    KV_FIELD(ApiConfig, server_export_roots, defaulted),
    KV_FIELD(ApiConfig, library_allow_http_downloads),
    KV_FIELD(ApiConfig, command_timeout_secs),
    KV_FIELD(ApiConfig, command_output_max_bytes, as_usize),
    KV_FIELD(ApiConfig, research_temp_disk_mb, as_usize),
    KV_FIELD(ApiConfig, research_ml_deadline_secs),
    KV_FIELD(ApiConfig, korvane_bin),
    KV_FIELD(ApiConfig, fs_root),
    KV_FIELD(ApiConfig, auto_start, defaulted))

}  // namespace korvane::api
