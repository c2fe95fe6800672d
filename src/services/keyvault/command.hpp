#pragma once

#include "services/keyvault/config.hpp"
#include "platform/cli/option_set.hpp"
#include "services/keyvault/args.hpp"

namespace korvane::keyvault {

// The `keyvault` command (also `key-vault`): 48 options with `KORVANE_KEYVAULT_*` fallbacks.
platform::cli::Command keyvault_command();
Result<KeyVaultArgs> read_keyvault_args(const platform::cli::Matches& m);
std::expected<KeyVaultArgs, platform::cli::Exit> try_parse_keyvault_args(
    std::span<const std::string> words, const platform::cli::EnvLookup& env = platform::cli::process_env());
// Parses (help and errors end the process) and lays the process-wide `[keyvault]` section under
// the options.
KeyVaultArgs parse_keyvault_args(std::span<const std::string> words, const KeyVaultConfig& section);

// A decimal floating-point text: optional sign, digits with an optional fraction and exponent, or
// inf / infinity / nan in any case. Anything else, the empty text included, is refused.
std::expected<double, platform::cli::ValueError> read_float(std::string_view text);

}  // namespace korvane::keyvault
