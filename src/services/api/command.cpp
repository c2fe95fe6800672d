#include "services/api/command.hpp"

#include "platform/config/options.hpp"

#include <limits>

#include "services/api/config.hpp"

namespace korvane::api {

using platform::config::read_options;
using platform::cli::parse_or_exit;

using platform::cli::Arg;
using platform::cli::ArgGroup;
using platform::cli::Command;
using platform::cli::Matches;
using platform::cli::Value;
using platform::cli::ValueError;
using platform::cli::ValueParser;

namespace {

const ApiArgs d;  // the built-in defaults

std::string text(std::uint64_t n) { return std::to_string(n); }

// A valued option of the record whose variable is "KORVANE_API_" and the identifier in upper case.
Arg api_env(std::string id) {
    Arg a = Arg::option(id);
    return a.env_var("KORVANE_API_" + a.value_name);
}
// A valued option whose variable is "KORVANE_" and the identifier in upper case.
Arg plain_env(std::string id) {
    Arg a = Arg::option(id);
    return a.env_var("KORVANE_" + a.value_name);
}
Arg flag_env(std::string id) {
    Arg a = Arg::flag(id);
    std::string name = "KORVANE_";
    for (char c : a.id) name += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    return a.env_var(std::move(name));
}

// A signed 64-bit number. Read through a custom reader so that a negative value must be attached
// with "=" (or come from the environment) rather than stand as the next word.
ValueParser signed_64() {
    return ValueParser::custom_reader([](std::string_view t) -> std::expected<Value, ValueError> {
        auto v = platform::cli::read_ranged(t, std::numeric_limits<std::int64_t>::min(),
                                            std::numeric_limits<std::int64_t>::max());
        if (!v) return std::unexpected(std::move(v.error()));
        return Value(*v);
    });
}

constexpr std::string_view kMaxExportRowsHelp =
    "Hard cap on rows returned by the full-document export (`/table/export`). Higher than `max_rows_per_page` so "
    "the \"export full document\" action can pull a whole file, but still bounded so one export can't collect an "
    "unbounded result into memory. Beyond this the export is truncated and the UI says so";
constexpr std::string_view kQueryMemoryHelp =
    "DuckDB query memory budget (MiB). When a query (sort / aggregate / export) exceeds this, it spills "
    "intermediate data to a temp dir on disk instead of OOMing. Raise on big machines, lower on small ones";
constexpr std::string_view kResearchTempDiskHelp =
    "Host-wide admission budget (MiB) for temporary Research snapshots and unpublished run outputs. This reserves "
    "capacity before work starts; the per-file limits remain the authoritative byte caps";
constexpr std::string_view kResearchDeadlineHelp =
    "Wall-clock deadline for research methods that fit or score a model (methods with a temporal protocol). Other "
    "research runs keep the generic command timeout. The deadline requests a stop; the run is then failed with "
    "`deadline_exceeded`, never left half-published";
constexpr std::string_view kV3ReadHelp =
    "Max concurrent grid-v3 windowed reads (`/v1/v3/table/window`). Each read opens the base parquet + every "
    "per-version overlay layer; fast scrolling fans many reads at once and can exhaust the process file-descriptor "
    "limit (macOS default soft limit 256), surfacing as an intermittent \"Unable to open file\". A small bound caps "
    "that fd pressure at the source — excess reads queue rather than pile up open handles. Aggregate reads get a "
    "separate, smaller bound";
constexpr std::string_view kBrowseModeHelp =
    "Browse data-plane mode: `local` (in-process engine, the default; desktop and lite builds always run it) or "
    "`remote` (proxies every `/v1/v3/table/*` data operation to a `korvane browse serve` node at `browse_url`)";
constexpr std::string_view kPlatformDbHelp =
    "Path to the platform-level SQLite DB (users + sessions). Separate from `db_path` so auth state can be backed "
    "up and isolated without touching tenant data";
constexpr std::string_view kWorkspacesRootHelp =
    "Root directory for per-workspace storage. Each workspace gets a folder at "
    "`<workspaces_root>/<owner_user_id>/<slug>/outputs/` where agent-produced files land. Externally registered "
    "datasets keep their original absolute paths and are unaffected";
constexpr std::string_view kExportRootsHelp =
    "Administrator-selected output roots. Library clients select a root id, never an arbitrary server path. Only "
    "administrators may export here";
constexpr std::string_view kPluginsDirHelp =
    "ETL plugins directory (see docs/plugins.md): each subdir holds a manifest.json + entry. Unset ⇒ builtin tools "
    "only. A BAD manifest fails the boot — installed-but-silently-skipped is not a state";
constexpr std::string_view kPgConnectHelp =
    "Timeout for PostgreSQL DNS, TCP/TLS handshake, and connection probes. Kept apart from DuckDB query execution "
    "because source discovery is an outbound control-plane operation";
constexpr std::string_view kPgStatementHelp =
    "Per-snapshot PostgreSQL statement timeout. The runner clamps this to a safe 1 second..24 hour range before "
    "issuing `SET LOCAL`";
constexpr std::string_view kPlaintextPgHelp =
    "Permit PostgreSQL connections without TLS. Even when enabled, the connector accepts plaintext only when every "
    "resolved address is loopback; remote plaintext credentials are never allowed";
constexpr std::string_view kFsRootHelp =
    "Filesystem sandbox root. When set, ALL local file access is confined to this subtree: the browse/scan "
    "endpoints, dataset registration, and read authorization. The file browser also defaults to this directory "
    "instead of `$HOME`. When unset, any absolute path readable by the server process is allowed and the browser "
    "starts at `$HOME`. Usually set indirectly via the friendlier `--root`";
constexpr std::string_view kRootHelp =
    "Friendly umbrella that sandboxes the whole server to one folder. `--root <dir>` is just an alias that "
    "populates `fs_root` (and thus confines browsing, dataset registration, and reads to `<dir>`, and makes the "
    "browser default there). `--fs-root` — whether from its CLI flag or its `KORVANE_API_FS_ROOT` env var — takes "
    "precedence over `--root`. The packaged `start.sh` sets this to the launch directory";
constexpr std::string_view kNoAuthHelp =
    "Disable authentication entirely: every request runs as a single built-in admin user, with no login, "
    "sessions, or cookies. Ownership scoping still applies — it just resolves to that one user, so the platform "
    "behaves single-tenant. The slim single-user build forces this on; any build accepts the flag for local or "
    "demo deployments";
constexpr std::string_view kDefaultUserHelp =
    "Display name for the built-in user used when auth is disabled. Any string (e.g. \"Default\", \"Основной\")";
constexpr std::string_view kMenuHelp =
    "Restrict the no-auth built-in user to these `menu.*` capabilities. When non-empty, that user is created "
    "NON-admin and assigned a \"viewer\" role granting exactly these keys, so the sidebar shows only those "
    "sections. Empty => the built-in user is a full admin (whole menu). The slim build defaults to a curated set. "
    "Comma-separated on the CLI / env";
constexpr std::string_view kDashboardNoteHelp =
    "Custom description shown on the Dashboard (e.g. for a restricted deployment). The slim build defaults to a "
    "short lite description";
constexpr std::string_view kStatusOnlyHelp =
    "Strip the Dashboard down to just the System Status section (hides the welcome blurb, recipe cards, and "
    "quick-link cards). The slim build forces this on; any build accepts the flag";
constexpr std::string_view kKioskHelp =
    "Single-user \"kiosk\" service control. When on, the built-in (non-admin) user may manage services — so the "
    "dashboard recipe can provision them and the operator can start/stop/restart/delete the result — while the "
    "manual \"create service\" UI stays hidden (services come only from the recipe). The slim build forces this "
    "on; other builds opt in with `--service-kiosk`. That is safe there because that build is single-tenant "
    "without authentication";
constexpr std::string_view kPublicBindHelp =
    "Allow a service to bind a NON-loopback (public) address. Default OFF: internal services stay on `127.0.0.1` "
    "behind the API, which is the only public ingress. Only a real multi-user server should ever enable this — "
    "and then only behind a firewall / reverse proxy — because a public internal service has no per-caller auth "
    "of its own yet. Ignored (public binds always refused) in no-auth mode and in the lite, desktop and slim "
    "builds, which must never expose internal services";
constexpr std::string_view kLegacyTokenHelp =
    "Disable the deprecated `GET /auth/token` endpoint (which echoes the raw session cookie back as a 30-day "
    "full-power bearer). Scoped personal access tokens (`POST /auth/tokens`) replace it; once clients have "
    "migrated, operators set this to fully retire the over-broad bearer (the endpoint then returns 410 Gone). "
    "Default off = still served, but always with a Deprecation header";
constexpr std::string_view kAuditRetentionHelp =
    "How many days of `audit_log` history to retain. The hourly housekeeping task prunes older entries so the log "
    "(written on every audited action, including grid edits) can't grow without bound. Floored at 1 day";

}  // namespace

Command api_command() {
    Command cmd("korvane api");
    cmd.about = "Serve korvane commands and services over HTTP.";
    const auto u64 = ValueParser::u64;
    cmd.arg(api_env("bind").default_(std::string(d.bind)))
        .arg(api_env("max_concurrent_runs").kind(u64()).default_(text(d.max_concurrent_runs)))
        .arg(api_env("log_buffer_lines").kind(u64()).default_(text(d.log_buffer_lines)))
        .arg(api_env("run_history").kind(u64()).default_(text(d.run_history)))
        .arg(api_env("cors_allow_origin").with_help("Optional CORS allow-origin header value. Off by default"))
        .arg(api_env("scan_row_budget")
                 .kind(u64())
                 .default_(text(d.scan_row_budget))
                 .with_help("Soft cap on total rows scanned per query (file metadata drives this pre-scan)"))
        .arg(api_env("max_files_per_scan")
                 .kind(u64())
                 .default_(text(d.max_files_per_scan))
                 .with_help("Hard cap on number of Parquet files included in a single query"))
        .arg(api_env("exec_timeout_secs")
                 .kind(u64())
                 .default_(text(d.exec_timeout_secs))
                 .with_help("Per-query timeout (seconds) for DuckDB execution"))
        .arg(api_env("max_rows_per_page")
                 .kind(u64())
                 .default_(text(d.max_rows_per_page))
                 .with_help("Hard cap on `limit` parameter for `/table/rows` (protects against huge responses)"))
        .arg(api_env("max_export_rows")
                 .kind(u64())
                 .default_(text(d.max_export_rows))
                 .with_help(std::string(kMaxExportRowsHelp)))
        .arg(api_env("query_memory_mb")
                 .kind(u64())
                 .default_(text(d.query_memory_mb))
                 .with_help(std::string(kQueryMemoryHelp)))
        .arg(plain_env("research_temp_disk_mb")
                 .kind(u64())
                 .default_(text(d.research_temp_disk_mb))
                 .with_help(std::string(kResearchTempDiskHelp)))
        .arg(plain_env("research_ml_deadline_secs")
                 .kind(u64())
                 .default_(text(d.research_ml_deadline_secs))
                 .with_help(std::string(kResearchDeadlineHelp)))
        .arg(plain_env("v3_read_concurrency")
                 .kind(u64())
                 .default_(text(d.v3_read_concurrency))
                 .with_help(std::string(kV3ReadHelp)))
        .arg(plain_env("browse_mode").default_(std::string(d.browse_mode)).with_help(std::string(kBrowseModeHelp)))
        .arg(plain_env("browse_url")
                 .default_(std::string(d.browse_url))
                 .with_help("The browse node base URL when `browse_mode = \"remote\"`"))
        .arg(Arg::option("browse_token")
                 .secret_env("KORVANE_BROWSE_TOKEN")
                 .with_help("Shared-secret bearer token for the browse node (matches its --token)"));

    cmd.arg(plain_env("db_path")
                .default_(std::string(d.db_path))
                .with_help("Path to the SQLite settings database. Created (with parent dir) on first run"))
        .arg(plain_env("platform_db_path").default_(std::string(d.platform_db_path)).with_help(std::string(kPlatformDbHelp)))
        .arg(plain_env("workspaces_root")
                 .default_(std::string(d.workspaces_root))
                 .with_help(std::string(kWorkspacesRootHelp)))
        .arg(plain_env("public_download_base_url")
                 .with_help("Reachable API base (including /api/v1) for public file download links"))
        .arg(plain_env("server_export_roots")
                 .kind(ValueParser::path())
                 .split_at(',')
                 .with_help(std::string(kExportRootsHelp)))
        .arg(flag_env("library_allow_http_downloads")
                 .with_help("Permit public HTTP sources in addition to HTTPS for URL imports"))
        .arg(plain_env("plugins_dir").kind(ValueParser::path()).with_help(std::string(kPluginsDirHelp)))
        .arg(api_env("command_timeout_secs")
                 .kind(u64())
                 .default_(text(d.command_timeout_secs))
                 .with_help("Per-command execution timeout (seconds) for the Commands runner"))
        .arg(api_env("command_output_max_bytes")
                 .kind(u64())
                 .default_(text(d.command_output_max_bytes))
                 .with_help("Max bytes of stdout / stderr captured per command run"))
        .arg(plain_env("postgres_connect_timeout_secs")
                 .kind(u64())
                 .default_(text(d.postgres_connect_timeout_secs))
                 .with_help(std::string(kPgConnectHelp)))
        .arg(plain_env("postgres_max_preview_rows")
                 .kind(ValueParser::ranged(0, 65535))
                 .default_(text(d.postgres_max_preview_rows))
                 .with_help("Hard row cap for relation previews. Requests are clamped to this value"))
        .arg(plain_env("postgres_import_concurrency")
                 .kind(u64())
                 .default_(text(d.postgres_import_concurrency))
                 .with_help("Maximum PostgreSQL snapshot jobs executing in this API process"))
        .arg(plain_env("postgres_statement_timeout_secs")
                 .kind(u64())
                 .default_(text(d.postgres_statement_timeout_secs))
                 .with_help(std::string(kPgStatementHelp)))
        .arg(flag_env("allow_plaintext_postgres").with_help(std::string(kPlaintextPgHelp)))
        .arg(Arg::option("korvane_bin")
                 .env_var("KORVANE_BIN")
                 .with_help("Override path to the `korvane` binary. Defaults to the path of the running executable"))
        .arg(api_env("fs_root").with_help(std::string(kFsRootHelp)))
        .arg(api_env("root").with_help(std::string(kRootHelp)))
        .arg(flag_env("no_auth").with_help(std::string(kNoAuthHelp)))
        .arg(plain_env("default_user").default_(std::string(d.default_user)).with_help(std::string(kDefaultUserHelp)))
        .arg(Arg::option("menu_caps").long_("menu").env_var("KORVANE_MENU").split_at(',').with_help(std::string(kMenuHelp)))
        .arg(plain_env("dashboard_note").with_help(std::string(kDashboardNoteHelp)))
        .arg(flag_env("dashboard_status_only").with_help(std::string(kStatusOnlyHelp)))
        .arg(flag_env("service_kiosk").with_help(std::string(kKioskHelp)))
        .arg(flag_env("allow_public_service_bind").with_help(std::string(kPublicBindHelp)))
        .arg(flag_env("disable_legacy_auth_token").with_help(std::string(kLegacyTokenHelp)))
        .arg(plain_env("audit_retention_days")
                 .kind(signed_64())
                 .default_(std::to_string(d.audit_retention_days))
                 .with_help(std::string(kAuditRetentionHelp)));

    std::vector<std::string> ids;
    for (const Arg& a : cmd.args) ids.push_back(a.id);
    cmd.group(ArgGroup{.id = "Config", .members = std::move(ids), .multiple = true, .required = false});
    return cmd;
}

Result<ApiArgs> read_api_args(const Matches& m) {
    ApiArgs a;
    KV_TRY_VOID(read_options(m, a, KV_OPTION(ApiArgs, bind), KV_OPTION(ApiArgs, max_concurrent_runs),
                             KV_OPTION(ApiArgs, log_buffer_lines), KV_OPTION(ApiArgs, run_history),
                             KV_OPTION(ApiArgs, cors_allow_origin), KV_OPTION(ApiArgs, scan_row_budget),
                             KV_OPTION(ApiArgs, max_files_per_scan), KV_OPTION(ApiArgs, exec_timeout_secs),
                             KV_OPTION(ApiArgs, max_rows_per_page), KV_OPTION(ApiArgs, max_export_rows),
                             KV_OPTION(ApiArgs, query_memory_mb), KV_OPTION(ApiArgs, research_temp_disk_mb),
                             KV_OPTION(ApiArgs, research_ml_deadline_secs), KV_OPTION(ApiArgs, v3_read_concurrency),
                             KV_OPTION(ApiArgs, browse_mode), KV_OPTION(ApiArgs, browse_url),
                             KV_OPTION(ApiArgs, browse_token)));

    KV_TRY_VOID(read_options(m, a, KV_OPTION(ApiArgs, db_path), KV_OPTION(ApiArgs, platform_db_path),
                             KV_OPTION(ApiArgs, workspaces_root), KV_OPTION(ApiArgs, public_download_base_url)));
    KV_TRY(auto roots, m.get_many<std::string>("server_export_roots"));
    if (roots) a.server_export_roots.assign(roots->begin(), roots->end());
    KV_TRY(a.library_allow_http_downloads, m.get_flag("library_allow_http_downloads"));
    KV_TRY(auto plugins, m.get_one<std::string>("plugins_dir"));
    if (plugins) a.plugins_dir = std::filesystem::path(*plugins);
    KV_TRY_VOID(read_options(m, a, KV_OPTION(ApiArgs, command_timeout_secs),
                             KV_OPTION(ApiArgs, command_output_max_bytes),
                             KV_OPTION(ApiArgs, postgres_connect_timeout_secs)));
    KV_TRY(std::int64_t preview, m.get_required<std::int64_t>("postgres_max_preview_rows"));
    a.postgres_max_preview_rows = static_cast<std::uint16_t>(preview);
    KV_TRY_VOID(read_options(m, a, KV_OPTION(ApiArgs, postgres_import_concurrency),
                             KV_OPTION(ApiArgs, postgres_statement_timeout_secs),
                             KV_OPTION(ApiArgs, allow_plaintext_postgres), KV_OPTION(ApiArgs, korvane_bin),
                             KV_OPTION(ApiArgs, fs_root), KV_OPTION(ApiArgs, root), KV_OPTION(ApiArgs, no_auth),
                             KV_OPTION(ApiArgs, default_user)));
    KV_TRY(auto menu, m.get_many<std::string>("menu_caps"));
    if (menu) a.menu_caps = std::move(*menu);
    KV_TRY_VOID(read_options(m, a, KV_OPTION(ApiArgs, dashboard_note), KV_OPTION(ApiArgs, dashboard_status_only),
                             KV_OPTION(ApiArgs, service_kiosk), KV_OPTION(ApiArgs, allow_public_service_bind),
                             KV_OPTION(ApiArgs, disable_legacy_auth_token), KV_OPTION(ApiArgs, audit_retention_days)));
    return a;
}

std::expected<ApiArgs, platform::cli::Exit> try_parse_api_args(std::span<const std::string> words,
                                                               const platform::cli::EnvLookup& env) {
    return platform::cli::parse_record<ApiArgs>(api_command(), words, env, read_api_args);
}

ApiArgs parse_api_args(std::span<const std::string> words, const ApiConfig& section) {
    return api::apply_api_config(parse_or_exit(try_parse_api_args(words)), section);
}

}  // namespace korvane::api
