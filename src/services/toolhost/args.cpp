#include "services/toolhost/args.hpp"

#include "platform/config/options.hpp"

#include "platform/cli/option_set.hpp"

namespace korvane::toolhost {

using platform::config::read_options;
using platform::cli::parse_or_exit;
using platform::cli::try_parse_command_args;

using platform::cli::Arg;
using platform::cli::ArgGroup;
using platform::cli::Command;
using platform::cli::Matches;
using platform::cli::ValueParser;

namespace {

Arg host_option(std::string id) {
    Arg a = Arg::option(std::move(id));
    a.env_var("KORVANE_TOOLHOST_" + a.value_name);
    return a;
}
Arg host_number(std::string id, std::uint64_t def) {
    return host_option(std::move(id)).kind(ValueParser::u64()).default_(std::to_string(def));
}

std::optional<std::filesystem::path> as_path(std::optional<std::string> v) {
    if (!v) return std::nullopt;
    return std::filesystem::path(*v);
}

}  // namespace

Command toolhost_command() {
    const ToolhostServeArgs d;  // the built-in defaults
    Command cmd("toolhost");
    cmd.about = "Plugin execution host (docs/plugin-sdk.md)";
    cmd.arg(host_option("bind").default_(std::string(d.bind)).with_help(
             "Bind address. NEVER expose publicly (the supervisor refuses a non-loopback bind)"))
        .arg(host_option("plugin_dir")
                 .kind(ValueParser::path())
                 .must()
                 .with_help("Plugin directory containing manifest.json + the entry file"))
        .arg(Arg::option("token")
                 .secret_env("KORVANE_TOOLHOST_TOKEN")
                 .must()
                 .with_help("REQUIRED shared-secret bearer (prefer the env var \xE2\x80\x94 argv leaks through `ps`; "
                            "the supervisor injects it like svc_token)"))
        .arg(host_option("python")
                 .kind(ValueParser::path())
                 .with_help("Operator-installed interpreter. Must be paired with --lock-file"))
        .arg(host_option("lock_file")
                 .kind(ValueParser::path())
                 .with_help("Immutable dependency lock for the configured interpreter"))
        .arg(host_option("state_dir")
                 .kind(ValueParser::path())
                 .with_help("Durable job claims and receipts; required for a managed ML runtime"))
        .arg(host_option("cgroup_root")
                 .kind(ValueParser::path())
                 .with_help("Dedicated delegated cgroup v2 root (Linux only). Enables hard tree memory/CPU/process "
                            "limits and restart-time orphan termination"))
        .arg(host_number("max_active", d.max_active).with_help("Maximum concurrent workers in this host"))
        .arg(host_number("memory_mb", d.memory_mb)
                 .with_help("Per-worker reserved memory, and Linux address-space limit, in MiB"))
        .arg(host_number("temporary_disk_mb", d.temporary_disk_mb)
                 .env_var("KORVANE_TOOLHOST_TEMP_DISK_MB")
                 .with_help("Per-worker aggregate scratch/output budget in MiB"))
        .arg(host_number("output_mb", d.output_mb).with_help("Per-worker final output budget in MiB"))
        .arg(host_number("cpu_threads", d.cpu_threads).with_help("CPU thread hint for BLAS/OpenMP runtimes"))
        .arg(host_number("deadline_secs", d.deadline_secs)
                 .with_help("Wall deadline for admission and execution, in seconds"));
    ArgGroup g{.id = "ServeArgs", .members = {}, .multiple = true, .required = false};
    for (const Arg& a : cmd.args) g.members.push_back(a.id);
    cmd.group(std::move(g));
    return cmd;
}

Result<ToolhostServeArgs> read_toolhost_args(const Matches& m) {
    ToolhostServeArgs t;
    KV_TRY(t.bind, m.get_required<std::string>("bind"));
    KV_TRY(std::string plugin_dir, m.get_required<std::string>("plugin_dir"));
    t.plugin_dir = plugin_dir;
    KV_TRY(t.token, m.get_required<std::string>("token"));
    KV_TRY(auto python, m.get_one<std::string>("python"));
    t.python = as_path(std::move(python));
    KV_TRY(auto lock_file, m.get_one<std::string>("lock_file"));
    t.lock_file = as_path(std::move(lock_file));
    KV_TRY(auto state_dir, m.get_one<std::string>("state_dir"));
    t.state_dir = as_path(std::move(state_dir));
    KV_TRY(auto cgroup_root, m.get_one<std::string>("cgroup_root"));
    t.cgroup_root = as_path(std::move(cgroup_root));
    KV_TRY_VOID(read_options(m, t, KV_OPTION(ToolhostServeArgs, max_active), KV_OPTION(ToolhostServeArgs, memory_mb),
                             KV_OPTION(ToolhostServeArgs, temporary_disk_mb), KV_OPTION(ToolhostServeArgs, output_mb),
                             KV_OPTION(ToolhostServeArgs, cpu_threads), KV_OPTION(ToolhostServeArgs, deadline_secs)));
    return t;
}

std::expected<ToolhostServeArgs, platform::cli::Exit> try_parse_toolhost_args(std::span<const std::string> words,
                                                                              const platform::cli::EnvLookup& env) {
    return try_parse_command_args<ToolhostServeArgs>(toolhost_command, read_toolhost_args, words, env);
}

ToolhostServeArgs parse_toolhost_args(std::span<const std::string> words) {
    return parse_or_exit(try_parse_toolhost_args(words));
}

}  // namespace korvane::toolhost
