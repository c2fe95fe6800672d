#include <algorithm>

#include <fmt/format.h>

#include "platform/http/compression.hpp"
#include "platform/http/extract.hpp"
#include "platform/http/json_record.hpp"
#include "platform/http/layers.hpp"
#include "platform/http/params.hpp"
#include "platform/http/server.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "services/keyvault/service/service.hpp"

namespace korvane::keyvault {

struct StatsQuery {
    std::optional<std::uint64_t> scheduler_limit;
};
KORVANE_RECORD(StatsQuery, "StatsQuery", skip_unknown, KV_FIELD(StatsQuery, scheduler_limit))
struct LookupQuery {
    std::string key;
    std::optional<std::uint32_t> force_bucket;
};
KORVANE_RECORD(LookupQuery, "LookupQuery", skip_unknown, KV_FIELD(LookupQuery, key), KV_FIELD(LookupQuery, force_bucket))
struct CompactQuery {
    std::optional<std::uint32_t> bucket;
    std::optional<std::string> key;
};
KORVANE_RECORD(CompactQuery, "CompactQuery", skip_unknown, KV_FIELD(CompactQuery, bucket), KV_FIELD(CompactQuery, key))
struct VacuumQuery {
    std::optional<std::uint32_t> bucket;
    std::optional<std::string> key;
    std::optional<std::uint64_t> retention_secs;
};
KORVANE_RECORD(VacuumQuery, "VacuumQuery", skip_unknown, KV_FIELD(VacuumQuery, bucket), KV_FIELD(VacuumQuery, key),
               KV_FIELD(VacuumQuery, retention_secs))
struct DebugBucketQuery {
    std::string key;
};
KORVANE_RECORD(DebugBucketQuery, "DebugBucketQuery", skip_unknown, KV_FIELD(DebugBucketQuery, key))
struct PatchSampleQuery {
    std::optional<std::uint64_t> n;
};
KORVANE_RECORD(PatchSampleQuery, "PatchSampleQuery", skip_unknown, KV_FIELD(PatchSampleQuery, n))

struct BatchLookupRequest {
    std::vector<std::string> keys;
};
KORVANE_RECORD(BatchLookupRequest, "BatchLookupRequest", skip_unknown, KV_FIELD(BatchLookupRequest, keys))
struct BatchLookupResponse {
    std::vector<KvItem> results;
};
KORVANE_RECORD(BatchLookupResponse, "BatchLookupResponse", skip_unknown, KV_FIELD(BatchLookupResponse, results))
struct DebugBucketResponse {
    std::string key, normalized_key;
    std::uint32_t bucket_count = 0, bucket = 0;
    std::string bucket_dir, hash;
};
KORVANE_RECORD(DebugBucketResponse, "DebugBucketResponse", skip_unknown, KV_FIELD(DebugBucketResponse, key),
               KV_FIELD(DebugBucketResponse, normalized_key), KV_FIELD(DebugBucketResponse, bucket_count),
               KV_FIELD(DebugBucketResponse, bucket), KV_FIELD(DebugBucketResponse, bucket_dir),
               KV_FIELD(DebugBucketResponse, hash))
struct IngestReportBody {
    std::uint64_t accepted = 0, rejected = 0, quarantined = 0;
};
KORVANE_RECORD(IngestReportBody, "IngestReport", skip_unknown, KV_FIELD(IngestReportBody, accepted),
               KV_FIELD(IngestReportBody, rejected), KV_FIELD(IngestReportBody, quarantined))
struct FlushReportBody {
    std::uint64_t flushed_rows = 0, flushed_files = 0;
};
KORVANE_RECORD(FlushReportBody, "FlushReport", skip_unknown, KV_FIELD(FlushReportBody, flushed_rows),
               KV_FIELD(FlushReportBody, flushed_files))
struct CompactionReportBody {
    std::uint64_t buckets_compacted = 0, input_files = 0, output_rows = 0;
};
KORVANE_RECORD(CompactionReportBody, "CompactionReport", skip_unknown, KV_FIELD(CompactionReportBody, buckets_compacted),
               KV_FIELD(CompactionReportBody, input_files), KV_FIELD(CompactionReportBody, output_rows))
struct VacuumReportBody {
    std::uint64_t files_deleted = 0, manifests_deleted = 0;
};
KORVANE_RECORD(VacuumReportBody, "VacuumReport", skip_unknown, KV_FIELD(VacuumReportBody, files_deleted),
               KV_FIELD(VacuumReportBody, manifests_deleted))

namespace {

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
    return ok(IngestReportBody{r.report.accepted, r.report.rejected, r.report.quarantined});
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
    auto work = [svc]() -> std::pair<FlushReportBody, std::optional<Error>> {
        auto r = svc->store->flush_all();
        if (!r) return {{}, r.error()};
        return {{r->flushed_rows, r->flushed_files}, std::nullopt};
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
    auto work = [svc, bucket]() -> std::pair<CompactionReportBody, std::optional<Error>> {
        if (bucket) {
            auto r = svc->store->compact_bucket(*bucket, true);
            if (!r) return {{}, r.error()};
            return {{*r ? 1u : 0u, 0, 0}, std::nullopt};
        }
        auto r = svc->store->compaction_pass();
        if (!r) return {{}, r.error()};
        return {{r->buckets_compacted, r->input_files, r->output_rows}, std::nullopt};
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
    auto work = [svc, bucket, retention]() -> std::pair<VacuumReportBody, std::optional<Error>> {
        auto r = bucket ? svc->store->vacuum_bucket(*bucket, retention) : svc->store->vacuum_pass();
        if (!r) return {{}, r.error()};
        return {{r->files_deleted, r->manifests_deleted}, std::nullopt};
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

// What this process holds and has done; every counter only grows.
Response stats(KeyVaultService& svc, const Request& req) {
    auto q = http::query_record<StatsQuery>(req);
    if (!q) return std::move(q.error());
    auto& st = *svc.store;
    auto& c = st.counters();
    const auto m = st.maintenance_snapshot();
    Json counters = Json::object();
    auto put = [&](const char* name, const std::atomic<std::uint64_t>& v) { counters[name] = v.load(); };
    put("processed", c.processed), put("accepted", c.accepted), put("rejected", c.rejected);
    put("dirty_reject_count", c.dirty_reject_count), put("pressure_flush_wakeups", c.pressure_flush_wakeups);
    put("flush_attempts", c.flush_attempts), put("flush_successes", c.flush_successes);
    put("flush_failures", c.flush_failures), put("flushed_rows", c.flushed_rows), put("flushed_files", c.flushed_files);
    put("compaction_runs", c.compaction_runs), put("compaction_failures", c.compaction_failures);
    put("vacuum_files_deleted", c.vacuum_files_deleted);
    put("lookup_total", c.lookup_total), put("lookup_source_write_buffer", c.lookup_source_write_buffer);
    put("lookup_source_cache", c.lookup_source_cache), put("lookup_source_store", c.lookup_source_store);
    put("lookup_source_patch", c.lookup_source_patch), put("lookup_not_found", c.lookup_not_found);
    put("lookup_manifest_read_failures", c.lookup_manifest_read_failures);
    put("lookup_segment_read_failures", c.lookup_segment_read_failures);
    Json out = Json::object();
    out["counters"] = std::move(counters);
    out["dirty_rows"] = m.dirty_rows;
    out["dirty_bytes"] = m.dirty_bytes;
    out["dirty_buckets"] = m.bucket_dirty.size();
    out["cache_entries"] = st.cache_entries();
    out["cache_weighted_size"] = st.cache_weighted_size();
    out["patches"] = records::record_to_value(svc.patches.stats());
    out["masks"] = records::record_to_value(svc.masks.stats());
    if (m.last_error) out["last_error"] = *m.last_error;
    return Response::json(text_of(out));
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
    Router api;
    api.get("/keyvault/health", [](Request&) -> Task<Response> { co_return Response::json(R"({"status":"ok"})"); });
    api.get("/keyvault/stats", [svc](Request& r) -> Task<Response> { co_return stats(*svc, r); });
    api.get("/keyvault/rows", [svc](Request& r) -> Task<Response> { co_return co_await point_read(svc, r, true); });
    api.post("/keyvault/rows", [svc](Request& r) -> Task<Response> { co_return co_await upsert_row(svc, r); });
    api.post("/keyvault/batch", [svc](Request& r) -> Task<Response> { co_return co_await ingest_batch(svc, r); });
    api.post("/keyvault/jsonl", [svc](Request& r) -> Task<Response> { co_return co_await ingest_jsonl(svc, r); });
    api.post("/keyvault/flush", [svc](Request&) -> Task<Response> { co_return co_await flush(svc); });
    api.post("/keyvault/compact", [svc](Request& r) -> Task<Response> { co_return co_await compact(svc, r); });
    api.post("/keyvault/vacuum", [svc](Request& r) -> Task<Response> { co_return co_await vacuum(svc, r); });
    api.get("/keyvault/lookup", [svc](Request& r) -> Task<Response> { co_return co_await point_read(svc, r, false); });
    api.post("/keyvault/lookup/batch", [svc](Request& r) -> Task<Response> { co_return co_await batch_lookup(svc, r); });
    api.get("/keyvault/debug/bucket", [svc](Request& r) -> Task<Response> { co_return debug_bucket(*svc, r); });
    api.get("/keyvault/patches/status",
            [svc](Request&) -> Task<Response> { co_return ok(svc->patches.stats()); });
    api.get("/keyvault/patches/sample", [svc](Request& r) -> Task<Response> { co_return patches_sample(*svc, r); });
    api.get("/keyvault/masks/status", [svc](Request&) -> Task<Response> { co_return ok(svc->masks.stats()); });
    api.body_limit(http::default_body_limit);

    Router root;
    root.nest("/api/v1", std::move(api));
    const auto& cfg = svc->config();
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
