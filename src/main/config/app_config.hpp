// Configuration: the TOML file's fifteen sections as one process-wide record and its loading. Each
// section's record and rules live with the subsystem that owns it; this root only gathers them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "services/api/config.hpp"
#include "services/bench/config.hpp"
#include "services/browse/config.hpp"
#include "event_log/config.hpp"
#include "services/flow/config.hpp"
#include "services/insights/config.hpp"
#include "services/keyvault/config.hpp"
#include "services/ledger/config.hpp"
#include "services/memtables/config.hpp"
#include "services/metrics/config.hpp"
#include "services/pipeline/config.hpp"
#include "services/runspace/config.hpp"
#include "platform/logging/config.hpp"
#include "services/ui/config.hpp"
#include "main/config/update.hpp"
#include "platform/base/error.hpp"
#include "platform/records/record.hpp"

namespace korvane::config {

// The root record: one field per section, in file order. An absent section takes its record's
// default (every key unset, except the event log's own defaults).
struct AppConfig {
    logging::TracingConfig tracing;
    flow::FlowConfig flow;
    memtables::MemTablesConfig memtables;
    api::ApiConfig api;
    ledger::LedgerConfig ledger;
    keyvault::KeyVaultConfig keyvault;
    browse::BrowseNodeConfig browse;
    insights::InsightsConfig insights;
    metrics::MetricsConfig metrics;
    bench::BenchConfig bench;
    ui::UiConfig ui;
    runspace::RunspaceConfig runspace;
    pipeline::PipelineConfig pipeline;
    UpdateConfig update;
    event_log::EventLogConfig event_log;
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

}  // namespace korvane::config
