#include "services/ledger/ingest.hpp"

#include <fstream>
#include <set>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/env/fault_env.hpp"
#include "services/ledger/state.hpp"

namespace korvane::ledger {
namespace {

namespace stdfs = std::filesystem;
namespace penv = platform::env;
using platform::json::Value;
using ::testing::HasSubstr;

platform::async::Runtime& rt() {
    static platform::async::Runtime r(platform::async::Runtime::Options{.workers = 2, .blocking_threads = 4});
    return r;
}

Value json(std::string_view text) { return *platform::json::parse(text); }

TEST(EventTimestamp, ParsedValues) {
    struct Case {
        std::string json;  // empty: the key is absent
        TimestampOutcome want;
    };
    const std::int64_t nine = 1714554000000;  // 2024-05-01T09:00:00Z
    for (const auto& c : std::vector<Case>{
             {"", NoTimestamp{}},
             {"null", NoTimestamp{}},
             {R"("")", NoTimestamp{}},
             {R"("   ")", NoTimestamp{}},
             {R"("\u00a0\u3000")", NoTimestamp{}},
             {"1700000000000", std::int64_t{1700000000000}},
             {R"(" 1700000000000 ")", std::int64_t{1700000000000}},
             {"1700000000", std::int64_t{1700000000}},
             {"-5", std::int64_t{-5}},
             {R"("-5")", std::int64_t{-5}},
             {R"("+5")", std::int64_t{5}},
             {R"("-")", std::string("unable to parse timestamp from '-'")},
             {R"("9223372036854775808")", std::string("unable to parse timestamp from '9223372036854775808'")},
             {"9223372036854775808", std::string("timestamp exceeds i64 range")},
             {"1.5", std::string("timestamp must be an integer")},
             {"1.0", std::string("timestamp must be an integer")},
             {"1e3", std::string("timestamp must be an integer")},
             {R"("2024-05-01T12:00:00+03:00")", nine},
             {R"("2024-05-01 09:00:00Z")", nine},
             {R"("2024-05-01t09:00:00z")", nine},
             {R"("2024-05-01T10:00:00−01:00")", std::int64_t{1714554000000 + 2 * 3600000}},
             {R"("2024-05-01T09:00:00.123456789999Z")", nine + 123},
             {R"("2024-05-01T12:00:00.123456+02:00")", std::int64_t{1714557600123}},
             {R"("2024-05-01T09:00:00")", std::string("unable to parse timestamp from '2024-05-01T09:00:00'")},
             {R"("2024-05-01")", std::string("unable to parse timestamp from '2024-05-01'")},
             {R"("May 1 2024")", std::string("unable to parse timestamp from 'May 1 2024'")},
             {R"("2024-05-01T09:00:00+0300")", std::string("unable to parse timestamp from '2024-05-01T09:00:00+0300'")},
             {R"("2024-05-01T09:00:00+24:00")", std::string("unable to parse timestamp from '2024-05-01T09:00:00+24:00'")},
             {R"("2024-02-30T00:00:00Z")", std::string("unable to parse timestamp from '2024-02-30T00:00:00Z'")},
             {R"(" yesterday ")", std::string("unable to parse timestamp from ' yesterday '")},
             {"true", std::string("timestamp must be number or string, got true")},
             {R"({"a":1})", std::string(R"(timestamp must be number or string, got {"a":1})")},
         }) {
        SCOPED_TRACE(c.json);
        Value v = c.json.empty() ? Value() : json(c.json);
        EXPECT_EQ(parse_event_timestamp(c.json.empty() ? nullptr : &v), c.want);
    }
}

TEST(EventTimestamp, PartitionDateLabels) {
    struct Case {
        PartitionPeriod period;
        std::int64_t ms;
        std::string label;
    };
    for (const auto& c : std::vector<Case>{
             {{PartitionUnit::day, 1}, 1714557600123, "2024-05-01"},
             {{PartitionUnit::day, 1}, -1, "1969-12-31"},
             {{PartitionUnit::hour, 1}, 1714571999999, "2024-05-01T13"},
             {{PartitionUnit::hour, 6}, 1714571999999, "2024-05-01T12"},
             {{PartitionUnit::minute, 15}, 1714571999999, "2024-05-01T13:45"},
             {{PartitionUnit::second, 10}, 1714571999999, "2024-05-01T13:59:50"},
             {{PartitionUnit::day, 1}, std::numeric_limits<std::int64_t>::max(), "1970-01-01"},
         }) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(partition_date_label(c.period, c.ms), c.label);
    }
}

class IngestTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = stdfs::temp_directory_path() /
                fmt::format("kv-ingest-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
        stdfs::remove_all(root_);
        stdfs::create_directories(root_);
        root_ = stdfs::canonical(root_);
        env_.set_now(std::chrono::system_clock::time_point(std::chrono::milliseconds(kNow)));
    }
    void TearDown() override { stdfs::remove_all(root_); }

    LedgerSettings settings() {
        LedgerSettings s;
        s.bind = "127.0.0.1:0";
        s.data_root = root_;
        s.num_buckets = 8;
        s.max_body_bytes = 1 << 20;
        s.default_limit = 300;
        s.max_limit = 5000;
        s.quarantine.root = root_ / "quarantine";
        LedgerSchema sc;
        sc.id = "px";
        sc.timestamp_field = "timestamp";
        sc.required_fields = {"event_id", "pixel_id", "organization_id"};
        sc.partition_layouts = {{"pixel_id"}, {"organization_id"}};
        sc.bucket_field = "pixel_id";
        sc.max_event_bytes = 200;
        s.schemas.push_back(sc);
        sc.id = "strict";
        sc.required_fields = {};
        sc.partition_layouts = {{}};
        sc.strict_timestamp = true;
        s.schemas.push_back(sc);
        return s;
    }

    std::shared_ptr<AppState> open(LedgerSettings s) {
        auto st = AppState::open(std::move(s), true, env_);
        EXPECT_TRUE(st) << st.error().chain_text();
        return *st;
    }

    IngestResponse ingest(AppState& st, std::string_view schema, std::vector<std::string> raws) {
        std::vector<IncomingEvent> events;
        for (auto& r : raws) events.push_back({r, json(r)});
        auto r = rt().block_on(st.ingest(*st.schema(schema), std::move(events)));
        EXPECT_TRUE(r) << r.error().chain_text();
        return r ? *r : IngestResponse{};
    }

    std::vector<Value> quarantined(AppState& st, std::string_view schema) { return st.quarantine.tail(schema, 100); }

    static constexpr std::int64_t kNow = 1714560000000;
    penv::FaultEnv env_;
    stdfs::path root_;
};

TEST_F(IngestTest, RejectReasonsInTheOrderOfTheTests) {
    auto st = open(settings());
    struct Case {
        std::string schema;
        std::string raw;
        std::string reason;  // empty: accepted
        std::string message;
    };
    const std::string ok = R"("event_id":1,"pixel_id":"p","organization_id":"o")";
    std::vector<Case> cases{
        {"px", "[1,2]", "not_object", "expected JSON object"},
        {"px", "null", "not_object", "expected JSON object"},
        {"px", R"({"date":1,"pad":")" + std::string(200, 'x') + "\"}", "oversize", "event 219 bytes exceeds max_event_bytes (200)"},
        {"px", "{" + ok + R"(,"bucket":1,"date":2})", "reserved_field",
         "event contains reserved field `date` (the storage layout owns `date` and `bucket`)"},
        {"px", "{" + ok + R"(,"bucket":1})", "reserved_field",
         "event contains reserved field `bucket` (the storage layout owns `date` and `bucket`)"},
        {"px", R"({"event_id":1,"pixel_id":""})", "missing_required_fields", "missing: pixel_id, organization_id"},
        {"px", R"({"event_id":false,"pixel_id":0,"organization_id":"  ","Date":1})", "", ""},
        {"strict", R"({"x":1})", "missing_timestamp", "strict_timestamp is true and field 'timestamp' is missing or null"},
        {"strict", R"({"timestamp":1.5})", "invalid_timestamp", "timestamp must be an integer"},
        {"strict", R"({"timestamp":true})", "invalid_timestamp", "timestamp must be number or string, got true"},
        {"strict", R"({"timestamp":"yesterday"})", "invalid_timestamp", "unable to parse timestamp from 'yesterday'"},
        {"strict", R"({"timestamp":5,"Amount":1,"amount":2})", "key_case_conflict", ""},
        {"strict", R"({"timestamp":5,"Region":"eu"})", "", ""},
        {"strict", R"({"timestamp":6,"REGION":"us"})", "key_case_conflict", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        auto before = quarantined(*st, c.schema).size();
        auto r = ingest(*st, c.schema, {c.raw});
        EXPECT_EQ(r.accepted, c.reason.empty() ? 1u : 0u);
        EXPECT_EQ(r.rejected, c.reason.empty() ? 0u : 1u);
        auto q = quarantined(*st, c.schema);
        if (c.reason.empty()) {
            EXPECT_EQ(q.size(), before);
            continue;
        }
        ASSERT_EQ(q.size(), before + 1);
        EXPECT_EQ(q[0]["reason"], c.reason);
        if (!c.message.empty()) EXPECT_EQ(q[0]["message"], c.message);
        EXPECT_EQ(q[0]["raw"], c.raw);
        EXPECT_EQ(q[0]["schema"], c.schema);
        EXPECT_EQ(q[0]["rejected_at_ms"], kNow);
        EXPECT_EQ(q[0].contains("event"), c.reason != "not_object");
    }
    EXPECT_EQ(st->counters.processed.load(), cases.size());
    EXPECT_EQ(st->counters.accepted.load(), 2u);
    EXPECT_EQ(st->counters.rejected.load(), cases.size() - 2);
    EXPECT_EQ(st->quarantine.quarantined(), cases.size() - 2);
}

TEST_F(IngestTest, AcceptedEventsAreNormalisedAndBufferedUnderEveryLayout) {
    auto st = open(settings());
    auto r = ingest(*st, "px",
                    {R"({"event_id":1,"pixel_id":"p1","organization_id":"o","timestamp":" 2024-05-01T12:00:00.123456+02:00 "})",
                     R"({"event_id":2,"pixel_id":"p1","organization_id":"o"})",
                     R"({"event_id":3,"pixel_id":"p1","organization_id":"o","timestamp":"soon"})",
                     R"({"event_id":4,"pixel_id":"p1","organization_id":"o","timestamp":-1})"});
    EXPECT_EQ(r.accepted, 4u);
    EXPECT_EQ(st->counters.ts_fallback_minted.load(), 2u);
    auto snap = rt().block_on(st->snapshot_buffers());
    std::map<std::pair<std::string, std::string>, std::vector<std::int64_t>> got;
    std::set<std::uint32_t> buckets;
    for (const auto& [k, rows] : snap) {
        buckets.insert(k.bucket);
        for (const auto& e : rows) got[{k.layout, k.date}].push_back(e["timestamp"].get<std::int64_t>());
    }
    using V = std::vector<std::int64_t>;
    EXPECT_EQ(got, (std::map<std::pair<std::string, std::string>, V>{
                       {{"pixel_id", "2024-05-01"}, V{1714557600123, kNow, kNow}},
                       {{"organization_id", "2024-05-01"}, V{1714557600123, kNow, kNow}},
                       {{"pixel_id", "1969-12-31"}, V{-1}},
                       {{"organization_id", "1969-12-31"}, V{-1}},
                   }));
    EXPECT_EQ(buckets.size(), 1u);  // one bucket key for all
    std::uint64_t held = 0;
    for (const auto& [k, rows] : snap)
        for (const auto& e : rows) held += estimate_event_bytes(e);
    EXPECT_EQ(st->buffer.bytes(), held);
}

TEST_F(IngestTest, AFullBufferRefusesTheCallAndAcknowledgesNothing) {
    auto s = settings();
    s.flush.max_buffer_bytes = 400;
    auto st = open(s);
    std::vector<IncomingEvent> events;
    for (int i = 0; i < 10; ++i) {
        std::string raw = fmt::format(R"({{"event_id":{},"pixel_id":"p","organization_id":"o"}})", i);
        events.push_back({raw, json(raw)});
    }
    auto r = rt().block_on(st->ingest(*st->schema("px"), std::move(events)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), kBufferFull);
    EXPECT_EQ(st->counters.accepted.load(), 0u);
    EXPECT_EQ(st->buffer.bytes(), 0u);
    auto snap = rt().block_on(st->snapshot_buffers());
    EXPECT_TRUE(snap.empty());
}

TEST_F(IngestTest, QuarantineFilesCapsTailAndRetention) {
    auto s = settings();
    s.quarantine.max_bytes_per_day = 400;
    s.quarantine.retention_days = 1;
    auto st = open(s);
    for (int i = 0; i < 5; ++i) ingest(*st, "px", {fmt::format("[{}]", i)});
    stdfs::path day = root_ / "quarantine" / "schema=px" / "date=2024-05-01" / "rejects.jsonl";
    ASSERT_TRUE(stdfs::exists(day));
    std::ifstream in(day);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first,
              R"({"message":"expected JSON object","raw":"[0]","reason":"not_object","rejected_at_ms":1714560000000,"schema":"px"})");
    const auto line = first.size() + 1;
    EXPECT_EQ(st->quarantine.quarantined(), 400 / line);
    EXPECT_EQ(st->quarantine.quarantine_dropped(), 5 - 400 / line);
    EXPECT_LE(stdfs::file_size(day), 400u);

    auto tail = st->quarantine.tail("px", 2);
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_EQ(tail[0]["raw"], fmt::format("[{}]", 400 / line - 1));
    EXPECT_TRUE(st->quarantine.tail("px", 0).empty());
    EXPECT_TRUE(st->quarantine.tail("nope", 5).empty());

    // The next day starts a new file; a day later yesterday's directory goes.
    env_.advance(std::chrono::hours(24));
    ingest(*st, "px", {"[9]"});
    EXPECT_EQ(st->quarantine.tail("px", 1)[0]["raw"], "[9]");
    EXPECT_EQ(st->quarantine.retention_sweep(), 1u);
    EXPECT_FALSE(stdfs::exists(day.parent_path()));
    EXPECT_TRUE(stdfs::exists(root_ / "quarantine" / "schema=px" / "date=2024-05-02"));

    auto off = settings();
    off.quarantine.enabled = false;
    off.quarantine.root = root_ / "off";
    st.reset();
    auto quiet = open(off);
    ingest(*quiet, "px", {"[1]"});
    EXPECT_EQ(quiet->counters.rejected.load(), 1u);
    EXPECT_EQ(quiet->quarantine.quarantine_dropped(), 1u);
    EXPECT_FALSE(stdfs::exists(root_ / "off"));
}

TEST_F(IngestTest, AcceptedRowsReachTheTablesWithoutPayloadOptions) {
    auto s = settings();
    s.quarantine.include_payload = false;
    auto st = open(s);
    ingest(*st, "px", {R"({"event_id":1,"pixel_id":"p","organization_id":"o","timestamp":1714557600000})", "7"});
    auto q = quarantined(*st, "px");
    ASSERT_EQ(q.size(), 1u);
    EXPECT_FALSE(q[0].contains("raw"));
    ASSERT_TRUE(rt().block_on(st->flush_all()));
    EXPECT_EQ(st->counters.flushed_rows.load(), 2u);  // one row per layout
    for (std::string layout : {"pixel_id", "organization_id"}) {
        auto t = load_delta_table(penv::Env::system(), root_ / "parquet" / "schema=px" / layout);
        ASSERT_TRUE(t && *t) << layout;
        EXPECT_EQ((*t)->snapshot().files.size(), 1u);
    }
}

}  // namespace
}  // namespace korvane::ledger
