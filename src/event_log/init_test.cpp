#include "event_log/init.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korvane::event_log {
namespace {

class Env {
public:
    Env(std::vector<std::pair<const char*, const char*>> vars) {
        for (const char* n : kNames) unsetenv(n);
        for (auto [k, v] : vars) setenv(k, v, 1);
    }
    ~Env() {
        for (const char* n : kNames) unsetenv(n);
    }

private:
    static constexpr const char* kNames[] = {"KORVANE_EVENT_LOG_ENABLED", "KORVANE_EVENT_LOG_LEDGER_URL",
                                             "KORVANE_EVENT_LOG_API_TOKEN", "KORVANE_EVENT_LOG_SCHEMA",
                                             "KORVANE_EVENT_LOG_SOURCE"};
};

TEST(EventLogEnv, OverlaysTheSectionByTheVariableRules) {
    struct Case {
        const char* name;
        std::optional<bool> file_enabled;
        std::vector<std::pair<const char*, const char*>> vars;
        bool enabled;
        bool deliver;
    };
    const std::vector<Case> cases = {
        {"nothing set", std::nullopt, {}, false, false},
        {"url from env", std::nullopt, {{"KORVANE_EVENT_LOG_LEDGER_URL", "http://127.0.0.1:1"}}, true, true},
        {"Yes with blanks", false, {{"KORVANE_EVENT_LOG_ENABLED", " Yes "}}, true, false},
        {"unknown word ignored", true, {{"KORVANE_EVENT_LOG_ENABLED", "maybe"}}, true, false},
        {"blank turns it off", true, {{"KORVANE_EVENT_LOG_ENABLED", "   "}}, false, false},
        {"blank url ignored", std::nullopt, {{"KORVANE_EVENT_LOG_LEDGER_URL", "  "}}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env(c.vars);
        event_log::EventLogConfig section;
        section.enabled = c.file_enabled;
        auto s = resolve_settings(apply_event_log_env(section));
        EXPECT_EQ(s.enabled, c.enabled);
        EXPECT_EQ(s.deliver, c.deliver);
    }
}

TEST(EventLogEnv, KeepsTheFileValuesUnderBlankVariablesAndUsesValuesUntrimmed) {
    Env env({{"KORVANE_EVENT_LOG_SCHEMA", " "}, {"KORVANE_EVENT_LOG_LEDGER_URL", "http://h/ "},
             {"KORVANE_EVENT_LOG_SOURCE", "svc"}});
    event_log::EventLogConfig section;
    section.schema = "mine";
    auto s = apply_event_log_env(section);
    EXPECT_EQ(s.schema, "mine");
    EXPECT_EQ(s.ledger_url, "http://h/ ");
    EXPECT_EQ(s.source, "svc");
    EXPECT_EQ(section.ledger_url, std::nullopt);  // the stored section is left alone

    event_log::EventLogConfig tracing_only;
    tracing_only.ledger_url = "http://h";
    tracing_only.output = event_log::EventLogOutputSetting::tracing;
    auto t = resolve_settings(tracing_only);
    EXPECT_TRUE(t.enabled);
    EXPECT_FALSE(t.deliver);
}

}  // namespace
}  // namespace korvane::event_log
