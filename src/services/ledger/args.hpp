// Parsed options of the `ledger` command with their built-in defaults.
// Data only: the option parser fills it, the `[ledger]` section is layered under it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::ledger {

// The member initialisers are the built-in defaults.
struct LedgerArgs {
    std::string bind{"127.0.0.1:8082"};
    std::filesystem::path data_root{"./data/ledger"};
    std::uint32_t num_buckets = 32;
    std::uint64_t max_body_bytes = 16777216;  // the option's default text is "16 MiB"
    std::uint64_t default_limit = 300;
    std::uint64_t max_limit = 5000;
    std::optional<std::filesystem::path> schema_file;
};

}  // namespace korvane::ledger
