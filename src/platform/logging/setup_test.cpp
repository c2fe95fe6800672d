#include "platform/logging/setup.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>


namespace korvane::logging {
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
        logging::TracingConfig section;
        section.filter = c.section;
        auto f = choose_filter(section);
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        EXPECT_TRUE(f.enabled(c.enabled_at, "x"));
        if (c.enabled_at != logging::Level::Trace) {
            EXPECT_FALSE(f.enabled(static_cast<logging::Level>(static_cast<int>(c.enabled_at) - 1), "x"));
        }
    }
}

TEST(TracingSetup, UnusableLogDirectoryFailsTheCommand) {
    auto r = init_logging({}, std::string("/proc/no-such-dir/logs"), false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("initializing rolling file appender failed")) << r.error().message();
}

}  // namespace
}  // namespace korvane::logging
