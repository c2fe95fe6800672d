#include <algorithm>
#include <map>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>

#include "platform/http/compression.hpp"
#include "platform/http/extract.hpp"
#include "platform/http/json_record.hpp"
#include "platform/http/layers.hpp"
#include "platform/http/openapi_servers.hpp"
#include "platform/http/params.hpp"
#include "platform/http/server.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "services/keyvault/service/api_doc.hpp"
#include "services/keyvault/service/service.hpp"

namespace korvane::keyvault {

RuntimeConfigInfo runtime_config_info(const KeyVaultArgs& c) {
    RuntimeConfigInfo r;
    r.bind = c.bind, r.data_root = c.data_root.string(), r.bucket_count = c.bucket_count;
    r.bucket_dir_template = c.bucket_dir_template, r.bucket_file_glob = c.bucket_file_glob;
    r.key = {c.key_column, c.key_hash, c.key_normalization};
    r.cache_enabled = c.cache_enabled, r.cache_ttl_secs = c.cache_ttl_secs, r.cache_max_capacity = c.cache_max_capacity;
    r.cache_max_bytes = c.cache_max_bytes;
    r.writer_lock_unsafe_override = c.writer_lock_unsafe_override, r.recovery_stale_tmp_secs = c.recovery_stale_tmp_secs;
    r.max_dirty_entries = c.max_dirty_entries, r.max_dirty_bytes = c.max_dirty_bytes, r.max_dirty_buckets = c.max_dirty_buckets;
    r.max_dirty_entries_per_bucket = c.max_dirty_entries_per_bucket, r.max_dirty_bytes_per_bucket = c.max_dirty_bytes_per_bucket;
    r.dirty_flush_watermark = c.dirty_flush_watermark, r.dirty_pressure_watermark = c.dirty_pressure_watermark;
    r.dirty_reject_watermark = c.dirty_reject_watermark, r.dirty_reject_flush_attempt = c.dirty_reject_flush_attempt;
    r.flush = {c.flush_enabled, c.flush_interval_secs, c.flush_global_rows, c.flush_global_bytes, c.flush_max_age_secs,
               c.flush_parallelism, c.flush_max_buckets_per_tick, c.flush_min_bucket_rows, c.flush_min_bucket_bytes,
               c.flush_sparse_max_age_secs};
    r.compaction = {c.compaction_enabled, c.compaction_interval_secs, c.compaction_parallelism,
                    c.compaction_max_buckets_per_tick, c.compaction_max_active_segments, c.compaction_max_active_rows,
                    c.compaction_max_active_bytes, c.compaction_max_active_age_secs};
    r.vacuum = {c.vacuum_enabled, c.vacuum_interval_secs, c.vacuum_retention_secs, c.vacuum_parallelism,
                c.vacuum_max_buckets_per_tick, c.vacuum_orphan_retention_secs, c.vacuum_keep_manifests};
    return r;
}

namespace {

// Raised on a change of the keyvault's HTTP or data contract that its clients must notice.
constexpr std::uint32_t kContractVersion = 1;

namespace http = platform::http;
namespace async = platform::async;
namespace json = platform::json;
namespace records = platform::records;
using async::Task;
using http::Request;
using http::Response;
using Svc = std::shared_ptr<KeyVaultService>;

template <class T>
Response ok(const T& v) {
    return Response::json(records::write_json_record(v));
}

std::string text_of(const Json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

bool blank_after_trim(std::string_view key) { return apply_normalization(KeyNormalization::trim, key).empty(); }

// The body whole, or the plain-text rejection of a body that could not be read.
Task<std::expected<std::string, Response>> read_body(Request& req) {
    auto b = co_await req.body();
    if (!b) co_return std::unexpected(http::body_rejection(b.error()));
    co_return std::move(*b);
}

Response ingest_answer(const IngestResult& r) {
    switch (r.outcome) {
        case IngestOutcome::overloaded: return into_response(KeyVaultError::overloaded(r.message));
        case IngestOutcome::shutting_down: return into_response(KeyVaultError::unavailable(std::string(kShuttingDown)));
        case IngestOutcome::ok: break;
    }
    return ok(r.report);
}

Task<IngestResult> ingest(Svc svc, std::vector<Json> rows) {
    auto work = [svc, rows = std::move(rows)]() mutable { return svc->store->ingest_rows(std::move(rows)); };
    co_return co_await async::blocking(std::move(work));
}

// Answers the first of: a key blank after trimming, a forced bucket out of range.
std::optional<KeyVaultError> check_lookup_query(const KeyVaultService& svc, const LookupQuery& q) {
    if (blank_after_trim(q.key)) return KeyVaultError::bad_request("key must not be empty");
    const auto count = svc.config().bucket_count;
    if (q.force_bucket && *q.force_bucket >= count) {
        return KeyVaultError::bad_request(fmt::format("force_bucket {} is out of range for {} buckets", *q.force_bucket, count));
    }
    return std::nullopt;
}

Response outcome_answer(LookupOutcome o, bool row_only) {
    switch (o.kind) {
        case LookupOutcome::Kind::hit:
            if (row_only) return Response::json(text_of(o.hit->row));
            return ok(*o.hit);
        case LookupOutcome::Kind::masked: return into_response(KeyVaultError::masked("key is masked"));
        case LookupOutcome::Kind::not_found: return into_response(KeyVaultError::not_found("key not found"));
        case LookupOutcome::Kind::failed: break;
    }
    // Refusals of the key itself are the caller's fault; everything else is ours.
    if (o.error == "key must not be empty" || o.error.starts_with("force_bucket ")) {
        return into_response(KeyVaultError::bad_request(std::move(o.error)));
    }
    return into_response(KeyVaultError{KeyVaultError::Kind::internal, std::move(o.error)});
}

Task<Response> point_read(Svc svc, Request& req, bool row_only) {
    LookupQuery query;
    {
        auto q = http::query_record<LookupQuery>(req);
        if (!q) co_return std::move(q.error());
        query = std::move(*q);
    }
    if (auto bad = check_lookup_query(*svc, query)) co_return into_response(*bad);
    LookupOutcome o = co_await lookup_key_outcome(svc, std::move(query.key), query.force_bucket);
    co_return outcome_answer(std::move(o), row_only);
}

Task<Response> upsert_row(Svc svc, Request& req) {
    std::string body;
    {
        auto b = co_await read_body(req);
        if (!b) co_return std::move(b.error());
        body = std::move(*b);
    }
    auto parsed = json::parse(body);
    if (!parsed) co_return into_response(KeyVaultError::bad_request("invalid JSON body: " + parsed.error().message()));
    if (!parsed->is_object()) co_return into_response(KeyVaultError::bad_request("body must be a JSON object"));
    Json row = std::move(*parsed);
    std::vector<Json> rows{row};
    IngestResult r = co_await ingest(svc, std::move(rows));
    if (r.outcome == IngestOutcome::ok && (r.report.accepted != 1 || r.report.rejected != 0)) {
        co_return into_response(KeyVaultError::bad_request(fmt::format(
            "row rejected by keyvault ingest: accepted={} rejected={}", r.report.accepted, r.report.rejected)));
    }
    if (r.outcome != IngestOutcome::ok) co_return ingest_answer(r);
    co_return Response::json(text_of(row));
}

Task<Response> ingest_batch(Svc svc, Request& req) {
    std::string body;
    {
        auto b = co_await read_body(req);
        if (!b) co_return std::move(b.error());
        body = std::move(*b);
    }
    auto parsed = json::parse(body);
    if (!parsed) co_return into_response(KeyVaultError::bad_request("invalid JSON body: " + parsed.error().message()));
    if (!parsed->is_array()) co_return into_response(KeyVaultError::bad_request("body must be a JSON array"));
    std::vector<Json> rows;
    rows.reserve(parsed->size());
    for (auto& v : *parsed) rows.push_back(std::move(v));
    IngestResult r = co_await ingest(svc, std::move(rows));
    co_return ingest_answer(r);
}

Task<Response> ingest_jsonl(Svc svc, Request& req) {
    std::string body;
    {
        auto b = co_await read_body(req);
        if (!b) co_return std::move(b.error());
        body = std::move(*b);
    }
    std::vector<Json> rows;
    {
        auto parsed = parse_ndjson_rows(body);
        if (!parsed) co_return into_response(parsed.error());
        rows = std::move(*parsed);
    }
    IngestResult r = co_await ingest(svc, std::move(rows));
    co_return ingest_answer(r);
}

Task<Response> batch_lookup(Svc svc, Request& req) {
    std::vector<std::string> keys;
    {
        auto b = co_await http::json_record<BatchLookupRequest>(req);
        if (!b) co_return std::move(b.error());
        keys = std::move(b->keys);
    }
    if (keys.empty()) co_return into_response(KeyVaultError::bad_request("keys must not be empty"));
    BatchLookupResponse out;
    out.results = co_await batch_lookup_items(svc, std::move(keys));
    co_return ok(out);
}

Task<Response> flush(Svc svc) {
    auto work = [svc]() -> std::pair<FlushReport, std::optional<Error>> {
        auto r = svc->store->flush_all();
        if (!r) return {{}, r.error()};
        return {*r, std::nullopt};
    };
    auto [report, err] = co_await async::blocking(std::move(work));
    if (err) co_return into_response(KeyVaultError::internal(*err));
    co_return ok(report);
}

// The bucket a maintenance request names: by number, by key, or none (every bucket).
std::expected<std::optional<std::uint32_t>, KeyVaultError> maintenance_bucket(const KeyVaultService& svc,
                                                                              std::optional<std::uint32_t> bucket,
                                                                              const std::optional<std::string>& key) {
    if (key) {
        auto norm = apply_normalization(svc.store->normalization(), *key);
        if (norm.empty()) return std::unexpected(KeyVaultError::bad_request("key must not be empty"));
        return std::optional<std::uint32_t>(svc.store->bucket_of(norm));
    }
    if (bucket && *bucket >= svc.config().bucket_count) {
        return std::unexpected(KeyVaultError::bad_request(
            fmt::format("bucket {} is out of range for {} buckets", *bucket, svc.config().bucket_count)));
    }
    return bucket;
}

Task<Response> compact(Svc svc, Request& req) {
    CompactQuery query;
    std::optional<std::uint32_t> bucket;
    {
        auto q = http::query_record<CompactQuery>(req);
        if (!q) co_return std::move(q.error());
        query = std::move(*q);
        auto target = maintenance_bucket(*svc, query.bucket, query.key);
        if (!target) co_return into_response(target.error());
        bucket = *target;
    }
    auto work = [svc, bucket]() -> std::pair<CompactionReport, std::optional<Error>> {
        auto r = bucket ? svc->store->compact_one(*bucket) : svc->store->compaction_pass();
        if (!r) return {{}, r.error()};
        return {*r, std::nullopt};
    };
    auto [report, err] = co_await async::blocking(std::move(work));
    if (err) co_return into_response(KeyVaultError::internal(*err));
    co_return ok(report);
}

Task<Response> vacuum(Svc svc, Request& req) {
    VacuumQuery query;
    std::optional<std::uint32_t> bucket;
    {
        auto q = http::query_record<VacuumQuery>(req);
        if (!q) co_return std::move(q.error());
        query = std::move(*q);
        auto target = maintenance_bucket(*svc, query.bucket, query.key);
        if (!target) co_return into_response(target.error());
        bucket = *target;
    }
    const std::uint64_t retention = query.retention_secs.value_or(svc->config().vacuum_retention_secs);
    auto work = [svc, bucket, retention]() -> std::pair<VacuumReport, std::optional<Error>> {
        auto r = bucket ? svc->store->vacuum_one(*bucket, retention) : svc->store->vacuum_pass();
        if (!r) return {{}, r.error()};
        return {*r, std::nullopt};
    };
    auto [report, err] = co_await async::blocking(std::move(work));
    if (err) co_return into_response(KeyVaultError::internal(*err));
    co_return ok(report);
}

Response debug_bucket(const KeyVaultService& svc, const Request& req) {
    auto q = http::query_record<DebugBucketQuery>(req);
    if (!q) return std::move(q.error());
    if (blank_after_trim(q->key)) return into_response(KeyVaultError::bad_request("key must not be empty"));
    DebugBucketResponse r;
    r.key = q->key;
    r.normalized_key = apply_normalization(svc.store->normalization(), q->key);
    r.bucket_count = svc.config().bucket_count;
    r.bucket = svc.store->bucket_of(r.normalized_key);
    r.bucket_dir = svc.store->bucket_dir(r.bucket).string();
    r.hash = svc.config().key_hash;
    return ok(r);
}

double per_sec(std::uint64_t n, double secs) { return secs > 0 ? static_cast<double>(n) / secs : 0.0; }
double ratio(std::uint64_t part, std::uint64_t whole) { return whole ? static_cast<double>(part) / static_cast<double>(whole) : 0.0; }
std::optional<std::uint64_t> age_secs(std::optional<MonoTime> t, MonoTime now) {
    if (!t) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - std::min(now, *t)).count());
}

StatsResponse stats_response(KeyVaultService& svc, std::uint64_t scheduler_limit) {
    auto& st = *svc.store;
    const auto& cfg = svc.config();
    auto& c = st.counters();
    const auto m = st.maintenance_snapshot();
    const auto now = std::chrono::steady_clock::now();
    const double up = std::chrono::duration<double>(now - svc.started).count();
    StatsResponse r;
    r.service = "keyvault";
    r.version = platform::service::service_version("keyvault", kContractVersion);
    r.config = runtime_config_info(cfg);

    auto& s = r.system;
    s.started_at_ms = svc.started_at_ms;
    s.uptime_secs = static_cast<std::uint64_t>(up);
    s.loaded_rows_total = c.accepted, s.accepted_rows_total = c.accepted, s.rejected_rows_total = c.rejected;
    s.flushed_rows_total = c.flushed_rows;
    s.pending_flush_rows = m.dirty_rows;
    s.processed_rows_per_sec = per_sec(c.processed, up), s.accepted_rows_per_sec = per_sec(c.accepted, up);
    s.lookup_per_sec = per_sec(c.lookup_total, up), s.flushed_rows_per_sec = per_sec(c.flushed_rows, up);
    s.cache_hit_ratio = ratio(c.lookup_source_cache, c.lookup_total);
    s.store_hit_ratio = ratio(c.lookup_source_store, c.lookup_total);
    s.write_buffer_hit_ratio = ratio(c.lookup_source_write_buffer, c.lookup_total);
    s.dirty_rows_used = m.dirty_rows, s.dirty_rows_limit = cfg.max_dirty_entries;
    s.dirty_rows_utilization = ratio(m.dirty_rows, cfg.max_dirty_entries);
    s.dirty_bytes_used = m.dirty_bytes, s.dirty_bytes_limit = cfg.max_dirty_bytes;
    s.dirty_bytes_utilization = ratio(m.dirty_bytes, cfg.max_dirty_bytes);
    s.dirty_buckets_used = m.bucket_dirty.size(), s.dirty_buckets_limit = cfg.max_dirty_buckets;
    s.dirty_buckets_utilization = ratio(m.bucket_dirty.size(), cfg.max_dirty_buckets);
    s.dirty_pressure_level = st.pressure_level();
    s.dirty_flush_watermark = cfg.dirty_flush_watermark, s.dirty_pressure_watermark = cfg.dirty_pressure_watermark;
    s.dirty_reject_watermark = cfg.dirty_reject_watermark;
    s.cache_entries = st.cache_entries(), s.cache_weighted_size = st.cache_weighted_size();
    s.cache_max_bytes = cfg.cache_max_bytes;
    s.flush_failures = c.flush_failures;
    s.compaction_queue_size = m.compaction_candidates.size(), s.vacuum_queue_size = m.vacuum_queue.size();
    s.last_scheduler_error = m.last_error;

    r.cache = CacheStats{cfg.cache_enabled, s.cache_entries, cfg.cache_max_capacity, cfg.cache_max_bytes,
                         s.cache_weighted_size, cfg.cache_ttl_secs};

    auto& i = r.ingest;
    i.processed = c.processed, i.accepted = c.accepted, i.rejected = c.rejected;
    const std::uint64_t cached = st.cache_entries();
    i.hot_entries = m.dirty_rows > UINT64_MAX - cached ? UINT64_MAX : m.dirty_rows + cached;
    i.hot_dirty_entries = m.dirty_rows, i.hot_dirty_bytes = m.dirty_bytes, i.hot_clean_entries = cached;
    i.buffered_rows = m.dirty_rows, i.dirty_buckets = m.bucket_dirty.size();
    for (const auto& [b, d] : m.bucket_dirty) {
        i.largest_dirty_bucket_entries = std::max(i.largest_dirty_bucket_entries, d.rows);
        i.largest_dirty_bucket_bytes = std::max(i.largest_dirty_bucket_bytes, d.bytes);
    }
    i.dirty_reject_count = c.dirty_reject_count, i.pressure_flush_wakeups = c.pressure_flush_wakeups;
    i.compaction_dirty_buckets = m.compaction_candidates.size(), i.vacuum_dirty_buckets = m.vacuum_queue.size();
    i.lookup_total = c.lookup_total, i.lookup_source_write_buffer = c.lookup_source_write_buffer;
    i.lookup_source_cache = c.lookup_source_cache, i.lookup_source_store = c.lookup_source_store;
    i.lookup_source_patch = c.lookup_source_patch, i.lookup_not_found = c.lookup_not_found;
    i.lookup_manifest_read_failures = c.lookup_manifest_read_failures;
    i.lookup_segment_read_failures = c.lookup_segment_read_failures;
    i.flush_attempts = c.flush_attempts, i.flush_successes = c.flush_successes, i.flush_failures = c.flush_failures;
    i.manifest_publish_successes = c.manifest_publish_successes, i.manifest_publish_failures = c.manifest_publish_failures;
    i.current_switch_successes = c.current_switch_successes, i.current_switch_failures = c.current_switch_failures;
    i.flushed_rows = c.flushed_rows, i.flushed_files = c.flushed_files;
    i.compacted_rows = c.compacted_rows, i.compacted_files = c.compacted_files, i.compacted_buckets = c.compacted_buckets;
    i.vacuum_deleted_files = c.vacuum_files_deleted, i.vacuum_deleted_bytes = c.vacuum_deleted_bytes;
    i.vacuumed_buckets = c.vacuumed_buckets;
    i.bucket_recovery_attempts = c.bucket_recovery_attempts, i.stale_tmp_deleted = c.stale_tmp_deleted;
    i.invalid_manifest_count = c.invalid_manifest_count, i.missing_segment_count = c.missing_segment_count;

    auto& sc = r.scheduler;
    sc.summary.dirty_rows = m.dirty_rows, sc.summary.dirty_bytes = m.dirty_bytes;
    sc.summary.dirty_buckets = m.bucket_dirty.size();
    sc.summary.flush_queue_size = m.bucket_dirty.size();
    sc.summary.compaction_queue_size = m.compaction_candidates.size();
    sc.summary.vacuum_queue_size = m.vacuum_queue.size();
    std::optional<MonoTime> oldest;
    for (const auto& [b, d] : m.bucket_dirty) {
        if (d.oldest && (!oldest || *d.oldest < *oldest)) oldest = d.oldest;
    }
    sc.summary.oldest_dirty_age_secs = age_secs(oldest, now);
    sc.summary.last_error = m.last_error;
    sc.summary.last_flush_at_ms = m.last_flush_at_ms, sc.summary.last_compaction_at_ms = m.last_compaction_at_ms;
    sc.summary.last_vacuum_at_ms = m.last_vacuum_at_ms;
    std::vector<const BucketDirtyStats*> dirty;
    for (const auto& [b, d] : m.bucket_dirty) dirty.push_back(&d);
    // Most rows first, then most bytes, then the lower bucket.
    auto better = [](const auto* a, const auto* b) {
        if (a->rows != b->rows) return a->rows > b->rows;
        if (a->bytes != b->bytes) return a->bytes > b->bytes;
        return a->bucket < b->bucket;
    };
    const std::size_t keep = std::min<std::size_t>(dirty.size(), scheduler_limit);
    std::partial_sort(dirty.begin(), dirty.begin() + static_cast<std::ptrdiff_t>(keep), dirty.end(), better);
    if (dirty.size() > scheduler_limit) dirty.resize(scheduler_limit);
    for (const auto* d : dirty) {
        sc.top_dirty_buckets.push_back({d->bucket, d->rows, d->bytes, age_secs(d->oldest, now), age_secs(d->newest, now)});
    }
    // In the order the compaction pass takes them: priority, then time queued, then bucket.
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>> cq;
    for (const auto& [b, pq] : m.compaction_candidates) cq.emplace_back(pq.first, pq.second, b);
    std::sort(cq.begin(), cq.end(), [](const auto& a, const auto& b) {
        if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
        if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
        return std::get<2>(a) < std::get<2>(b);
    });
    for (const auto& c : cq) {
        if (sc.compaction_queue_sample.size() >= scheduler_limit) break;
        sc.compaction_queue_sample.push_back(std::get<2>(c));
    }
    for (auto b : m.vacuum_queue) {
        if (sc.vacuum_queue_sample.size() >= scheduler_limit) break;
        sc.vacuum_queue_sample.push_back(b);
    }
    r.patches = svc.patches.stats();
    r.masks = svc.masks.stats();
    return r;
}

// The document with the servers of the configured address, and two pages that show it. The pages
// load no script from elsewhere: they fetch the document and print it.
http::Router docs_router(const std::string& bind) {
    auto document = std::make_shared<const std::string>(
        http::openapi_add_service_servers(KeyVaultApiDoc::openapi(), bind).dump());
    http::Router r;
    r.get("/api-docs/openapi.json", [document](Request&) -> Task<Response> { co_return Response::json(*document); });
    auto page = [](std::string_view title) {
        constexpr std::string_view url = "../api-docs/openapi.json";
        auto html = std::make_shared<const std::string>(fmt::format(
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>{0}</title></head><body>"
            "<h1>{0}</h1><p>The API document: <a href=\"{1}\">{1}</a></p><pre id=\"doc\"></pre>"
            "<script>fetch('{1}').then(r=>r.json()).then(d=>{{document.getElementById('doc').textContent="
            "JSON.stringify(d,null,2)}})</script></body></html>",
            title, url));
        return [html](Request&) -> Task<Response> {
            Response res(http::status::ok);
            res.body = *html;
            res.set(http::field::content_type, "text/html; charset=utf-8");
            co_return res;
        };
    };
    r.get("/docs", [](Request&) -> Task<Response> {
        Response res(http::status::see_other);
        res.set(http::field::location, "/docs/");
        co_return res;
    });
    r.get("/docs/", page("Korvane KeyVault API"));
    r.get("/rapidoc", page("Korvane KeyVault API"));
    return r;
}

Response stats(KeyVaultService& svc, const Request& req) {
    auto q = http::query_record<StatsQuery>(req);
    if (!q) return std::move(q.error());
    const std::uint64_t limit = std::min<std::uint64_t>(q->scheduler_limit.value_or(10), 100);
    return ok(stats_response(svc, limit));
}

Task<Response> debug_lookup(Svc svc, Request& req) {
    LookupQuery query;
    {
        auto q = http::query_record<LookupQuery>(req);
        if (!q) co_return std::move(q.error());
        query = std::move(*q);
    }
    if (auto bad = check_lookup_query(*svc, query)) co_return into_response(*bad);
    auto trace = co_await debug_lookup_trace(svc, std::move(query.key), query.force_bucket);
    if (!trace) co_return into_response(trace.error());
    co_return ok(*trace);
}

Response patches_sample(const KeyVaultService& svc, const Request& req) {
    auto q = http::query_record<PatchSampleQuery>(req);
    if (!q) return std::move(q.error());
    const std::uint64_t n = q->n ? std::min<std::uint64_t>(*q->n, 100) : 10;
    Json arr = Json::array();
    for (auto& r : svc.patches.sample(n)) arr.push_back(std::move(r));
    return Response::json(text_of(arr));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const std::size_t n = b.size();
    for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>((i < a.size() ? a[i] : 0) ^ b[i]);
    return diff == 0;
}

// "Bearer <token>" exactly; anything else is 401 before any route runs.
http::Layer service_token(std::shared_ptr<const std::string> token) {
    return [token](Request& req, http::Next next) -> Task<Response> {
        auto h = req.header(http::field::authorization);
        bool okay = false;
        if (h) {
            const bool printable = std::all_of(h->begin(), h->end(), [](char ch) {
                return ch == '\t' || (ch >= 0x20 && ch <= 0x7e);
            });
            okay = printable && constant_time_equal(*h, "Bearer " + *token);
        }
        if (!okay) co_return http::rejection(http::status::unauthorized, "missing or invalid service token");
        co_return co_await next(req);
    };
}

}  // namespace

http::Router build_keyvault_router(std::shared_ptr<KeyVaultService> svc) {
    using http::Router;
    const std::map<std::string_view, http::Handler> handlers{
        {"get_rows", [svc](Request& r) -> Task<Response> { co_return co_await point_read(svc, r, true); }},
        {"post_rows", [svc](Request& r) -> Task<Response> { co_return co_await upsert_row(svc, r); }},
        {"post_batch", [svc](Request& r) -> Task<Response> { co_return co_await ingest_batch(svc, r); }},
        {"post_jsonl", [svc](Request& r) -> Task<Response> { co_return co_await ingest_jsonl(svc, r); }},
        {"lookup", [svc](Request& r) -> Task<Response> { co_return co_await point_read(svc, r, false); }},
        {"lookup_batch", [svc](Request& r) -> Task<Response> { co_return co_await batch_lookup(svc, r); }},
        {"debug_lookup", [svc](Request& r) -> Task<Response> { co_return co_await debug_lookup(svc, r); }},
        {"debug_bucket", [svc](Request& r) -> Task<Response> { co_return debug_bucket(*svc, r); }},
        {"flush", [svc](Request&) -> Task<Response> { co_return co_await flush(svc); }},
        {"compact", [svc](Request& r) -> Task<Response> { co_return co_await compact(svc, r); }},
        {"vacuum", [svc](Request& r) -> Task<Response> { co_return co_await vacuum(svc, r); }},
        {"health", [](Request&) -> Task<Response> { co_return ok(HealthResponse{"ok"}); }},
        {"stats", [svc](Request& r) -> Task<Response> { co_return stats(*svc, r); }},
        {"patches_sample", [svc](Request& r) -> Task<Response> { co_return patches_sample(*svc, r); }},
        {"patches_status", [svc](Request&) -> Task<Response> { co_return ok(svc->patches.stats()); }},
        {"masks_status", [svc](Request&) -> Task<Response> { co_return ok(svc->masks.stats()); }},
    };
    // The router serves exactly the documented operations.
    Router api;
    for (const auto& op : keyvault_operations()) {
        auto it = handlers.find(op.operation_id);
        if (it == handlers.end()) throw std::logic_error("keyvault operation without a handler: " + std::string(op.operation_id));
        api.route(op.method, op.path, it->second);
    }
    if (handlers.size() != keyvault_operations().size()) throw std::logic_error("keyvault handler without an operation");
    api.body_limit(http::default_body_limit);

    Router root;
    root.nest("/api/v1", std::move(api));
    const auto& cfg = svc->config();
    root.merge(docs_router(cfg.bind));
    if (cfg.svc_token) {
        root.layer(service_token(std::make_shared<const std::string>(*cfg.svc_token)));
    } else {
        auto ep = http::parse_endpoint(cfg.bind);
        if (!ep || !http::is_loopback_peer(ep->address())) root.layer(http::loopback_only());
    }
    root.layer(http::compression());
    root.layer(http::request_log());
    return root;
}

std::expected<std::vector<Json>, KeyVaultError> parse_ndjson_rows(std::string_view body) {
    std::vector<Json> rows;
    std::size_t line_no = 1;
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    std::size_t start = 0;
    while (true) {
        const auto nl = body.find('\n', start);
        std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        while (!line.empty() && ws(line.front())) line.remove_prefix(1);
        while (!line.empty() && ws(line.back())) line.remove_suffix(1);
        if (!line.empty()) {
            auto v = json::parse(line);
            if (!v) {
                return std::unexpected(KeyVaultError::bad_request(
                    fmt::format("invalid NDJSON at line {}: {}", line_no, v.error().message())));
            }
            rows.push_back(std::move(*v));
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
        ++line_no;
    }
    return rows;
}

}  // namespace korvane::keyvault
