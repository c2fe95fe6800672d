// `gen-events`: deterministic synthetic events for one ledger schema, written to standard output.
// Depends on services/ledger (schema configuration) and platform.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/gen_events/args.hpp"
#include "platform/base/error.hpp"
#include "services/ledger/config.hpp"

namespace korvane::commands::gen_events {

using Pools = std::map<std::string, std::vector<std::string>>;

std::uint64_t event_value_hash(std::uint64_t seed, std::uint64_t index, std::string_view field);
Result<std::int64_t> parse_time_ms(const std::optional<std::string>& text, std::int64_t fallback);
Result<Pools> parse_field_overrides(const std::vector<std::string>& values);
nlohmann::json generate_event(const ledger::LedgerSchema& schema, std::uint64_t index, std::uint64_t seed,
                              std::int64_t start_ms, std::int64_t end_ms, std::uint64_t cardinality, const Pools& pools);

// Writes the events to `out` (standard output for the command).
Status run_gen_events(const GenEventsArgs& args, std::FILE* out = stdout);

}  // namespace korvane::commands::gen_events
