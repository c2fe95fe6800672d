// The ledger's route table and its handlers.
#include <algorithm>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "platform/http/extract.hpp"
#include "platform/http/json_record.hpp"
#include "platform/http/params.hpp"
#include "platform/json/json.hpp"
#include "platform/records/record.hpp"
#include "platform/text/text.hpp"
#include "services/ledger/api_error.hpp"
#include "services/ledger/maintenance.hpp"
#include "services/ledger/rows_handler.hpp"
#include "services/ledger/service.hpp"

namespace korvane::ledger {

namespace http = platform::http;
namespace async = platform::async;
namespace json = platform::json;
namespace records = platform::records;
using async::Task;
using http::Request;
using http::Response;
using Svc = std::shared_ptr<AppState>;

// ---- State reports ----

StatsSnapshot counters_snapshot(const AppState& state) {
    const auto& c = state.counters;
    StatsSnapshot s;
    s.version = ledger_service_version();
    s.processed = c.processed.load(std::memory_order_relaxed);
    s.accepted = c.accepted.load(std::memory_order_relaxed);
    s.rejected = c.rejected.load(std::memory_order_relaxed);
    s.flushed_rows = c.flushed_rows.load(std::memory_order_relaxed);
    s.flushed_files = c.flushed_files.load(std::memory_order_relaxed);
    s.last_flush_ms = c.last_flush_ms.load(std::memory_order_relaxed);
    s.vacuum_files_deleted = c.vacuum_files_deleted.load(std::memory_order_relaxed);
    s.last_vacuum_ms = c.last_vacuum_ms.load(std::memory_order_relaxed);
    s.ts_fallback_minted = c.ts_fallback_minted.load(std::memory_order_relaxed);
    s.ttl_files_removed = c.ttl_files_removed.load(std::memory_order_relaxed);
    return s;
}

Task<StatsSnapshot> stats_snapshot(Svc state) {
    StatsSnapshot s = counters_snapshot(*state);
    s.quarantined = state->quarantine.quarantined();
    s.quarantine_dropped = state->quarantine.quarantine_dropped();

    auto slots = co_await state->buffer.slots();
    BufferGauges total;
    total.slots = slots.size();
    std::map<std::string, SchemaGauge> per_schema;
    for (const auto& [key, slot] : slots) {
        std::uint64_t rows = 0, bytes = 0;
        {
            auto g = co_await slot->mutex.lock();
            rows = slot->pending.size() + slot->compacting.size();
            bytes = slot->pending_bytes;
        }
        total.rows += rows;
        total.approx_bytes += bytes;
        SchemaGauge& g = per_schema[key.schema];
        g.schema = key.schema;
        g.buffered_rows += rows;
        g.buffered_bytes += bytes;
        g.slots += 1;
    }
    s.buffer = total;
    s.schemas.emplace();
    for (auto& [id, g] : per_schema) s.schemas->push_back(std::move(g));
    s.tasks = state->task_health.snapshot();

    s.delta_tables.emplace();
    for (const auto& [key, handle] : co_await state->tables.cached()) {
        std::int64_t version = -1;
        {
            auto g = co_await handle->mutex.lock();
            version = handle->table.version();
        }
        s.delta_tables->push_back(DeltaTableGauge{key.first, key.second, version});
    }
    std::stable_sort(s.delta_tables->begin(), s.delta_tables->end(), [](const auto& a, const auto& b) {
        return std::tie(a.schema, a.layout) < std::tie(b.schema, b.layout);
    });
    co_return s;
}

bool probe_disk_writable(const std::filesystem::path& data_root) {
    const std::filesystem::path probe = data_root / ".health_probe";
    std::FILE* f = std::fopen(probe.c_str(), "wbe");
    if (!f) return false;
    const bool wrote = std::fwrite("ok", 1, 2, f) == 2;
    const bool closed = std::fclose(f) == 0;
    if (!wrote || !closed) return false;
    std::error_code ec;
    std::filesystem::remove(probe, ec);
    return true;
}

std::string partition_period_text(const PartitionPeriod& p) {
    switch (p.unit) {
        case PartitionUnit::day: return "1d";
        case PartitionUnit::hour: return fmt::format("{}h", p.count);
        case PartitionUnit::minute: return fmt::format("{}m", p.count);
        case PartitionUnit::second: return fmt::format("{}s", p.count);
    }
    return "1d";
}

SchemaInfo schema_info(const LedgerSchema& s) {
    SchemaInfo i;
    i.id = s.id;
    i.timestamp_field = s.timestamp_field;
    i.required_fields = s.required_fields;
    i.bucket_key = s.bucket_field;
    i.partition_layouts = s.partition_layouts;
    for (const auto& l : s.partition_layouts) i.layout_names.push_back(layout_dir_name(l));
    i.strict_timestamp = s.strict_timestamp;
    i.max_event_bytes = s.max_event_bytes;
    i.partition_period = partition_period_text(s.partition_period);
    i.partition_order = s.partition_order == PartitionOrder::bucket_date ? "bucket_date" : "date_bucket";
    return i;
}

namespace {

template <class T>
Response ok(const T& v, http::status code = http::status::ok) {
    return Response::json(records::write_json_record(v), code);
}

Response fail(const LedgerApiError& e) { return error_response(e); }

// ---- Status ----

Task<Response> list_schemas(Svc state) {
    SchemaListResponse out;
    for (const auto& [id, schema] : state->schemas()) out.schemas.push_back(schema_info(*schema));
    // The map is ordered by id already; the sort keeps the answer's order independent of it.
    std::sort(out.schemas.begin(), out.schemas.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    co_return ok(out);
}

Task<Response> get_stats(Svc state) { co_return ok(co_await stats_snapshot(state)); }

bool degraded(const TaskHealthSnapshot& t) { return t.last_error_ms != 0 && t.last_error_ms > t.last_ok_ms; }

Task<Response> get_health(Svc state) {
    HealthResponse h;
    h.disk_writable = probe_disk_writable(state->settings().data_root);
    StatsSnapshot s = co_await stats_snapshot(state);
    h.tasks = s.tasks ? *s.tasks : state->task_health.snapshot();
    const bool any_task = degraded(h.tasks.flush) || degraded(h.tasks.compact) || degraded(h.tasks.vacuum) ||
                          degraded(h.tasks.ttl);
    h.status = !h.disk_writable || any_task ? "degraded" : "ok";
    if (s.buffer) {
        h.buffered_rows = s.buffer->rows;
        h.buffered_bytes = s.buffer->approx_bytes;
    }
    co_return ok(h);
}

// ---- Ingest ----

// The body whole, or the framework's refusal of a body past the limit.
Task<std::expected<std::string, Response>> read_body(Request& req) {
    auto b = co_await req.body();
    if (!b) co_return std::unexpected(http::body_rejection(b.error()));
    co_return std::move(*b);
}

std::string utf8_error_text(std::string_view body) {
    auto e = platform::text::find_utf8_error(body);
    if (!e) return {};
    if (e->error_len == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", e->valid_up_to);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", e->error_len, e->valid_up_to);
}

enum class IngestForm { one, batch, jsonl };

Task<Response> post_ingest(Svc state, Request& req, IngestForm form) {
    std::string body;
    {
        auto b = co_await read_body(req);
        if (!b) co_return std::move(b.error());
        body = std::move(*b);
    }
    const std::uint64_t limit = state->settings().max_body_bytes;
    if (body.size() > limit) {
        co_return fail(LedgerApiError::bad_request(
            fmt::format("body exceeds max_body_bytes limit ({} > {})", body.size(), limit)));
    }
    const std::string schema_id(req.param("schema").value_or(""));
    std::shared_ptr<const LedgerSchema> schema;
    {
        auto found = state->schema(schema_id);
        if (!found) co_return fail(LedgerApiError::not_found(found.error().message()));
        schema = *found;
    }

    std::vector<IncomingEvent> events;
    std::uint64_t parse_failures = 0;
    if (form == IngestForm::one || form == IngestForm::jsonl) {
        if (auto bad = utf8_error_text(body); !bad.empty()) {
            co_return fail(LedgerApiError::bad_request("body not valid UTF-8: " + bad));
        }
    }
    switch (form) {
        case IngestForm::one: {
            auto v = json::parse(body);
            if (!v) co_return fail(LedgerApiError::bad_request("invalid JSON body: " + v.error().message()));
            events.push_back(IncomingEvent{std::move(body), std::move(*v)});
            break;
        }
        case IngestForm::batch: {
            auto v = json::parse(body);
            if (!v) co_return fail(LedgerApiError::bad_request("invalid JSON body: " + v.error().message()));
            if (!v->is_array()) co_return fail(LedgerApiError::bad_request("body must be a JSON array"));
            events.reserve(v->size());
            for (auto& el : *v) {
                std::string raw = json::to_text(el);
                events.push_back(IncomingEvent{std::move(raw), std::move(el)});
            }
            break;
        }
        case IngestForm::jsonl: {
            std::string_view text(body);
            std::size_t start = 0;
            while (start < text.size()) {
                std::size_t nl = text.find('\n', start);
                std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
                start = nl == std::string_view::npos ? text.size() : nl + 1;
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                line = platform::text::trim_unicode_ws(line);
                if (line.empty()) continue;
                auto v = json::parse(line);
                if (!v) {
                    ++parse_failures;
                    state->counters.processed.fetch_add(1);
                    state->counters.rejected.fetch_add(1);
                    state->quarantine.record_reject(schema->id, "json_parse_error", v.error().message(), line, nullptr);
                    continue;
                }
                events.push_back(IncomingEvent{std::string(line), std::move(*v)});
            }
            break;
        }
    }
    auto r = co_await state->ingest(schema, std::move(events));
    if (!r) co_return fail(LedgerApiError::from(r.error()));
    r->rejected += parse_failures;
    co_return ok(*r, http::status::accepted);
}

// ---- Maintenance ----

Task<Response> post_flush(Svc state) {
    const StatsSnapshot before = counters_snapshot(*state);
    {
        auto r = co_await state->flush_all();
        if (!r) co_return fail(LedgerApiError::internal(r.error()));
    }
    const StatsSnapshot after = counters_snapshot(*state);
    FlushResponse out;
    out.flushed_rows = after.flushed_rows > before.flushed_rows ? after.flushed_rows - before.flushed_rows : 0;
    out.flushed_files = after.flushed_files > before.flushed_files ? after.flushed_files - before.flushed_files : 0;
    co_return ok(out);
}

Task<Response> post_compact(Svc state) {
    std::optional<Error> failure;
    CompactReport report;
    {
        auto guard = co_await state->compaction_lock.lock();
        auto r = co_await compact_due(state, true);
        if (!r) failure = std::move(r.error());
        else report = *r;
    }
    if (failure) co_return fail(failure->is(ErrorKind::Unsupported) ? LedgerApiError::from(*failure)
                                                                     : LedgerApiError::internal(*failure));
    co_return ok(CompactResponse{report.partitions_compacted, report.files_merged, report.files_written,
                                 report.checkpoints_written, report.log_files_deleted});
}

// Seconds whose milliseconds still fit a signed 64-bit count.
constexpr std::uint64_t kMaxRetentionSecs = 9223372036854775ULL;

Task<Response> post_vacuum(Svc state, Request& req) {
    VacuumRequest body;
    {
        auto b = co_await http::json_record<VacuumRequest>(req);
        if (!b) co_return std::move(b.error());
        body = std::move(*b);
    }
    if (body.retention_secs && *body.retention_secs > kMaxRetentionSecs) {
        co_return fail(LedgerApiError::bad_request(fmt::format(
            "retention_secs {} is too large — the largest retention is {} seconds", *body.retention_secs,
            kMaxRetentionSecs)));
    }
    if (body.retention_secs && !body.dry_run && !body.force && *body.retention_secs < 60) {
        co_return fail(LedgerApiError::bad_request(fmt::format(
            "retention_secs {} is below the 60s floor — a real vacuum this aggressive can delete files out from "
            "under in-flight readers. Pass force=true to override, or dry_run=true to preview.",
            *body.retention_secs)));
    }
    std::optional<Error> failure;
    VacuumResponse out;
    {
        auto guard = co_await state->vacuum_lock.lock();
        auto r = co_await vacuum_tables(state, body);
        if (!r) failure = std::move(r.error());
        else out = std::move(*r);
    }
    if (failure) co_return fail(failure->is(ErrorKind::Unsupported) ? LedgerApiError::from(*failure)
                                                                     : LedgerApiError::internal(*failure));
    co_return ok(out);
}

Task<Response> post_ttl(Svc state, Request& req) {
    TtlRequest body;
    {
        auto b = co_await http::json_record<TtlRequest>(req);
        if (!b) co_return std::move(b.error());
        body = std::move(*b);
    }
    auto r = co_await ttl_sweep(state, body.dry_run);
    if (!r) co_return fail(r.error().is(ErrorKind::Unsupported) ? LedgerApiError::from(r.error())
                                                                : LedgerApiError::internal(r.error()));
    co_return ok(*r);
}

// ---- Quarantine ----

Task<Response> get_quarantine(Svc state, Request& req) {
    QuarantineQuery q;
    {
        auto r = http::query_record<QuarantineQuery>(req);
        if (!r) co_return std::move(r.error());
        q = std::move(*r);
    }
    const std::string schema_id(req.param("schema").value_or(""));
    // Only a configured id reaches the file system.
    if (auto s = state->schema(schema_id); !s) co_return fail(LedgerApiError::not_found(s.error().message()));
    const std::size_t limit = !q.limit ? 50 : std::clamp<std::uint64_t>(*q.limit, 1, 1000);
    auto work = [state, schema_id, limit]() { return state->quarantine.tail(schema_id, limit); };
    std::vector<json::Value> records;
    try {
        records = co_await async::blocking(std::move(work));
    } catch (const std::exception& e) {
        co_return fail(LedgerApiError::internal(Error(fmt::format("quarantine tail task failed: {}", e.what()))));
    }
    QuarantineTailResponse out;
    out.schema = schema_id;
    out.count = records.size();
    out.records = std::move(records);
    co_return ok(out);
}

void mount_read_routes(http::Router& api, const Svc& state) {
    api.get("/ledger/{schema}/rows", get_rows(state));
    api.get("/ledger/{schema}/scan-estimate", get_scan_estimate(state));
}

}  // namespace

http::Router ledger_routes(Svc state) {
    http::Router api;
    api.get("/ledger/schemas", [state](Request&) -> Task<Response> { return list_schemas(state); });
    api.get("/ledger/stats", [state](Request&) -> Task<Response> { return get_stats(state); });
    api.get("/ledger/health", [state](Request&) -> Task<Response> { return get_health(state); });
    api.post("/ledger/flush", [state](Request&) -> Task<Response> { return post_flush(state); });
    api.post("/ledger/compact", [state](Request&) -> Task<Response> { return post_compact(state); });
    api.post("/ledger/vacuum", [state](Request& r) -> Task<Response> { return post_vacuum(state, r); });
    api.post("/ledger/ttl", [state](Request& r) -> Task<Response> { return post_ttl(state, r); });
    api.post("/ledger/{schema}/ingest",
             [state](Request& r) -> Task<Response> { return post_ingest(state, r, IngestForm::one); });
    api.post("/ledger/{schema}/ingest/batch",
             [state](Request& r) -> Task<Response> { return post_ingest(state, r, IngestForm::batch); });
    api.post("/ledger/{schema}/ingest/jsonl",
             [state](Request& r) -> Task<Response> { return post_ingest(state, r, IngestForm::jsonl); });
    mount_read_routes(api, state);
    api.get("/ledger/{schema}/quarantine", [state](Request& r) -> Task<Response> { return get_quarantine(state, r); });
    return api;
}

}  // namespace korvane::ledger
