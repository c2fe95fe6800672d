#include "services/keyvault/store/state.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <queue>
#include <thread>

#include "platform/fs/fs.hpp"
#include "platform/bucketing/bucketing.hpp"
#include "services/keyvault/config.hpp"

namespace korvane::keyvault {

namespace json = platform::json;
using platform::env::os_error;

namespace {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

void record_insert(MaintenanceState& m, std::uint32_t bucket, std::uint64_t bytes, MonoTime at) {
    m.dirty_rows = sat_add(m.dirty_rows, 1);
    m.dirty_bytes = sat_add(m.dirty_bytes, bytes);
    auto& r = m.bucket_dirty[bucket];
    r.bucket = bucket;
    r.rows = sat_add(r.rows, 1);
    r.bytes = sat_add(r.bytes, bytes);
    if (!r.oldest || at < *r.oldest) r.oldest = at;
    if (!r.newest || at > *r.newest) r.newest = at;
}

void record_remove(MaintenanceState& m, std::uint32_t bucket, std::uint64_t bytes) {
    auto it = m.bucket_dirty.find(bucket);
    if (it == m.bucket_dirty.end()) return;
    m.dirty_rows = sat_sub(m.dirty_rows, 1);
    m.dirty_bytes = sat_sub(m.dirty_bytes, bytes);
    const auto before = it->second.rows;
    it->second.rows = sat_sub(before, 1);
    it->second.bytes = sat_sub(it->second.bytes, bytes);
    if (before <= 1) m.bucket_dirty.erase(it);
}

std::pair<DirtyPressureLevel, double> level_of(const KeyVaultArgs& c, std::uint64_t rows, std::uint64_t bytes, std::uint64_t buckets) {
    auto term = [](std::uint64_t v, std::uint64_t lim) { return lim ? static_cast<double>(v) / static_cast<double>(lim) : 0.0; };
    const double ratio = std::max({term(rows, c.max_dirty_entries), term(bytes, c.max_dirty_bytes), term(buckets, c.max_dirty_buckets)});
    if (ratio >= c.dirty_reject_watermark) return {DirtyPressureLevel::reject, ratio};
    if (ratio >= c.dirty_pressure_watermark) return {DirtyPressureLevel::pressure, ratio};
    if (ratio >= c.dirty_flush_watermark) return {DirtyPressureLevel::flush, ratio};
    return {DirtyPressureLevel::normal, ratio};
}

std::uint64_t reject_at(std::uint64_t limit, double watermark) {
    const double v = std::ceil(static_cast<double>(limit) * watermark);
    const auto u = v >= 1.8446744073709552e19 ? UINT64_MAX : static_cast<std::uint64_t>(v);
    return std::max<std::uint64_t>(1, u);
}

}  // namespace

Result<std::shared_ptr<KeyVaultState>> KeyVaultState::open(const KeyVaultArgs& cfg, Env& env) {
    KV_TRY_VOID(validate_keyvault_config(cfg));
    if (auto s = platform::fs::create_dirs_durable(cfg.data_root, env); !s) {
        return std::unexpected(Error(fmt::format("create keyvault data_root {}", cfg.data_root.string()), s.error()));
    }
    auto lock = acquire_keyvault_writer_lock(env, cfg.data_root, cfg.writer_lock_unsafe_override);
    if (!lock) {
        return std::unexpected(Error(fmt::format("acquire keyvault writer lock in {}", cfg.data_root.string()), lock.error()));
    }
    KV_TRY_VOID(parse_key_hash(cfg.key_hash));
    KV_TRY(auto norm, parse_key_normalization(cfg.key_normalization));
    auto meta = read_bucket_meta(env, cfg.data_root);
    if (!meta) return std::unexpected(Error(fmt::format("read keyvault meta from {}", cfg.data_root.string()), meta.error()));
    if (*meta) KV_TRY_VOID(verify_bucket_meta(**meta, cfg, norm, cfg.data_root));
    std::shared_ptr<KeyVaultState> s(new KeyVaultState());
    s->cfg_ = cfg;
    s->norm_ = norm;
    s->env_ = &env;
    if (cfg.cache_enabled) {
        // The bound is split evenly over the shards; each evicts its oldest entries first.
        if (cfg.cache_max_bytes > 0) s->cache_shard_bytes_ = std::max<std::uint64_t>(1, (cfg.cache_max_bytes + 255) / 256);
        else s->cache_shard_capacity_ = std::max<std::uint64_t>(1, (cfg.cache_max_capacity + 255) / 256);
    }
    s->lock_ = std::move(*lock);
    return s;
}

KeyVaultState::~KeyVaultState() {
    if (lock_) lock_->release();
}

fs::path KeyVaultState::bucket_dir(std::uint32_t bucket) const {
    return cfg_.data_root / render_bucket_dir(cfg_.bucket_dir_template, bucket);
}

std::uint32_t KeyVaultState::bucket_of(std::string_view key) const {
    return platform::bucketing::bucket_for_key(key, cfg_.bucket_count).value_or(0);
}

std::shared_ptr<std::mutex> KeyVaultState::bucket_lock(std::uint32_t bucket) {
    std::lock_guard g(bucket_locks_mu_);
    auto& m = bucket_locks_[bucket];
    if (!m) m = std::make_shared<std::mutex>();
    return m;
}

Status KeyVaultState::stamp_or_verify_meta() {
    auto meta = read_bucket_meta(*env_, cfg_.data_root);
    if (!meta) return std::unexpected(Error(fmt::format("read keyvault meta from {}", cfg_.data_root.string()), meta.error()));
    if (*meta) return verify_bucket_meta(**meta, cfg_, norm_, cfg_.data_root);
    BucketMeta m{1, cfg_.bucket_count, cfg_.key_hash, cfg_.key_normalization, cfg_.key_column};
    if (auto w = write_bucket_meta(*env_, cfg_.data_root, m); !w) {
        return std::unexpected(Error(fmt::format("write keyvault meta to {}", cfg_.data_root.string()), w.error()));
    }
    return {};
}

// ---- Recovery --------------------------------------------------------------------------------

Status KeyVaultState::recover_bucket(std::uint32_t bucket) {
    {
        std::lock_guard g(verified_mu_);
        if (verified_.contains(bucket)) return {};
    }
    const auto dir = bucket_dir(bucket);
    struct stat st{};
    if (env_->stat(dir.c_str(), &st) == 0) {
        counters_.bucket_recovery_attempts++;
        const auto now = unix_now_ms(*env_);
        const auto cutoff_ms = sat_sub(now, cfg_.recovery_stale_tmp_secs > UINT64_MAX / 1000 ? UINT64_MAX : cfg_.recovery_stale_tmp_secs * 1000);
        for (const char* sub : {"_kv", "data"}) {
            const auto d = dir / sub;
            struct stat ds{};
            if (::lstat(d.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode)) continue;
            auto names = platform::env::list_dir(*env_, d);
            if (!names) return std::unexpected(Error(fmt::format("read recovery dir {}", d.string()), names.error()));
            for (const auto& n : *names) {
                if (!n.ends_with(".tmp")) continue;
                struct stat fst{};
                if (env_->stat((d / n).c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) continue;
                const auto mtime_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, fst.st_mtim.tv_sec)) * 1000 +
                                      static_cast<std::uint64_t>(fst.st_mtim.tv_nsec / 1000000);
                if (mtime_ms <= cutoff_ms && env_->unlink((d / n).c_str()) == 0) counters_.stale_tmp_deleted++;
            }
        }
        auto loaded = read_current_manifest(*env_, dir);
        if (!loaded) {
            counters_.invalid_manifest_count++;
            return std::unexpected(loaded.error());
        }
        if (*loaded) {
            const auto& m = (*loaded)->second;
            if (m.bucket != bucket) {
                counters_.invalid_manifest_count++;
                return failf("keyvault manifest bucket mismatch in {}: manifest has {}, expected {}", dir.string(), m.bucket, bucket);
            }
            if (auto v = validate_manifest_refs(*env_, dir, m, true); !v) {
                if (v.error().message().find("missing segment") != std::string::npos) counters_.missing_segment_count++;
                else counters_.invalid_manifest_count++;
                return v;
            }
        }
    }
    std::lock_guard g(verified_mu_);
    verified_.insert(bucket);
    return {};
}

// ---- Dirty memory and ingest -----------------------------------------------------------------

std::optional<std::string> KeyVaultState::check_admission(
    const std::vector<std::tuple<std::string, std::string, std::uint64_t, std::uint32_t>>& batch) {
    const auto& c = cfg_;
    std::uint64_t rows = maint_.dirty_rows, bytes = maint_.dirty_bytes;
    std::unordered_map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> proj;
    auto projection = [&](std::uint32_t b) -> std::pair<std::uint64_t, std::uint64_t>& {
        auto it = proj.find(b);
        if (it != proj.end()) return it->second;
        auto rec = maint_.bucket_dirty.find(b);
        return proj[b] = rec == maint_.bucket_dirty.end() ? std::pair<std::uint64_t, std::uint64_t>{0, 0}
                                                           : std::pair{rec->second.rows, rec->second.bytes};
    };
    for (const auto& [key, row, size, bucket] : batch) {
        auto& sh = shard(bucket);
        if (auto it = sh.entries.find(key); it != sh.entries.end()) {
            rows = sat_sub(rows, 1), bytes = sat_sub(bytes, it->second.bytes);
            auto& p = projection(it->second.bucket);
            p.first = sat_sub(p.first, 1), p.second = sat_sub(p.second, it->second.bytes);
        }
        rows = sat_add(rows, 1), bytes = sat_add(bytes, size);
        auto& p = projection(bucket);
        p.first = sat_add(p.first, 1), p.second = sat_add(p.second, size);
    }
    std::uint64_t buckets = maint_.bucket_dirty.size();
    std::uint64_t max_rows = 0, max_bytes = 0;
    for (const auto& [b, p] : proj) {
        auto rec = maint_.bucket_dirty.find(b);
        const bool had = rec != maint_.bucket_dirty.end() && rec->second.rows != 0;
        if (had && p.first == 0) buckets = sat_sub(buckets, 1);
        if (!had && p.first != 0) buckets = sat_add(buckets, 1);
        max_rows = std::max(max_rows, p.first), max_bytes = std::max(max_bytes, p.second);
    }
    const auto r1 = reject_at(c.max_dirty_entries, c.dirty_reject_watermark);
    const auto r2 = reject_at(c.max_dirty_bytes, c.dirty_reject_watermark);
    const auto r3 = reject_at(c.max_dirty_buckets, c.dirty_reject_watermark);
    if (rows > r1) return fmt::format("keyvault dirty row reject watermark exceeded: entries={} reject_at={} max={}", rows, r1, c.max_dirty_entries);
    if (bytes > r2) return fmt::format("keyvault dirty byte reject watermark exceeded: bytes={} reject_at={} max={}", bytes, r2, c.max_dirty_bytes);
    if (buckets > r3) return fmt::format("keyvault dirty bucket reject watermark exceeded: buckets={} reject_at={} max={}", buckets, r3, c.max_dirty_buckets);
    if (max_rows > c.max_dirty_entries_per_bucket) return fmt::format("keyvault per-bucket dirty entry limit exceeded: entries={} max={}", max_rows, c.max_dirty_entries_per_bucket);
    if (max_bytes > c.max_dirty_bytes_per_bucket) return fmt::format("keyvault per-bucket dirty byte limit exceeded: bytes={} max={}", max_bytes, c.max_dirty_bytes_per_bucket);
    return std::nullopt;
}

IngestResult KeyVaultState::ingest_rows(std::vector<Json> rows) {
    IngestResult res;
    if (!accepting_writes_) {
        res.outcome = IngestOutcome::shutting_down;
        res.message = "keyvault is shutting down and no longer accepts ingests";
        return res;
    }
    // (normalised key, compact row text, size, bucket)
    std::unordered_map<std::string, std::size_t> index;
    std::vector<std::tuple<std::string, std::string, std::uint64_t, std::uint32_t>> batch;
    for (auto& row : rows) {
        counters_.processed++;
        std::optional<std::string> text;
        if (row.is_object()) {
            if (auto it = row.find(cfg_.key_column); it != row.end()) text = json_scalar_to_string(*it);
        }
        std::string key = text ? apply_normalization(norm_, *text) : std::string();
        if (key.empty()) {
            res.report.rejected++;
            counters_.rejected++;
            continue;
        }
        auto compact = json::to_text(row);
        const std::uint64_t size = key.size() + compact.size();
        const auto bucket = bucket_of(key);
        res.report.accepted++;
        if (auto it = index.find(key); it != index.end()) {
            batch[it->second] = {key, std::move(compact), size, bucket};
        } else {
            index.emplace(key, batch.size());
            batch.emplace_back(std::move(key), std::move(compact), size, bucket);
        }
    }
    if (batch.empty()) return res;
    const auto now = env_->monotonic_now();
    std::vector<std::uint32_t> shard_ids;
    for (const auto& b : batch) shard_ids.push_back(std::get<3>(b) % 256);
    std::sort(shard_ids.begin(), shard_ids.end());
    shard_ids.erase(std::unique(shard_ids.begin(), shard_ids.end()), shard_ids.end());
    auto lock_all = [&] {
        std::vector<std::unique_lock<std::mutex>> locks;
        for (auto id : shard_ids) locks.emplace_back(shards_[id].mu);
        return locks;
    };
    for (int attempt = 0;; ++attempt) {
        auto locks = lock_all();
        std::unique_lock mg(maint_mu_);
        auto refusal = check_admission(batch);
        if (!refusal) {
            std::vector<MonoTime> since(batch.size(), now);
            for (std::size_t i = 0; i < batch.size(); ++i) {
                const auto& [key, row, size, bucket] = batch[i];
                auto& sh = shard(bucket);
                if (auto it = sh.entries.find(key); it != sh.entries.end()) {
                    record_remove(maint_, it->second.bucket, it->second.bytes);
                    since[i] = it->second.dirty_since;
                }
                record_insert(maint_, bucket, size, since[i]);
            }
            mg.unlock();
            for (std::size_t i = 0; i < batch.size(); ++i) {
                auto& [key, row, size, bucket] = batch[i];
                HotEntry e{since[i], now, std::make_shared<const std::string>(std::move(row)), ++seq_, size, 0, bucket};
                auto& sh = shard(bucket);
                sh.epoch++;
                if (auto c = sh.cache.find(key); c != sh.cache.end()) {
                    sh.cache_weight = sat_sub(sh.cache_weight, c->second.weight);
                    sh.cache_order.erase(c->second.stamp);
                    sh.cache.erase(c);
                }
                sh.entries[key] = std::move(e);
            }
            break;
        }
        mg.unlock();
        locks.clear();
        pressure_pending_ = true;
        if (attempt == 0 && cfg_.dirty_reject_flush_attempt && cfg_.flush_enabled) {
            (void)flush_pass();
            continue;
        }
        counters_.dirty_reject_count++;
        res.outcome = IngestOutcome::overloaded;
        res.message = std::move(*refusal);
        return res;
    }
    counters_.accepted += res.report.accepted;
    (void)request_pass_on_pressure();
    return res;
}

void KeyVaultState::set_pressure_notifier(std::function<void()> fn) {
    std::lock_guard g(notifier_mu_);
    pressure_notifier_ = std::move(fn);
}

bool KeyVaultState::request_pass_on_pressure() {
    if (!cfg_.flush_enabled) return false;
    if (pressure_level() == DirtyPressureLevel::normal) return false;
    bool expected = false;
    if (!scheduler_wake_pending_.compare_exchange_strong(expected, true)) return false;
    counters_.pressure_flush_wakeups++;
    std::function<void()> fn;
    {
        std::lock_guard g(notifier_mu_);
        fn = pressure_notifier_;
    }
    if (fn) fn();
    return true;
}

DirtyPressureLevel KeyVaultState::pressure_level() {
    std::lock_guard g(maint_mu_);
    if (maint_.dirty_rows == 0) return DirtyPressureLevel::normal;
    return level_of(cfg_, maint_.dirty_rows, maint_.dirty_bytes, maint_.bucket_dirty.size()).first;
}

MaintenanceState KeyVaultState::maintenance_snapshot() {
    std::lock_guard g(maint_mu_);
    return maint_;
}

// ---- Flush -----------------------------------------------------------------------------------

Result<std::size_t> KeyVaultState::write_bucket_segment(std::uint32_t bucket,
                                                        const std::vector<std::pair<std::string, HotEntry>>& rows) {
    KV_TRY_VOID(recover_bucket(bucket));
    const auto dir = bucket_dir(bucket);
    const auto data = dir / "data";
    if (auto s = platform::fs::create_dirs_durable(data, *env_); !s) {
        return std::unexpected(Error(fmt::format("create keyvault bucket data dir {}", data.string()), s.error()));
    }
    auto loaded = read_current_manifest(*env_, dir);
    if (!loaded) return std::unexpected(Error(fmt::format("read keyvault manifest in {}", dir.string()), loaded.error()));
    BucketManifest m;
    m.bucket = bucket;
    if (*loaded) m = (*loaded)->second;
    if (m.bucket != bucket) {
        return failf("keyvault manifest bucket mismatch in {}: manifest has {}, expected {}", dir.string(), m.bucket, bucket);
    }
    const auto version = m.version == UINT64_MAX ? m.version : m.version + 1;
    const auto name = fmt::format("segment-{:09}.parquet", version);
    const auto tmp = data / (name + ".tmp");
    // Dirty rows are held as text; they become JSON only here.
    std::vector<Json> parsed;
    parsed.reserve(rows.size());
    for (const auto& [key, e] : rows) {
        KV_TRY(auto v, json::parse(*e.row));
        parsed.push_back(std::move(v));
    }
    std::vector<const Json*> refs;
    for (const auto& p : parsed) refs.push_back(&p);
    if (auto w = write_parquet_rows(*env_, tmp, refs, KeyIndexSpec{cfg_.key_column, norm_}); !w) {
        return std::unexpected(Error(fmt::format("write keyvault parquet tmp {}", tmp.string()), w.error()));
    }
    if (env_->rename(tmp.c_str(), (data / name).c_str()) != 0) {
        return std::unexpected(Error(fmt::format("rename keyvault parquet {} -> {}", tmp.string(), (data / name).string()), os_error(errno)));
    }
    if (auto s = fsync_dir(*env_, data); !s) return std::unexpected(Error(fmt::format("fsync {}", data.string()), s.error()));
    const auto now = unix_now_ms(*env_);
    struct stat st{};
    ActiveFile f{"data/" + name, rows.size(), std::nullopt, "segment", std::nullopt, std::nullopt, now};
    if (env_->stat((data / name).c_str(), &st) == 0) f.size_bytes = static_cast<std::uint64_t>(st.st_size);
    m.version = version;
    m.active_files.insert(m.active_files.begin(), std::move(f));
    m.created_at_ms = now;
    auto w = write_manifest(*env_, dir, m);
    forget_bucket_files(bucket);
    if (!w) {
        counters_.manifest_publish_failures++;
        counters_.current_switch_failures++;
        return std::unexpected(Error(fmt::format("write keyvault manifest in {}", dir.string()), w.error()));
    }
    counters_.manifest_publish_successes++;
    counters_.current_switch_successes++;
    return m.active_files.size();
}

Result<FlushReport> KeyVaultState::flush_buckets(std::vector<std::uint32_t> buckets, bool ignore_backoff) {
    FlushReport report;
    if (buckets.empty()) return report;
    KV_TRY_VOID(stamp_or_verify_meta());
    std::set<std::uint32_t> wanted(buckets.begin(), buckets.end());
    std::unordered_map<std::uint32_t, std::vector<std::pair<std::string, HotEntry>>> copy;
    for (auto& sh : shards_) {
        std::lock_guard g(sh.mu);
        for (const auto& [k, e] : sh.entries) {
            if (wanted.contains(e.bucket)) copy[e.bucket].emplace_back(k, e);
        }
    }
    for (auto& [b, rows] : copy) {
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    std::optional<Error> held;
    const std::size_t par = std::max<std::uint64_t>(1, cfg_.flush_parallelism);
    for (std::size_t start = 0; start < buckets.size(); start += par) {
        struct Job {
            std::uint32_t bucket;
            std::vector<std::pair<std::string, HotEntry>> rows;
            std::unique_lock<std::mutex> lock;
            std::optional<Result<std::size_t>> outcome;
        };
        std::vector<Job> jobs;
        for (std::size_t i = start; i < std::min(buckets.size(), start + par); ++i) {
            const auto b = buckets[i];
            auto mtx = bucket_lock(b);
            std::unique_lock lk(*mtx);
            auto it = copy.find(b);
            if (it == copy.end() || it->second.empty()) continue;
            counters_.flush_attempts++;
            jobs.push_back(Job{b, std::move(it->second), std::move(lk), std::nullopt});
        }
        {
            std::vector<std::jthread> workers;
            for (auto& j : jobs) workers.emplace_back([this, &j] { j.outcome = write_bucket_segment(j.bucket, j.rows); });
        }
        for (auto& j : jobs) {
            if (!j.outcome || !*j.outcome) {
                counters_.flush_failures++;
                const auto backoff_now = env_->monotonic_now();
                {
                    std::lock_guard g(maint_mu_);
                    auto& [until, delay] = maint_.flush_backoff[j.bucket];
                    delay = std::min(std::chrono::milliseconds(60000), std::max(std::chrono::milliseconds(1000), delay * 2));
                    until = backoff_now + delay;
                }
                if (!held) {
                    held = j.outcome ? Error(fmt::format("flush keyvault bucket {}", j.bucket), j.outcome->error())
                                     : Error("flush worker returned an invalid job index");
                }
                continue;
            }
            const auto live = **j.outcome;
            if (cfg_.compaction_enabled) {
                const auto now = unix_now_ms(*env_);
                std::lock_guard g(maint_mu_);
                auto [it, fresh] = maint_.compaction_candidates.try_emplace(j.bucket, live, now);
                if (!fresh) it->second.first = std::max(it->second.first, static_cast<std::uint64_t>(live));
            }
            // Retire what was written, unless a newer write replaced it meanwhile.
            std::vector<std::pair<std::uint32_t, std::uint64_t>> removed;
            {
                auto& sh = shard(j.bucket);
                std::lock_guard g(sh.mu);
                for (const auto& [k, e] : j.rows) {
                    auto it = sh.entries.find(k);
                    if (it != sh.entries.end() && it->second.seq == e.seq) {
                        removed.emplace_back(it->second.bucket, it->second.bytes);
                        // The flushed row is what the store now answers: keep it warm.
                        if (cfg_.cache_enabled) {
                            if (auto row = json::parse(*it->second.row)) cache_insert_locked(sh, k, it->second.bucket, std::move(*row));
                        }
                        sh.entries.erase(it);
                    }
                }
            }
            {
                std::lock_guard g(maint_mu_);
                for (const auto& [b, bytes] : removed) record_remove(maint_, b, bytes);
                maint_.flush_backoff.erase(j.bucket);
            }
            report.flushed_rows += j.rows.size();
            report.flushed_files += 1;
            counters_.flushed_rows += j.rows.size();
            counters_.flushed_files++;
            counters_.flush_successes++;
        }
        // A failing bucket does not stop the others: every chunk runs, and the first error is returned.
    }
    (void)ignore_backoff;
    if (held) return std::unexpected(std::move(*held));
    if (report.flushed_files) {
        const auto now = unix_now_ms(*env_);
        std::lock_guard g(maint_mu_);
        maint_.last_flush_at_ms = now;
    }
    return report;
}

Result<FlushReport> KeyVaultState::flush_pass() {
    if (!cfg_.flush_enabled) return FlushReport{};
    std::lock_guard pass(pass_mu_);
    std::vector<std::uint32_t> plan;
    {
        std::lock_guard g(maint_mu_);
        const auto now = env_->monotonic_now();
        const auto [level, ratio] = level_of(cfg_, maint_.dirty_rows, maint_.dirty_bytes, maint_.bucket_dirty.size());
        const bool pressure = level >= DirtyPressureLevel::pressure;
        auto age = [&](std::optional<MonoTime> t) -> std::uint64_t {
            if (!t || *t >= now) return 0;
            return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - *t).count());
        };
        std::uint64_t oldest_age = 0;
        for (const auto& [b, r] : maint_.bucket_dirty) oldest_age = std::max(oldest_age, age(r.oldest));
        const bool due = pressure || level == DirtyPressureLevel::flush || maint_.dirty_rows >= cfg_.flush_global_rows ||
                         maint_.dirty_bytes >= cfg_.flush_global_bytes || oldest_age >= cfg_.flush_max_age_secs;
        if (!due) return FlushReport{};
        std::vector<const BucketDirtyStats*> cands;
        for (const auto& [b, r] : maint_.bucket_dirty) {
            if (auto bo = maint_.flush_backoff.find(b); bo != maint_.flush_backoff.end() && bo->second.first > now) continue;
            if (pressure || r.rows >= cfg_.flush_min_bucket_rows || r.bytes >= cfg_.flush_min_bucket_bytes ||
                age(r.oldest) >= cfg_.flush_sparse_max_age_secs) {
                cands.push_back(&r);
            }
        }
        std::sort(cands.begin(), cands.end(), [&](const BucketDirtyStats* a, const BucketDirtyStats* b) {
            if (a->bytes != b->bytes) return a->bytes > b->bytes;
            if (a->rows != b->rows) return a->rows > b->rows;
            const auto ao = a->oldest.value_or(now), bo = b->oldest.value_or(now);
            if (ao != bo) return ao < bo;
            return a->bucket < b->bucket;
        });
        for (std::size_t i = 0; i < cands.size() && i < cfg_.flush_max_buckets_per_tick; ++i) plan.push_back(cands[i]->bucket);
    }
    return flush_buckets(std::move(plan), false);
}

Result<FlushReport> KeyVaultState::flush_all() {
    std::lock_guard pass(pass_mu_);
    std::vector<std::uint32_t> all;
    {
        std::lock_guard g(maint_mu_);
        for (const auto& [b, r] : maint_.bucket_dirty) all.push_back(b);
    }
    std::sort(all.begin(), all.end());
    return flush_buckets(std::move(all), true);
}

// ---- Lookup ----------------------------------------------------------------------------------

void KeyVaultState::forget_bucket_files(std::uint32_t bucket) {
    std::lock_guard g(files_mu_);
    live_files_.erase(bucket);
    files_gen_[bucket]++;
}

Result<std::vector<std::shared_ptr<const ParquetFile>>> KeyVaultState::bucket_store_files(std::uint32_t bucket) {
    std::uint64_t gen = 0;
    {
        std::lock_guard g(files_mu_);
        if (auto it = live_files_.find(bucket); it != live_files_.end()) return it->second.files;
        gen = files_gen_[bucket];
    }
    KV_TRY(auto paths, resolve_live_files(bucket));
    std::vector<std::shared_ptr<const ParquetFile>> files;
    for (const auto& p : paths) {
        auto f = ParquetFile::open(*env_, p);
        if (!f) return std::unexpected(Error(fmt::format("reading {}", p.string()), f.error()));
        files.push_back(std::move(*f));
    }
    std::lock_guard g(files_mu_);
    // A flush or compaction that changed the list meanwhile wins: this listing may predate it.
    if (!files.empty() && files_gen_[bucket] == gen) live_files_[bucket] = LiveFiles{"", files};
    return files;
}

Result<std::optional<Json>> KeyVaultState::find_key_in_files(const std::vector<std::shared_ptr<const ParquetFile>>& files,
                                                             const std::string& key) {
    for (const auto& f : files) {
        auto hit = find_in_file(*f, key);
        if (!hit) return std::unexpected(Error(fmt::format("reading {}", f->path().string()), hit.error()));
        if (*hit) return std::move(*hit);
    }
    return std::optional<Json>{};
}

Result<std::map<std::string, Json>> KeyVaultState::find_keys_in_files(
    const std::vector<std::shared_ptr<const ParquetFile>>& files, std::set<std::string> keys) {
    std::map<std::string, Json> found;
    for (const auto& f : files) {
        if (keys.empty()) break;
        auto hits = find_many_in_file(*f, std::vector<std::string>(keys.begin(), keys.end()));
        if (!hits) return std::unexpected(Error(fmt::format("reading {}", f->path().string()), hits.error()));
        for (auto& [k, row] : *hits) {
            keys.erase(k);
            found.emplace(k, std::move(row));
        }
    }
    return found;
}

void KeyVaultState::cache_insert_locked(DirtyShard& sh, const std::string& key, std::uint32_t bucket, Json row) {
    std::uint64_t weight = 1;
    if (cache_shard_bytes_ > 0) weight = std::min<std::uint64_t>(sat_add(key.size(), json::to_text(row).size()), UINT32_MAX);
    if (auto c = sh.cache.find(key); c != sh.cache.end()) {
        sh.cache_weight = sat_sub(sh.cache_weight, c->second.weight);
        sh.cache_order.erase(c->second.stamp);
        sh.cache.erase(c);
    }
    const std::uint64_t bound = cache_shard_bytes_ > 0 ? cache_shard_bytes_ : cache_shard_capacity_;
    if (weight > bound) return;
    while (!sh.cache_order.empty() && sat_add(sh.cache_weight, weight) > bound) {
        auto oldest = sh.cache_order.begin();
        if (auto c = sh.cache.find(oldest->second); c != sh.cache.end()) {
            sh.cache_weight = sat_sub(sh.cache_weight, c->second.weight);
            sh.cache.erase(c);
        }
        sh.cache_order.erase(oldest);
    }
    const auto stamp = ++sh.cache_stamp;
    // Beyond 1000 years the deadline would overflow the clock: such a life is capped there.
    const auto ttl = std::chrono::seconds(std::min<std::uint64_t>(cfg_.cache_ttl_secs, 31536000000ULL));
    sh.cache[key] = CachedRow{std::move(row), bucket, env_->monotonic_now() + ttl, weight, stamp};
    sh.cache_order.emplace(stamp, key);
    sh.cache_weight = sat_add(sh.cache_weight, weight);
}

MemoryProbe KeyVaultState::lookup_in_memory(const std::string& key, std::uint32_t bucket) {
    MemoryProbe out;
    auto& sh = shard(bucket);
    std::shared_ptr<const std::string> text;
    {
        std::lock_guard g(sh.mu);
        out.epoch = sh.epoch;
        if (auto it = sh.entries.find(key); it != sh.entries.end() && it->second.bucket == bucket) {
            it->second.read_hits = sat_add(it->second.read_hits, 1);
            text = it->second.row;
        } else if (cfg_.cache_enabled) {
            auto c = sh.cache.find(key);
            if (c != sh.cache.end() && c->second.bucket == bucket && env_->monotonic_now() < c->second.expires_at) {
                out.source = MemorySource::cache;
                out.row = c->second.row;
                return out;
            }
        }
    }
    // Buffered rows are the compact text that was accepted, which always parses.
    if (text) {
        if (auto row = json::parse(*text)) {
            out.source = MemorySource::write_buffer;
            out.row = std::move(*row);
        }
    }
    return out;
}

void KeyVaultState::cache_row_unless_buffered(const std::string& key, std::uint32_t bucket, Json row, std::uint64_t epoch) {
    if (!cfg_.cache_enabled) return;
    auto& sh = shard(bucket);
    std::lock_guard g(sh.mu);
    if (sh.epoch != epoch || sh.entries.contains(key)) return;
    cache_insert_locked(sh, key, bucket, std::move(row));
}

std::uint64_t KeyVaultState::cache_entries() {
    std::uint64_t n = 0;
    for (auto& sh : shards_) {
        std::lock_guard g(sh.mu);
        n += sh.cache.size();
    }
    return n;
}

std::uint64_t KeyVaultState::cache_weighted_size() {
    std::uint64_t n = 0;
    for (auto& sh : shards_) {
        std::lock_guard g(sh.mu);
        n = sat_add(n, sh.cache_weight);
    }
    return n;
}

Result<std::vector<fs::path>> KeyVaultState::resolve_live_files(std::uint32_t bucket) {
    const auto dir = bucket_dir(bucket);
    struct stat st{};
    if (env_->stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::vector<fs::path>{};
    KV_TRY_VOID(recover_bucket(bucket));
    auto loaded = read_current_manifest(*env_, dir);
    if (!loaded) return std::unexpected(Error(fmt::format("read keyvault manifest in {}", dir.string()), loaded.error()));
    std::vector<fs::path> out;
    if (!*loaded) return out;
    for (const auto& f : (*loaded)->second.active_files) {
        KV_TRY(auto p, validate_manifest_path(dir, f.path, true));
        struct stat fst{};
        if (env_->stat(p.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) {
            counters_.missing_segment_count++;
            return failf("manifest references missing segment {}", p.string());
        }
        out.push_back(std::move(p));
    }
    return out;
}

namespace {

// The row of group `g` at `r`, from its decoded columns.
Result<Json> row_from_columns(const ParquetFile& f, const std::vector<ColumnValues>& cols, std::size_t r) {
    Json obj = Json::object();
    for (std::size_t c = 0; c < cols.size(); ++c) {
        KV_TRY(auto cell, cell_to_json_value(f.columns()[c], cols[c], r));
        obj[f.columns()[c].name] = std::move(cell);
    }
    return obj;
}

// Rows of a row group holding one of `keys`: key -> row index. Sorted groups are searched.
std::map<std::string, std::size_t> rows_of_keys(const ColumnValues& values, KeyNormalization norm, bool sorted,
                                                const std::vector<std::string>& keys) {
    std::map<std::string, std::size_t> out;
    auto norm_at = [&](std::size_t r) -> std::optional<std::string> {
        auto text = cell_key_text(values, r);
        if (!text) return std::nullopt;
        return apply_normalization(norm, *text);
    };
    if (sorted) {
        for (const auto& key : keys) {
            std::size_t lo = 0, hi = values.size();
            while (lo < hi) {
                const std::size_t mid = lo + (hi - lo) / 2;
                auto k = norm_at(mid);
                if (k && *k < key) lo = mid + 1;
                else hi = mid;
            }
            if (lo < values.size()) {
                if (auto k = norm_at(lo); k && *k == key) out.emplace(key, lo);
            }
        }
        return out;
    }
    std::set<std::string_view> wanted(keys.begin(), keys.end());
    for (std::size_t r = 0; r < values.size() && out.size() < keys.size(); ++r) {
        auto k = norm_at(r);
        if (k && wanted.contains(*k)) out.emplace(*k, r);
    }
    return out;
}

}  // namespace

Result<std::optional<Json>> KeyVaultState::find_in_file(const ParquetFile& f, std::string_view key) {
    KV_TRY(auto rows, find_many_in_file(f, {std::string(key)}));
    if (rows.empty()) return std::optional<Json>{};
    return std::optional<Json>(std::move(rows.begin()->second));
}

Result<std::map<std::string, Json>> KeyVaultState::find_many_in_file(const ParquetFile& f,
                                                                     const std::vector<std::string>& keys) {
    std::map<std::string, Json> found;
    const auto col = f.column_index(cfg_.key_column);
    if (!col) return found;
    const KeyIndexSpec spec{cfg_.key_column, norm_};
    const bool sorted = f.keys_sorted(spec);
    // Each row group is decoded once for all the keys that may be in it.
    std::map<std::size_t, std::vector<std::string>> by_group;
    for (const auto& k : keys) {
        for (auto g : f.candidate_row_groups(spec, k)) by_group[g].push_back(k);
    }
    for (auto& [g, ks] : by_group) {
        std::erase_if(ks, [&](const std::string& k) { return found.contains(k); });
        if (ks.empty()) continue;
        KV_TRY(auto values, f.read_column(g, *col));
        auto at = rows_of_keys(values, norm_, sorted, ks);
        if (at.empty()) continue;
        std::vector<ColumnValues> cols;
        for (std::size_t c = 0; c < f.columns().size(); ++c) {
            if (c == *col) {
                cols.push_back(std::move(values));
                continue;
            }
            KV_TRY(auto v, f.read_column(g, c));
            cols.push_back(std::move(v));
        }
        for (const auto& [k, r] : at) {
            KV_TRY(auto row, row_from_columns(f, cols, r));
            found.emplace(k, std::move(row));
        }
    }
    return found;
}

Result<std::optional<StoreHit>> KeyVaultState::lookup(std::string_view raw_key) {
    counters_.lookup_total++;
    const auto key = apply_normalization(norm_, raw_key);
    const auto bucket = bucket_of(key);
    {
        auto& sh = shard(bucket);
        std::lock_guard g(sh.mu);
        if (auto it = sh.entries.find(key); it != sh.entries.end() && it->second.bucket == bucket) {
            it->second.read_hits = sat_add(it->second.read_hits, 1);
            auto row = json::parse(*it->second.row);
            if (!row) return std::unexpected(row.error());
            counters_.lookup_source_write_buffer++;
            return std::optional<StoreHit>(StoreHit{std::move(*row), bucket, true});
        }
    }
    auto listed = bucket_store_files(bucket);
    if (!listed) {
        counters_.lookup_segment_read_failures++;
        return std::unexpected(listed.error());
    }
    const auto files = std::move(*listed);
    for (const auto& f : files) {
        auto hit = find_in_file(*f, key);
        if (!hit) {
            counters_.lookup_segment_read_failures++;
            return std::unexpected(Error("reading segment", hit.error()));
        }
        if (*hit) {
            counters_.lookup_source_store++;
            return std::optional<StoreHit>(StoreHit{std::move(**hit), bucket, false});
        }
    }
    counters_.lookup_not_found++;
    return std::optional<StoreHit>{};
}

Result<std::map<std::string, StoreHit>> KeyVaultState::lookup_many(const std::vector<std::string>& keys) {
    std::map<std::string, StoreHit> out;
    for (const auto& k : keys) {
        KV_TRY(auto hit, lookup(k));
        if (hit) out.emplace(k, std::move(*hit));
    }
    return out;
}

// ---- Compaction ------------------------------------------------------------------------------

namespace {

// Walks one input file in key order, one row group in memory at a time.
struct Cursor {
    std::shared_ptr<const ParquetFile> file;
    std::size_t index = 0;  // position in the live list: lower is newer
    std::size_t group = 0, row = 0;
    std::vector<ColumnValues> cols;
    std::optional<std::size_t> key_col;
    std::string key;
    bool done = false;
};

}  // namespace

Result<bool> KeyVaultState::compact_bucket(std::uint32_t bucket, bool force, CompactionReport* report) {
    KV_TRY_VOID(recover_bucket(bucket));
    const auto dir = bucket_dir(bucket);
    auto loaded = read_current_manifest(*env_, dir);
    if (!loaded) return std::unexpected(Error(fmt::format("read keyvault manifest in {}", dir.string()), loaded.error()));
    if (!*loaded) return false;
    BucketManifest m = (*loaded)->second;
    if (m.bucket != bucket) {
        return failf("keyvault manifest bucket mismatch in {}: manifest has {}, expected {}", dir.string(), m.bucket, bucket);
    }
    if (m.active_files.size() < 2 && !force) return false;
    if (m.active_files.empty()) return false;
    std::vector<Cursor> cursors;
    for (std::size_t i = 0; i < m.active_files.size(); ++i) {
        KV_TRY(auto p, validate_manifest_path(dir, m.active_files[i].path, true));
        auto f = ParquetFile::open(*env_, p);
        if (!f) return std::unexpected(Error(fmt::format("reading {}", p.string()), f.error()));
        Cursor c;
        c.file = std::move(*f);
        c.index = i;
        c.key_col = c.file->column_index(cfg_.key_column);
        cursors.push_back(std::move(c));
    }
    // Moves a cursor to its next row with a key; loads the next row group when one ends.
    auto advance = [&](Cursor& c, bool first) -> Status {
        if (!first) ++c.row;
        for (;;) {
            if (!c.key_col || c.group >= c.file->row_groups().size()) return c.done = true, Status{};
            if (c.cols.empty()) {
                for (std::size_t k = 0; k < c.file->columns().size(); ++k) {
                    KV_TRY(auto v, c.file->read_column(c.group, k));
                    c.cols.push_back(std::move(v));
                }
            }
            if (c.row >= c.cols[*c.key_col].size()) {
                c.cols.clear(), c.row = 0, ++c.group;
                continue;
            }
            auto text = cell_key_text(c.cols[*c.key_col], c.row);
            if (!text) {
                ++c.row;
                continue;
            }
            auto key = apply_normalization(norm_, *text);
            if (!first && !c.key.empty() && key < c.key) return fail("compaction input is not ordered by key");
            c.key = std::move(key);
            return {};
        }
    };
    for (auto& c : cursors) KV_TRY_VOID(advance(c, true));
    auto later = [&](std::size_t a, std::size_t b) {
        if (cursors[a].key != cursors[b].key) return cursors[a].key > cursors[b].key;
        return cursors[a].index > cursors[b].index;
    };
    std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> heap(later);
    for (std::size_t i = 0; i < cursors.size(); ++i) {
        if (!cursors[i].done) heap.push(i);
    }
    std::vector<Json> out;
    std::optional<std::string> last_key;
    while (!heap.empty()) {
        const auto i = heap.top();
        heap.pop();
        auto& c = cursors[i];
        // The newest file comes first among equal keys; older copies are dropped.
        if (!last_key || *last_key != c.key) {
            if (bucket_of(c.key) == bucket) {
                Json row = Json::object();
                for (std::size_t k = 0; k < c.cols.size(); ++k) {
                    auto cell = cell_to_json_value(c.file->columns()[k], c.cols[k], c.row);
                    if (!cell) return std::unexpected(cell.error());
                    row[c.file->columns()[k].name] = std::move(*cell);
                }
                out.push_back(std::move(row));
            }
            last_key = c.key;
        }
        KV_TRY_VOID(advance(c, false));
        if (!c.done) heap.push(i);
    }
    const auto version = m.version == UINT64_MAX ? m.version : m.version + 1;
    const auto name = fmt::format("compact-{:09}.parquet", version);
    const auto data = dir / "data";
    const auto tmp = data / (name + ".tmp");
    std::vector<const Json*> refs;
    for (const auto& r : out) refs.push_back(&r);
    if (out.empty()) {
        // Nothing kept: the bucket's live set becomes empty.
    } else if (auto w = write_parquet_rows(*env_, tmp, refs, KeyIndexSpec{cfg_.key_column, norm_}); !w) {
        return std::unexpected(Error(fmt::format("write keyvault parquet tmp {}", tmp.string()), w.error()));
    }
    if (!out.empty()) {
        if (env_->rename(tmp.c_str(), (data / name).c_str()) != 0) {
            return std::unexpected(Error(fmt::format("rename keyvault parquet {} -> {}", tmp.string(), (data / name).string()), os_error(errno)));
        }
        if (auto s = fsync_dir(*env_, data); !s) return std::unexpected(Error(fmt::format("fsync {}", data.string()), s.error()));
    }
    const auto now = unix_now_ms(*env_);
    BucketManifest next;
    next.version = version;
    next.bucket = bucket;
    next.tombstones = m.tombstones;
    for (const auto& f : m.active_files) next.tombstones.push_back({f.path, now});
    if (!out.empty()) {
        ActiveFile f{"data/" + name, out.size(), std::nullopt, "compact", std::nullopt, std::nullopt, now};
        struct stat st{};
        if (env_->stat((data / name).c_str(), &st) == 0) f.size_bytes = static_cast<std::uint64_t>(st.st_size);
        next.active_files.push_back(std::move(f));
    }
    next.created_at_ms = now;
    auto w = write_manifest(*env_, dir, next);
    forget_bucket_files(bucket);
    if (!w) return std::unexpected(Error(fmt::format("write keyvault compact manifest in {}", dir.string()), w.error()));
    if (cfg_.vacuum_enabled) {
        std::lock_guard g(maint_mu_);
        maint_.vacuum_queue.insert(bucket);
    }
    counters_.compacted_buckets++;
    counters_.compacted_rows += out.size();
    counters_.compacted_files += m.active_files.size();
    if (report) {
        report->compacted_buckets++;
        report->compacted_rows += out.size();
        report->compacted_files += m.active_files.size();
        report->replaced_files += out.empty() ? 0 : 1;
    }
    return true;
}

Result<CompactionReport> KeyVaultState::compact_one(std::uint32_t bucket) {
    CompactionReport report;
    report.checked_buckets = 1;
    auto mtx = bucket_lock(bucket);
    std::lock_guard lk(*mtx);
    counters_.compaction_runs++;
    auto r = compact_bucket(bucket, true, &report);
    if (!r) {
        counters_.compaction_failures++;
        return std::unexpected(Error(fmt::format("compact keyvault bucket {}", bucket), r.error()));
    }
    if (!*r) report.skipped_buckets++;
    return report;
}

Result<VacuumReport> KeyVaultState::vacuum_one(std::uint32_t bucket, std::uint64_t retention_secs) {
    auto mtx = bucket_lock(bucket);
    std::lock_guard lk(*mtx);
    auto r = vacuum_bucket(bucket, retention_secs);
    if (!r) return std::unexpected(Error(fmt::format("vacuum keyvault bucket {}", bucket), r.error()));
    return r;
}

Result<CompactionReport> KeyVaultState::compaction_pass() {
    CompactionReport report;
    if (!cfg_.compaction_enabled) return report;
    std::lock_guard pass(pass_mu_);
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>> cands;
    {
        std::lock_guard g(maint_mu_);
        const auto [level, ratio] = level_of(cfg_, maint_.dirty_rows, maint_.dirty_bytes, maint_.bucket_dirty.size());
        for (const auto& [b, pq] : maint_.compaction_candidates) {
            // Under sustained pressure only buckets far over their segment limit are compacted.
            if (level >= DirtyPressureLevel::pressure && pq.first <= 2 * cfg_.compaction_max_active_segments) continue;
            cands.emplace_back(pq.first, pq.second, b);
        }
        std::sort(cands.begin(), cands.end(), [](const auto& a, const auto& b) {
            if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
            if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
            return std::get<2>(a) < std::get<2>(b);
        });
        if (cands.size() > cfg_.compaction_max_buckets_per_tick) cands.resize(cfg_.compaction_max_buckets_per_tick);
        for (const auto& c : cands) maint_.compaction_candidates.erase(std::get<2>(c));
    }
    std::optional<Error> held;
    for (const auto& [prio, since, b] : cands) {
        auto mtx = bucket_lock(b);
        std::lock_guard lk(*mtx);
        report.checked_buckets++;
        bool due = prio >= cfg_.compaction_max_active_segments;
        if (due) report.segment_trigger_buckets++;
        if (!due) {
            auto loaded = read_current_manifest(*env_, bucket_dir(b));
            if (loaded && *loaded) {
                const auto& m = (*loaded)->second;
                std::uint64_t rows = 0, bytes = 0, oldest = UINT64_MAX;
                for (const auto& f : m.active_files) {
                    rows += f.rows.value_or(0), bytes += f.size_bytes.value_or(0);
                    oldest = std::min(oldest, f.created_at_ms.value_or(UINT64_MAX));
                }
                const auto now = unix_now_ms(*env_);
                const bool by_segments = m.active_files.size() >= cfg_.compaction_max_active_segments;
                const bool by_rows = rows >= cfg_.compaction_max_active_rows;
                const bool by_bytes = bytes >= cfg_.compaction_max_active_bytes;
                const bool by_age = m.active_files.size() > 1 && oldest != UINT64_MAX &&
                                    now - std::min(now, oldest) >= cfg_.compaction_max_active_age_secs * 1000;
                report.segment_trigger_buckets += by_segments, report.row_trigger_buckets += by_rows;
                report.byte_trigger_buckets += by_bytes, report.age_trigger_buckets += by_age;
                due = by_segments || by_rows || by_bytes || by_age;
            }
        }
        if (!due) {
            report.skipped_buckets++;
            continue;
        }
        counters_.compaction_runs++;
        auto r = compact_bucket(b, false, &report);
        if (!r) {
            counters_.compaction_failures++;
            std::lock_guard g(maint_mu_);
            maint_.compaction_candidates.try_emplace(b, prio, since);
            if (!held) held = Error(fmt::format("compact keyvault bucket {}", b), r.error());
            continue;
        }
        if (!*r) report.skipped_buckets++;
    }
    if (held) return std::unexpected(std::move(*held));
    const auto now = unix_now_ms(*env_);
    std::lock_guard g(maint_mu_);
    maint_.last_compaction_at_ms = now;
    return report;
}

// ---- Vacuum ----------------------------------------------------------------------------------

Result<VacuumReport> KeyVaultState::vacuum_bucket(std::uint32_t bucket, std::uint64_t retention_secs) {
    VacuumReport report;
    report.checked_buckets = 1;
    KV_TRY_VOID(recover_bucket(bucket));
    const auto dir = bucket_dir(bucket);
    auto loaded = read_current_manifest(*env_, dir);
    if (!loaded) return std::unexpected(Error(fmt::format("read keyvault manifest in {}", dir.string()), loaded.error()));
    if (!*loaded) return report;
    BucketManifest m = (*loaded)->second;
    const auto now = unix_now_ms(*env_);
    const auto retention_ms = retention_secs > UINT64_MAX / 1000 ? UINT64_MAX : retention_secs * 1000;
    std::vector<Tombstone> keep, gone;
    for (const auto& t : m.tombstones) (now - std::min(now, t.removed_at_ms) >= retention_ms ? gone : keep).push_back(t);
    if (!gone.empty()) {
        // The manifest stops naming a file before the file goes, so a crash never leaves a dangling name.
        BucketManifest next = m;
        next.version = m.version == UINT64_MAX ? m.version : m.version + 1;
        next.tombstones = keep;
        next.created_at_ms = now;
        if (auto w = write_manifest(*env_, dir, next); !w) {
            return std::unexpected(Error(fmt::format("write keyvault vacuum manifest in {}", dir.string()), w.error()));
        }
        m = next;
        for (const auto& t : gone) {
            auto p = validate_manifest_path(dir, t.path, false);
            if (!p) continue;
            struct stat st{};
            const bool present = env_->stat(p->c_str(), &st) == 0;
            if (!present) report.missing_files++;
            else if (env_->unlink(p->c_str()) == 0) report.deleted_files++, report.deleted_bytes += static_cast<std::uint64_t>(st.st_size);
        }
        (void)fsync_dir(*env_, dir / "data");
    }
    // Old manifests beyond the ones kept.
    const auto keep_from = m.version > cfg_.vacuum_keep_manifests ? m.version - cfg_.vacuum_keep_manifests + 1 : 0;
    if (auto names = platform::env::list_dir(*env_, dir / "_kv")) {
        for (const auto& n : *names) {
            if (!validate_manifest_pointer(n)) continue;
            const auto v = std::stoull(n.substr(9, 9));
            if (v < keep_from && env_->unlink((dir / "_kv" / n).c_str()) == 0) report.deleted_manifests++;
            else report.retained_manifests++;
        }
    }
    // Data files no manifest names (left by a crash between rename and publication), once old.
    std::set<std::string> named;
    for (const auto& f : m.active_files) named.insert(f.path);
    for (const auto& t : m.tombstones) named.insert(t.path);
    if (auto names = platform::env::list_dir(*env_, dir / "data")) {
        for (const auto& n : *names) {
            if (named.contains("data/" + n)) continue;
            struct stat st{};
            if (env_->stat((dir / "data" / n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            const auto mtime = static_cast<std::uint64_t>(std::max<std::int64_t>(0, st.st_mtim.tv_sec)) * 1000;
            if (now - std::min(now, mtime) >= cfg_.vacuum_orphan_retention_secs * 1000 && env_->unlink((dir / "data" / n).c_str()) == 0) {
                report.deleted_files++, report.deleted_bytes += static_cast<std::uint64_t>(st.st_size);
            }
        }
    }
    report.retained_tombstones = m.tombstones.size();
    if (report.deleted_files || report.deleted_manifests) report.vacuumed_buckets = 1, counters_.vacuumed_buckets++;
    counters_.vacuum_files_deleted += report.deleted_files;
    counters_.vacuum_deleted_bytes += report.deleted_bytes;
    return report;
}

Result<VacuumReport> KeyVaultState::vacuum_pass() {
    VacuumReport report;
    if (!cfg_.vacuum_enabled) return report;
    std::lock_guard pass(pass_mu_);
    std::vector<std::uint32_t> buckets;
    {
        std::lock_guard g(maint_mu_);
        for (auto b : maint_.vacuum_queue) {
            if (buckets.size() >= cfg_.vacuum_max_buckets_per_tick) break;
            buckets.push_back(b);
        }
        for (auto b : buckets) maint_.vacuum_queue.erase(b);
    }
    std::optional<Error> held;
    for (auto b : buckets) {
        auto mtx = bucket_lock(b);
        std::lock_guard lk(*mtx);
        auto r = vacuum_bucket(b, cfg_.vacuum_retention_secs);
        if (!r) {
            if (!held) held = Error(fmt::format("vacuum keyvault bucket {}", b), r.error());
            report.checked_buckets++, report.skipped_buckets++;
            std::lock_guard g(maint_mu_);
            maint_.vacuum_queue.insert(b);
            continue;
        }
        // Tombstones still inside their retention need another visit.
        auto loaded = read_current_manifest(*env_, bucket_dir(b));
        if (loaded && *loaded && !(*loaded)->second.tombstones.empty()) {
            std::lock_guard g(maint_mu_);
            maint_.vacuum_queue.insert(b);
        }
        report.checked_buckets += r->checked_buckets, report.vacuumed_buckets += r->vacuumed_buckets;
        report.deleted_files += r->deleted_files, report.deleted_manifests += r->deleted_manifests;
        report.deleted_bytes += r->deleted_bytes, report.missing_files += r->missing_files;
        report.retained_tombstones += r->retained_tombstones, report.retained_manifests += r->retained_manifests;
    }
    if (held) return std::unexpected(std::move(*held));
    const auto now = unix_now_ms(*env_);
    std::lock_guard g(maint_mu_);
    maint_.last_vacuum_at_ms = now;
    return report;
}

Status KeyVaultState::run_scheduler_pass() {
    pressure_pending_ = false;
    std::optional<Error> first;
    if (auto f = flush_pass(); !f && !first) first = f.error();
    if (auto c = compaction_pass(); !c && !first) first = c.error();
    if (auto v = vacuum_pass(); !v && !first) first = v.error();
    std::lock_guard g(maint_mu_);
    if (first) {
        maint_.last_error = first->chain_text();
        return std::unexpected(std::move(*first));
    }
    maint_.last_error.reset();
    return {};
}

}  // namespace korvane::keyvault
