#include "event_log/log_bridge.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "event_log/event_log.hpp"
#include "platform/logging/setup.hpp"

namespace korvane::event_log {
namespace {

struct EnvGuard {
    explicit EnvGuard(const std::vector<std::pair<const char*, const char*>>& vars) {
        for (const char* n : kNames) unsetenv(n);
        for (auto [k, v] : vars) setenv(k, v, 1);
    }
    ~EnvGuard() {
        for (const char* n : kNames) unsetenv(n);
    }
    static constexpr const char* kNames[] = {logging::kLogFilterEnv, "KORVANE_LEDGER_BRIDGE", "KORVANE_LEDGER_LEVEL"};
};

TEST(LogBridge, BridgeSwitchAndLevel) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        std::optional<bool> section_bridge;
        std::optional<std::string> section_level;
        bool enabled;
        logging::Level level;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt, std::nullopt, false, logging::Level::Info},
        {{{"KORVANE_LEDGER_BRIDGE", " Yes "}}, false, std::nullopt, true, logging::Level::Info},
        {{{"KORVANE_LEDGER_BRIDGE", ""}}, true, std::nullopt, false, logging::Level::Info},
        {{{"KORVANE_LEDGER_BRIDGE", "enabled"}}, true, std::nullopt, false, logging::Level::Info},
        {{}, true, std::string("debug"), true, logging::Level::Debug},
        {{{"KORVANE_LEDGER_LEVEL", "WARNING"}}, true, std::string("debug"), true, logging::Level::Warn},
        {{{"KORVANE_LEDGER_LEVEL", "fatal"}}, true, std::nullopt, true, logging::Level::Info},
        {{{"KORVANE_LEDGER_LEVEL", "  "}}, true, std::string(""), true, logging::Level::Info},
    };
    for (const auto& c : cases) {
        EnvGuard g(c.env);
        logging::TracingConfig section;
        section.ledger_bridge = c.section_bridge;
        section.ledger_level = c.section_level;
        EXPECT_EQ(ledger_bridge_enabled(section), c.enabled);
        EXPECT_EQ(ledger_bridge_level(section), c.level);
    }
}

TEST(LogBridge, WritesJsonLinesToTheDailyFileAndBridgesToTheEventLog) {
    EnvGuard g(std::vector<std::pair<const char*, const char*>>{{"KORVANE_LEDGER_BRIDGE", "1"}});
    auto dir = std::filesystem::temp_directory_path() / ("korvane-tracing-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(install_facility(
        {.enabled = true, .source = "", .output = EventLogOutput::Both, .deliver = true}));

    logging::TracingConfig section;
    section.silent = true;  // the log directory wins over silent
    ASSERT_TRUE(init_tracing_with(section, dir.string(), false));
    logging::warn("korvane::test", "disk low", {{"free", 3}, {"target", "field value"}});
    logging::debug("korvane::test", "not let through");
    logging::warn("event_log", "never bridged");

    std::ifstream in(dir / logging::daily_log_file_name());
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["level"], "WARN");
    EXPECT_EQ(j["target"], "korvane::test");
    EXPECT_EQ(j["fields"]["message"], "disk low");
    EXPECT_EQ(j["fields"]["free"], 3);
    EXPECT_TRUE(j["timestamp"].get<std::string>().ends_with("Z"));

    auto q = drain_queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].event, "log");
    EXPECT_EQ(q[0].level, EventLevel::Warn);
    EXPECT_EQ(q[0].message, "disk low");
    EXPECT_EQ(q[0].detail, R"({"free":3,"target":"korvane::test"})");
    std::filesystem::remove_all(dir);
}

TEST(LogBridge, BridgedRecordsCarryTheirFieldsAsSortedJson) {
    EnvGuard g(std::vector<std::pair<const char*, const char*>>{{"KORVANE_LEDGER_BRIDGE", "1"},
                                                                {"KORVANE_LEDGER_LEVEL", "debug"},
                                                                {logging::kLogFilterEnv, "debug"}});
    ASSERT_TRUE(install_facility(
        {.enabled = true, .source = "", .output = EventLogOutput::Both, .deliver = true}));
    logging::TracingConfig section;
    section.silent = true;
    ASSERT_TRUE(init_tracing_with(section, std::nullopt, false));

    logging::warn("korvane::a", "", {{"message", "from the field"}, {"a_count", 2}, {"line", "field"}});
    logging::debug("korvane::b", "plain", {{"ratio", std::nan("")}, {"ok", true}, {"tlevel", "x"}});
    logging::info("korvane::c", "m", {{"message", nlohmann::json{{"k", 1}}}, {"shape", nlohmann::json::array({1, 2})}});
    logging::error("korvane::d", "", {{"message", 5}});

    auto q = drain_queue();
    ASSERT_EQ(q.size(), 4u);
    struct Want {
        EventLevel level;
        std::string message;
        std::string detail;
    };
    const std::vector<Want> want = {
        {EventLevel::Warn, "from the field", R"({"a_count":2,"line":"field","target":"korvane::a"})"},
        {EventLevel::Info, "plain", R"({"ok":true,"ratio":null,"target":"korvane::b","tlevel":"debug"})"},
        {EventLevel::Info, R"({"k":1})", R"({"shape":"[1,2]","target":"korvane::c"})"},
        {EventLevel::Error, "", R"({"message":5,"target":"korvane::d"})"},
    };
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(q[i].event, "log");
        EXPECT_EQ(q[i].level, want[i].level) << i;
        EXPECT_EQ(q[i].message, want[i].message) << i;
        EXPECT_EQ(q[i].detail, want[i].detail) << i;
    }
}

}  // namespace
}  // namespace korvane::event_log
