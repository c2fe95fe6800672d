#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::pipeline {

namespace pipeline_defaults {
inline constexpr std::string_view bind = "0.0.0.0:7980";
inline constexpr std::string_view run_root = "./.korvane/pipeline/runs";
inline constexpr std::string_view data_root = "./data/pipeline-ledger";
inline constexpr std::string_view spec_inbox = "./.korvane/pipeline/inbox";
inline constexpr std::uint64_t limit = 20;
}  // namespace pipeline_defaults

struct PipelineValidateArgs {
    std::string spec;
    bool print = false;
    std::optional<std::string> plugins_dir;
    friend bool operator==(const PipelineValidateArgs&, const PipelineValidateArgs&) = default;
};

struct PipelineRunArgs {
    std::string spec;
    std::vector<std::string> inputs;
    std::string run_root{pipeline_defaults::run_root};
    std::string data_root{pipeline_defaults::data_root};
    bool no_cache = false;
    std::optional<std::string> plugins_dir;
    friend bool operator==(const PipelineRunArgs&, const PipelineRunArgs&) = default;
};

struct PipelineStatusArgs {
    std::string run_id;
    std::string data_root{pipeline_defaults::data_root};
    bool json = false;
    friend bool operator==(const PipelineStatusArgs&, const PipelineStatusArgs&) = default;
};

struct PipelineListArgs {
    std::uint64_t limit = pipeline_defaults::limit;
    std::string data_root{pipeline_defaults::data_root};
    friend bool operator==(const PipelineListArgs&, const PipelineListArgs&) = default;
};

struct PipelineEventsTailArgs {
    std::string schema;
    std::uint64_t limit = pipeline_defaults::limit;
    std::optional<std::string> filter;
    std::string data_root{pipeline_defaults::data_root};
    bool json = false;
    friend bool operator==(const PipelineEventsTailArgs&, const PipelineEventsTailArgs&) = default;
};

struct PipelineEventsEmitArgs {
    std::string schema;
    std::string body;
    std::string data_root{pipeline_defaults::data_root};
    friend bool operator==(const PipelineEventsEmitArgs&, const PipelineEventsEmitArgs&) = default;
};

using PipelineEventsArgs = std::variant<PipelineEventsTailArgs, PipelineEventsEmitArgs>;

// Options of `pipeline serve`: the only subcommand the `[pipeline]` section reaches.
struct PipelineServeArgs {
    std::string bind{pipeline_defaults::bind};
    std::string run_root{pipeline_defaults::run_root};
    std::string data_root{pipeline_defaults::data_root};
    std::string spec_inbox{pipeline_defaults::spec_inbox};
    friend bool operator==(const PipelineServeArgs&, const PipelineServeArgs&) = default;
};

using PipelineSubcommand = std::variant<PipelineValidateArgs, PipelineRunArgs, PipelineStatusArgs,
                                        PipelineListArgs, PipelineEventsArgs, PipelineServeArgs>;

// Options of `pipeline`: the chosen subcommand.
struct PipelineArgs {
    PipelineSubcommand subcommand;
};

}  // namespace korvane::pipeline
