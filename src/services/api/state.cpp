#include "services/api/state.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <openssl/rand.h>

#include "platform/logging/logging.hpp"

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

}  // namespace

Result<std::shared_ptr<ApiState>> ApiState::build(const ApiArgs& settings) {
    auto state = std::make_shared<ApiState>();
    state->settings = settings;
    state->auth_enabled = !settings.no_auth;

    KV_TRY(auto lock, take_writer_lock(settings));
    state->writer_lock.emplace(std::move(lock));

    state->query_memory_mb = clamp_query_memory_mb(settings.query_memory_mb);
    state->v3_read_concurrency = clamp_read_concurrency(settings.v3_read_concurrency);
    state->research_temp_disk_mb = settings.research_temp_disk_mb;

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
        KV_TRY(auto pdb, with_context(identity::PlatformDb::open(settings.platform_db_path), "open identity store"));
        state->platform_db = std::make_shared<identity::PlatformDb>(std::move(pdb));
    }
    // The built-in account exists only in the no-auth form, where it is every caller. With
    // authentication on it would count as a user and keep the first registration from making the
    // administrator.
    if (!state->auth_enabled) {
        KV_TRY(auto builtin, state->platform_db->ensure_builtin_user(builtin_user_email, settings.default_user));
        state->builtin_user = builtin;
        KV_TRY_VOID(state->db->backfill_owner(builtin.id));
    }
    KV_TRY_VOID(state->platform_db->seed_capabilities_and_roles());
    KV_TRY_VOID(state->platform_db->backfill_member_role());
    KV_TRY_VOID(state->db->migrate());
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
