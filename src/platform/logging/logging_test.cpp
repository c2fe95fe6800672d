#include "platform/logging/logging.hpp"

#include <gtest/gtest.h>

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
