#include "event_log/event_log.hpp"

#include <gtest/gtest.h>

#include "platform/logging/logging.hpp"

namespace korvane::event_log {
namespace {

struct CapturedLog {
    std::vector<std::string> lines;
    CapturedLog() {
        logging::set_sink(
            [this](const logging::Record& r) { lines.push_back(std::string(r.target) + " " + logging::compact_line(r)); },
            logging::Level::Trace);
    }
    ~CapturedLog() { logging::set_sink(nullptr, logging::Level::Info); }
};

TEST(SensitiveKeys, MatchWholeNamesOrUnderscoreSuffixes) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"password", true},     {"Password", true},     {"db_password", true}, {"api_token", true},
        {"AUTHORIZATION", true}, {"session_cookie", true}, {"password_env", false}, {"max_tokens", false},
        {"secretary", false},   {"tokenizer", false},   {"xtoken", false},     {"api_key_ref", false},
        {"tokens", false},      {"token", true},
    };
    for (const auto& [key, want] : cases) {
        EXPECT_EQ(is_sensitive_key(key), want) << key;
    }
}

TEST(Redaction, ReplacesNonEmptyTextsAndSearchesNestedValues) {
    auto j = nlohmann::json::parse(R"({
        "Password": "hunter2", "token": "", "secret": 5,
        "config": {"api_key": "abc", "name": "x"},
        "list": [{"cookie": "c"}, "plain"],
        "token_obj": {"inner": "kept"}
    })");
    redact_sensitive(j);
    EXPECT_EQ(j["Password"], "__redacted__");
    EXPECT_EQ(j["token"], "");
    EXPECT_EQ(j["secret"], 5);
    EXPECT_EQ(j["config"]["api_key"], "__redacted__");
    EXPECT_EQ(j["config"]["name"], "x");
    EXPECT_EQ(j["list"][0]["cookie"], "__redacted__");
    EXPECT_EQ(j["list"][1], "plain");
    EXPECT_EQ(j["token_obj"]["inner"], "kept");
}

TEST(EventBuilder, BuildsARedactedRecordWithSortedKeys) {
    CapturedLog log;
    Event e = EventBuilder(EventLevel::Warn, "service.ready", "ready")
                  .detail_str("a", "1")
                  .detail_str("a", "2")
                  .detail_str("api_token", "t0k")
                  .column_str("status", "refused")
                  .column_str("Status", "accepted")
                  .column_str("token", "zzz")
                  .actor_user_id(7)
                  .build();
    ASSERT_TRUE(e.detail);
    EXPECT_EQ(*e.detail, R"({"a":"2","api_token":"__redacted__","status":"refused"})");
    EXPECT_FALSE(e.status);
    EXPECT_EQ(e.extra["Status"], "accepted");
    EXPECT_EQ(e.extra["token"], "__redacted__");
    ASSERT_TRUE(e.event_id);
    EXPECT_EQ(e.event_id->size(), 36u);
    EXPECT_EQ((*e.event_id)[14], '7');
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0],
              "event_log WARN column() refuses envelope field names; value recorded under detail instead key=status");

    std::string text = e.to_json().dump();
    auto pos = [&](std::string_view k) { return text.find("\"" + std::string(k) + "\":"); };
    EXPECT_LT(pos("Status"), pos("actor_user_id"));
    EXPECT_LT(pos("actor_user_id"), pos("detail"));
    EXPECT_LT(pos("detail"), pos("ts"));
    EXPECT_EQ(text.find("target_schema"), std::string::npos);

    Event bare = EventBuilder::info("x", "m").build();
    EXPECT_FALSE(bare.detail);
    EXPECT_FALSE(bare.to_json().contains("detail"));
}

TEST(EventBuilder, WarnsAboutDetailsAboveTheLimitButKeepsThem) {
    CapturedLog log;
    // {"k":"...."} is 8 bytes of framing around the text.
    Event at = EventBuilder::info("x", "m").detail_string("k", std::string(kDetailWarnBytes - 8, 'v')).build();
    EXPECT_EQ(at.detail->size(), kDetailWarnBytes);
    EXPECT_TRUE(log.lines.empty());
    Event over = EventBuilder::info("x", "m").detail_string("k", std::string(kDetailWarnBytes - 7, 'v')).build();
    EXPECT_EQ(over.detail->size(), kDetailWarnBytes + 1);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("event detail exceeds 8192B"), std::string::npos);
    EXPECT_NE(log.lines[0].find("detail_bytes=8193"), std::string::npos);
}

TEST(EventBuilder, TakesTheRequestIdOfTheCallingTask) {
    Event outside = EventBuilder::info("x", "m").build();
    EXPECT_FALSE(outside.request_id);
    RequestIdScope scope("req-1");
    EXPECT_EQ(EventBuilder::info("x", "m").build().request_id, "req-1");
    EXPECT_EQ(EventBuilder::info("x", "m").request_id("mine").build().request_id, "mine");
}

TEST(Facility, OffDropsEverythingAndNamesTheSourceKorvane) {
    EXPECT_EQ(event_source_name(), "korvane");
    EXPECT_FALSE(install_facility({.enabled = false}));
    EventBuilder::info("x", "m").emit();
    EXPECT_TRUE(drain_queue().empty());
    set_event_source("ledger");
    set_event_source("keyvault");
    EXPECT_EQ(event_source_name(), "ledger");
}

TEST(Facility, MirrorsAndQueuesByOutput) {
    CapturedLog log;
    ASSERT_TRUE(install_facility({.enabled = true, .source = "", .output = EventLogOutput::Both, .deliver = true}));
    EXPECT_FALSE(install_facility({.enabled = true, .source = "other", .deliver = false}));
    EXPECT_EQ(event_source_name(), "");
    EventBuilder(EventLevel::Error, "job.failed", "it broke").emit();
    EventBuilder::info("q", "quiet one").quiet(true).emit();
    emit_log_record(EventLevel::Warn, "from the log", std::string(R"({"target":"t"})"));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "event_log ERROR it broke event=job.failed source=");
    auto q = drain_queue();
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0].event, "job.failed");
    EXPECT_EQ(q[1].message, "quiet one");
    EXPECT_EQ(q[2].event, "log");
    EXPECT_EQ(q[2].detail, R"({"target":"t"})");
}

}  // namespace
}  // namespace korvane::event_log
