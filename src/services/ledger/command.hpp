#pragma once

#include "services/ledger/config.hpp"
#include "platform/cli/option_set.hpp"
#include "services/ledger/args.hpp"

namespace korvane::ledger {

// The `ledger` command: seven options with `KORVANE_LEDGER_*` fallbacks.
platform::cli::Command ledger_command();
Result<LedgerArgs> read_ledger_args(const platform::cli::Matches& m);
std::expected<LedgerArgs, platform::cli::Exit> try_parse_ledger_args(
    std::span<const std::string> words, const platform::cli::EnvLookup& env = platform::cli::process_env());
// Help and errors end the process.
LedgerArgs parse_ledger_args(std::span<const std::string> words);

// The ledger's settings: the options over the `[ledger]` section, schema entries checked.
Result<ledger::LedgerSettings> ledger_settings(const LedgerArgs& args, const LedgerConfig& section);

}  // namespace korvane::ledger
