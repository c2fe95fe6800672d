// The memory-table service's `[memtables]` section. Depends on platform/records and platform/config.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/config/byte_size.hpp"
#include "platform/records/record.hpp"

// `[memtables]`: read, type-checked and kept so one file serves every build; nothing here acts on it.
namespace korvane::memtables {

struct MemTablesConfig {
    std::optional<std::string> bind;
    std::optional<std::vector<std::string>> parquet_dirs;
    std::optional<std::size_t> max_limit;
    std::optional<std::uint64_t> query_timeout_secs;
    std::optional<bool> preload_enabled;
    std::optional<std::string> preload_where;
    std::optional<std::size_t> preload_limit_rows;
    std::optional<platform::config::ByteSize> preload_max_bytes;
    std::optional<std::size_t> df_target_partitions;
    std::optional<std::string> aws_region;
    std::optional<std::string> gcp_service_account;
    std::optional<bool> watch_enabled;
    std::optional<std::uint64_t> watch_debounce_ms;
    std::optional<std::uint64_t> watch_stability_secs;
    std::optional<std::uint64_t> watch_stability_poll_secs;

    friend bool operator==(const MemTablesConfig&, const MemTablesConfig&) = default;
};

KORVANE_RECORD(MemTablesConfig, "MemTablesConfig", skip_unknown,
    field("bind", &MemTablesConfig::bind),
    field("parquet_dirs", &MemTablesConfig::parquet_dirs),
    field("max_limit", &MemTablesConfig::max_limit, as_usize),
    field("query_timeout_secs", &MemTablesConfig::query_timeout_secs),
    field("preload_enabled", &MemTablesConfig::preload_enabled),
    field("preload_where", &MemTablesConfig::preload_where),
    field("preload_limit_rows", &MemTablesConfig::preload_limit_rows, as_usize),
    field("preload_max_bytes", &MemTablesConfig::preload_max_bytes),
    field("df_target_partitions", &MemTablesConfig::df_target_partitions, as_usize),
    field("aws_region", &MemTablesConfig::aws_region),
    field("gcp_service_account", &MemTablesConfig::gcp_service_account),
    field("watch_enabled", &MemTablesConfig::watch_enabled),
    field("watch_debounce_ms", &MemTablesConfig::watch_debounce_ms),
    field("watch_stability_secs", &MemTablesConfig::watch_stability_secs),
    field("watch_stability_poll_secs", &MemTablesConfig::watch_stability_poll_secs))

}  // namespace korvane::memtables
