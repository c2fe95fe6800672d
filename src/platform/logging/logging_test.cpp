#include "platform/logging/logging.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace korvane::logging {
namespace {

TEST(Logging, SinkSeesRecordsAtOrAboveItsLevel) {
    std::vector<std::string> lines;
    set_sink([&](const Record& r) { lines.push_back(std::string(r.target) + " " + compact_line(r)); }, Level::Warn);
    info("korvane::x", "dropped");
    warn("korvane::x", "kept", {{"path", "/tmp/a"}, {"n", 3}});
    error("event_log", "also kept");
    set_sink(nullptr, Level::Info);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "korvane::x WARN kept path=/tmp/a n=3");
    EXPECT_EQ(lines[1], "event_log ERROR also kept");
}

TEST(Logging, ValuesHoldingInvalidUtf8AreLoggedWithReplacements) {
    std::vector<std::string> lines;
    set_sink([&](const Record& r) { lines.push_back(compact_line(r)); }, Level::Info);
    const nlohmann::json bad = {{"name", "a\xff\xfe" "b"}};
    warn("korvane::x", "peer answer", {{"body", bad}, {"list", nlohmann::json::array({"\xc3"})}});
    set_sink(nullptr, Level::Info);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "WARN peer answer body={\"name\":\"a\xef\xbf\xbd\xef\xbf\xbd" "b\"} list=[\"\xef\xbf\xbd\"]");
}

TEST(Logging, JsonLineWritesSortedKeysWithOneFloatFormAndValidText) {
    struct Case {
        const char* label;
        std::string target;
        std::string message;
        std::vector<Field> fields;
        std::string expected;
    };
    const std::string ts = "2024-05-06T07:08:09.000010Z";
    const std::vector<Case> cases = {
        {"no fields", "korvane::x", "started", {},
         R"({"fields":{"message":"started"},"level":"INFO","target":"korvane::x","timestamp":")" + ts + R"("})"},
        {"fields sorted with the message, floats as the platform writes them", "korvane::x", "sizes",
         {{"zeta", 1e16}, {"alpha", 0.5}, {"mid", -3}, {"big", 1.5e300}, {"small", 1e-7}},
         R"({"fields":{"alpha":0.5,"big":1.5e300,"message":"sizes","mid":-3,"small":1e-7,"zeta":1e16},)"
         R"("level":"INFO","target":"korvane::x","timestamp":")" + ts + R"("})"},
        {"nested objects sorted, non-finite floats null", "t", "m",
         {{"obj", nlohmann::json{{"b", 2.0}, {"a", std::nan("")}}}, {"list", nlohmann::json::array({1e16, "s"})}},
         R"({"fields":{"list":[1e16,"s"],"message":"m","obj":{"a":null,"b":2.0}},"level":"INFO","target":"t","timestamp":")" +
             ts + R"("})"},
        {"a field named message replaces it", "t", "original", {{"message", "replaced"}},
         R"({"fields":{"message":"replaced"},"level":"INFO","target":"t","timestamp":")" + ts + R"("})"},
        {"invalid UTF-8 in message, keys, values and target replaced", "t\xff", "m\xc3",
         {{"k\xfe", "v\xff\xfe"}, {"n", nlohmann::json::array({"\xe2\x82"})}},
         "{\"fields\":{\"k\xef\xbf\xbd\":\"v\xef\xbf\xbd\xef\xbf\xbd\",\"message\":\"m\xef\xbf\xbd\","
         "\"n\":[\"\xef\xbf\xbd\"]},\"level\":\"INFO\",\"target\":\"t\xef\xbf\xbd\",\"timestamp\":\"" +
             ts + "\"}"},
        {"control characters escaped", "t", "a\nb\x01", {},
         R"({"fields":{"message":"a\nb\u0001"},"level":"INFO","target":"t","timestamp":")" + ts + R"("})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Record r{Level::Info, c.target, c.message, c.fields};
        EXPECT_EQ(json_line(r, ts), c.expected);
    }
}

TEST(Logging, JsonLineCarriesTheLevelAndTheCurrentUtcTime) {
    const std::vector<Field> none;
    auto line = nlohmann::json::parse(json_line({Level::Error, "t", "m", none}));
    EXPECT_EQ(line["level"], "ERROR");
    const std::string ts = line["timestamp"];
    EXPECT_EQ(ts.size(), std::string("2024-05-06T07:08:09.000010Z").size()) << ts;
    EXPECT_TRUE(ts.ends_with("Z")) << ts;
}

TEST(Logging, ValueTextShowsStringsBareAndOtherValuesAsCompactJson) {
    const std::vector<std::pair<nlohmann::json, std::string>> cases = {
        {"plain", "plain"},
        {"bad\xff", "bad\xef\xbf\xbd"},
        {1e16, "1e16"},
        {1e21, "1e21"},
        {12.5, "12.5"},
        {3.0, "3.0"},
        {nullptr, "null"},
        {nlohmann::json{{"b", 1}, {"a", "x"}}, R"({"a":"x","b":1})"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(value_text(value), text) << value.dump();
}

}  // namespace
}  // namespace korvane::logging

namespace korvane::logging {
namespace {

TEST(LogFilter, DirectivesChooseTheLevelPerTarget) {
    auto f = Filter::parse("warn,korvane::services=debug,korvane::services::ledger=error");
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->enabled(Level::Info, "other"));
    EXPECT_TRUE(f->enabled(Level::Warn, "other"));
    EXPECT_TRUE(f->enabled(Level::Debug, "korvane::services::keyvault"));
    EXPECT_FALSE(f->enabled(Level::Warn, "korvane::services::ledger::flush"));
    EXPECT_FALSE(f->enabled(Level::Debug, "korvane::servicesx"));
    for (const char* bad : {"", "   ", "x=loud", "=info", "a b=info"}) EXPECT_FALSE(Filter::parse(bad)) << bad;
    EXPECT_TRUE(Filter::parse("INFO"));
    auto off = Filter::parse("off");
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->enabled(Level::Error, "x"));
}

}  // namespace
}  // namespace korvane::logging
