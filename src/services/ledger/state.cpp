#include "services/ledger/state.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>

#include <fmt/format.h>

#include "platform/fs/fs.hpp"
#include "platform/logging/logging.hpp"
#include "platform/records/record.hpp"

namespace korvane::ledger {

namespace stdfs = std::filesystem;
namespace penv = platform::env;
namespace pfs = platform::fs;
namespace rec = platform::records;
namespace async = platform::async;
namespace asio = boost::asio;
using platform::json::Value;

namespace {

constexpr std::string_view kStateTarget = "korvane::services::ledger::state";
constexpr std::string_view kStamp = "{\n  \"format_version\": 1\n}";

Error os_step(std::string message) { return Error(ErrorKind::Io, std::move(message), penv::os_error(errno)); }

std::size_t slot_count(std::optional<std::uint64_t> override_count, std::uint64_t fallback) {
    std::uint64_t n = override_count.value_or(fallback);
    n = std::clamp<std::uint64_t>(n, 1, async::Semaphore::max_permits);
    return static_cast<std::size_t>(n);
}

}  // namespace

// ---- The buffer ----

async::Task<Status> LedgerBuffer::append(std::vector<BufferedRow> rows) {
    std::uint64_t total = 0;
    for (const auto& r : rows) total += r.bytes;
    // Reserved before anything is appended, so concurrent appends never pass the cap together.
    std::uint64_t held = bytes_.load();
    for (;;) {
        if (held + total > max_bytes_ || held + total < held) {
            co_return std::unexpected(Error(ErrorKind::ResourceExhausted,
                                            fmt::format("ledger buffer full ({} of {} bytes held); retry after the next flush",
                                                        held, max_bytes_))
                                          .with_code(std::string(kBufferFull)));
        }
        if (bytes_.compare_exchange_weak(held, held + total)) break;
    }
    std::vector<SlotHandle> handles;
    handles.reserve(rows.size());
    {
        auto guard = co_await mutex.lock();
        for (const auto& r : rows) {
            auto [it, inserted] = map.try_emplace(r.key);
            if (inserted) it->second = std::make_shared<BufferSlot>();
            handles.push_back(it->second);
        }
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        BufferSlot& slot = *handles[i];
        auto guard = co_await slot.mutex.lock();
        if (slot.pending.empty()) slot.first_arrival = env_->monotonic_now();
        slot.pending_bytes += rows[i].bytes;
        if (auto ts = rows[i].ts) {
            slot.min_ts = slot.min_ts ? std::min(*slot.min_ts, *ts) : *ts;
            slot.max_ts = slot.max_ts ? std::max(*slot.max_ts, *ts) : *ts;
        }
        slot.pending.push_back(std::move(rows[i].event));
    }
    co_return Status{};
}

async::Task<std::vector<std::pair<SlotKey, SlotHandle>>> LedgerBuffer::slots() {
    auto guard = co_await mutex.lock();
    std::vector<std::pair<SlotKey, SlotHandle>> out(map.begin(), map.end());
    co_return out;
}

// ---- Opening ----

AppState::AppState(Private, penv::Env& env, LedgerSettings settings)
    : buffer(env, settings.flush.max_buffer_bytes),
      tables(env, settings.data_root, settings.compaction.log_retention_secs),
      part_writer(env, settings.data_root / "parquet"),
      task_health(env),
      quarantine(env, settings.quarantine),
      memory_slots(slot_count(settings.query.max_memory_parallel_queries, settings.query.max_parallel_queries)),
      disk_slots(slot_count(settings.query.max_disk_parallel_queries, settings.query.max_parallel_queries)),
      env_(&env),
      settings_(std::make_shared<const LedgerSettings>(std::move(settings))) {
    for (const auto& s : settings_->schemas) schemas_[s.id] = std::make_shared<const LedgerSchema>(s);
}

Result<std::shared_ptr<AppState>> AppState::open(LedgerSettings settings, bool writable, penv::Env& env) {
    KV_TRY_VOID(with_context(validate_ledger_settings(settings), "ledger config validation"));
    const stdfs::path root = settings.data_root;
    KV_TRY_VOID(with_context(pfs::create_dirs_durable(root, env), fmt::format("create data_root {}", root.string())));
    std::optional<penv::File> lock;
    if (writable) {
        stdfs::path lock_path = root / ".ledger.lock";
        int fd = env.open(lock_path.c_str(), O_RDWR | O_CREAT, 0644);
        if (fd < 0) return std::unexpected(os_step(fmt::format("open writer lock {}", lock_path.string())));
        penv::File f(env, fd);
        if (env.lock_fd(fd) != 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EACCES) {
                return std::unexpected(Error(
                    ErrorKind::Conflict,
                    fmt::format("another ledger process holds the writer lock on {} — two writers on one data_root sweep "
                                "each other's staging files and corrupt recovery; point this instance at its own data_root",
                                lock_path.string())));
            }
            return std::unexpected(os_step(fmt::format("lock writer lock {}", lock_path.string())));
        }
        lock = std::move(f);
    }
    stdfs::path stamp = root / "_ledger_meta.json";
    KV_TRY(auto st, with_context(penv::stat_if_exists(env, stamp), fmt::format("read {}", stamp.string())));
    if (!st) {
        if (writable) {
            // Published whole: a torn stamp would keep every later opening out.
            KV_TRY_VOID(with_context(pfs::write_file_atomic(stamp, kStamp, env), fmt::format("write format stamp {}", stamp.string())));
        }
    } else {
        KV_TRY(std::string text, with_context(penv::read_file(env, stamp, 1u << 20), fmt::format("read {}", stamp.string())));
        KV_TRY(LedgerMeta meta, with_context(rec::read_json_record<LedgerMeta>(text), fmt::format("parse {}", stamp.string())));
        if (meta.format_version > kLedgerFormatVersion) {
            return std::unexpected(Error(
                ErrorKind::Unsupported,
                fmt::format("{} declares format_version {} but this build supports up to {} — the tree was written by a "
                            "NEWER korvane; refusing to open it (upgrade this binary instead of deleting the stamp)",
                            stamp.string(), meta.format_version, kLedgerFormatVersion)));
        }
    }
    stdfs::path parquet = root / "parquet";
    KV_TRY_VOID(with_context(pfs::create_dirs_durable(parquet, env), fmt::format("create parquet root {}", parquet.string())));
    if (settings.quarantine.enabled) {
        KV_TRY_VOID(with_context(pfs::create_dirs_durable(settings.quarantine.root, env),
                                 fmt::format("create quarantine root {}", settings.quarantine.root.string())));
    }
    // Parts are named by absolute paths, so that add actions find them under the tables' canonical roots.
    std::error_code ec;
    stdfs::path canonical_root = stdfs::canonical(root, ec);
    if (ec) return std::unexpected(Error(ErrorKind::Io, fmt::format("canonicalizing {}", root.string()), Error(ec.message())));
    settings.data_root = canonical_root;
    auto state = std::make_shared<AppState>(Private{}, env, std::move(settings));
    state->writer_lock_ = std::move(lock);
    // Keys already stored fix their spelling for the rest of the schema's life.
    for (const auto& [id, schema] : state->schemas_) {
        for (const auto& layout : schema->partition_layouts) {
            stdfs::path dir = state->settings_->data_root / "parquet" / ("schema=" + id) / layout_dir_name(layout);
            auto table = load_delta_table(env, dir);
            if (!table || !*table) continue;
            Value columns = Value::object();
            for (const auto& c : (*table)->snapshot().schema)
                if (c.name != "date" && c.name != "bucket") columns[c.name] = nullptr;
            (void)state->claim_key_case(id, columns);
        }
    }
    return state;
}

Result<std::shared_ptr<const LedgerSchema>> AppState::schema(std::string_view id) const {
    auto it = schemas_.find(std::string(id));
    if (it == schemas_.end()) return std::unexpected(Error::not_found(fmt::format("unknown schema: {}", id)));
    return it->second;
}

async::Task<std::vector<std::pair<SlotKey, std::vector<Value>>>> AppState::snapshot_buffers() {
    std::vector<std::pair<SlotKey, std::vector<Value>>> out;
    auto guard = co_await buffer.mutex.lock();
    for (const auto& [key, slot] : buffer.map) {
        auto sg = co_await slot->mutex.lock();
        std::vector<Value> rows(slot->compacting.begin(), slot->compacting.end());
        rows.insert(rows.end(), slot->pending.begin(), slot->pending.end());
        out.emplace_back(key, std::move(rows));
    }
    co_return out;
}

// ---- Flush ----

async::Task<Status> AppState::flush_due() { return run_flush(Pick::due); }
async::Task<Status> AppState::flush_all() {
    // Every whole-buffer flush shows in the flush health, whoever asked for it.
    Status outcome = co_await run_flush(Pick::all);
    task_health.flush.record(outcome);
    co_return outcome;
}

async::Task<Status> AppState::run_flush(Pick pick) {
    auto self = shared_from_this();
    auto ex = co_await asio::this_coro::executor;
    auto work = [self, pick]() -> async::Task<Status> { co_return co_await self->flush_pass(pick); };
    auto handle = async::spawn(ex, std::move(work));
    std::optional<Error> failure;
    {
        auto joined = co_await handle.join();
        if (!joined) failure = joined.error().to_error();
        else if (!*joined) failure = joined->error();
    }
    if (failure) co_return std::unexpected(std::move(*failure));
    co_return Status{};
}

async::Task<Status> AppState::flush_pass(Pick pick) {
    auto pass = co_await flush_pass_lock_.lock();
    std::vector<std::pair<SlotKey, SlotHandle>> picked;
    {
        const auto& f = settings_->flush;
        auto now = env_->monotonic_now();
        auto guard = co_await buffer.mutex.lock();
        for (const auto& [key, slot] : buffer.map) {
            if (pick == Pick::all) {
                picked.emplace_back(key, slot);
                continue;
            }
            auto sg = co_await slot->mutex.lock();
            if (slot->pending.empty() || !slot->compacting.empty()) continue;
            bool due = slot->pending.size() >= f.coalesce_rows || slot->pending_bytes >= f.coalesce_bytes;
            if (!due && slot->first_arrival) {
                auto age = now > *slot->first_arrival ? now - *slot->first_arrival : std::chrono::steady_clock::duration{};
                due = age >= std::chrono::seconds(f.max_age_secs);
            }
            if (due) picked.emplace_back(key, slot);
        }
    }
    co_return co_await flush_slots(std::move(picked));
}

async::Task<Status> AppState::flush_slots(std::vector<std::pair<SlotKey, SlotHandle>> slots) {
    std::size_t failed = 0;
    std::optional<Error> first;
    for (auto& [key, slot] : slots) {
        std::optional<Error> failure;
        {
            auto r = co_await flush_slot(key, slot);
            if (!r) failure = std::move(r.error());
        }
        if (!failure) continue;
        ++failed;
        logging::error(kStateTarget, "flush failed for slot; rows stay buffered for retry, continuing with remaining slots",
                       {{"error", failure->message()}, {"schema", key.schema}, {"layout", key.layout}});
        if (!first) first = std::move(*failure);
    }
    if (failed == 0) co_return Status{};
    co_return std::unexpected(Error(fmt::format("{} slot(s) failed to flush", failed), std::move(*first)));
}

async::Task<Status> AppState::flush_slot(SlotKey key, SlotHandle slot) {
    // Take the rows: from here until the end of this slot's flush they sit in `compacting`.
    std::vector<Value> rows;
    std::optional<std::int64_t> min_ts, max_ts;
    std::uint64_t bytes = 0;
    std::optional<std::chrono::steady_clock::time_point> first_arrival;
    {
        auto sg = co_await slot->mutex.lock();
        if (slot->pending.empty() || !slot->compacting.empty()) co_return Status{};
        rows.assign(std::make_move_iterator(slot->pending.begin()), std::make_move_iterator(slot->pending.end()));
        slot->pending.clear();
        min_ts = std::exchange(slot->min_ts, std::nullopt);
        max_ts = std::exchange(slot->max_ts, std::nullopt);
        bytes = std::exchange(slot->pending_bytes, 0);
        first_arrival = std::exchange(slot->first_arrival, std::nullopt);
        slot->compacting = rows;
        slot->compacting_bytes = bytes;
    }

    std::string ts_field = "timestamp";
    std::map<std::string, LedgerFieldType> types;
    if (auto it = schemas_.find(key.schema); it != schemas_.end()) {
        ts_field = it->second->timestamp_field;
        types = it->second->field_types;
    }
    sort_events_by_key(rows, ts_field);
    RecordBatch batch = build_record_batch(rows, ts_field, types);

    std::optional<Error> failure;
    bool written = false;
    {
        auto r = co_await write_part(key, slot, batch, min_ts, max_ts, bytes);
        if (!r) failure = std::move(r.error());
        else written = *r;
    }
    if (!failure) {
        if (written) {
            counters.flushed_rows.fetch_add(rows.size());
            counters.flushed_files.fetch_add(1);
            counters.last_flush_ms.store(ledger_now_ms(*env_));
        }
        co_return Status{};
    }

    // Requeue in front of whatever arrived meanwhile, keeping the rows' first arrival.
    {
        auto sg = co_await slot->mutex.lock();
        slot->compacting.clear();
        slot->compacting_bytes = 0;
        slot->pending.insert(slot->pending.begin(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
        std::uint64_t sum = slot->pending_bytes + bytes;
        slot->pending_bytes = sum < bytes ? std::numeric_limits<std::uint64_t>::max() : sum;
        if (min_ts) slot->min_ts = slot->min_ts ? std::min(*slot->min_ts, *min_ts) : *min_ts;
        if (max_ts) slot->max_ts = slot->max_ts ? std::max(*slot->max_ts, *max_ts) : *max_ts;
        if (first_arrival) slot->first_arrival = first_arrival;
        else if (!slot->first_arrival) slot->first_arrival = env_->monotonic_now();
    }
    co_return std::unexpected(std::move(*failure));
}

async::Task<Result<bool>> AppState::write_part(const SlotKey& key, SlotHandle slot, const RecordBatch& batch,
                                               std::optional<std::int64_t> min_ts, std::optional<std::int64_t> max_ts,
                                               std::uint64_t bytes) {
    // The table first: its first open sweeps staged files, and this part must not be one of them yet.
    TableHandle table;
    {
        auto r = co_await tables.ensure_delta_table(key.schema, key.layout, batch.schema());
        if (!r) co_return std::unexpected(std::move(r.error()));
        table = *r;
    }
    std::optional<StagedPart> staged;
    {
        PartWriter* writer = &part_writer;
        auto job = [writer, &key, &batch, min_ts, max_ts]() -> Result<std::optional<StagedPart>> {
            try {
                return stage_batch(*writer, key, batch, min_ts, max_ts);
            } catch (const std::exception& e) {
                return std::unexpected(Error(fmt::format("stage_batch blocking task failed: {}", e.what())));
            }
        };
        auto r = co_await async::blocking(std::move(job));
        if (!r) co_return std::unexpected(std::move(r.error()));
        staged = std::move(*r);
    }
    if (!staged) {
        auto sg = co_await slot->mutex.lock();
        slot->compacting.clear();
        slot->compacting_bytes = 0;
        buffer.release_bytes(bytes);
        co_return false;
    }

    auto commit_guard = co_await flush_commit_lock.write();
    {
        PartWriter* writer = &part_writer;
        const StagedPart* part = &*staged;
        auto job = [writer, part]() -> std::optional<Error> {
            auto r = commit_staged(*writer, *part);
            if (!r) return std::move(r.error());
            return std::nullopt;
        };
        std::optional<Error> renamed = co_await async::blocking(std::move(job));
        if (renamed) {
            logging::warn(kStateTarget,
                          "ledger commit_staged failed; rows remain in `compacting`, orphan .tmp will be picked up on the "
                          "next restart sweep",
                          {{"error", renamed->message()}, {"tmp", staged->tmp_path.string()}});
            co_return std::unexpected(std::move(*renamed));
        }
    }

    struct Committed {
        std::optional<Error> error;
        bool landed = false;
    };
    Committed outcome;
    {
        auto tg = co_await table->mutex.lock();
        LedgerTable* t = &table->table;
        const StagedPart* part = &*staged;
        TableSchema columns = batch.schema();
        penv::Env* env = env_;
        auto job = [t, part, env, columns = std::move(columns)]() -> Committed {
            auto add = delta_add_action(*env, *part, t->dir(), true);
            if (!add) return {std::move(add.error()), false};
            std::vector<AddFile> adds{std::move(*add)};
            auto v = commit_delta_actions(*t, std::move(adds), {}, columns);
            if (!v) {
                bool landed = v.error().code() == kCommitLanded;
                return {std::move(v.error()), landed};
            }
            return {};
        };
        outcome = co_await async::blocking(std::move(job));
    }
    if (outcome.error && !outcome.landed) {
        // The part goes back to a staged name: the start-up sweep removes it, and no reconcile
        // adopts rows that are about to be written again.
        PartWriter* writer = &part_writer;
        const StagedPart* part = &*staged;
        auto job = [writer, part]() -> std::optional<Error> {
            auto r = unpublish_staged(*writer, *part);
            if (!r) return std::move(r.error());
            return std::nullopt;
        };
        std::optional<Error> undone = co_await async::blocking(std::move(job));
        if (!undone) {
            logging::warn(kStateTarget, "rolled back parquet after Delta commit failure; rows remain in `compacting` for retry",
                          {{"error", outcome.error->message()}, {"path", staged->path.string()}});
        } else {
            logging::error(kStateTarget,
                           "failed to roll back parquet after Delta commit failure; on-disk file is orphaned (not in "
                           "Delta active set)",
                           {{"error", undone->message()}, {"path", staged->path.string()}});
        }
        co_return std::unexpected(std::move(*outcome.error));
    }
    if (outcome.error) {
        // The commit is in the log: its rows are written and must not be written again.
        logging::warn(kStateTarget, "delta commit landed but the table refresh failed; rows count as flushed",
                      {{"error", outcome.error->message()}, {"schema", key.schema}, {"layout", key.layout}});
    }
    {
        auto sg = co_await slot->mutex.lock();
        slot->compacting.clear();
        slot->compacting_bytes = 0;
        buffer.release_bytes(bytes);
    }
    co_return true;
}

// ---- The flush task ----

namespace {

async::Task<bool> shutdown_signalled(async::BroadcastReceiver<int>& rx) {
    // Any outcome (a message, the channel closed or lagging) means shut down.
    (void)co_await rx.recv();
    co_return true;
}

}  // namespace

async::Task<void> ledger_flush_task(std::shared_ptr<AppState> state, async::BroadcastReceiver<int> shutdown) {
    const auto period = std::chrono::seconds(std::max<std::uint64_t>(state->settings().flush.tick_secs, 1));
    auto next = async::Clock::now() + period;
    for (;;) {
        auto wait = next - async::Clock::now();
        if (wait < async::Clock::duration::zero()) wait = async::Clock::duration::zero();
        auto signalled = co_await async::timeout(wait, shutdown_signalled(shutdown));
        if (signalled) break;
        next += period;
        std::optional<Error> failure;
        {
            auto r = co_await state->flush_due();
            if (!r) failure = std::move(r.error());
        }
        if (failure) {
            state->task_health.flush.record_error(failure->message());
            logging::error(kStateTarget, "flush_due failed", {{"error", failure->message()}});
        } else {
            state->task_health.flush.record_ok();
        }
    }
    logging::info(kStateTarget, "ledger flush task shutting down; running final flush");
    std::optional<Error> failure;
    {
        auto r = co_await state->flush_all();
        if (!r) failure = std::move(r.error());
    }
    if (failure) {
        logging::error(kStateTarget, "final flush failed", {{"error", failure->message()}});
    } else {
        logging::info(kStateTarget, "ledger final flush complete");
    }
}

}  // namespace korvane::ledger
