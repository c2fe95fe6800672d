// Configuration: the TOML file's fifteen sections as one process-wide record, their loading, and
// the layering of each section under its command's options.
// Depends on platform/base, platform/records (the record codec) and the option records in main/options.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "main/config/api.hpp"
#include "main/config/bench.hpp"
#include "main/config/browse.hpp"
#include "main/config/event_log.hpp"
#include "main/config/flow.hpp"
#include "main/config/insights.hpp"
#include "main/config/keyvault.hpp"
#include "main/config/ledger.hpp"
#include "main/config/memtables.hpp"
#include "main/config/metrics.hpp"
#include "main/config/pipeline.hpp"
#include "main/config/runspace.hpp"
#include "main/config/tracing.hpp"
#include "main/config/ui.hpp"
#include "main/config/update.hpp"
#include "platform/base/error.hpp"
#include "platform/records/record.hpp"

namespace korvane::config {

// The root record: one field per section, in file order. An absent section takes its record's
// default (every key unset, except the event log's own defaults).
struct AppConfig {
    TracingConfig tracing;
    FlowConfig flow;
    MemTablesConfig memtables;
    ApiConfig api;
    LedgerConfig ledger;
    KeyVaultConfig keyvault;
    BrowseNodeConfig browse;
    InsightsConfig insights;
    MetricsConfig metrics;
    BenchConfig bench;
    UiConfig ui;
    RunspaceConfig runspace;
    PipelineConfig pipeline;
    UpdateConfig update;
    EventLogConfig event_log;
};

KORVANE_RECORD(AppConfig, "AppConfig", skip_unknown,
    field("tracing", &AppConfig::tracing, defaulted),
    field("flow", &AppConfig::flow, defaulted),
    field("memtables", &AppConfig::memtables, defaulted),
    field("api", &AppConfig::api, defaulted),
    field("ledger", &AppConfig::ledger, defaulted),
    field("keyvault", &AppConfig::keyvault, defaulted),
    field("browse", &AppConfig::browse, defaulted),
    field("insights", &AppConfig::insights, defaulted),
    field("metrics", &AppConfig::metrics, defaulted),
    field("bench", &AppConfig::bench, defaulted),
    field("ui", &AppConfig::ui, defaulted),
    field("runspace", &AppConfig::runspace, defaulted),
    field("pipeline", &AppConfig::pipeline, defaulted),
    field("update", &AppConfig::update, defaulted),
    field("event_log", &AppConfig::event_log, defaulted))

// Reads the file at `path` into the configuration; without a path, the defaults (no file is opened).
// Errors: "reading config file {}" (cause: the OS error or "stream did not contain valid UTF-8"),
// "parsing config file {}" (cause: the TOML reader's message).
Result<AppConfig> load_app_config(const std::optional<std::string>& path);

// Reads a whole TOML document into the configuration.
Result<AppConfig> parse_app_config_toml(std::string_view text);

// Keeps `config` for the rest of the process unless a value is already held (the first one wins).
void store_app_config(AppConfig config);

// The process-wide configuration; the defaults when nothing was stored before the first read.
const AppConfig& app_config();

// The section records a managed service's configuration text may hold, and their table keys.
template <class Section>
inline constexpr std::string_view service_section_key = {};
template <> inline constexpr std::string_view service_section_key<KeyVaultConfig> = "keyvault";
template <> inline constexpr std::string_view service_section_key<MetricsConfig> = "metrics";
template <> inline constexpr std::string_view service_section_key<PipelineConfig> = "pipeline";
template <> inline constexpr std::string_view service_section_key<BenchConfig> = "bench";
template <> inline constexpr std::string_view service_section_key<InsightsConfig> = "insights";
template <> inline constexpr std::string_view service_section_key<RunspaceConfig> = "runspace";
template <> inline constexpr std::string_view service_section_key<LedgerConfig> = "ledger";

template <class Section>
concept ServiceSection = !service_section_key<Section>.empty();

// Reads one section out of a managed service's configuration text; every other top-level key is
// skipped unread. No value when the section is absent; the TOML reader's error on a bad text.
template <ServiceSection Section>
Result<std::optional<Section>> parse_service_section(std::string_view text) {
    KV_TRY(auto root, platform::records::parse_toml(text));
    return platform::records::read_toml_section<Section>(*root, service_section_key<Section>, text);
}

}  // namespace korvane::config
