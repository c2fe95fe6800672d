// The in-process state of one ledger: settings and schemas, the data root's writer lock and format
// stamp, the buffer of accepted events per slot, the flush of slots to Parquet parts committed to
// their Delta tables, the table cache, the quarantine, counters and task health.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/async.hpp"
#include "platform/base/error.hpp"
#include "platform/env/env.hpp"
#include "platform/json/json.hpp"
#include "services/ledger/config.hpp"
#include "services/ledger/health.hpp"
#include "services/ledger/ingest.hpp"
#include "services/ledger/quarantine.hpp"
#include "services/ledger/sink.hpp"
#include "services/ledger/tables.hpp"

namespace korvane::ledger {

// ---- The buffer ----

// One buffer slot; users hold `mutex` while they touch the rest.
struct BufferSlot {
    platform::async::Mutex mutex;
    std::deque<platform::json::Value> pending;
    // The rows a flush has taken and not yet committed; non-empty exactly while one runs.
    std::vector<platform::json::Value> compacting;
    std::uint64_t pending_bytes = 0;
    // Bytes of the rows in `compacting`, still counted against the buffer's cap.
    std::uint64_t compacting_bytes = 0;
    std::optional<std::int64_t> min_ts;
    std::optional<std::int64_t> max_ts;
    std::optional<std::chrono::steady_clock::time_point> first_arrival;
};
using SlotHandle = std::shared_ptr<BufferSlot>;

// One accepted row on its way into a slot.
struct BufferedRow {
    SlotKey key;
    platform::json::Value event;
    std::optional<std::int64_t> ts;
    std::uint64_t bytes = 0;
};

// Error code of an ingest refused because the buffer holds its cap of bytes.
inline constexpr std::string_view kBufferFull = "buffer_full";

class LedgerBuffer {
public:
    LedgerBuffer(platform::env::Env& env, std::uint64_t max_bytes) : env_(&env), max_bytes_(max_bytes) {}

    // Appends every row or, when the buffer's cap would be passed, none ("buffer_full",
    // ResourceExhausted).
    platform::async::Task<Status> append(std::vector<BufferedRow> rows);

    // Every slot with its key.
    platform::async::Task<std::vector<std::pair<SlotKey, SlotHandle>>> slots();

    // Bytes held by rows not yet committed (pending and in flight).
    std::uint64_t bytes() const { return bytes_.load(); }
    std::uint64_t max_bytes() const { return max_bytes_; }
    void release_bytes(std::uint64_t n) { bytes_.fetch_sub(n); }

    platform::async::Mutex mutex;
    std::map<SlotKey, SlotHandle> map;

private:
    platform::env::Env* env_;
    std::uint64_t max_bytes_;
    std::atomic<std::uint64_t> bytes_{0};
};

// ---- The state ----

inline constexpr std::uint32_t kLedgerFormatVersion = 1;

struct LedgerMeta {
    std::uint32_t format_version = 0;
};
KORVANE_RECORD(LedgerMeta, "LedgerMeta", skip_unknown, KV_FIELD(LedgerMeta, format_version))

class AppState : public std::enable_shared_from_this<AppState> {
    struct Private {};

public:
    AppState(Private, platform::env::Env& env, LedgerSettings settings);

    // Checks the settings, prepares the data root (writer lock when `writable`, format stamp,
    // parquet and quarantine roots) and builds the state. Blocking.
    static Result<std::shared_ptr<AppState>> open(LedgerSettings settings, bool writable,
                                                  platform::env::Env& env = platform::env::system_env());

    platform::env::Env& env() const { return *env_; }
    const LedgerSettings& settings() const { return *settings_; }
    bool writable() const { return writer_lock_.has_value(); }

    // The configured schema of `id` (exact bytes); NotFound "unknown schema: {}" otherwise.
    Result<std::shared_ptr<const LedgerSchema>> schema(std::string_view id) const;
    const std::map<std::string, std::shared_ptr<const LedgerSchema>>& schemas() const { return schemas_; }

    // Admits `events` to `schema`: accepted ones are buffered under every layout, rejected ones
    // quarantined. The append runs as a task of its own (a client disconnect cannot cut it short);
    // it fails only when the buffer is full ("buffer_full"), and then appends nothing.
    platform::async::Task<Result<IngestResponse>> ingest(std::shared_ptr<const LedgerSchema> schema,
                                                         std::vector<IncomingEvent> events);

    // Flushes the due slots / every slot with pending rows. Each runs as a task of its own, so a
    // caller that goes away (a client disconnect) never abandons rows in flight.
    platform::async::Task<Status> flush_due();
    platform::async::Task<Status> flush_all();
    // Flushes the listed slots in order; "{} slot(s) failed to flush" over the first failure.
    platform::async::Task<Status> flush_slots(std::vector<std::pair<SlotKey, SlotHandle>> slots);

    // Every slot's buffered rows: in flight first, then pending.
    platform::async::Task<std::vector<std::pair<SlotKey, std::vector<platform::json::Value>>>> snapshot_buffers();

    LedgerBuffer buffer;
    // Write side: from a part's rename until its rows left the buffer; readers copy the buffer and
    // open tables under the read side, so each row is seen once.
    platform::async::RwLock flush_commit_lock;
    LedgerTables tables;
    PartWriter part_writer;
    IngestCounters counters;
    TaskHealthSet task_health;
    Quarantine quarantine;
    platform::async::Mutex compaction_lock;
    platform::async::Mutex vacuum_lock;
    platform::async::Semaphore memory_slots;
    platform::async::Semaphore disk_slots;

private:
    enum class Pick { due, all };
    platform::async::Task<Status> run_flush(Pick pick);
    platform::async::Task<Status> flush_pass(Pick pick);
    // Flushes one slot; an error leaves its rows pending again.
    platform::async::Task<Status> flush_slot(SlotKey key, SlotHandle slot);
    // Ensures the table, stages, publishes and commits one part; false when the batch had no rows.
    platform::async::Task<Result<bool>> write_part(const SlotKey& key, SlotHandle slot, const RecordBatch& batch,
                                                   std::optional<std::int64_t> min_ts, std::optional<std::int64_t> max_ts,
                                                   std::uint64_t bytes);

    platform::env::Env* env_;
    std::shared_ptr<const LedgerSettings> settings_;
    std::map<std::string, std::shared_ptr<const LedgerSchema>> schemas_;
    std::optional<platform::env::File> writer_lock_;
    // One flush pass at a time: a table's first open sweeps staged files, which must be no other
    // pass's part in the making.
    platform::async::Mutex flush_pass_lock_;
    // Per schema: every key admitted so far, by its ASCII-lowered form.
    std::mutex key_case_mu_;
    std::map<std::string, std::map<std::string, std::string>> key_case_;
    // The first key of `event` that differs only in case from a known key or from another of its
    // keys, with that other key; registers the event's keys when there is none.
    std::optional<std::pair<std::string, std::string>> claim_key_case(const std::string& schema_id,
                                                                      const platform::json::Value& event);
};

// The periodic flush of a writable state: flushes due slots every `tick_secs` (1 when 0), records
// each pass in the flush health, and flushes every slot once more when `shutdown` fires or closes.
platform::async::Task<void> ledger_flush_task(std::shared_ptr<AppState> state,
                                              platform::async::BroadcastReceiver<int> shutdown);

}  // namespace korvane::ledger
