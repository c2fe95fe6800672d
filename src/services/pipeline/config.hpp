// The pipeline service's `[pipeline]` section, its options and their layering. Depends on platform only.
#pragma once

#include <optional>
#include <string>

#include "services/pipeline/args.hpp"
#include "platform/config/section.hpp"
#include "platform/records/record.hpp"

namespace korvane::pipeline {

// The `[pipeline]` section: settings of `pipeline serve`, and the only source of its token.
struct PipelineConfig {
    std::optional<std::string> bind;
    std::optional<std::string> data_root;
    std::optional<std::string> run_root;
    std::optional<std::string> spec_inbox;
    std::optional<std::string> svc_token;

    friend bool operator==(const PipelineConfig&, const PipelineConfig&) = default;
};

// What `pipeline serve` runs with after layering.
struct PipelineServeSettings {
    pipeline::PipelineServeArgs args;
    // Absent also when the file's token is blank: a blank token must never authenticate anyone.
    std::optional<std::string> svc_token;

    friend bool operator==(const PipelineServeSettings&, const PipelineServeSettings&) = default;
};

// Lays `[pipeline]` under the `pipeline serve` options. `bind` compares as text, the three
// directories as paths ("./data/pipeline-ledger/" is still the default).
PipelineServeSettings apply_pipeline_config(pipeline::PipelineServeArgs args, const PipelineConfig& section);

KORVANE_RECORD(PipelineConfig, "PipelineConfig", skip_unknown,
    KV_FIELD(PipelineConfig, bind),
    KV_FIELD(PipelineConfig, data_root),
    KV_FIELD(PipelineConfig, run_root),
    KV_FIELD(PipelineConfig, spec_inbox),
    KV_FIELD(PipelineConfig, svc_token))

}  // namespace korvane::pipeline

template <>
inline constexpr std::string_view korvane::platform::config::section_key<korvane::pipeline::PipelineConfig> = "pipeline";
