#include "event_log/emitter.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "event_log/init.hpp"
#include "platform/http/test_support.hpp"
#include "platform/logging/logging.hpp"

namespace korvane::event_log {
namespace {

using namespace std::chrono_literals;
namespace async = platform::async;
namespace http = platform::http;
using http::testing::rt;
using http::testing::TestServer;

struct Batch {
    std::string schema;
    std::string authorization;
    std::string content_type;
    std::string body;
};

// A ledger stand-in on our own server: lists schemas, records batches and answers with scripted statuses.
struct FakeLedger {
    struct Shared {
        std::mutex mu;
        std::condition_variable changed;
        std::size_t ingest_requests = 0;  // counted on arrival, before any delay
        std::vector<std::string> schemas;
        std::vector<std::string> directory_auth;  // one entry per directory request
        std::vector<Batch> batches;
        std::vector<unsigned> statuses;  // answers for the next batches; 200 once used up
        std::optional<std::string> directory_body;  // answered as is instead of the listed schemas
        std::chrono::milliseconds delay{0};
    };
    std::shared_ptr<Shared> s = std::make_shared<Shared>();
    std::unique_ptr<TestServer> server;

    FakeLedger() {
        http::Router r;
        auto sh = s;
        r.get("/api/v1/ledger/schemas", [sh](http::Request& req) -> async::Task<http::Response> {
            nlohmann::json list = nlohmann::json::array();
            {
                std::lock_guard lk(sh->mu);
                sh->directory_auth.emplace_back(req.header("authorization").value_or("(none)"));
                if (sh->directory_body) co_return http::Response::json(*sh->directory_body);
                for (const auto& id : sh->schemas) list.push_back({{"id", id}, {"fields", 3}});
            }
            list.push_back("not an object");
            nlohmann::json body = {{"schemas", list}};
            co_return http::Response::json(body.dump());
        });
        r.post("/api/v1/ledger/{schema}/ingest/batch", [sh](http::Request& req) -> async::Task<http::Response> {
            auto body = co_await req.body();
            std::chrono::milliseconds delay;
            {
                std::lock_guard lk(sh->mu);
                delay = sh->delay;
                ++sh->ingest_requests;
            }
            sh->changed.notify_all();
            if (delay.count()) co_await async::sleep(delay);
            std::unique_lock lk(sh->mu);
            sh->batches.push_back(Batch{std::string(req.param("schema").value_or("")),
                                        std::string(req.header("authorization").value_or("(none)")),
                                        std::string(req.header("content-type").value_or("")),
                                        body ? *body : std::string("(unreadable)")});
            unsigned status = 200;
            if (!sh->statuses.empty()) {
                status = sh->statuses.front();
                sh->statuses.erase(sh->statuses.begin());
            }
            lk.unlock();
            sh->changed.notify_all();
            co_return http::Response::json(R"({"accepted":1})", static_cast<http::status>(status));
        });
        server = std::make_unique<TestServer>(r);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port); }

    std::vector<Batch> batches() const {
        std::lock_guard lk(s->mu);
        return s->batches;
    }
    std::size_t directory_requests() const {
        std::lock_guard lk(s->mu);
        return s->directory_auth.size();
    }
    bool wait_for_batches(std::size_t n, std::chrono::milliseconds limit = 10s) const {
        std::unique_lock lk(s->mu);
        return s->changed.wait_for(lk, limit, [&] { return s->batches.size() >= n; });
    }
    bool wait_for_ingest_requests(std::size_t n, std::chrono::milliseconds limit = 10s) const {
        std::unique_lock lk(s->mu);
        return s->changed.wait_for(lk, limit, [&] { return s->ingest_requests >= n; });
    }
};

// For a state with nothing to wait on: looks again until it holds or a deadline far beyond any real wait.
template <class Cond>
bool eventually(const Cond& cond) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

struct CapturedLog {
    std::mutex mu;
    std::condition_variable added;
    std::vector<std::string> lines;
    CapturedLog() {
        logging::set_sink(
            [this](const logging::Record& r) {
                if (r.target != "event_log") return;
                {
                    std::lock_guard lk(mu);
                    lines.push_back(logging::compact_line(r));
                }
                added.notify_all();
            },
            logging::Level::Trace);
    }
    ~CapturedLog() { logging::set_sink(nullptr, logging::Level::Info); }
    std::vector<std::string> matching(std::string_view needle) {
        std::lock_guard lk(mu);
        return matching_locked(needle);
    }
    bool wait_for(std::string_view needle, std::size_t n) {
        std::unique_lock lk(mu);
        return added.wait_for(lk, 10s, [&] { return matching_locked(needle).size() >= n; });
    }

private:
    std::vector<std::string> matching_locked(std::string_view needle) const {
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }
};

Event record(std::string message, std::optional<std::string> target = std::nullopt) {
    auto b = EventBuilder::info("job.done", std::move(message));
    if (target) b = std::move(b).target_schema(*target);
    return std::move(b).build();
}

EmitterSettings fast(std::string url) {
    EmitterSettings s;
    s.ledger_url = std::move(url);
    s.flush_interval = 100ms;
    return s;
}

nlohmann::json parse(const std::string& text) { return nlohmann::json::parse(text); }

std::vector<std::string> messages(const Batch& b) {
    std::vector<std::string> out;
    for (const auto& e : parse(b.body)) out.push_back(e["message"]);
    return out;
}

void stop(EmitterHandle& h, async::Clock::duration d = 3s) { rt().block_on(h.flush_and_stop(d)); }

TEST(EmitterParts, GroupsBySchemaInOrderOfFirstAppearance) {
    std::set<std::string> known = {"audit", "sales"};
    std::set<std::string> none;
    struct Case {
        const char* name;
        const std::set<std::string>* known;
        std::vector<std::optional<std::string>> targets;
        std::vector<std::pair<std::string, std::vector<int>>> want;  // schema, record indexes
    };
    const std::vector<Case> cases = {
        {"listed target", &known, {std::nullopt, "audit", std::nullopt}, {{"service_logs", {0, 2}}, {"audit", {1}}}},
        {"unlisted target", &known, {"Audit", "other"}, {{"service_logs", {0, 1}}}},
        {"no directory yet", nullptr, {"audit", std::nullopt}, {{"service_logs", {0, 1}}}},
        {"empty directory", &none, {"audit"}, {{"service_logs", {0}}}},
        {"first appearance", &known, {"sales", std::nullopt, "audit", "sales"},
         {{"sales", {0, 3}}, {"service_logs", {1}}, {"audit", {2}}}},
    };
    for (const auto& c : cases) {
        std::deque<Event> in;
        for (std::size_t i = 0; i < c.targets.size(); ++i) in.push_back(record(std::to_string(i), c.targets[i]));
        auto groups = group_by_schema(std::move(in), c.known, "service_logs");
        ASSERT_EQ(groups.size(), c.want.size()) << c.name;
        for (std::size_t g = 0; g < groups.size(); ++g) {
            EXPECT_EQ(groups[g].first, c.want[g].first) << c.name;
            std::vector<int> got;
            for (const auto& e : groups[g].second) got.push_back(std::stoi(e.message));
            EXPECT_EQ(got, c.want[g].second) << c.name;
        }
    }
}

TEST(EmitterParts, BuildsRequestUrlsAndSettings) {
    for (auto url : {"http://h:1", "http://h:1/", "http://h:1///"})
        EXPECT_EQ(ingest_batch_url(ledger_base_url(url), "service_logs"),
                  "http://h:1/api/v1/ledger/service_logs/ingest/batch");
    EXPECT_EQ(ingest_batch_url("http://h", "a/b?c"), "http://h/api/v1/ledger/a%2Fb%3Fc/ingest/batch");
    EXPECT_EQ(ingest_batch_url("http://h", ".."), "http://h/api/v1/ledger/%2E%2E/ingest/batch");
    EXPECT_EQ(ingest_batch_url("http://h", "v1.x"), "http://h/api/v1/ledger/v1.x/ingest/batch");

    event_log::EventLogConfig c;
    c.ledger_url = "http://h";
    c.flush_interval_secs = 0;
    c.buffer_max = 7;
    auto s = EmitterSettings::from_config(c);
    EXPECT_EQ(s.flush_interval, 1s);
    EXPECT_EQ(s.buffer_max, 7u);
    EXPECT_EQ(s.schema, "service_logs");
    EXPECT_EQ(s.request_timeout, 5s);
}

TEST(EmitterParts, BatchBodyIsCompactSortedWithExtraColumnsAmongTheEnvelopeKeys) {
    Event e;
    e.ts = 1700000000123;
    e.level = EventLevel::Warn;
    e.event = "disk.low";
    e.source = "api";
    e.host = "h1";
    e.pid = 4294967295u;
    e.message = "caf\xc3\xa9 \xff";
    e.detail = R"({"free":1e16})";
    e.duration_ms = -5;
    e.workspace_id = 7;
    e.extra = {{"zz", 1e16}, {"app", nlohmann::json{{"b", 0.5}, {"a", nullptr}}}, {"ts_local", "x\xfe"}};
    e.target_schema = "audit";
    Event bare;
    EXPECT_EQ(batch_body({}), "[]");
    EXPECT_EQ(batch_body({e, bare}),
              "[{\"app\":{\"a\":null,\"b\":0.5},\"detail\":\"{\\\"free\\\":1e16}\",\"duration_ms\":-5,"
              "\"event\":\"disk.low\",\"host\":\"h1\",\"level\":\"warn\",\"message\":\"caf\xc3\xa9 \xef\xbf\xbd\","
              "\"pid\":4294967295,\"source\":\"api\",\"ts\":1700000000123,\"ts_local\":\"x\xef\xbf\xbd\","
              "\"workspace_id\":7,\"zz\":1e16},"
              "{\"event\":\"\",\"host\":\"\",\"level\":\"info\",\"message\":\"\",\"pid\":0,\"source\":\"\",\"ts\":0}]");
}

TEST(EmitterParts, ReadsTheSchemaDirectoryLeniently) {
    FakeLedger ledger;
    http::HttpClient client;
    struct Case {
        const char* body;
        std::optional<std::set<std::string>> ids;  // nullopt: the answer was no JSON, the set is kept
    };
    using Ids = std::set<std::string>;
    const std::vector<Case> cases = {
        {R"({"schemas":[{"id":"audit","fields":3},{"id":"sales"}]})", Ids{"audit", "sales"}},
        {R"({"schemas":[{"id":"audit"},"x",{"id":5},{"name":"a"},null,[],{"id":null}]})", Ids{"audit"}},
        {R"({"schemas":[],"schemas":[{"id":"late"}]})", Ids{"late"}},
        {R"({"other":1})", Ids{}},
        {R"({"schemas":{"id":"audit"}})", Ids{}},
        {R"({"schemas":null})", Ids{}},
        {R"([{"id":"audit"}])", Ids{}},
        {R"("schemas")", Ids{}},
        {"not json", std::nullopt},
        {R"({"schemas":[]} x)", std::nullopt},
        {"{\"schemas\":[{\"id\":\"a\xff\"}]}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        ledger.s->directory_body = c.body;
        SchemaDirectory dir;
        dir.ids = Ids{"before"};
        std::deque<Event> buffer;
        buffer.push_back(record("m", "audit"));
        const auto start = async::Clock::now();
        rt().block_on(flush_to_ledger(client, ledger.url(), std::nullopt, "service_logs", buffer, dir));
        EXPECT_EQ(dir.ids, c.ids ? c.ids : std::optional<Ids>(Ids{"before"}));
        const auto wait = dir.next_refresh - start;
        if (c.ids) EXPECT_GE(wait, kDirectoryRefresh);
        else EXPECT_LT(wait, kDirectoryRefresh);
        EXPECT_GE(wait, kDirectoryRetry);
        auto batches = ledger.batches();
        ASSERT_FALSE(batches.empty());
        EXPECT_EQ(batches.back().schema, c.ids && c.ids->contains("audit") ? "audit" : "service_logs");
    }
}

TEST(Emitter, DeliversBatchesPerSchemaWithTheExactEnvelope) {
    FakeLedger ledger;
    ledger.s->schemas = {"audit"};
    auto [tx, rx] = record_queue();
    Event secret = EventBuilder::info("login", "first")
                       .detail_str("api_token", "t0k-secret")
                       .detail_str("user", "ann")
                       .column_str("zone", "eu")
                       .build();
    ASSERT_TRUE(tx.try_send(std::move(secret)));
    ASSERT_TRUE(tx.try_send(record("second", "audit")));
    ASSERT_TRUE(tx.try_send(record("third", "not-listed")));

    auto settings = fast(ledger.url() + "//");
    settings.api_token = "tok";
    EmitterHandle h = start_emitter(rt().executor(), settings, std::move(rx));
    ASSERT_TRUE(ledger.wait_for_batches(2));
    stop(h);

    auto batches = ledger.batches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].schema, "service_logs");
    EXPECT_EQ(messages(batches[0]), (std::vector<std::string>{"first", "third"}));
    EXPECT_EQ(batches[1].schema, "audit");
    EXPECT_EQ(messages(batches[1]), (std::vector<std::string>{"second"}));
    EXPECT_EQ(ledger.directory_requests(), 1u);
    EXPECT_EQ(ledger.s->directory_auth[0], "Bearer tok");
    for (const auto& b : batches) {
        EXPECT_EQ(b.authorization, "Bearer tok");
        EXPECT_EQ(b.content_type, "application/json");
        // Compact, keys in ascending byte order: re-serialising changes nothing.
        EXPECT_EQ(parse(b.body).dump(), b.body);
        EXPECT_EQ(b.body.find("target_schema"), std::string::npos);
    }
    auto first = parse(batches[0].body)[0];
    EXPECT_EQ(first["detail"], R"({"api_token":"__redacted__","user":"ann"})");
    EXPECT_EQ(first["zone"], "eu");
    EXPECT_EQ(first["level"], "info");
    EXPECT_EQ(first["event"], "login");
    EXPECT_EQ(batches[0].body.find("t0k-secret"), std::string::npos);
}

TEST(Emitter, KeepsAFailedBatchForTheNextTickAndAsksForTheDirectoryAgainAfter404) {
    CapturedLog log;
    FakeLedger ledger;
    ledger.s->schemas = {"audit"};
    ledger.s->statuses = {404, 200, 500, 200};  // audit 404, default ok; then default 500 ...
    auto [tx, rx] = record_queue();
    ASSERT_TRUE(tx.try_send(record("a", "audit")));
    ASSERT_TRUE(tx.try_send(record("d")));
    EmitterHandle h = start_emitter(rt().executor(), fast(ledger.url()), std::move(rx));
    ASSERT_TRUE(ledger.wait_for_batches(3));
    // The kept audit record is retried alone on the next tick.
    ASSERT_TRUE(ledger.wait_for_batches(4));
    ASSERT_TRUE(tx.try_send(record("later")));
    ASSERT_TRUE(ledger.wait_for_batches(5));
    stop(h);

    auto b = ledger.batches();
    ASSERT_GE(b.size(), 5u);
    EXPECT_EQ(b[0].schema, "audit");
    EXPECT_EQ(b[1].schema, "service_logs");
    EXPECT_EQ(messages(b[1]), std::vector<std::string>{"d"});
    EXPECT_EQ(b[2].schema, "audit");  // 500: kept again
    EXPECT_EQ(messages(b[2]), std::vector<std::string>{"a"});
    EXPECT_EQ(messages(b[3]), std::vector<std::string>{"a"});
    EXPECT_EQ(messages(b[4]), std::vector<std::string>{"later"});
    // Once after start and once after the 404.
    EXPECT_EQ(ledger.directory_requests(), 2u);
    auto warned = log.matching("ledger returned error; keeping batch");
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_EQ(warned[0], "WARN event_log: ledger returned error; keeping batch status=404 n=1 schema=audit");
    EXPECT_EQ(warned[1], "WARN event_log: ledger returned error; keeping batch status=500 n=1 schema=audit");
    EXPECT_EQ(log.matching("flushed to ledger").size(), 3u);
}

TEST(Emitter, DropsTheOldestRecordsBeyondTheBufferLimit) {
    CapturedLog log;
    FakeLedger ledger;
    for (std::size_t max : {0u, 3u}) {
        auto [tx, rx] = record_queue();
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.try_send(record(std::to_string(i))));
        auto settings = fast(ledger.url());
        settings.buffer_max = max;
        EmitterHandle h = start_emitter(rt().executor(), settings, std::move(rx));
        // The running emitter takes them, not only the final drain.
        if (max) ASSERT_TRUE(ledger.wait_for_batches(1));
        else ASSERT_TRUE(log.wait_for("buffer overflow", 5));
        stop(h);
    }
    auto b = ledger.batches();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(messages(b[0]), (std::vector<std::string>{"2", "3", "4"}));
    auto dropped = log.matching("buffer overflow");
    ASSERT_EQ(dropped.size(), 7u);  // five with no room at all, then two
    EXPECT_EQ(dropped[0], "WARN event_log: buffer overflow, oldest events dropped dropped=1 max=0");
    EXPECT_EQ(dropped[6], "WARN event_log: buffer overflow, oldest events dropped dropped=1 max=3");
}

TEST(Emitter, StopFlushesWhatIsBufferedAndQueued) {
    FakeLedger ledger;
    auto [tx, rx] = record_queue();
    auto settings = fast(ledger.url());
    settings.flush_interval = 60s;  // only the immediate first tick, with nothing to send
    EmitterHandle h = start_emitter(rt().executor(), settings, std::move(rx));
    auto idle = [&] { return tx.receiver_waiting(); };
    ASSERT_TRUE(eventually(idle));  // past its first tick, waiting for records
    EXPECT_TRUE(ledger.batches().empty());
    ASSERT_TRUE(tx.try_send(record("command.done")));
    stop(h);
    EXPECT_TRUE(h.is_finished());
    auto b = ledger.batches();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(messages(b[0]), std::vector<std::string>{"command.done"});
    // Nothing is taken any more.
    EXPECT_FALSE(tx.try_send(record("too late")));
}

TEST(Emitter, ADeadLedgerNeverBlocksProducersOrTheFinalFlush) {
    CapturedLog log;
    // Refused connections: warned and kept.
    std::string refused;
    {
        FakeLedger gone;
        refused = gone.url();
    }
    {
        auto [tx, rx] = record_queue();
        ASSERT_TRUE(tx.try_send(record("x")));
        EmitterHandle h = start_emitter(rt().executor(), fast(refused), std::move(rx));
        EXPECT_TRUE(log.wait_for("ledger unreachable", 1));
        stop(h);
        auto warned = log.matching("ledger unreachable; keeping batch");
        ASSERT_FALSE(warned.empty());
        EXPECT_NE(warned[0].find("n=1 schema=service_logs"), std::string::npos) << warned[0];
    }
    // A ledger that never answers: the stop returns by its deadline, producers never wait.
    FakeLedger stuck;
    stuck.s->delay = 30s;
    auto [tx, rx] = record_queue();
    auto settings = fast(stuck.url());
    settings.flush_interval = 60s;
    ASSERT_TRUE(tx.try_send(record("first")));
    EmitterHandle h = start_emitter(rt().executor(), settings, std::move(rx));
    ASSERT_TRUE(stuck.wait_for_ingest_requests(1));  // the first flush hangs on the ledger
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.try_send(record("more")));
    stop(h, 500ms);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST(Emitter, FacilityRecordsReachTheLedgerThroughTheConfiguredEmitter) {
    FakeLedger ledger;
    for (const char* n : {"KORVANE_EVENT_LOG_ENABLED", "KORVANE_EVENT_LOG_LEDGER_URL", "KORVANE_EVENT_LOG_API_TOKEN",
                          "KORVANE_EVENT_LOG_SCHEMA", "KORVANE_EVENT_LOG_SOURCE"})
        unsetenv(n);
    setenv("KORVANE_EVENT_LOG_API_TOKEN", "from-env", 1);
    event_log::EventLogConfig section;
    section.ledger_url = ledger.url();
    section.source = "svc";
    section.output = event_log::EventLogOutputSetting::ledger;
    ASSERT_TRUE(install_facility(resolve_settings(apply_event_log_env(section))));
    auto h = start_emitter(rt().executor(), section);
    ASSERT_TRUE(h);
    EXPECT_FALSE(start_emitter(rt().executor(), section));  // one consumer per process
    EventBuilder::info("service.ready", "up").emit();
    rt().block_on(h->flush_and_stop(3s));
    unsetenv("KORVANE_EVENT_LOG_API_TOKEN");
    EXPECT_FALSE(queue_open());
    EventBuilder::info("after", "dropped").emit();

    auto b = ledger.batches();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].authorization, "Bearer from-env");
    auto rec = parse(b[0].body)[0];
    EXPECT_EQ(rec["event"], "service.ready");
    EXPECT_EQ(rec["source"], "svc");
}

}  // namespace
}  // namespace korvane::event_log
