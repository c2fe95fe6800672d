#include "services/keyvault/service/service.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "platform/bucketing/bucketing.hpp"
#include <sys/stat.h>
#include <chrono>

namespace korvane::keyvault {

namespace async = platform::async;
using async::Task;

namespace {

LookupOutcome failed(std::string message) {
    LookupOutcome o;
    o.kind = LookupOutcome::Kind::failed;
    o.error = std::move(message);
    return o;
}

LookupOutcome hit(std::string key, std::string normalized, std::uint32_t bucket, LookupSource source, Json row) {
    LookupOutcome o;
    o.kind = LookupOutcome::Kind::hit;
    o.hit = LookupHit{std::move(key), std::move(normalized), bucket, source, std::move(row)};
    return o;
}

using Files = std::vector<std::shared_ptr<const ParquetFile>>;

struct ListOutcome {
    Files files;
    std::optional<std::string> error;
};

// The listing runs in the request's task; it touches only the manifest and `CURRENT`, and files
// stay open per manifest version, so it is short.
ListOutcome list_files(KeyVaultState& store, std::uint32_t bucket) {
    ListOutcome out;
    auto r = store.bucket_store_files(bucket);
    if (!r) out.error = r.error().message();
    else out.files = std::move(*r);
    return out;
}

struct ReadOne {
    std::optional<Json> row;
    std::optional<std::string> error;
};

struct ReadMany {
    std::map<std::string, Json> rows;
    std::optional<std::string> error;
};

}  // namespace

Task<LookupOutcome> lookup_key_outcome(std::shared_ptr<KeyVaultService> svc, std::string key,
                                       std::optional<std::uint32_t> force_bucket) {
    auto& store = *svc->store;
    auto& c = store.counters();
    c.lookup_total++;
    std::string norm = apply_normalization(store.normalization(), key);
    if (norm.empty()) co_return failed("key must not be empty");
    const auto count = store.config().bucket_count;
    std::uint32_t bucket = 0;
    if (force_bucket) {
        if (*force_bucket >= count) co_return failed(fmt::format("force_bucket {} is out of range for {} buckets", *force_bucket, count));
        bucket = *force_bucket;
    } else {
        bucket = store.bucket_of(norm);
    }
    if (svc->masks.is_masked(norm)) {
        LookupOutcome o;
        o.kind = LookupOutcome::Kind::masked;
        co_return o;
    }
    if (auto patch = svc->patches.get(norm)) {
        c.lookup_source_patch++;
        co_return hit(std::move(key), std::move(norm), bucket, LookupSource::patch, std::move(*patch));
    }
    MemoryProbe probe = store.lookup_in_memory(norm, bucket);
    if (probe.source == MemorySource::write_buffer) {
        c.lookup_source_write_buffer++;
        co_return hit(std::move(key), std::move(norm), bucket, LookupSource::write_buffer, std::move(probe.row));
    }
    if (probe.source == MemorySource::cache) {
        c.lookup_source_cache++;
        co_return hit(std::move(key), std::move(norm), bucket, LookupSource::cache, std::move(probe.row));
    }
    const std::uint64_t epoch = probe.epoch;
    ListOutcome listed = list_files(store, bucket);
    if (listed.error) {
        c.lookup_manifest_read_failures++;
        co_return failed(std::move(*listed.error));
    }
    if (listed.files.empty()) {
        c.lookup_not_found++;
        LookupOutcome o;
        co_return o;
    }
    auto work = [svc, files = std::move(listed.files), norm]() -> ReadOne {
        ReadOne out;
        auto r = svc->store->find_key_in_files(files, norm);
        if (!r) out.error = r.error().message();
        else out.row = std::move(*r);
        return out;
    };
    ReadOne read = co_await async::blocking(std::move(work));
    if (read.error) {
        c.lookup_segment_read_failures++;
        co_return failed(std::move(*read.error));
    }
    if (!read.row) {
        c.lookup_not_found++;
        LookupOutcome o;
        co_return o;
    }
    store.cache_row_unless_buffered(norm, bucket, *read.row, epoch);
    c.lookup_source_store++;
    co_return hit(std::move(key), std::move(norm), bucket, LookupSource::store, std::move(*read.row));
}

namespace {

struct Pending {
    std::size_t pos;
    std::string normalized;
};

struct Group {
    std::uint32_t bucket = 0;
    std::vector<Pending> items;
    std::uint64_t epoch = 0;
};

// One bucket's remaining keys: one listing, one blocking read for all of them.
Task<void> run_group(std::shared_ptr<KeyVaultService> svc, const Group* g, std::vector<KvItem>* items,
                     const std::vector<std::string>* keys, std::vector<std::uint64_t>* epochs) {
    auto& store = *svc->store;
    auto& c = store.counters();
    const std::uint64_t n = g->items.size();
    ListOutcome listed = list_files(store, g->bucket);
    if (listed.error) {
        c.lookup_manifest_read_failures += n;
        for (const auto& p : g->items) (*items)[p.pos].error = *listed.error;
        co_return;
    }
    if (listed.files.empty()) {
        c.lookup_not_found += n;
        co_return;
    }
    std::set<std::string> wanted;
    for (const auto& p : g->items) wanted.insert(p.normalized);
    auto work = [svc, files = std::move(listed.files), wanted = std::move(wanted)]() mutable -> ReadMany {
        ReadMany out;
        auto r = svc->store->find_keys_in_files(files, std::move(wanted));
        if (!r) out.error = r.error().message();
        else out.rows = std::move(*r);
        return out;
    };
    ReadMany read = co_await async::blocking(std::move(work));
    if (read.error) {
        c.lookup_segment_read_failures += n;
        for (const auto& p : g->items) (*items)[p.pos].error = *read.error;
        co_return;
    }
    for (const auto& p : g->items) {
        auto it = read.rows.find(p.normalized);
        if (it == read.rows.end()) {
            c.lookup_not_found++;
            continue;
        }
        store.cache_row_unless_buffered(p.normalized, g->bucket, it->second, (*epochs)[p.pos]);
        c.lookup_source_store++;
        auto& item = (*items)[p.pos];
        item.found = true;
        item.hit = LookupHit{(*keys)[p.pos], p.normalized, g->bucket, LookupSource::store, it->second};
    }
}

}  // namespace

Task<std::vector<KvItem>> batch_lookup_items(std::shared_ptr<KeyVaultService> svc, std::vector<std::string> keys) {
    auto& store = *svc->store;
    auto& c = store.counters();
    std::vector<KvItem> items(keys.size());
    std::vector<std::uint64_t> epochs(keys.size(), 0);
    std::map<std::uint32_t, Group> groups;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto& item = items[i];
        item.key = keys[i];
        c.lookup_total++;
        std::string norm = apply_normalization(store.normalization(), keys[i]);
        if (norm.empty()) {
            item.error = "key must not be empty";
            continue;
        }
        const auto bucket = store.bucket_of(norm);
        if (svc->masks.is_masked(norm)) {
            item.masked = true;
            continue;
        }
        if (auto patch = svc->patches.get(norm)) {
            c.lookup_source_patch++;
            item.found = true;
            item.hit = LookupHit{keys[i], std::move(norm), bucket, LookupSource::patch, std::move(*patch)};
            continue;
        }
        MemoryProbe probe = store.lookup_in_memory(norm, bucket);
        if (probe.source != MemorySource::miss) {
            const bool buffered = probe.source == MemorySource::write_buffer;
            (buffered ? c.lookup_source_write_buffer : c.lookup_source_cache)++;
            item.found = true;
            item.hit = LookupHit{keys[i], std::move(norm), bucket,
                                 buffered ? LookupSource::write_buffer : LookupSource::cache, std::move(probe.row)};
            continue;
        }
        epochs[i] = probe.epoch;
        auto& g = groups[bucket];
        g.bucket = bucket;
        g.items.push_back({i, std::move(norm)});
    }
    // At most min(flush.parallelism, 64) buckets read at once, at least one.
    const std::size_t limit = std::clamp<std::uint64_t>(store.config().flush_parallelism, 1, 64);
    std::vector<const Group*> order;
    for (const auto& [b, g] : groups) order.push_back(&g);
    for (std::size_t start = 0; start < order.size(); start += limit) {
        async::TaskSet<void> set;
        const std::size_t end = std::min(order.size(), start + limit);
        for (std::size_t i = start; i < end; ++i) {
            auto task = run_group(svc, order[i], &items, &keys, &epochs);
            set.spawn(std::move(task));
        }
        for (;;) {
            const bool more = (co_await set.join_next()).has_value();
            if (!more) break;
        }
    }
    co_return items;
}

}  // namespace korvane::keyvault

namespace korvane::keyvault {

namespace {

double ms_since(std::chrono::steady_clock::time_point t) {
    const auto now = std::chrono::steady_clock::now();
    if (now < t) return 0;
    return std::chrono::duration<double, std::milli>(now - t).count();
}

struct Candidate {
    std::string path;  // as the manifest lists it
    fs::path full;
};

struct FileTrace {
    std::vector<DebugLookupFile> files;
    std::optional<std::string> matched_file;
    std::optional<Json> row;
    std::optional<std::string> error;
};

bool regular_file(Env& env, const fs::path& p) {
    struct stat sb{};
    return env.stat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

// Each file in manifest order until the first that holds the key.
FileTrace trace_files(KeyVaultState& st, const std::vector<Candidate>& files, const std::string& norm) {
    FileTrace t;
    for (const auto& c : files) {
        const auto started = std::chrono::steady_clock::now();
        DebugLookupFile d;
        d.path = c.path;
        if (regular_file(st.env(), c.full)) {
            d.exists = true;
            auto opened = ParquetFile::open(st.env(), c.full);
            Result<std::optional<Json>> hit = opened ? st.find_key_in_files({*opened}, norm)
                                                     : Result<std::optional<Json>>(std::unexpected(opened.error()));
            if (!hit) {
                t.error = fmt::format("reading {}", c.full.string());
                return t;
            }
            if (hit->has_value()) {
                d.matched = true;
                t.matched_file = c.path;
                t.row = std::move(**hit);
            }
        }
        d.fetch_ms = ms_since(started);
        t.files.push_back(std::move(d));
        if (t.matched_file) break;
    }
    return t;
}

}  // namespace

Task<std::expected<DebugLookupResponse, KeyVaultError>> debug_lookup_trace(std::shared_ptr<KeyVaultService> svc,
                                                                           std::string key,
                                                                           std::optional<std::uint32_t> force_bucket) {
    const auto started = std::chrono::steady_clock::now();
    auto& store = *svc->store;
    auto internal = [](std::string m) { return std::unexpected(KeyVaultError{KeyVaultError::Kind::internal, std::move(m)}); };
    DebugLookupResponse r;
    r.normalized_key = apply_normalization(store.normalization(), key);
    r.key = std::move(key);
    r.bucket = force_bucket.value_or(store.bucket_of(r.normalized_key));
    const auto dir = store.bucket_dir(r.bucket);
    r.bucket_dir = dir.string();
    auto done = [&]() -> std::expected<DebugLookupResponse, KeyVaultError> {
        r.elapsed_ms = ms_since(started);
        return std::move(r);
    };
    if (svc->masks.is_masked(r.normalized_key)) {
        r.masked = true;
        co_return done();
    }
    auto answer = [&](LookupSource source, Json row) {
        r.found = true;
        r.source = source;
        r.row = std::move(row);
    };
    if (auto patch = svc->patches.get(r.normalized_key)) {
        answer(LookupSource::patch, std::move(*patch));
        co_return done();
    }
    MemoryProbe probe = store.lookup_in_memory(r.normalized_key, r.bucket);
    if (probe.source != MemorySource::miss) {
        answer(probe.source == MemorySource::write_buffer ? LookupSource::write_buffer : LookupSource::cache,
               std::move(probe.row));
        co_return done();
    }
    {
        struct stat sb{};
        if (store.env().stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) co_return done();
    }
    if (auto rec = store.recover_bucket(r.bucket); !rec) co_return internal(rec.error().message());
    auto loaded = read_current_manifest(store.env(), dir);
    if (!loaded) co_return internal(fmt::format("read keyvault manifest in {}", dir.string()));
    if (!*loaded) co_return done();
    r.manifest = (*loaded)->first;
    std::vector<Candidate> files;
    for (const auto& f : (*loaded)->second.active_files) {
        auto p = validate_manifest_path(dir, f.path, true);
        if (!p) co_return internal(p.error().message());
        if (!regular_file(store.env(), *p)) co_return internal(fmt::format("manifest references missing segment {}", f.path));
        files.push_back({f.path, std::move(*p)});
    }
    const auto store_started = std::chrono::steady_clock::now();
    auto work = [svc, files = std::move(files), norm = r.normalized_key]() { return trace_files(*svc->store, files, norm); };
    FileTrace trace = co_await async::blocking(std::move(work));
    if (trace.error) co_return internal(std::move(*trace.error));
    r.store_fetch_ms = ms_since(store_started);
    r.checked_files = std::move(trace.files);
    r.matched_file = std::move(trace.matched_file);
    if (trace.row) {
        store.cache_row_unless_buffered(r.normalized_key, r.bucket, *trace.row, probe.epoch);
        answer(LookupSource::store, std::move(*trace.row));
    }
    co_return done();
}

}  // namespace korvane::keyvault
