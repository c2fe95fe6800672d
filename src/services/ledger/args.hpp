// Parsed options of the `ledger` command and their built-in defaults.
// Data only: the option parser fills it, the `[ledger]` section is layered under it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::ledger {

namespace ledger_defaults {
inline constexpr std::string_view bind = "127.0.0.1:8082";
inline constexpr std::string_view data_root = "./data/ledger";
inline constexpr std::uint32_t num_buckets = 32;
// The option parser reads the text form; layering compares against the value.
inline constexpr std::string_view max_body_bytes_text = "16 MiB";
inline constexpr std::uint64_t max_body_bytes = 16777216;
inline constexpr std::uint64_t default_limit = 300;
inline constexpr std::uint64_t max_limit = 5000;
}  // namespace ledger_defaults

struct LedgerArgs {
    std::string bind{ledger_defaults::bind};
    std::filesystem::path data_root{ledger_defaults::data_root};
    std::uint32_t num_buckets = ledger_defaults::num_buckets;
    std::uint64_t max_body_bytes = ledger_defaults::max_body_bytes;
    std::uint64_t default_limit = ledger_defaults::default_limit;
    std::uint64_t max_limit = ledger_defaults::max_limit;
    std::optional<std::filesystem::path> schema_file;
};

}  // namespace korvane::ledger
