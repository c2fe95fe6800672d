#include "services/api/state.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <openssl/rand.h>

#include "platform/logging/logging.hpp"
#include "platform/sql/context.hpp"
#include "services/api/workspace_paths.hpp"

namespace korvane::api {

namespace env = platform::env;

std::filesystem::path install_state_dir(const ApiArgs& settings) {
    std::filesystem::path db(settings.db_path);
    auto parent = db.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

std::uint16_t bind_port(std::string_view bind) {
    auto colon = bind.rfind(':');
    if (colon == std::string_view::npos) return 0;
    auto digits = bind.substr(colon + 1);
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
    return port;
}

std::size_t clamp_query_memory_mb(std::size_t mb) { return std::clamp<std::size_t>(mb, 256, 65536); }
std::size_t clamp_read_concurrency(std::size_t n) { return std::clamp<std::size_t>(n, 1, 32); }

namespace {

// One `api` writer per data root: the lock lives beside the metadata database.
Result<env::FileLock> take_writer_lock(const ApiArgs& settings) {
    auto dir = install_state_dir(settings);
    auto& e = env::Env::system();
    if (auto made = env::create_dirs(e, dir); !made) {
        return std::unexpected(std::move(made.error()).context("create data root " + dir.string()));
    }
    auto path = dir / "api.lock";
    auto lock = env::lock_file(e, path);
    if (!lock) {
        return std::unexpected(Error(ErrorKind::Conflict,
                                     fmt::format("another korvane api is already running on the data root {}",
                                                 dir.string()),
                                     std::move(lock.error())));
    }
    return std::move(*lock);
}

// What the built-in user may do: its menus unless --menu names others, and the everyday operations.
constexpr std::array<std::string_view, 6> builtin_default_menu_caps = {
    "menu.dashboard", "menu.data", "menu.insights", "menu.services", "menu.runspaces", "menu.chat"};
constexpr std::array<std::string_view, 15> builtin_operational_caps = {
    "services.view",       "services.start_stop", "services.create_delete", "services.config_edit",
    "services.view_secrets", "services.use",      "system.tuning",          "system.update",
    "commands.run",        "tools.run",           "data_sources.manage",    "data_sources.use",
    "research.read",       "research.edit",       "research.run"};

}  // namespace

std::uint64_t research_temp_disk_budget(std::optional<std::uint64_t> free_bytes, std::uint64_t configured_mb) {
    constexpr std::uint64_t max_mb = (std::uint64_t{1} << 61) - 1;
    constexpr std::uint64_t reserve_mb = 512;
    std::uint64_t cap = std::min(configured_mb, max_mb);
    if (!free_bytes) return cap;
    std::uint64_t free_mb = *free_bytes / (1024 * 1024);
    return std::min(free_mb > reserve_mb ? free_mb - reserve_mb : 0, cap);
}

Status ensure_workspace_output_dirs(const db::Db& db, const std::filesystem::path& workspaces_root) {
    KV_TRY(auto workspaces, db.owned_workspaces());
    for (const auto& w : workspaces) {
        if (!w.owner_user_id) continue;
        auto dirs = workspace_dir_with_outputs(workspaces_root, *w.owner_user_id, w.slug);
        std::error_code ec;
        std::filesystem::create_directories(dirs.outputs, ec);
        if (ec) return std::unexpected(Error::io(fmt::format("create {}: {}", dirs.outputs.string(), ec.message())));
    }
    return {};
}

Result<std::shared_ptr<ApiState>> ApiState::build(const ApiArgs& settings) {
    auto state = std::make_shared<ApiState>();
    state->settings = settings;
    state->auth_enabled = !settings.no_auth;

    KV_TRY(auto lock, take_writer_lock(settings));
    state->writer_lock.emplace(std::move(lock));


    if (settings.fs_root) {
        std::string expanded = *settings.fs_root;
        if (!expanded.empty() && expanded.front() == '~') {
            if (const char* home = std::getenv("HOME")) expanded = std::string(home) + expanded.substr(1);
        }
        std::error_code ec;
        if (!std::filesystem::exists(expanded, ec)) {
            return std::unexpected(Error::invalid_input(
                "configured sandbox root (--root / --fs-root) does not exist: " + *settings.fs_root));
        }
    }
    if (settings.browse_mode != "local" && settings.browse_mode != "remote") {
        nlohmann::json quoted = settings.browse_mode;
        return std::unexpected(
            Error::invalid_input("browse_mode must be \"local\" or \"remote\", got " + quoted.dump()));
    }
    if (settings.plugins_dir) {
        std::error_code ec;
        if (!std::filesystem::exists(*settings.plugins_dir, ec)) {
            return std::unexpected(
                Error::invalid_input(fmt::format("plugins dir {} does not exist", settings.plugins_dir->string())));
        }
    }

    {
        KV_TRY(auto db, with_context(db::Db::open(settings.db_path), "open metadata store"));
        state->db = std::make_shared<db::Db>(std::move(db));
    }
    {
        // Overrides stored at run time win over the options; an unreadable store leaves the options.
        std::size_t memory_mb = settings.query_memory_mb;
        std::size_t concurrency = settings.v3_read_concurrency;
        if (auto tuning = state->db->runtime_tuning()) {
            if (tuning->query_memory_mb) memory_mb = static_cast<std::size_t>(*tuning->query_memory_mb);
            if (tuning->v3_read_concurrency) concurrency = static_cast<std::size_t>(*tuning->v3_read_concurrency);
        }
        state->query_memory_mb = clamp_query_memory_mb(memory_mb);
        state->v3_read_concurrency = clamp_read_concurrency(concurrency);
        platform::sql::configure_engine(
            platform::sql::EngineConfig{.memory_limit = fmt::format("{}MiB", state->query_memory_mb)});
    }
    {
        KV_TRY(auto pdb, with_context(identity::PlatformDb::open(settings.platform_db_path), "open identity store"));
        state->platform_db = std::make_shared<identity::PlatformDb>(std::move(pdb));
    }
    // Every form has the built-in account: it owns rows that have none. Nobody can sign in as it
    // (its password is a random one nobody is told), and it is a caller only in the no-auth form.
    KV_TRY(auto builtin, state->platform_db->ensure_builtin_user(builtin_user_email, settings.default_user));
    state->builtin_user = builtin;
    KV_TRY_VOID(state->db->backfill_owner(builtin.id));
    KV_TRY_VOID(state->platform_db->seed_capabilities_and_roles());
    KV_TRY_VOID(state->platform_db->backfill_member_role());
    {
        std::vector<std::string> caps = settings.menu_caps;
        if (caps.empty()) caps.assign(builtin_default_menu_caps.begin(), builtin_default_menu_caps.end());
        caps.insert(caps.end(), builtin_operational_caps.begin(), builtin_operational_caps.end());
        KV_TRY_VOID(state->platform_db->ensure_builtin_viewer_role(caps, builtin.id));
    }
    {
        KV_TRY(auto owned, state->db->workspaces_for_owner(builtin.id));
        if (owned.empty()) KV_TRY_VOID(state->db->create_workspace(builtin.id, db::NewWorkspace{"Default", std::nullopt}));
    }
    KV_TRY_VOID(state->db->migrate());
    KV_TRY_VOID(ensure_workspace_output_dirs(*state->db, settings.workspaces_root));
    {
        std::error_code ec;
        auto space = std::filesystem::space(settings.workspaces_root, ec);
        std::optional<std::uint64_t> free_bytes;
        if (!ec) free_bytes = space.available;
        state->research_temp_disk_mb = research_temp_disk_budget(free_bytes, settings.research_temp_disk_mb);
    }
    KV_TRY(state->master_key, auth::MasterKey::from_env());

    state->presence = presence::EditPresence::create();
    state->login_limiter = std::make_shared<auth::LoginRateLimiter>();
    state->reset_request_limiter = std::make_shared<auth::LoginRateLimiter>();
    state->reset_confirm_limiter = std::make_shared<auth::LoginRateLimiter>();

    if (RAND_bytes(state->delegation_key.data(), static_cast<int>(state->delegation_key.size())) != 1) {
        return std::unexpected(Error::internal("delegation key: no secure randomness"));
    }
    state->api_port = bind_port(settings.bind);
    state->started_at = platform::time::now();
    return state;
}

}  // namespace korvane::api
