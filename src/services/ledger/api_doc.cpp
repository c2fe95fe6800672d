// The ledger API document: the frame, the thirteen operations and the component schemas, the record
// schemas derived from the records' own declarations.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/records/shape.hpp"
#include "services/ledger/api_error.hpp"
#include "services/ledger/ingest.hpp"
#include "services/ledger/query.hpp"
#include "services/ledger/rows_handler.hpp"
#include "services/ledger/scan_estimate.hpp"
#include "services/ledger/service.hpp"

namespace korvane::ledger {

namespace json = platform::json;
namespace records = platform::records;
using json::Value;
using Shape = records::ValueShape;

namespace {

const std::string kRefPrefix = "#/components/schemas/";

Value schema_ref(std::string_view name) {
    Value r = Value::object();
    r["$ref"] = kRefPrefix + std::string(name);
    return r;
}

// ---- Texts of the record schemas ----

const std::map<std::string, std::string>& record_descriptions() {
    static const std::map<std::string, std::string> d = {
        {"ServiceVersion",
         "Per-service version stamp, embedded in each service's `/status` (or\n`/stats`) response so operators can see, "
         "per running instance, both the\nshared binary build and the service's own API/data **contract version**.\n\n"
         "All services are the same binary, so `binary_version` / `git_sha_short` /\n`build_time` are shared (copied "
         "from [`BuildInfo`]). The distinguishing\nfield is `contract_version`: a small integer each service owns and "
         "bumps\nwhen its wire/data contract changes in a way consumers must notice —\nmirroring the `chunker_version` "
         "/ pipeline-plugin `_runtime_version`\ndiscipline documented in the top-level `README.md`. Bumping it is a\n"
         "deliberate signal, not an automatic side effect of a code edit."},
        {"BufferGauges", "Point-in-time RAM buffer occupancy — what would flush if\nthe process stopped now."},
        {"SchemaGauge",
         "Per-schema RAM occupancy — what each schema would flush\nif the process stopped now. Schemas with nothing "
         "buffered are absent."},
        {"DeltaTableGauge",
         "Delta log position of one cached table. Only tables this\nprocess has touched appear — a cold table with "
         "data on disk but no\nreads/writes yet is absent by design (opening every table just for\nstats would defeat "
         "the lazy cache)."},
        {"HealthResponse",
         "Always 200 — orchestrators should branch on the `status`\nfield, not the HTTP code (a 5xx from a health "
         "endpoint is\nindistinguishable from the service being down)."},
        {"FlushResponse",
         "Response for [`post_flush`]. Values are **deltas observed by this call** —\nthe difference between the "
         "cumulative stats before and after `flush_all()`\nreturned. A second back-to-back call sees zeros because "
         "the buffers are\nalready empty."},
        {"CompactResponse",
         "Response for [`post_compact`]. Counts what one compaction pass\nactually merged — `partitions_compacted = "
         "0` is the common case\n(nothing matched the policy thresholds)."},
        {"VacuumRequest",
         "Body for [`post_vacuum`]. Both fields are optional — defaults\nmatch Delta's standard `VACUUM` semantics: "
         "7-day retention, real\ndelete (not dry-run)."},
        {"VacuumResponse",
         "Response for [`post_vacuum`]. Reports what `VACUUM` did (or\nwould have done if `dry_run`)."},
        {"ScanEstimate",
         "Outcome of one estimate. Always reports `scanned_*` totals;\n`exceeds_limit` flips when any cap would be "
         "tripped — callers\ncan use either the boolean or the per-axis cap to decide on\nrejection vs. "
         "retry-with-narrower-filter."},
        {"TtlRequest",
         "Body for [`post_ttl`]. TTL only touches schemas that configure\n`retention_days` — with none configured the "
         "sweep is a 200 no-op\n(`schemas_swept: 0`), which is the honest answer, not an error."},
    };
    return d;
}

const std::map<std::string, std::string>& field_descriptions() {
    static const std::map<std::string, std::string> d = {
        {"ServiceVersion.service",
         "Service kind, e.g. `\"embed\"`, `\"keyvault\"`. Matches the supervisor\n`kind` so the UI can cross-check the "
         "panel it's rendering."},
        {"ServiceVersion.contract_version",
         "The service's own contract version. Bump on a breaking change to\nthis service's HTTP/data contract."},
        {"ServiceVersion.binary_version", "Shared binary SemVer (`KORVANE_VERSION`)."},
        {"ServiceVersion.git_sha_short", "Shared abbreviated git commit (or `\"unknown\"`)."},
        {"ServiceVersion.build_time", "Shared UTC build timestamp."},
        {"StatsSnapshot.version", "Per-service contract + shared binary build identity."},
        {"StatsSnapshot.ts_fallback_minted", "Accepted events whose timestamp was minted as now()."},
        {"StatsSnapshot.ttl_files_removed", "Files tombstoned by the data age-TTL sweep since boot."},
        {"StatsSnapshot.quarantined", "Rejected events durably captured in the quarantine since boot."},
        {"StatsSnapshot.quarantine_dropped",
         "Rejected events NOT captured (quarantine disabled / IO error /\nday cap). Non-zero ⇒ the quarantine "
         "under-represents rejections."},
        {"StatsSnapshot.buffer",
         "RAM buffer occupancy. `None` only on the internal counter-diff\nsnapshot (`IngestStats::snapshot`); "
         "`/ledger/stats` always fills it."},
        {"StatsSnapshot.tasks", "Last-outcome health of the flush/compact/vacuum paths."},
        {"StatsSnapshot.delta_tables", "Delta log versions of the tables this process has cached."},
        {"StatsSnapshot.schemas", "Per-schema RAM occupancy; schemas with nothing\nbuffered are absent from the list."},
        {"BufferGauges.slots", "Distinct (schema, layout, partition) slots currently buffered."},
        {"SchemaGauge.slots", "Distinct (layout, partition) slots this schema currently buffers."},
        {"TaskHealthSnapshot.last_ok_ms", "Epoch ms of the last successful pass; 0 = never ran."},
        {"TaskHealthSnapshot.last_error_ms", "Epoch ms of the last failed pass; 0 = never failed."},
        {"HealthResponse.status", "`\"ok\"` or `\"degraded\"`."},
        {"HealthResponse.disk_writable", "A write+delete probe under `data_root` succeeded just now."},
        {"HealthResponse.buffered_rows", "Rows currently buffered in RAM (would flush on clean shutdown)."},
        {"HealthResponse.tasks", "Last-outcome health of the flush/compact/vacuum paths."},
        {"IngestResponse.accepted", "Number of events accepted into the in-memory buffer."},
        {"IngestResponse.rejected", "Number of events rejected (and quarantined when enabled)."},
        {"FlushResponse.flushed_rows", "Rows moved from memory to parquet during this call."},
        {"FlushResponse.flushed_files", "Parquet parts created during this call."},
        {"CompactResponse.partitions_compacted", "Number of `(schema, layout, date, bucket)` partitions touched."},
        {"CompactResponse.files_merged", "Total small files merged into bigger ones during this call."},
        {"CompactResponse.files_written",
         "Total big files written during this call. Always\n`>= partitions_compacted` (each compacted partition "
         "writes at\nleast one output; usually exactly one) — multiple outputs only\nhappen when a partition has more "
         "inputs than fit in a single\n`target_file_bytes`."},
        {"CompactResponse.checkpoints_written",
         "Delta log checkpoints written during this pass (one per\n`(schema, layout)` table touched)."},
        {"CompactResponse.log_files_deleted",
         "`.json` commit files that this pass's explicit log clean-up step\ndeleted. Often under-reports how much "
         "`_delta_log/` shrank: expired\nlog files are also removed after every commit (each flush and each\n"
         "compaction) and while checkpoints are written, which usually\nclears them before this step runs. Compare the "
         "size of `_delta_log/`\nbefore and after a pass for the true figure."},
        {"VacuumRequest.retention_secs",
         "Retention floor in seconds. Files tombstoned in the Delta log\nmore recently than this are kept. Default = "
         "Delta's\n7-day floor; lower values disable retention enforcement and\nshould be used with care (in-flight "
         "readers may break)."},
        {"VacuumRequest.dry_run",
         "When `true`, report which files would be deleted but don't\nactually delete. Defaults to `false`."},
        {"VacuumRequest.force",
         "a REAL vacuum with `retention_secs < 60` is refused\n(400) unless this is `true` — sub-minute retention can "
         "ENOENT\nin-flight readers (retention is their only protection). Dry\nruns never need it."},
        {"VacuumResponse.tables_failed",
         "Tables whose vacuum errored (fault-isolated; the rest still ran —\ndetails in the service log)."},
        {"VacuumResponse.sample_paths",
         "Up to the first 16 deleted paths for visibility — the full\nlist isn't returned to keep the response bounded "
         "on big runs."},
        {"TtlRequest.dry_run", "When `true`, report what would be tombstoned without committing."},
        {"TtlStats.schemas_swept", "Schemas that have `retention_days` configured."},
        {"TtlStats.tables_visited", "`(schema, layout)` tables visited (only tables that exist on disk)."},
        {"TtlStats.tables_failed", "Tables whose sweep errored (fault-isolated; the rest still ran)."},
        {"TtlStats.partitions_dropped", "Distinct expired `date=` partition values seen across all tables."},
        {"TtlStats.files_removed", "Files tombstoned (or that WOULD be, when `dry_run`)."},
        {"RowsResponse.from_disk",
         "Rows that came from the on-disk Parquet side of the plan, after predicate\npushdown and row-group pruning "
         "by the SQL engine."},
        {"RowsResponse.from_buffer", "Rows that came from the in-memory buffer side of the plan."},
        {"RowsResponse.files_scanned",
         "`.parquet` files left after local file pruning (partition equality plus\nstatistics overlap from "
         "`Add.stats`). The SQL engine may open fewer when its own\nrow-group pruning skips some; the upper bound is "
         "reported because the\n`Add.size` accounting uses it too."},
        {"RowsResponse.slot_kind",
         "Which admission-control pool the request waited on:\n`\"disk\"` (the preflight estimate saw at least one "
         "parquet file)\nor `\"memory\"` (buffer-only). A slot is always acquired.\nSurfaced as an ops signal so a "
         "caller seeing big\n`slot_wait_ms` can tell which pool is hot."},
        {"RowsResponse.slot_wait_ms",
         "Wall time the request spent waiting on its slot semaphore.\nZero on uncontended workloads; non-zero means "
         "clients are\nqueueing — narrow filters or raise the matching\n`QueryConfig::max_*_parallel_queries` cap."},
        {"RowsResponse.elapsed_ms", "Wall time, milliseconds, from request entry to response build."},
        {"ScanEstimate.scanned_bytes", "Total `Add.size` across files surviving local pruning."},
        {"ScanEstimate.scanned_files", "Number of files surviving local pruning."},
        {"ScanEstimate.scanned_rows",
         "Sum of per-file `numRecords` from `Add.stats`; stats-less files\n(typically migrated legacy files) fall back "
         "to a parquet FOOTER\nread (they used to count 0 rows, silently defeating the row cap on\nmigrated tables)."},
        {"ScanEstimate.limit_bytes", "Byte cap from [`QueryConfig::max_disk_bytes_scanned_per_query`]."},
        {"ScanEstimate.limit_rows", "Row cap from [`QueryConfig::max_rows_scanned_per_query`]."},
        {"ScanEstimate.limit_files", "File cap from [`QueryConfig::max_files_scanned_per_query`]."},
        {"ScanEstimate.exceeds_limit", "True if any of bytes/rows/files would exceed its cap."},
        {"RowsRequest.index",
         "Partition layout (index) to read from. Required when the schema has\ntwo or more layouts; defaults to the "
         "only layout when there's one.\nThe value is the layout directory name — the `_`-joined list of\n"
         "partition-key fields, e.g. `pixel_id` or `pixel_id_campaign_id`, or\n`all` for a keyless layout."},
        {"RowsRequest.filter",
         "Comma-separated key:op:value clauses (e.g. `pixel_id:eq:abc,timestamp:gte:1700000000000`).\nWithin a group, "
         "`|` separates OR alternatives:\n`host:eq:a|host:eq:b,ts:gt:100` ⇒ `(host = a OR host = b) AND ts > 100`."},
        {"ScanEstimateRequest.index",
         "Partition layout (index) to estimate against. Same resolution rules\nas `/ledger/{schema}/rows`."},
        {"ScanEstimateRequest.filter",
         "Same `key:op:value` filter syntax as `/ledger/{schema}/rows`. Drives\nthe same local file-pruning step "
         "(partition equality + stats\noverlap) so the estimate matches what the real query would scan."},
        {"SchemaInfo.layout_names",
         "Layout directory names — each one is a valid value for the `index`\nquery parameter on `GET "
         "/ledger/{schema}/rows`. The first is the\nprimary. For a schema with a single layout, `index` is optional\n"
         "and defaults to this name; for multi-layout schemas it is required."},
        {"SchemaInfo.partition_period", "Display string for the partition period, e.g. `1d`, `1h`, `5m`, `10s`."},
        {"SchemaInfo.partition_order",
         "On-disk ordering for the date and bucket levels.\nOne of `date_bucket` (default) or `bucket_date`."},
        {"QuarantineTailResponse.records",
         "Newest-first quarantine records (each is the JSON written to\nrejects.jsonl: schema/reason/message/"
         "rejected_at_ms + optional\nraw/event payload)."},
    };
    return d;
}

// Counts sized to the machine word: documented without a format.
const std::set<std::string>& word_sized_fields() {
    static const std::set<std::string> s = {"IngestResponse.accepted", "IngestResponse.rejected",
                                            "SchemaInfo.max_event_bytes", "QuarantineTailResponse.count",
                                            "ScanEstimate.scanned_files", "ScanEstimate.limit_files"};
    return s;
}

// ---- Record schemas from their declarations ----

Value integer_schema(const Shape& s, bool word_sized) {
    Value v{{"type", "integer"}};
    if (!word_sized) v["format"] = s.bits > 32 ? "int64" : "int32";
    if (!s.is_signed) v["minimum"] = 0;
    return v;
}

// The schema of a value; `desc` goes beside a reference or on the value's own schema.
Value value_schema(const Shape& s, bool word_sized, const std::string* desc) {
    using K = Shape::Kind;
    Value v;
    switch (s.kind) {
        case K::boolean: v = {{"type", "boolean"}}; break;
        case K::integer: v = integer_schema(s, word_sized); break;
        case K::number: v = {{"type", "number"}, {"format", "double"}}; break;
        case K::string: v = {{"type", "string"}}; break;
        case K::any: v = Value::object(); break;
        case K::record: v = schema_ref(s.record().name); break;
        case K::array: v = {{"type", "array"}, {"items", value_schema(s.element(), false, nullptr)}}; break;
        case K::optional: {
            const Shape& e = s.element();
            if (e.kind == K::record) {
                Value r = schema_ref(e.record().name);
                if (desc) r["description"] = *desc;
                return Value{{"oneOf", {Value{{"type", "null"}}, std::move(r)}}};
            }
            v = value_schema(e, word_sized, nullptr);
            if (v.contains("type")) v["type"] = {v["type"], "null"};
            break;
        }
        default: v = Value::object(); break;
    }
    if (desc) v["description"] = *desc;
    return v;
}

Value record_schema(const records::RecordType& t) {
    Value props = Value::object();
    Value required = Value::array();
    for (const auto& f : t.fields) {
        const std::string key = t.name + "." + f.name;
        auto d = field_descriptions().find(key);
        props[f.name] = value_schema(f.ops->shape(), word_sized_fields().contains(key),
                                     d == field_descriptions().end() ? nullptr : &d->second);
        if (f.presence == records::Presence::required) required.push_back(f.name);
    }
    Value v{{"type", "object"}};
    if (auto d = record_descriptions().find(t.name); d != record_descriptions().end()) v["description"] = d->second;
    if (!required.empty()) v["required"] = std::move(required);
    v["properties"] = std::move(props);
    return v;
}

// The records a record's schema refers to, nested ones first in field order.
void collect_refs(const records::RecordType& t, std::vector<const records::RecordType*>& out) {
    std::function<void(const Shape&)> walk = [&](const Shape& s) {
        switch (s.kind) {
            case Shape::Kind::record: {
                const auto& r = s.record();
                out.push_back(&r);
                collect_refs(r, out);
                break;
            }
            case Shape::Kind::optional:
            case Shape::Kind::array: walk(s.element()); break;
            default: break;
        }
    };
    for (const auto& f : t.fields) walk(f.ops->shape());
}

template <class T>
void register_record(Value& components) {
    const auto& t = records::record_type_of<T>();
    std::vector<const records::RecordType*> nested;
    collect_refs(t, nested);
    for (const auto* n : nested) components[n->name] = record_schema(*n);
    components[t.name] = record_schema(t);
}

Value error_response_schema() {
    return Value{{"type", "object"},
                 {"required", {"error", "code"}},
                 {"properties", {{"code", {{"type", "string"}}}, {"details", Value::object()}, {"error", {{"type", "string"}}}}}};
}

// ---- Operations ----

Value response(std::string_view description, std::string_view component) {
    return Value{{"description", description}, {"content", {{"application/json", {{"schema", schema_ref(component)}}}}}};
}

Value schema_param() {
    return Value{{"name", "schema"},
                 {"in", "path"},
                 {"required", true},
                 {"schema", {{"type", "string"}}},
                 {"description", "Schema id; must match one configured under `[[ledger.schemas]]`"}};
}

Value query_param(std::string_view name, Value schema, std::optional<std::string> desc) {
    Value p{{"name", name}, {"in", "query"}, {"required", false}, {"schema", std::move(schema)}};
    if (desc) p["description"] = *desc;
    return p;
}

// The query parameters of a route, one per field of its query record.
template <class T>
std::vector<Value> query_params() {
    const auto& t = records::record_type_of<T>();
    std::vector<Value> out;
    for (const auto& f : t.fields) {
        const std::string key = t.name + "." + f.name;
        auto d = field_descriptions().find(key);
        out.push_back(query_param(f.name, value_schema(f.ops->shape(), word_sized_fields().contains(key), nullptr),
                                  d == field_descriptions().end() ? std::nullopt : std::optional(d->second)));
    }
    return out;
}

Value path_and_query_params(std::vector<Value> query) {
    Value params = Value::array({schema_param()});
    for (auto& q : query) params.push_back(std::move(q));
    return params;
}

struct Operation {
    std::string method;
    std::string path;
    Value op;
    std::vector<std::string> components;  // in the order the operation refers to them
};

Value json_body(Value schema, std::string_view media = "application/json") {
    return Value{{"required", true}, {"content", {{std::string(media), {{"schema", std::move(schema)}}}}}};
}

std::vector<Operation> operations() {
    std::vector<Operation> ops;
    auto add = [&](std::string method, std::string path, std::string id, Value op, std::vector<std::string> comps) {
        op["operationId"] = id;
        ops.push_back({std::move(method), "/api/v1/ledger" + path, std::move(op), std::move(comps)});
    };
    const std::string ingest_202[] = {"Event accepted (and buffered) or rejected (and quarantined)", "Batch processed",
                                      "NDJSON stream processed"};
    add("get", "/schemas", "list_schemas", {{"responses", {{"200", response("List configured schemas", "SchemaListResponse")}}}},
        {"SchemaListResponse", "SchemaInfo"});
    add("get", "/stats", "get_stats",
        {{"responses",
          {{"200", response("Ingest counters, quarantine counters, buffer occupancy, task health, delta versions",
                            "StatsSnapshot")}}}},
        {"StatsSnapshot"});
    add("get", "/health", "get_health",
        {{"responses",
          {{"200", response("Liveness + degradation signal (branch on `status`, not the HTTP code)", "HealthResponse")}}}},
        {"HealthResponse"});
    add("get", "/{schema}/quarantine", "get_quarantine",
        {{"parameters",
          {schema_param(), query_param("limit", {{"type", {"integer", "null"}}, {"minimum", 0}},
                                       "Max records returned (default 50, cap 1000).")}},
         {"responses",
          {{"200", response("Newest-first sample of quarantined (rejected) events", "QuarantineTailResponse")},
           {"404", response("Unknown schema", "ErrorResponse")}}}},
        {"QuarantineTailResponse", "ErrorResponse"});
    add("post", "/flush", "post_flush",
        {{"responses",
          {{"200", response("All slots flushed; returns deltas observed by this call", "FlushResponse")},
           {"500", response("Flush failed", "ErrorResponse")}}}},
        {"FlushResponse", "ErrorResponse"});
    add("post", "/compact", "post_compact",
        {{"summary",
          "Operator-on-demand compaction. Synchronous wrapper around the same\n`compact_due` pass the background task "
          "runs; useful for tests and\nfor force-running a pass before a benchmark / backup. Passes\n`force = true`, "
          "which BYPASSES the `min_idle_secs` idle gate (the\noperator clicked Compact — they want it now); the "
          "file-count /\nsize thresholds still apply, so calling this back-to-back sees\nzeros the second time because "
          "nothing's eligible any more."},
         {"responses",
          {{"200", response("Compaction pass complete; reports what was merged", "CompactResponse")},
           {"500", response("Compaction failed", "ErrorResponse")}}}},
        {"CompactResponse", "ErrorResponse"});
    add("post", "/vacuum", "post_vacuum",
        {{"summary",
          "Operator-on-demand vacuum. Physically deletes parquet files that\nhave been tombstoned in the Delta log for "
          "at least\n`retention_secs`. Defaults to Delta's standard 7-day retention;\nshorter values force the vacuum "
          "but break the read-during-\ncompaction safety contract — only use during maintenance."},
         {"description", "`dry_run = true` reports what would be deleted without touching\ndisk. Use it to preview before a real run."},
         {"requestBody", json_body(schema_ref("VacuumRequest"))},
         {"responses",
          {{"200", response("Vacuum complete (or dry-run summary)", "VacuumResponse")},
           {"500", response("Vacuum failed", "ErrorResponse")}}}},
        {"VacuumRequest", "VacuumResponse", "ErrorResponse"});
    add("post", "/ttl", "post_ttl",
        {{"requestBody", json_body(schema_ref("TtlRequest"))},
         {"responses",
          {{"200", response("One age-TTL sweep pass (only schemas with retention_days are touched)", "TtlStats")},
           {"500", response("Sweep failed", "ErrorResponse")}}}},
        {"TtlRequest", "TtlStats", "ErrorResponse"});
    const std::pair<std::string, Value> ingest_bodies[] = {
        {"application/json", {{"type", "object"}}},
        {"application/json", {{"type", "array"}, {"items", {{"type", "object"}}}}},
        {"text/plain", {{"type", "string"}}},
    };
    const std::string ingest_paths[] = {"/{schema}/ingest", "/{schema}/ingest/batch", "/{schema}/ingest/jsonl"};
    const std::string ingest_ids[] = {"post_ingest_one", "post_ingest_batch", "post_ingest_jsonl"};
    for (int i = 0; i < 3; ++i) {
        add("post", ingest_paths[i], ingest_ids[i],
            {{"parameters", {schema_param()}},
             {"requestBody", json_body(ingest_bodies[i].second, ingest_bodies[i].first)},
             {"responses",
              {{"202", response(ingest_202[i], "IngestResponse")},
               {"400", response("Bad request", "ErrorResponse")},
               {"404", response("Unknown schema", "ErrorResponse")},
               {"503", response("Buffer full: nothing of this request was buffered; retry after the next flush",
                                "ErrorResponse")}}}},
            {"IngestResponse", "ErrorResponse", "ErrorResponse", "ErrorResponse"});
    }
    add("get", "/{schema}/rows", "get_rows",
        {{"parameters", path_and_query_params(query_params<RowsRequest>())},
         {"responses",
          {{"200", response("Matching rows from disk + RAM buffer", "RowsResponse")},
           {"400", response("Bad request", "ErrorResponse")},
           {"404", response("Unknown schema", "ErrorResponse")}}}},
        {"RowsResponse", "ErrorResponse"});
    add("get", "/{schema}/scan-estimate", "get_scan_estimate",
        {{"summary",
          "Preflight handler. **Always returns 200** — `exceeds_limit` on\nthe body flags whether the equivalent "
          "`/ledger/{schema}/rows`\nrequest would be rejected. Callers planning a wide query call\nthis first, narrow "
          "the filter or split into windows if\n`exceeds_limit` is true, then invoke `/rows`."},
         {"parameters", path_and_query_params(query_params<ScanEstimateRequest>())},
         {"responses",
          {{"200", response("Scan-size estimate", "ScanEstimate")},
           {"400", response("Bad request", "ErrorResponse")},
           {"404", response("Unknown schema", "ErrorResponse")}}}},
        {"ScanEstimate", "ErrorResponse"});
    return ops;
}

}  // namespace

Value ledger_openapi() {
    Value doc = Value::object();
    doc["openapi"] = "3.1.0";
    doc["info"] = {{"title", "Korvane Ledger"},
                   {"description", "Validate, buffer, and persist time-series events to date/key-partitioned Parquet."},
                   {"license", {{"name", ""}}},
                   {"version", "0.1.0"}};
    Value paths = Value::object();
    const auto ops = operations();
    for (const auto& o : ops) {
        Value op = o.op;
        op["tags"] = {"ledger"};
        paths[o.path] = Value{{o.method, std::move(op)}};
    }
    doc["paths"] = std::move(paths);

    Value components = Value::object();
    register_record<SchemaInfo>(components);
    register_record<SchemaListResponse>(components);
    register_record<IngestResponse>(components);
    register_record<RowsResponse>(components);
    register_record<ScanEstimate>(components);
    register_record<StatsSnapshot>(components);
    register_record<HealthResponse>(components);
    register_record<QuarantineTailResponse>(components);
    register_record<TaskHealthSnapshot>(components);
    register_record<TasksSnapshot>(components);
    register_record<BufferGauges>(components);
    register_record<DeltaTableGauge>(components);
    register_record<SchemaGauge>(components);
    register_record<FlushResponse>(components);
    register_record<CompactResponse>(components);
    register_record<VacuumRequest>(components);
    register_record<VacuumResponse>(components);
    register_record<TtlRequest>(components);
    register_record<TtlStats>(components);
    components["ErrorResponse"] = error_response_schema();
    doc["components"] = {{"schemas", std::move(components)}};
    doc["tags"] = {{{"name", "ledger"}, {"description", "Append-only event ingestion and lookup"}}};
    return doc;
}

}  // namespace korvane::ledger
