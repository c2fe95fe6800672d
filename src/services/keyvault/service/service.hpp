// The keyvault service: the shared state of one process (the store, the overlays, the scheduler's
// wake signal), its lookups, its router and the `keyvault` command's run. Depends on the store
// below it and on platform (http, service, async) only.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/async/async.hpp"
#include "platform/async/sync.hpp"
#include "platform/http/router.hpp"
#include "services/keyvault/service/api.hpp"
#include "services/keyvault/service/errors.hpp"
#include "services/keyvault/service/overlay.hpp"
#include "services/keyvault/store/state.hpp"

namespace korvane::keyvault {

// Holds at most one pending wake; a wake given while nobody waits ends the next wait at once.
class WakeSignal {
public:
    void notify();
    platform::async::Task<void> wait();

private:
    std::mutex mu_;
    std::shared_ptr<platform::async::Event> ev_ = std::make_shared<platform::async::Event>();
};

struct KeyVaultService {
    std::shared_ptr<KeyVaultState> store;
    PatchOverlay patches;
    MaskOverlay masks;
    WakeSignal scheduler_wake;
    std::uint64_t started_at_ms = 0;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    const KeyVaultArgs& config() const { return store->config(); }
};

struct LookupOutcome {
    enum class Kind { hit, not_found, masked, failed } kind = Kind::not_found;
    std::optional<LookupHit> hit;
    std::string error;  // top-level message of a failure
};

// One key through mask, patch, write buffer, row cache and the bucket's files.
platform::async::Task<LookupOutcome> lookup_key_outcome(std::shared_ptr<KeyVaultService> svc, std::string key,
                                                        std::optional<std::uint32_t> force_bucket);

// The trace of one key through mask, patch, write buffer, row cache and each of the bucket's files.
platform::async::Task<std::expected<DebugLookupResponse, KeyVaultError>> debug_lookup_trace(
    std::shared_ptr<KeyVaultService> svc, std::string key, std::optional<std::uint32_t> force_bucket);

// Many keys, with the store read once per bucket for that bucket's remaining keys.
platform::async::Task<std::vector<KvItem>> batch_lookup_items(std::shared_ptr<KeyVaultService> svc,
                                                              std::vector<std::string> keys);

// Starts the overlay pollers of enabled overlays and disables the others. Never waits.
void start_overlay_pollers(const std::shared_ptr<KeyVaultService>& svc);

platform::http::Router build_keyvault_router(std::shared_ptr<KeyVaultService> svc);

// The `keyvault` command: validate, open, serve until the interrupt, final flush, release the lock.
platform::async::Task<Status> keyvault_serve(KeyVaultArgs cfg);

// Splits an NDJSON body into values; blank lines skipped, the first bad line refuses the whole body.
std::expected<std::vector<Json>, KeyVaultError> parse_ndjson_rows(std::string_view body);

}  // namespace korvane::keyvault
