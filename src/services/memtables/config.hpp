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
    KV_FIELD(MemTablesConfig, bind),
    KV_FIELD(MemTablesConfig, parquet_dirs),
    KV_FIELD(MemTablesConfig, max_limit, as_usize),
    KV_FIELD(MemTablesConfig, query_timeout_secs),
    KV_FIELD(MemTablesConfig, preload_enabled),
    KV_FIELD(MemTablesConfig, preload_where),
    KV_FIELD(MemTablesConfig, preload_limit_rows, as_usize),
    KV_FIELD(MemTablesConfig, preload_max_bytes),
    KV_FIELD(MemTablesConfig, df_target_partitions, as_usize),
    KV_FIELD(MemTablesConfig, aws_region),
    KV_FIELD(MemTablesConfig, gcp_service_account),
    KV_FIELD(MemTablesConfig, watch_enabled),
    KV_FIELD(MemTablesConfig, watch_debounce_ms),
    KV_FIELD(MemTablesConfig, watch_stability_secs),
    KV_FIELD(MemTablesConfig, watch_stability_poll_secs))

}  // namespace korvane::memtables
