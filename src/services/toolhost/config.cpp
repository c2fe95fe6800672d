#include "services/toolhost/config.hpp"

#include <filesystem>
#include <system_error>

#include "platform/text/text.hpp"

namespace korvane::toolhost {

using platform::text::is_blank;
namespace {

bool is_file(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

struct Limit {
    std::string_view key;
    std::uint64_t value;
    std::uint64_t lo, hi;
};

}  // namespace

Result<ToolhostServiceCfg> parse_toolhost_service_config(std::string_view text) {
    return platform::records::parse_toml_record<ToolhostServiceCfg>(text);
}

Result<ToolhostServiceCfg> validate_toolhost_service_config(std::string_view text) {
    auto cfg = parse_toolhost_service_config(text);
    if (!cfg) return failf("invalid TOML: {}", cfg.error().message());
    if (is_blank(cfg->plugin)) return fail("`plugin` is required: the manifest name of the plugin this host serves");
    if (is_blank(cfg->plugin_dir)) return fail("`plugin_dir` is required: the directory holding manifest.json");
    if (cfg->python.has_value() != cfg->lock_file.has_value())
        return fail("`python` and `lock_file` must be given together: a managed runtime needs both");
    return cfg;
}

Status check_toolhost_service_config(std::string_view text) {
    KV_TRY(const auto cfg, validate_toolhost_service_config(text));
    if (!is_file(std::filesystem::path(cfg.plugin_dir) / "manifest.json"))
        return failf("plugin_dir {} has no manifest.json on this host", cfg.plugin_dir);
    if (cfg.python && !is_file(*cfg.python)) return failf("python {} is not a file on this host", *cfg.python);
    if (cfg.lock_file && !is_file(*cfg.lock_file)) return failf("lock_file {} is not a file on this host", *cfg.lock_file);

    const std::uint64_t temporary_disk_mb = cfg.temporary_disk_mb.value_or(1024);
    const Limit limits[] = {
        {"max_active", cfg.max_active.value_or(1), 1, 16},
        {"memory_mb", cfg.memory_mb.value_or(1024), 64, 65536},
        {"temporary_disk_mb", temporary_disk_mb, 1, 65536},
        {"output_mb", cfg.output_mb.value_or(512), 1, temporary_disk_mb},
        {"cpu_threads", cfg.cpu_threads.value_or(2), 1, 64},
        {"deadline_secs", cfg.deadline_secs.value_or(300), 1, 3600},
    };
    for (const auto& l : limits) {
        if (l.value < l.lo || l.value > l.hi)
            return failf("{} = {} is outside the toolhost range {}..={}", l.key, l.value, l.lo, l.hi);
    }
    return {};
}

std::vector<std::string> toolhost_child_args(const ToolhostServiceCfg& cfg, std::string_view bind,
                                             std::string_view state_dir) {
    std::vector<std::string> args{"--bind", std::string(bind), "--plugin-dir", cfg.plugin_dir, "--state-dir",
                                  std::string(state_dir)};
    if (cfg.python && cfg.lock_file) {
        args.insert(args.end(), {"--python", *cfg.python, "--lock-file", *cfg.lock_file});
    }
    if (cfg.cgroup_root) args.insert(args.end(), {"--cgroup-root", *cfg.cgroup_root});
    const auto number = [&](const char* option, const auto& v) {
        if (v) args.insert(args.end(), {option, std::to_string(*v)});
    };
    number("--max-active", cfg.max_active);
    number("--memory-mb", cfg.memory_mb);
    number("--temporary-disk-mb", cfg.temporary_disk_mb);
    number("--output-mb", cfg.output_mb);
    number("--cpu-threads", cfg.cpu_threads);
    number("--deadline-secs", cfg.deadline_secs);
    return args;
}

}  // namespace korvane::toolhost
