#include "services/ledger/query.hpp"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/http/test_support.hpp"
#include "platform/sql/context.hpp"
#include "services/ledger/rows_handler.hpp"

namespace korvane::ledger {
namespace {

namespace stdfs = std::filesystem;
namespace penv = platform::env;
namespace sql = platform::sql;
namespace http = platform::http;
using platform::json::Value;

platform::async::Runtime& rt() { return http::testing::rt(); }

constexpr std::int64_t kDay = 1714521600000;  // 2024-05-01T00:00:00Z

LedgerSchema schema(std::string id, std::vector<std::vector<std::string>> layouts = {{}}) {
    LedgerSchema sc;
    sc.id = std::move(id);
    sc.timestamp_field = "ts";
    sc.partition_layouts = std::move(layouts);
    sc.bucket_field = "id";
    sc.field_types = {{"id", LedgerFieldType::i64}};
    return sc;
}

LedgerSettings test_settings(const stdfs::path& root) {
    LedgerSettings s;
    s.bind = "127.0.0.1:0";
    s.data_root = root;
    s.num_buckets = 2;
    s.max_body_bytes = 1 << 20;
    s.default_limit = 300;
    s.max_limit = 5000;
    s.quarantine.root = root / "quarantine";
    s.query.max_offset = 1000;
    s.schemas.push_back(schema("events"));
    s.schemas.push_back(schema("multi", {{"id"}, {"msg"}}));
    auto timed = schema("timed");
    timed.require_time_filter = true;
    s.schemas.push_back(timed);
    return s;
}

// Event i: three events share each timestamp, buckets alternate, the first half of each run of 100
// lies on the first day.
Value event(std::int64_t i, Value extra = Value::object()) {
    Value e = {{"id", i}, {"ts", kDay + i / 3}, {"msg", fmt::format("m{}", i)}};
    for (auto& [k, v] : extra.items()) e[k] = v;
    return e;
}

BufferedRow buffered(Value e, std::string schema_id = "events", std::string layout = "all") {
    std::int64_t id = e["id"].get<std::int64_t>();
    BufferedRow r;
    r.key = SlotKey{std::move(schema_id), std::move(layout), id % 100 < 50 ? "2024-05-01" : "2024-05-02",
                    static_cast<std::uint32_t>(id % 2), PartitionOrder::date_bucket};
    if (std::int64_t ts = json_field_i64(e, "ts"); ts != kNoOrderingKey) r.ts = ts;
    r.bytes = estimate_event_bytes(e);
    r.event = std::move(e);
    return r;
}

class QueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = stdfs::temp_directory_path() /
                fmt::format("kv-query-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
        stdfs::remove_all(root_);
        stdfs::create_directories(root_);
        root_ = stdfs::canonical(root_);
    }
    void TearDown() override {
        state_.reset();
        stdfs::remove_all(root_);
    }

    AppState& open(LedgerSettings s) {
        auto st = AppState::open(std::move(s), true);
        EXPECT_TRUE(st) << st.error().chain_text();
        state_ = *st;
        return *state_;
    }
    AppState& open() { return open(test_settings(root_)); }

    void add(std::int64_t from, std::int64_t to, Value extra = Value::object()) {
        std::vector<BufferedRow> rows;
        for (std::int64_t i = from; i < to; ++i) rows.push_back(buffered(event(i, extra)));
        auto r = rt().block_on(state_->buffer.append(std::move(rows)));
        ASSERT_TRUE(r) << r.error().message();
    }
    void flush() {
        auto r = rt().block_on(state_->flush_all());
        ASSERT_TRUE(r) << r.error().chain_text();
    }

    std::expected<RowsResponse, LedgerApiError> rows(RowsRequest req, std::string schema_id = "events",
                                                     RowOrder order = RowOrder::oldest_first) {
        return rt().block_on(query_rows(state_, std::move(schema_id), std::move(req), order));
    }
    RowsResponse ok_rows(RowsRequest req, RowOrder order = RowOrder::oldest_first) {
        auto r = rows(std::move(req), "events", order);
        EXPECT_TRUE(r) << (r ? "" : r.error().debug_text());
        return r ? *r : RowsResponse{};
    }
    static std::vector<std::int64_t> sorted(std::vector<std::int64_t> v) {
        std::sort(v.begin(), v.end());
        return v;
    }
    static std::vector<std::int64_t> ids(const RowsResponse& r) {
        std::vector<std::int64_t> out;
        for (const auto& row : r.rows) out.push_back(row.at("id").get<std::int64_t>());
        return out;
    }
    std::vector<std::int64_t> filtered(std::string filter) {
        RowsRequest req;
        req.limit = 5000;
        req.filter = std::move(filter);
        auto out = ids(ok_rows(req));
        std::sort(out.begin(), out.end());
        return out;
    }
    ScanEstimate estimate(std::optional<std::string> filter) {
        std::optional<Predicate> p;
        if (filter) p = **parse_filter_clauses(*filter);
        auto e = rt().block_on(scan_estimate(*state_, "events", "all", p ? &*p : nullptr));
        EXPECT_TRUE(e);
        return e ? *e : ScanEstimate{};
    }
    std::size_t parquet_files() {
        std::size_t n = 0;
        for (const auto& e : stdfs::recursive_directory_iterator(root_ / "parquet"))
            n += e.path().extension() == ".parquet" && e.path().string().find("_delta_log") == std::string::npos;
        return n;
    }

    stdfs::path root_;
    std::shared_ptr<AppState> state_;
};


TEST_F(QueryTest, PagesCoverEveryRowOnceInTimestampOrder) {
    open();
    add(0, 150);
    flush();
    add(150, 300);
    flush();
    add(300, 450);
    // Ties across disk and buffer: these share timestamps with flushed events.
    add(450, 453, Value{{"ts", kDay + 10}});

    RowsRequest all;
    all.limit = 5000;
    RowsResponse full = ok_rows(all);
    ASSERT_EQ(full.rows_returned, 453u);
    EXPECT_EQ(full.from_disk, 300u);
    EXPECT_EQ(full.from_buffer, 153u);
    EXPECT_EQ(full.files_scanned, 8u);
    EXPECT_EQ(full.slot_kind, "disk");
    std::vector<std::int64_t> order = ids(full);
    EXPECT_EQ(std::set<std::int64_t>(order.begin(), order.end()).size(), 453u);
    for (std::size_t i = 1; i < full.rows.size(); ++i)
        ASSERT_LE(full.rows[i - 1]["ts"].get<std::int64_t>(), full.rows[i]["ts"].get<std::int64_t>()) << i;
    // At the shared timestamp the flushed events come before the buffered ones.
    std::vector<std::int64_t> at10;
    for (const auto& r : full.rows)
        if (r["ts"] == kDay + 10) at10.push_back(r["id"].get<std::int64_t>());
    ASSERT_EQ(at10.size(), 6u);
    EXPECT_EQ(std::set<std::int64_t>(at10.begin(), at10.begin() + 3), (std::set<std::int64_t>{30, 31, 32}));
    EXPECT_EQ(std::set<std::int64_t>(at10.begin() + 3, at10.end()), (std::set<std::int64_t>{450, 451, 452}));

    for (RowOrder o : {RowOrder::oldest_first, RowOrder::newest_first}) {
        std::vector<std::int64_t> paged;
        for (std::uint64_t off = 0; off < 460; off += 37) {
            RowsRequest page;
            page.limit = 37;
            page.offset = off;
            RowsResponse r = ok_rows(page, o);
            EXPECT_LE(r.rows_returned, 37u);
            for (auto id : ids(r)) paged.push_back(id);
        }
        std::vector<std::int64_t> want = order;
        if (o == RowOrder::newest_first) std::reverse(want.begin(), want.end());
        EXPECT_EQ(paged, want);
    }

    // Rows come back as objects of their non-null columns, names in byte order.
    EXPECT_EQ(full.rows[0].dump(), fmt::format(R"({{"id":0,"msg":"m0","ts":{}}})", kDay));
}

TEST_F(QueryTest, RowsWithoutAUsableTimestampComeFirst) {
    open();
    add(0, 6);
    add(6, 7, Value{{"ts", "junk"}});
    add(7, 8, Value{{"ts", fmt::format(" {} ", kDay - 5)}});
    flush();
    add(8, 9, Value{{"ts", nullptr}});
    add(9, 10, Value{{"ts", 1.5}});
    add(10, 11, Value{{"ts", kDay - 1}});
    RowsRequest all;
    all.limit = 100;
    std::vector<std::int64_t> got = ids(ok_rows(all));
    ASSERT_EQ(got.size(), 11u);
    // No key: the flushed one, then the buffered ones in slot order; then by timestamp.
    EXPECT_EQ(got[0], 6);
    EXPECT_EQ(std::set<std::int64_t>(got.begin() + 1, got.begin() + 3), (std::set<std::int64_t>{8, 9}));
    EXPECT_EQ(got[3], 7);
    EXPECT_EQ(got[4], 10);
    std::vector<std::int64_t> rev = ids(ok_rows(all, RowOrder::newest_first));
    std::reverse(rev.begin(), rev.end());
    EXPECT_EQ(rev, got);
}

TEST_F(QueryTest, FiltersPruneFilesByPartitionValuesAndStatistics) {
    open();
    add(0, 150);
    flush();
    add(150, 300);
    flush();
    add(300, 400);
    ASSERT_EQ(parquet_files(), 8u);

    auto expect = [](std::int64_t from, std::int64_t to, auto pred) {
        std::vector<std::int64_t> out;
        for (std::int64_t i = from; i < to; ++i)
            if (pred(i)) out.push_back(i);
        return out;
    };
    RowsRequest req;
    req.limit = 5000;

    // Partition values alone: only bucket 1's parts and slots are read, without a condition.
    req.filter = "bucket:eq:1";
    RowsResponse b1 = ok_rows(req);
    EXPECT_EQ(b1.files_scanned, 4u);
    std::vector<std::int64_t> got = ids(b1);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expect(0, 400, [](std::int64_t i) { return i % 2 == 1; }));
    EXPECT_EQ(estimate(req.filter).scanned_files, 4u);

    // Statistics: the first flush ends at ts kDay+49, so a later bound skips its parts.
    req.filter = fmt::format("ts:gte:{}", kDay + 60);
    RowsResponse late = ok_rows(req);
    EXPECT_EQ(late.files_scanned, 4u);
    EXPECT_EQ(sorted(ids(late)), expect(180, 400, [](std::int64_t) { return true; }));
    EXPECT_EQ(estimate(req.filter).scanned_files, 4u);
    EXPECT_EQ(estimate(req.filter).scanned_rows, 150u + 100u);

    req.filter = fmt::format("date:eq:2024-05-01,ts:lt:{}", kDay + 20);
    RowsResponse early = ok_rows(req);
    EXPECT_EQ(early.files_scanned, 2u);
    EXPECT_EQ(sorted(ids(early)), expect(0, 50, [](std::int64_t) { return true; }));

    // A filter that rules out every partition reads nothing.
    req.filter = "bucket:eq:9";
    RowsResponse none = ok_rows(req);
    EXPECT_EQ(none.rows_returned, 0u);
    EXPECT_EQ(none.files_scanned, 0u);
    EXPECT_EQ(none.from_disk + none.from_buffer, 0u);
    EXPECT_EQ(estimate(req.filter).scanned_rows, 0u);

    EXPECT_EQ(filtered("msg:contains:M39|id:in:[1;2;398]"), (std::vector<std::int64_t>{1, 2, 39, 390, 391, 392, 393, 394, 395, 396, 397, 398, 399}));
    EXPECT_EQ(filtered("id:gt:395,msg:ne:m399"), (std::vector<std::int64_t>{396, 397, 398}));
    // A text column compared with a number, and an unknown column: no failing cast, no error.
    EXPECT_EQ(filtered("msg:eq:5"), std::vector<std::int64_t>{});
    EXPECT_EQ(filtered("nope:eq:1"), std::vector<std::int64_t>{});
    EXPECT_EQ(filtered("nope:is_null,id:lt:2"), (std::vector<std::int64_t>{0, 1}));
}

TEST_F(QueryTest, UnfilteredPagesReadOnlyTheFilesThatCanHoldThem) {
    open();
    for (std::int64_t k = 0; k < 6; ++k) {
        add(k * 20, k * 20 + 20);
        flush();
    }
    // One of the newest parts (ids 100 to 119) is removed from disk behind the log's back: a page
    // that does not need them never opens them.
    std::size_t removed = 0;
    for (const auto& e : stdfs::recursive_directory_iterator(root_ / "parquet"))
        if (e.path().extension() == ".parquet" && e.path().filename().string().starts_with("part-00000013")) removed += stdfs::remove(e.path());
    ASSERT_EQ(removed, 1u);
    RowsRequest page;
    page.limit = 9;
    RowsResponse oldest = ok_rows(page);
    EXPECT_EQ(sorted(ids(oldest)), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(oldest.files_scanned, 14u);
    auto newest = rows(page, "events", RowOrder::newest_first);
    ASSERT_FALSE(newest);
    EXPECT_EQ(newest.error().kind(), LedgerApiError::Kind::Internal);
    // A filtered page cannot know where its rows lie, and reads every candidate.
    page.filter = "msg:ne:x";
    EXPECT_FALSE(rows(page));
}

TEST_F(QueryTest, ColumnsAddedLaterReadAsNullInOlderParts) {
    open();
    add(0, 20);
    flush();
    add(20, 30, Value{{"extra", "x"}});
    flush();
    add(30, 33, Value{{"extra", "y"}});
    EXPECT_EQ(filtered("extra:eq:x"), (std::vector<std::int64_t>{20, 21, 22, 23, 24, 25, 26, 27, 28, 29}));
    EXPECT_EQ(filtered("extra:is_null").size(), 20u);
    EXPECT_EQ(filtered("extra:in:[y]"), (std::vector<std::int64_t>{30, 31, 32}));
    RowsRequest req;
    req.limit = 40;
    RowsResponse r = ok_rows(req);
    ASSERT_EQ(r.rows_returned, 33u);
    for (const auto& row : r.rows) {
        std::int64_t id = row.at("id").get<std::int64_t>();
        if (id < 20) EXPECT_FALSE(row.contains("extra")) << row.dump();
        else EXPECT_EQ(row.at("extra"), id < 30 ? "x" : "y") << row.dump();
    }
}

TEST_F(QueryTest, RequestsRefusedWithTheirMessages) {
    LedgerSettings s = test_settings(root_);
    open(std::move(s));
    add(0, 10);
    flush();
    auto refused = [&](RowsRequest req, std::string schema_id = "events") {
        auto r = rows(std::move(req), std::move(schema_id));
        EXPECT_FALSE(r);
        return r ? std::string("accepted") : r.error().debug_text();
    };
    RowsRequest req;
    EXPECT_EQ(refused(req, "ghost"), "NotFound(\"unknown schema: ghost\")");
    EXPECT_EQ(refused(req, "multi"),
              "BadRequest(\"schema 'multi' has multiple indexes; specify ?index=<name>, valid: [id, msg]\")");
    req.index = "all";
    EXPECT_TRUE(rows(req));
    req.index = "pixel";
    EXPECT_EQ(refused(req), "BadRequest(\"unknown index 'pixel' for schema 'events'; valid: [all]\")");
    req.index = "nope";
    req.filter = "a:zz:1";
    EXPECT_EQ(refused(req, "multi"), "BadRequest(\"unknown index 'nope' for schema 'multi'; valid: [id, msg]\")");
    req.index.reset();
    EXPECT_EQ(refused(req),
              "BadRequest(\"invalid filter: unknown operator `zz` in clause `a:zz:1`; valid: eq, ne, gt, gte, lt, lte, in, notin, "
              "is_null, is_not_null\")");
    req.filter.reset();
    req.offset = 1001;
    EXPECT_EQ(refused(req),
              "BadRequest(\"offset 1001 exceeds max_offset 1000 \xE2\x80\x94 deep offsets re-materialize every skipped row; "
              "narrow the filter (e.g. a `ts:gte:...` bound) instead\")");
    req.offset = 1000;
    EXPECT_TRUE(rows(req));
    req.offset.reset();
    EXPECT_EQ(refused(req, "timed"),
              "BadRequest(\"schema `timed` requires a time-bounded filter \xE2\x80\x94 add e.g. `filter=ts:gte:<epoch_ms>`\")");
    req.filter = "id:eq:1";
    EXPECT_FALSE(rows(req, "timed"));
    req.filter = "id:eq:1|ts:is_not_null";
    EXPECT_TRUE(rows(req, "timed"));

    // Limits: none gives the default, above the cap the cap, 0 an empty page.
    req.filter.reset();
    req.limit = 0;
    auto zero = rows(req);
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->rows_returned, 0u);
    EXPECT_TRUE(zero->rows.is_array());
}

TEST_F(QueryTest, CapsRefuseBeforeAnythingIsRead) {
    LedgerSettings s = test_settings(root_);
    s.query.max_files_scanned_per_query = 1;
    s.query.max_rows_scanned_per_query = 25;
    open(std::move(s));
    add(0, 20);
    flush();
    add(20, 24);
    EXPECT_EQ(estimate(std::nullopt).scanned_files, 2u);
    EXPECT_TRUE(estimate(std::nullopt).exceeds_limit);
    RowsRequest req;
    auto r = rows(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug_text(), "BadRequest(\"query would scan 2 files, exceeding limit 1\")");
    req.filter = "bucket:eq:0";
    EXPECT_TRUE(rows(req));
    EXPECT_FALSE(estimate(req.filter).exceeds_limit);
    add(24, 30);
    req.filter.reset();
    r = rows(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug_text(), "BadRequest(\"query would scan 30 rows, exceeding limit 25\")");

    ScanEstimate e{.scanned_bytes = 5, .scanned_files = 5, .scanned_rows = 5, .limit_bytes = 5, .limit_rows = 5, .limit_files = 5};
    EXPECT_TRUE(check_scan_limits(e));
    e.scanned_bytes = e.scanned_rows = e.scanned_files = 6;
    EXPECT_EQ(check_scan_limits(e).error().message(), "query would scan 6 bytes, exceeding limit 5");
}

TEST_F(QueryTest, BufferOnlyLayoutUsesTheMemoryPool) {
    open();
    add(0, 5);
    RowsRequest req;
    RowsResponse r = ok_rows(req);
    EXPECT_EQ(r.slot_kind, "memory");
    EXPECT_EQ(r.from_disk, 0u);
    EXPECT_EQ(r.files_scanned, 0u);
    EXPECT_EQ(r.from_buffer, 5u);
    EXPECT_EQ(sorted(ids(r)), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    ScanEstimate e = estimate(std::nullopt);
    EXPECT_EQ(e.scanned_files, 0u);
    EXPECT_EQ(e.scanned_rows, 5u);
}

TEST_F(QueryTest, FullPoolAnswersOverloaded) {
    LedgerSettings s = test_settings(root_);
    s.query.max_memory_parallel_queries = 1;
    s.query.slot_wait_max_secs = 0;
    open(std::move(s));
    add(0, 3);
    auto held = state_->memory_slots.try_acquire();
    ASSERT_TRUE(held);
    auto r = rows(RowsRequest{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LedgerApiError::Kind::Overloaded);
    held.reset();
    EXPECT_TRUE(rows(RowsRequest{}));
}

TEST_F(QueryTest, FilesWithoutStatisticsCountTheirFooterRows) {
    open();
    add(0, 10);
    flush();
    // A part brought in without statistics, as a migrated file is.
    stdfs::path dir = root_ / "parquet" / "schema=events" / "all" / "date=2024-05-03" / "bucket=0000";
    stdfs::create_directories(dir);
    stdfs::path legacy = dir / "legacy.parquet";
    {
        auto ctx = sql::QueryContext::open();
        ASSERT_TRUE(ctx->connection().execute(fmt::format(
            "COPY (SELECT i::BIGINT AS id, {} + 100 + i::BIGINT AS ts, 'old' AS msg FROM range(7) t(i)) TO '{}' (FORMAT PARQUET)",
            kDay, legacy.string())));
    }
    {
        auto handle = rt().block_on(state_->tables.open_delta_table("events", "all"));
        ASSERT_TRUE(handle && *handle);
        StagedPart part{legacy, "2024-05-03", 0, std::nullopt};
        auto add_action = delta_add_action(penv::Env::system(), part, (**handle)->table.dir(), true);
        ASSERT_TRUE(add_action);
        ASSERT_TRUE(commit_delta_actions((**handle)->table, {*add_action}, {}));
    }
    ScanEstimate e = estimate(std::nullopt);
    EXPECT_EQ(e.scanned_rows, 17u);
    EXPECT_EQ(e.scanned_files, 3u);
    // Without statistics the file is never pruned by them; its partition values still count.
    EXPECT_EQ(filtered(fmt::format("ts:gte:{}", kDay + 100)), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(filtered("date:eq:2024-05-03,msg:eq:old").size(), 7u);
    EXPECT_EQ(parquet_footer_row_count(legacy), 7u);
    EXPECT_EQ(parquet_footer_row_count(dir / "missing.parquet"), 0u);
}

TEST_F(QueryTest, PipelineReadIsNewestFirst) {
    open();
    add(0, 30);
    flush();
    add(30, 40);
    auto q = [&](std::optional<std::string> filter, std::uint64_t limit, std::string schema_id = "events") {
        return rt().block_on(pipeline_ledger_query(state_, std::move(schema_id), std::move(filter), limit));
    };
    auto r = q(std::nullopt, 4);
    ASSERT_TRUE(r);
    std::vector<std::int64_t> got;
    for (const auto& row : *r) got.push_back(row.at("id").get<std::int64_t>());
    // The newest four (ts 13, then the three events sharing ts 12), newest first.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], 39);
    EXPECT_EQ(std::set<std::int64_t>(got.begin() + 1, got.end()), (std::set<std::int64_t>{36, 37, 38}));
    auto one = q("id:lt:20", 0);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0]["id"], 19);
    auto missing = q(std::nullopt, 5, "ghost");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "ledger query failed: NotFound(\"unknown schema: ghost\")");
    auto bad = q("x", 5);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "ledger query failed: BadRequest(\"invalid filter: malformed clause `x`: expected `field:op:value`\")");
}

TEST_F(QueryTest, RowsCommittedDuringQueriesAreSeenExactlyOnce) {
    open();
    std::atomic<std::int64_t> appended{0};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (std::int64_t k = 0; k < 25; ++k) {
            add(k * 20, k * 20 + 20);
            appended = k * 20 + 20;
            if (k % 2 == 0) flush();
        }
        done = true;
    });
    RowsRequest all;
    all.limit = 5000;
    int queries = 0;
    while (!done || queries < 3) {
        const std::int64_t before = appended;
        auto r = rows(all);
        ASSERT_TRUE(r) << r.error().debug_text();
        std::vector<std::int64_t> got = sorted(ids(*r));
        ASSERT_TRUE(std::adjacent_find(got.begin(), got.end()) == got.end()) << "a row seen twice";
        for (std::int64_t i = 0; i < before; ++i) ASSERT_TRUE(std::binary_search(got.begin(), got.end(), i)) << "row " << i << " missing";
        ++queries;
    }
    writer.join();
}

TEST_F(QueryTest, RoutesAnswerOverHttp) {
    open();
    add(0, 10);
    flush();
    add(10, 12);
    http::Router router;
    router.get("/api/v1/ledger/{schema}/rows", get_rows(state_));
    router.get("/api/v1/ledger/{schema}/scan-estimate", get_scan_estimate(state_));
    http::testing::TestServer server(router);
    http::testing::RawClient client(server.port);

    auto r = client.request(http::verb::get, "/api/v1/ledger/events/rows?limit=2&offset=1&filter=msg:contains:M1&unknown=1");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header(http::field::content_type), "application/json");
    Value body = Value::parse(r.body);
    EXPECT_EQ(body["rows_returned"], 2);
    std::string prefix = R"({"schema":"events","layout":"all","rows_returned":2,"from_disk":1,"from_buffer":2,"files_scanned":2,"slot_kind":"disk","slot_wait_ms":)";
    EXPECT_EQ(r.body.substr(0, prefix.size()), prefix);
    EXPECT_NE(r.body.find(fmt::format(R"("rows":[{{"id":10,"msg":"m10","ts":{}}},{{"id":11,)", kDay + 3)), std::string::npos) << r.body;

    struct Case {
        std::string target;
        unsigned status;
        std::string body;
    };
    const Case cases[] = {
        {"/api/v1/ledger/ghost/rows?filter=%%%", 404, R"({"error":"unknown schema: ghost","code":"not_found"})"},
        {"/api/v1/ledger/events/rows?filter=a", 400,
         R"({"error":"invalid filter: malformed clause `a`: expected `field:op:value`","code":"bad_request"})"},
        {"/api/v1/ledger/events/scan-estimate?filter=bucket:eq:1&limit=zz", 200,
         R"({"scanned_bytes":BYTES,"scanned_files":1,"scanned_rows":6,"limit_bytes":8589934592,"limit_rows":1000000000,"limit_files":10000,"exceeds_limit":false})"},
    };
    for (const auto& c : cases) {
        auto got = client.request(http::verb::get, c.target);
        EXPECT_EQ(got.status, c.status) << c.target;
        std::string want = c.body;
        if (auto at = want.find("BYTES"); at != std::string::npos) {
            Value v = Value::parse(got.body);
            want.replace(at, 5, std::to_string(v["scanned_bytes"].get<std::uint64_t>()));
            EXPECT_GT(v["scanned_bytes"].get<std::uint64_t>(), 0u);
        }
        EXPECT_EQ(got.body, want) << c.target;
    }
    auto dup = client.request(http::verb::get, "/api/v1/ledger/events/scan-estimate?filter=a:eq:1&filter=b:eq:2");
    EXPECT_EQ(dup.status, 400u);
    EXPECT_EQ(dup.body.rfind("Failed to deserialize query string: ", 0), 0u) << dup.body;
    auto neg = client.request(http::verb::get, "/api/v1/ledger/events/rows?limit=-1");
    EXPECT_EQ(neg.status, 400u);
    EXPECT_EQ(neg.body.rfind("Failed to deserialize query string: ", 0), 0u) << neg.body;
}

}  // namespace
}  // namespace korvane::ledger
