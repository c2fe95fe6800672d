// The benchmark service's `[bench]` section. Depends on platform/records only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include "platform/config/section.hpp"
#include "platform/records/record.hpp"

namespace korvane::bench {

// `[bench]`: settings of a load driver that this build does not contain; read and kept only.
struct BenchConfig {
    std::optional<std::string> bind;
    std::optional<std::string> default_ledger_base;
    std::optional<std::string> default_keyvault_base;
    std::optional<std::size_t> max_concurrent_runs;
    std::optional<std::size_t> keep_completed_runs;

    friend bool operator==(const BenchConfig&, const BenchConfig&) = default;
};

KORVANE_RECORD(BenchConfig, "BenchConfig", skip_unknown,
    KV_FIELD(BenchConfig, bind),
    KV_FIELD(BenchConfig, default_ledger_base),
    KV_FIELD(BenchConfig, default_keyvault_base),
    KV_FIELD(BenchConfig, max_concurrent_runs, as_usize),
    KV_FIELD(BenchConfig, keep_completed_runs, as_usize))

}  // namespace korvane::bench

template <>
inline constexpr std::string_view korvane::platform::config::section_key<korvane::bench::BenchConfig> = "bench";
