// The one shared state of the API server: built once before the listener binds, then held by the
// router, every handler and guard, and the background tasks through shared references. Parts that
// change carry their own locks; the state as a whole is never locked.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/async/sync.hpp"
#include "platform/base/error.hpp"
#include "platform/env/env.hpp"
#include "platform/time/time.hpp"
#include "services/api/args.hpp"
#include "services/api/auth/master_key.hpp"
#include "services/api/auth/rate_limit.hpp"
#include "services/api/db/db.hpp"
#include "services/api/identity/platform_db.hpp"
#include "services/api/identity/records.hpp"
#include "services/api/presence/presence.hpp"

namespace korvane::api {

// The executable's version as the API reports it.
inline constexpr std::string_view api_version = "0.8.2";

// Fixed address of the built-in user, in a non-routable domain so that no mail ever reaches it.
inline constexpr std::string_view builtin_user_email = "builtin@korvane.invalid";

struct ApiState {
    ApiArgs settings;
    std::string version{api_version};
    // Authentication on unless --no-auth / KORVANE_NO_AUTH.
    bool auth_enabled = true;

    std::shared_ptr<db::Db> db;
    std::shared_ptr<identity::PlatformDb> platform_db;
    // The built-in account: who every request is in the no-auth form, and the owner of rows that
    // have none.
    std::optional<identity::User> builtin_user;

    std::size_t query_memory_mb = 0;
    std::size_t v3_read_concurrency = 0;
    std::size_t research_temp_disk_mb = 0;

    // Keeps a second `api` process off the same data root until the state is dropped.
    std::optional<platform::env::FileLock> writer_lock;

    std::shared_ptr<presence::EditPresence> presence;
    std::shared_ptr<auth::LoginRateLimiter> login_limiter;
    std::shared_ptr<auth::LoginRateLimiter> reset_request_limiter;
    std::shared_ptr<auth::LoginRateLimiter> reset_confirm_limiter;
    // Password verification and hashing of login and password reset; taken without waiting.
    platform::async::Semaphore password_verify_permits{4};
    // The secrets-at-rest key, or none when none is configured.
    std::shared_ptr<const auth::MasterKey> master_key;

    // Made at every start and never stored: delegation tokens of an earlier process stop verifying.
    std::array<std::uint8_t, 32> delegation_key{};
    platform::time::Instant started_at{};
    // The port of `bind`, 0 when it cannot be read.
    std::uint16_t api_port = 0;

    // Guards no data: changes of workspace existence and access (workspace deletion, membership
    // grants and revocations) hold it for writing, work that relies on them for reading.
    platform::async::RwLock access_lock;

    // Shared parts that handlers of other areas use; created empty here.
    platform::async::RwLock tables_lock;
    platform::async::Semaphore heavy_permits{4};
    std::mutex maps_mu;
    std::unordered_map<std::string, std::string> pending;
    std::map<std::string, std::shared_ptr<void>> jobs_a;
    std::map<std::string, std::shared_ptr<void>> jobs_b;

    // Opens and migrates the stores, ensures the built-in user and its workspace, takes the writer
    // lock of the data root. Blocking; called once before the listener binds.
    static Result<std::shared_ptr<ApiState>> build(const ApiArgs& settings);
};

// The installation state directory: beside the metadata database file.
std::filesystem::path install_state_dir(const ApiArgs& settings);
// The port after the last ':' of `bind`, 0 when it is not a 16-bit number.
std::uint16_t bind_port(std::string_view bind);
// 256..65,536 MiB.
std::size_t clamp_query_memory_mb(std::size_t mb);
// 1..32.
std::size_t clamp_read_concurrency(std::size_t n);
// The research scratch budget in MiB: the free space less a 512 MiB reserve, at most the configured
// budget; the configured budget when the free space is unknown.
std::uint64_t research_temp_disk_budget(std::optional<std::uint64_t> free_bytes, std::uint64_t configured_mb);
// Creates the outputs directory of every workspace that has an owner.
Status ensure_workspace_output_dirs(const db::Db& db, const std::filesystem::path& workspaces_root);

}  // namespace korvane::api
