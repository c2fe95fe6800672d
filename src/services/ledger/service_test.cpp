#include "services/ledger/service.hpp"

#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http/test_support.hpp"
#include "services/ledger/api_error.hpp"

namespace korvane::ledger {
namespace {

namespace stdfs = std::filesystem;
namespace http = platform::http;
using http::testing::RawClient;
using http::testing::rt;
using platform::json::Value;

LedgerSchema schema(std::string id, std::vector<std::vector<std::string>> layouts = {{}}) {
    LedgerSchema s;
    s.id = std::move(id);
    s.timestamp_field = "ts";
    s.partition_layouts = std::move(layouts);
    s.bucket_field = "user";
    return s;
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = stdfs::temp_directory_path() /
                fmt::format("kv-ledgersvc-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
        stdfs::remove_all(root_);
        stdfs::create_directories(root_);
        root_ = stdfs::canonical(root_);
    }
    void TearDown() override { stdfs::remove_all(root_); }

    std::shared_ptr<AppState> open(std::vector<LedgerSchema> schemas) {
        LedgerSettings s;
        s.bind = "127.0.0.1:0";
        s.data_root = root_;
        s.num_buckets = 4;
        s.max_body_bytes = 1 << 20;
        s.default_limit = 300;
        s.max_limit = 5000;
        s.quarantine.root = root_ / "quarantine";
        s.schemas = std::move(schemas);
        auto st = AppState::open(std::move(s), true);
        EXPECT_TRUE(st) << st.error().chain_text();
        return st ? *st : nullptr;
    }

    http::Router router(std::shared_ptr<AppState> st) {
        return ledger_router(std::move(st), [](std::optional<std::string>) -> http::Layer {
            return [](http::Request& r, http::Next n) { return n(r); };
        });
    }

    stdfs::path root_;
};

TEST_F(ServiceTest, SchemaListingIsSortedByteWiseWithDerivedFields) {
    LedgerSchema b = schema("b", {{}, {"pixel_id", "event"}});
    b.partition_period = PartitionPeriod{PartitionUnit::minute, 5};
    b.partition_order = PartitionOrder::bucket_date;
    auto st = open({b, schema("a"), schema("B")});
    http::testing::TestServer server(router(st));
    auto r = RawClient(server.port).request(http::verb::get, "/api/v1/ledger/schemas");
    ASSERT_EQ(r.status, 200u) << r.body;
    Value v = Value::parse(r.body);
    ASSERT_EQ(v["schemas"].size(), 3u);
    EXPECT_EQ(v["schemas"][0]["id"], "B");
    EXPECT_EQ(v["schemas"][1]["id"], "a");
    const Value& sb = v["schemas"][2];
    EXPECT_EQ(sb["layout_names"], Value::array({"all", "pixel_id_event"}));
    EXPECT_EQ(sb["partition_period"], "5m");
    EXPECT_EQ(sb["partition_order"], "bucket_date");
    EXPECT_EQ(v["schemas"][0]["partition_period"], "1d");
    EXPECT_EQ(r.body.find(R"({"schemas":[{"id":"B","timestamp_field":"ts","required_fields":[],"bucket_key":"user",)"), 0u);
}

TEST_F(ServiceTest, PeriodTexts) {
    const std::pair<PartitionPeriod, std::string> cases[] = {
        {{PartitionUnit::day, 1}, "1d"},   {{PartitionUnit::hour, 6}, "6h"},
        {{PartitionUnit::minute, 15}, "15m"}, {{PartitionUnit::second, 10}, "10s"}};
    for (const auto& [p, text] : cases) EXPECT_EQ(partition_period_text(p), text);
}

TEST_F(ServiceTest, HealthFollowsTheNewestOutcomeOfEachTaskAndTheDiskProbe) {
    auto st = open({schema("events")});
    http::testing::TestServer server(router(st));
    auto health = [&] {
        return Value::parse(RawClient(server.port).request(http::verb::get, "/api/v1/ledger/health").body);
    };
    Value h = health();
    EXPECT_EQ(h["status"], "ok");
    EXPECT_EQ(h["disk_writable"], true);
    EXPECT_FALSE(stdfs::exists(root_ / ".health_probe"));
    st->task_health.ttl.record_error("boom");
    h = health();
    EXPECT_EQ(h["status"], "degraded");
    EXPECT_EQ(h["tasks"]["ttl"]["last_error"], "boom");
    // A later success (by at least one millisecond) heals it.
    while (ledger_now_ms(st->env()) <= h["tasks"]["ttl"]["last_error_ms"].get<std::uint64_t>()) {
    }
    st->task_health.ttl.record_ok();
    EXPECT_EQ(health()["status"], "ok");

    EXPECT_TRUE(probe_disk_writable(root_));
    EXPECT_FALSE(probe_disk_writable(root_ / "missing"));
}

TEST_F(ServiceTest, StatsOfAFreshLedgerHoldEveryGaugeEmpty) {
    auto st = open({schema("events")});
    http::testing::TestServer server(router(st));
    auto r = RawClient(server.port).request(http::verb::get, "/api/v1/ledger/stats");
    ASSERT_EQ(r.status, 200u);
    Value v = Value::parse(r.body);
    EXPECT_EQ(v["buffer"], (Value{{"slots", 0}, {"rows", 0}, {"approx_bytes", 0}}));
    EXPECT_EQ(v["schemas"], Value::array());
    EXPECT_EQ(v["delta_tables"], Value::array());
    EXPECT_EQ(v["tasks"]["flush"], (Value{{"last_ok_ms", 0}, {"last_error_ms", 0}}));
    // The counters-only form carries the stamp and the twelve counters only.
    std::string counters = platform::records::write_json_record(counters_snapshot(*st));
    Value c = Value::parse(counters);
    EXPECT_EQ(c.size(), 13u);
    EXPECT_TRUE(counters.find(R"(,"processed":0,)") != std::string::npos);
    EXPECT_TRUE(counters.ends_with(R"("quarantined":0,"quarantine_dropped":0})"));
}

TEST_F(ServiceTest, BootRecoverySweepsStagedFilesAndCachesEveryTableOnDisk) {
    auto st = open({schema("events")});
    // A flushed table, then two staged files a crash left behind, a stray file and a layout no
    // longer configured.
    IncomingEvent ev{R"({"user":"a","ts":1})", Value{{"user", "a"}, {"ts", 1}}};
    ASSERT_TRUE(rt().block_on(st->ingest(*st->schema("events"), {ev})));
    ASSERT_TRUE(rt().block_on(st->flush_all()));
    st.reset();
    const stdfs::path table = root_ / "parquet" / "schema=events" / "all";
    stdfs::path part_dir;
    for (const auto& e : stdfs::recursive_directory_iterator(table))
        if (e.path().extension() == ".parquet") part_dir = e.path().parent_path();
    ASSERT_FALSE(part_dir.empty());
    std::ofstream(part_dir / "part-a.parquet.tmp") << "x";
    std::ofstream(part_dir / "part-b.parquet.tmp") << "x";
    std::ofstream(root_ / "parquet" / "schema=events" / "stray.txt") << "x";
    stdfs::create_directories(root_ / "parquet" / "schema=events" / "old_layout");

    st = open({schema("events")});
    rt().block_on(boot_recovery(st));
    EXPECT_FALSE(stdfs::exists(part_dir / "part-a.parquet.tmp"));
    EXPECT_FALSE(stdfs::exists(part_dir / "part-b.parquet.tmp"));
    auto cached = rt().block_on(st->tables.cached());
    ASSERT_EQ(cached.size(), 1u);  // the layout directory without a log is skipped
    EXPECT_EQ(cached[0].first, (std::pair<std::string, std::string>{"events", "all"}));
    EXPECT_GE(cached[0].second->table.version(), 1);
}

TEST_F(ServiceTest, ApiDocumentFrame) {
    Value doc = ledger_openapi();
    std::vector<std::string> paths;
    for (const auto& [p, item] : doc["paths"].items()) paths.push_back(p);
    EXPECT_EQ(paths.front(), "/api/v1/ledger/compact");
    EXPECT_EQ(paths.back(), "/api/v1/ledger/{schema}/scan-estimate");
    EXPECT_EQ(paths.size(), 13u);
    const Value& schemas = doc["components"]["schemas"];
    EXPECT_EQ(schemas.size(), 21u);
    EXPECT_TRUE(schemas.contains("ServiceVersion"));
    const Value& compact = schemas["CompactResponse"];
    EXPECT_EQ(compact["required"], Value::array({"partitions_compacted", "files_merged", "files_written",
                                                 "checkpoints_written", "log_files_deleted"}));
    EXPECT_EQ(compact["properties"]["files_merged"]["format"], "int64");
    EXPECT_EQ(schemas["IngestResponse"]["properties"]["accepted"],
              (Value{{"type", "integer"}, {"minimum", 0},
                     {"description", "Number of events accepted into the in-memory buffer."}}));
    EXPECT_FALSE(schemas["VacuumRequest"].contains("required"));
    EXPECT_EQ(schemas["VacuumRequest"]["properties"]["retention_secs"]["type"], Value::array({"integer", "null"}));
    EXPECT_FALSE(schemas["TtlRequest"].contains("required"));
    EXPECT_EQ(schemas["StatsSnapshot"]["properties"]["delta_tables"]["type"], Value::array({"array", "null"}));
    EXPECT_EQ(schemas["TaskHealthSnapshot"]["properties"]["last_error"]["type"], Value::array({"string", "null"}));
    EXPECT_EQ(schemas["HealthResponse"]["properties"]["tasks"]["$ref"], "#/components/schemas/TasksSnapshot");
    // The read routes are described from the records their handlers read and answer.
    const Value& rows = doc["paths"]["/api/v1/ledger/{schema}/rows"]["get"];
    std::vector<std::string> params;
    for (const auto& p : rows["parameters"]) params.push_back(p["name"].get<std::string>());
    EXPECT_EQ(params, (std::vector<std::string>{"schema", "limit", "offset", "index", "filter"}));
    EXPECT_EQ(rows["parameters"][1]["schema"],
              (Value{{"type", Value::array({"integer", "null"})}, {"format", "int64"}, {"minimum", 0}}));
    EXPECT_TRUE(rows["parameters"][3].contains("description"));
    EXPECT_EQ(schemas["RowsResponse"]["required"].size(), 10u);
    EXPECT_TRUE(schemas["RowsResponse"]["properties"]["from_disk"].contains("description"));
    EXPECT_FALSE(schemas["ScanEstimate"]["properties"]["scanned_files"].contains("format"));
    EXPECT_EQ(schemas["ScanEstimate"]["properties"]["exceeds_limit"]["type"], "boolean");
    const Value& ingest = doc["paths"]["/api/v1/ledger/{schema}/ingest/jsonl"]["post"];
    EXPECT_TRUE(ingest["requestBody"]["content"].contains("text/plain"));
    std::vector<std::string> codes;
    for (const auto& [code, r] : ingest["responses"].items()) codes.push_back(code);
    EXPECT_EQ(codes, (std::vector<std::string>{"202", "400", "404", "503"}));
    // Every reference resolves.
    std::function<void(const Value&)> refs = [&](const Value& v) {
        if (v.is_object()) {
            if (auto it = v.find("$ref"); it != v.end()) {
                std::string name = it->get<std::string>().substr(std::string("#/components/schemas/").size());
                EXPECT_TRUE(schemas.contains(name)) << name;
            }
            for (const auto& [k, c] : v.items()) refs(c);
        } else if (v.is_array()) {
            for (const auto& c : v) refs(c);
        }
    };
    refs(doc);
    std::string text = ledger_openapi_text(doc, true);
    EXPECT_EQ(text.rfind("{\n  \"openapi\": \"3.1.0\",\n  \"info\": {\n    \"title\": \"Korvane Ledger\",", 0), 0u);
}

TEST_F(ServiceTest, ADeadBackgroundTaskDegradesHealthAndIsRestarted) {
    auto st = open({schema("events")});
    auto stop = std::make_shared<TaskStop>(platform::async::broadcast<int>(1).first);
    auto runs = std::make_shared<std::atomic<int>>(0);
    TaskBody body = [runs](std::shared_ptr<AppState>, platform::async::BroadcastReceiver<int> rx) -> platform::async::Task<void> {
        if (runs->fetch_add(1) == 0) throw std::runtime_error("boom");
        (void)co_await rx.recv();
    };
    auto handle = platform::async::spawn(rt().executor(),
                                         supervise_task(st, "compact", &st->task_health.compact, body, stop,
                                                        std::chrono::milliseconds(1)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (runs->load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(runs->load(), 2);
    auto health = st->task_health.compact.snapshot();
    ASSERT_TRUE(health.last_error);
    EXPECT_EQ(*health.last_error, "compact task died: task panicked: boom");
    stop->stop();
    auto joined = rt().block_on(handle.join());
    ASSERT_TRUE(joined);
    EXPECT_FALSE(*joined);
}

TEST_F(ServiceTest, ErrorBodies) {
    struct Case {
        LedgerApiError e;
        unsigned status;
        std::string body;
    };
    const Case cases[] = {
        {LedgerApiError::bad_request("nope"), 400, R"({"error":"nope","code":"bad_request"})"},
        {LedgerApiError::not_found("unknown schema: x"), 404, R"({"error":"unknown schema: x","code":"not_found"})"},
        {LedgerApiError::overloaded(), 503,
         R"({"error":"too many concurrent queries; try again shortly","code":"overloaded"})"},
        {LedgerApiError::internal(Error("outer", Error("inner"))), 500,
         R"({"error":"internal","code":"internal","details":{"cause":"outer"}})"},
        {LedgerApiError::from(Error(ErrorKind::ResourceExhausted, "full").with_code("buffer_full")), 503,
         R"({"error":"full","code":"buffer_full"})"},
    };
    for (const auto& c : cases) {
        auto r = error_response(c.e);
        EXPECT_EQ(static_cast<unsigned>(r.code), c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.content_type(), "application/json");
    }
}

TEST_F(ServiceTest, SchemaFileReplacesTheSchemasOnlyWhenItHasSome) {
    LedgerSettings s;
    s.schemas = {schema("main")};
    auto write = [&](std::string text) {
        auto p = root_ / "schemas.toml";
        std::ofstream(p) << text;
        s.schema_file = p;
    };
    write("[ledger.flush]\ntick_secs = 9\n");
    ASSERT_TRUE(apply_schema_file(s));
    EXPECT_EQ(s.schemas.at(0).id, "main");
    write("[[ledger.schemas]]\nid = \"x\"\ntimestamp_field = \"ts\"\n[[ledger.schemas]]\nid = \"y\"\ntimestamp_field = \"t\"\n");
    ASSERT_TRUE(apply_schema_file(s));
    ASSERT_EQ(s.schemas.size(), 2u);
    EXPECT_EQ(s.schemas[1].id, "y");
    write("[ledger.flush]\ntick_secs = \"soon\"\n");
    EXPECT_FALSE(apply_schema_file(s));
    write("[[ledger.schemas]]\nid = \"z\"\ntimestamp_field = \"ts\"\npartition_layouts = [[\"a\"], [\"a\"]]\n");
    EXPECT_FALSE(apply_schema_file(s));
    EXPECT_EQ(s.schemas.size(), 2u);
}

}  // namespace
}  // namespace korvane::ledger
