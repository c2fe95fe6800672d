// The tool host's service configuration and the `toolhost` options. Depends on platform only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/records/record.hpp"

namespace korvane::toolhost {

// A managed tool host's own configuration text: a flat TOML document.
struct ToolhostServiceCfg {
    std::string plugin;
    std::string plugin_dir;
    std::optional<std::string> python;
    std::optional<std::string> lock_file;
    std::optional<std::string> cgroup_root;
    std::optional<std::size_t> max_active;
    std::optional<std::size_t> memory_mb;
    std::optional<std::size_t> temporary_disk_mb;
    std::optional<std::size_t> output_mb;
    std::optional<std::size_t> cpu_threads;
    std::optional<std::uint64_t> deadline_secs;

    friend bool operator==(const ToolhostServiceCfg&, const ToolhostServiceCfg&) = default;
};

KORVANE_RECORD(ToolhostServiceCfg, "ToolhostServiceCfg", skip_unknown,
    KV_FIELD(ToolhostServiceCfg, plugin),
    KV_FIELD(ToolhostServiceCfg, plugin_dir),
    KV_FIELD(ToolhostServiceCfg, python),
    KV_FIELD(ToolhostServiceCfg, lock_file),
    KV_FIELD(ToolhostServiceCfg, cgroup_root),
    KV_FIELD(ToolhostServiceCfg, max_active, as_usize),
    KV_FIELD(ToolhostServiceCfg, memory_mb, as_usize),
    KV_FIELD(ToolhostServiceCfg, temporary_disk_mb, as_usize),
    KV_FIELD(ToolhostServiceCfg, output_mb, as_usize),
    KV_FIELD(ToolhostServiceCfg, cpu_threads, as_usize),
    KV_FIELD(ToolhostServiceCfg, deadline_secs))

// Reads the text; the TOML reader's error when it is no such document.
Result<ToolhostServiceCfg> parse_toolhost_service_config(std::string_view text);

// Reads and checks what needs no look at the host; the error's message is the text to show.
Result<ToolhostServiceCfg> validate_toolhost_service_config(std::string_view text);

// `validate_toolhost_service_config`, then the files on this host and the limits' ranges.
Status check_toolhost_service_config(std::string_view text);

// The tool host child's words after the command word: `--bind` with `bind`, the plugin directory,
// `state_dir`, the managed runtime, then each limit that is set. The service token is not among
// them: it travels in the child's environment.
std::vector<std::string> toolhost_child_args(const ToolhostServiceCfg& cfg, std::string_view bind,
                                             std::string_view state_dir);

}  // namespace korvane::toolhost
