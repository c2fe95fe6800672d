// The keyvault service: the shared state of one process (the store, the overlays, the scheduler's
// wake signal), its lookups, its router and the `keyvault` command's run. Depends on the store
// below it and on platform (http, service, async) only.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/async/async.hpp"
#include "platform/async/sync.hpp"
#include "platform/http/router.hpp"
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

    const KeyVaultArgs& config() const { return store->config(); }
};

enum class LookupSource : std::uint8_t { store, patch, write_buffer, cache };
KORVANE_ENUM(LookupSource, "LookupSource", "store", "patch", "write_buffer", "cache")

struct LookupHit {
    std::string key;
    std::string normalized_key;
    std::uint32_t bucket = 0;
    LookupSource source = LookupSource::store;
    Json row;
};
KORVANE_RECORD(LookupHit, "LookupHit", skip_unknown, KV_FIELD(LookupHit, key), KV_FIELD(LookupHit, normalized_key),
               KV_FIELD(LookupHit, bucket), KV_FIELD(LookupHit, source), KV_FIELD(LookupHit, row))

struct LookupOutcome {
    enum class Kind { hit, not_found, masked, failed } kind = Kind::not_found;
    std::optional<LookupHit> hit;
    std::string error;  // top-level message of a failure
};

// One key through mask, patch, write buffer, row cache and the bucket's files.
platform::async::Task<LookupOutcome> lookup_key_outcome(std::shared_ptr<KeyVaultService> svc, std::string key,
                                                        std::optional<std::uint32_t> force_bucket);

struct KvItem {
    std::string key;
    bool found = false;
    bool masked = false;
    std::optional<LookupHit> hit;
    std::optional<std::string> error;
};
KORVANE_RECORD(KvItem, "BatchLookupItem", skip_unknown, KV_FIELD(KvItem, key), KV_FIELD(KvItem, found),
               KV_FIELD(KvItem, masked), KV_FIELD(KvItem, hit, skip_if_absent), KV_FIELD(KvItem, error, skip_if_absent))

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
