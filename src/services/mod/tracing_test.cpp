#include "services/mod/tracing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "event_log/event_log.hpp"

namespace korvane::services {
namespace {

struct EnvGuard {
    explicit EnvGuard(const std::vector<std::pair<const char*, const char*>>& vars) {
        for (const char* n : kNames) unsetenv(n);
        for (auto [k, v] : vars) setenv(k, v, 1);
    }
    ~EnvGuard() {
        for (const char* n : kNames) unsetenv(n);
    }
    static constexpr const char* kNames[] = {kLogFilterEnv, "KORVANE_LEDGER_BRIDGE", "KORVANE_LEDGER_LEVEL"};
};

TEST(TracingSetup, FilterComesFromEnvironmentThenSectionThenInfo) {
    struct Case {
        const char* env;
        std::optional<std::string> section;
        logging::Level enabled_at;  // the most verbose level the "x" target lets through
    };
    const std::vector<Case> cases = {
        {nullptr, std::nullopt, logging::Level::Info},
        {"   ", std::string("debug"), logging::Level::Debug},
        {"error", std::string("debug"), logging::Level::Error},
        {"not a=valid", std::string("debug"), logging::Level::Info},
        {nullptr, std::string("x=loud"), logging::Level::Info},
        {nullptr, std::string("trace"), logging::Level::Trace},
    };
    for (const auto& c : cases) {
        EnvGuard g(c.env ? std::vector<std::pair<const char*, const char*>>{{kLogFilterEnv, c.env}}
                         : std::vector<std::pair<const char*, const char*>>{});
        config::TracingConfig section;
        section.filter = c.section;
        auto f = choose_filter(section);
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        EXPECT_TRUE(f.enabled(c.enabled_at, "x"));
        if (c.enabled_at != logging::Level::Trace) {
            EXPECT_FALSE(f.enabled(static_cast<logging::Level>(static_cast<int>(c.enabled_at) - 1), "x"));
        }
    }
}

TEST(TracingSetup, BridgeSwitchAndLevel) {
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
        config::TracingConfig section;
        section.ledger_bridge = c.section_bridge;
        section.ledger_level = c.section_level;
        EXPECT_EQ(ledger_bridge_enabled(section), c.enabled);
        EXPECT_EQ(ledger_bridge_level(section), c.level);
    }
}

TEST(TracingSetup, WritesJsonLinesToTheDailyFileAndBridgesToTheEventLog) {
    EnvGuard g(std::vector<std::pair<const char*, const char*>>{{"KORVANE_LEDGER_BRIDGE", "1"}});
    auto dir = std::filesystem::temp_directory_path() / ("korvane-tracing-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(event_log::install_facility(
        {.enabled = true, .source = "", .output = event_log::EventLogOutput::Both, .deliver = true}));

    config::TracingConfig section;
    section.silent = true;  // the log directory wins over silent
    ASSERT_TRUE(init_tracing_with(section, dir.string(), false));
    logging::warn("korvane::test", "disk low", {{"free", 3}, {"target", "field value"}});
    logging::debug("korvane::test", "not let through");
    logging::warn("event_log", "never bridged");

    std::ifstream in(dir / daily_log_file_name());
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["level"], "WARN");
    EXPECT_EQ(j["target"], "korvane::test");
    EXPECT_EQ(j["fields"]["message"], "disk low");
    EXPECT_EQ(j["fields"]["free"], 3);
    EXPECT_TRUE(j["timestamp"].get<std::string>().ends_with("Z"));

    auto q = event_log::drain_queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].event, "log");
    EXPECT_EQ(q[0].level, event_log::EventLevel::Warn);
    EXPECT_EQ(q[0].message, "disk low");
    EXPECT_EQ(q[0].detail, R"({"free":3,"target":"korvane::test"})");
    std::filesystem::remove_all(dir);
}

TEST(TracingSetup, BridgedRecordsCarryTheirFieldsAsSortedJson) {
    EnvGuard g(std::vector<std::pair<const char*, const char*>>{{"KORVANE_LEDGER_BRIDGE", "1"},
                                                                {"KORVANE_LEDGER_LEVEL", "debug"},
                                                                {kLogFilterEnv, "debug"}});
    ASSERT_TRUE(event_log::install_facility(
        {.enabled = true, .source = "", .output = event_log::EventLogOutput::Both, .deliver = true}));
    config::TracingConfig section;
    section.silent = true;
    ASSERT_TRUE(init_tracing_with(section, std::nullopt, false));

    logging::warn("korvane::a", "", {{"message", "from the field"}, {"a_count", 2}, {"line", "field"}});
    logging::debug("korvane::b", "plain", {{"ratio", std::nan("")}, {"ok", true}, {"tlevel", "x"}});
    logging::info("korvane::c", "m", {{"message", nlohmann::json{{"k", 1}}}, {"shape", nlohmann::json::array({1, 2})}});
    logging::error("korvane::d", "", {{"message", 5}});

    auto q = event_log::drain_queue();
    ASSERT_EQ(q.size(), 4u);
    struct Want {
        event_log::EventLevel level;
        std::string message;
        std::string detail;
    };
    const std::vector<Want> want = {
        {event_log::EventLevel::Warn, "from the field", R"({"a_count":2,"line":"field","target":"korvane::a"})"},
        {event_log::EventLevel::Info, "plain", R"({"ok":true,"ratio":null,"target":"korvane::b","tlevel":"debug"})"},
        {event_log::EventLevel::Info, R"({"k":1})", R"({"shape":"[1,2]","target":"korvane::c"})"},
        {event_log::EventLevel::Error, "", R"({"message":5,"target":"korvane::d"})"},
    };
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(q[i].event, "log");
        EXPECT_EQ(q[i].level, want[i].level) << i;
        EXPECT_EQ(q[i].message, want[i].message) << i;
        EXPECT_EQ(q[i].detail, want[i].detail) << i;
    }
}

TEST(TracingSetup, UnusableLogDirectoryFailsTheCommand) {
    auto r = init_tracing_with({}, std::string("/proc/no-such-dir/logs"), false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("initializing rolling file appender failed")) << r.error().message();
}

}  // namespace
}  // namespace korvane::services
