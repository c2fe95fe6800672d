// The event log end to end: a real korvane process delivers its records to a ledger stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "platform/http/test_support.hpp"
#include "run_process.hpp"

namespace korvane::e2e {
namespace {

namespace async = platform::async;
namespace http = platform::http;
using http::testing::TestServer;

struct Received {
    std::mutex mu;
    std::vector<std::pair<std::string, nlohmann::json>> batches;  // schema, body
};

std::unique_ptr<TestServer> ledger_stand_in(std::shared_ptr<Received> got) {
    http::Router r;
    r.get("/api/v1/ledger/schemas", [](http::Request&) -> async::Task<http::Response> {
        co_return http::Response::json(R"({"schemas":[{"id":"service_logs"}]})");
    });
    r.post("/api/v1/ledger/{schema}/ingest/batch", [got](http::Request& req) -> async::Task<http::Response> {
        auto body = co_await req.body();
        std::lock_guard lk(got->mu);
        got->batches.emplace_back(std::string(req.param("schema").value_or("")),
                                  nlohmann::json::parse(body ? *body : std::string("null"), nullptr, false));
        co_return http::Response::json(R"({"accepted":1})");
    });
    return std::make_unique<TestServer>(r);
}

TEST(EventLogE2E, CompletionEventReachesTheLedgerWithItsEnvelopeInKeyOrder) {
    auto got = std::make_shared<Received>();
    auto ledger = ledger_stand_in(got);
    auto r = run_korvane({"tap"}, {.env = {{"KORVANE_EVENT_LOG_LEDGER_URL", ledger->url("")},
                                           {"KORVANE_EVENT_LOG_API_TOKEN", "secret-token"}}});
    EXPECT_EQ(r.status, 1);

    std::lock_guard lk(got->mu);
    ASSERT_FALSE(got->batches.empty());
    const auto& [schema, body] = got->batches.front();
    EXPECT_EQ(schema, "service_logs");
    ASSERT_TRUE(body.is_array()) << body.dump();
    const nlohmann::json* event = nullptr;
    for (const auto& e : body)
        if (e.value("event", "") == "command.error") event = &e;
    ASSERT_NE(event, nullptr) << body.dump();
    EXPECT_EQ((*event)["level"], "error");
    EXPECT_EQ((*event)["source"], "");  // no source configured, and not-built answers name none
    auto detail = nlohmann::json::parse((*event)["detail"].get<std::string>());
    EXPECT_EQ(detail["command"], "tap");
    EXPECT_TRUE(detail["duration_ms"].is_number_integer());
    EXPECT_EQ((*event)["event_id"].get<std::string>().size(), 36u);
    // Envelope keys come out in ascending byte order.
    std::vector<std::string> keys;
    for (auto it = event->begin(); it != event->end(); ++it) keys.push_back(it.key());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(body.dump().find("secret-token"), std::string::npos);
}

TEST(EventLogE2E, ADeadLedgerNeverHoldsTheCommandBeyondTheFlushBound) {
    int port;
    {
        auto got = std::make_shared<Received>();
        auto ledger = ledger_stand_in(got);
        port = ledger->port;
    }  // closed again: nothing listens on the port now
    auto start = std::chrono::steady_clock::now();
    auto r = run_korvane({"help"}, {.env = {{"KORVANE_EVENT_LOG_LEDGER_URL", "http://127.0.0.1:" + std::to_string(port)}}});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.out.empty());
    EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace korvane::e2e
