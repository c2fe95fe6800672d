// Dependencies point downward only: platform <- event_log, formula_sql, generated <- services <- commands
// <- main. Within a level, a subsystem includes only itself (commands may also use commands/shared);
// platform modules include only the modules their CMake DEPS name, and those DEPS form no cycle.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Platform module name ("http") to the platform modules its CMake DEPS name directly.
using PlatformDeps = std::map<std::string, std::set<std::string>>;

const fs::path kSrc = fs::path(KORVANE_SOURCE_DIR) / "src";

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The directory a path belongs to for the rules: "platform/http", "services/ledger", "commands/query",
// "event_log", "main", ...; the top level alone where it has no subsystems below it.
struct Unit {
    std::string top;
    std::string sub;  // empty for event_log, formula_sql, generated and main
};

Unit unit_of(const std::string& rel) {
    const auto first = rel.find('/');
    if (first == std::string::npos) return {rel, ""};
    Unit u{rel.substr(0, first), ""};
    if (u.top == "platform" || u.top == "services" || u.top == "commands") {
        const auto second = rel.find('/', first + 1);
        if (second != std::string::npos) u.sub = rel.substr(first + 1, second - first - 1);
    }
    return u;
}

// The level of each top-level directory; an include may go to a lower level or stay in its own unit.
std::optional<int> level_of(const std::string& top) {
    static const std::map<std::string, int> levels = {
        {"platform", 0}, {"event_log", 1}, {"formula_sql", 1}, {"generated", 1}, {"type_inference", 1}, {"workbook_import", 1},
        {"services", 2}, {"commands", 3},  {"main", 4},
    };
    auto it = levels.find(top);
    if (it == levels.end()) return std::nullopt;
    return it->second;
}

bool platform_reaches(const PlatformDeps& deps, const std::string& from, const std::string& to) {
    std::set<std::string> seen;
    std::vector<std::string> todo{from};
    while (!todo.empty()) {
        std::string m = todo.back();
        todo.pop_back();
        if (m == to) return true;
        if (!seen.insert(m).second) continue;
        auto it = deps.find(m);
        if (it != deps.end()) todo.insert(todo.end(), it->second.begin(), it->second.end());
    }
    return false;
}

// Why `from` (a path under src/) may not include `to`, or nothing when it may.
std::optional<std::string> violation(const std::string& from, const std::string& to, const PlatformDeps& deps) {
    const Unit a = unit_of(from);
    const Unit b = unit_of(to);
    const auto la = level_of(a.top);
    const auto lb = level_of(b.top);
    if (!la) return "unknown top-level directory " + a.top + " (add it to the include rules)";
    if (!lb) return "include outside the known directories";
    if (*lb > *la) return a.top + " may not include " + b.top + " (dependencies point downward)";
    if (*lb < *la) return std::nullopt;
    if (a.top != b.top) return a.top + " may not include " + b.top + " (same level: sideways)";
    if (a.sub == b.sub) return std::nullopt;
    if (a.top == "commands" && b.sub == "shared") return std::nullopt;
    if (a.top == "platform") {
        if (platform_reaches(deps, a.sub, b.sub)) return std::nullopt;
        return "platform/" + a.sub + " does not depend on platform/" + b.sub + " in its CMake DEPS";
    }
    return a.top + "/" + a.sub + " may not include " + b.top + "/" + b.sub +
           " (sideways: move what both need down)";
}

// The platform modules named by a CMakeLists' `korvane_module(platform_x DEPS ...)`.
std::set<std::string> platform_deps_in(const std::string& cmake) {
    std::set<std::string> out;
    static const std::regex dep(R"(\bplatform_(\w+))");
    const auto call = cmake.find("korvane_module(");
    if (call == std::string::npos) return out;
    const std::string args = cmake.substr(call, cmake.find(')', call) - call);
    const auto start = args.find(" DEPS");
    if (start == std::string::npos) return out;
    const auto stop = args.find("TEST_DEPS", start);
    const std::string deps = args.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
    for (std::sregex_iterator it(deps.begin(), deps.end(), dep), end; it != end; ++it) out.insert((*it)[1]);
    return out;
}

PlatformDeps read_platform_deps() {
    PlatformDeps deps;
    for (const auto& e : fs::directory_iterator(kSrc / "platform")) {
        if (!e.is_directory()) continue;
        const fs::path cm = e.path() / "CMakeLists.txt";
        if (fs::exists(cm)) deps[e.path().filename().string()] = platform_deps_in(read_text(cm));
    }
    return deps;
}

// Every `#include "..."` at the start of a line: the including file (relative to src/) and the target.
std::vector<std::pair<std::string, std::string>> quoted_includes() {
    std::vector<std::pair<std::string, std::string>> out;
    static const std::regex inc(R"re(^\s*#\s*include\s*"([^"]+)")re");
    for (const auto& e : fs::recursive_directory_iterator(kSrc)) {
        if (!e.is_regular_file()) continue;
        const auto ext = e.path().extension();
        if (ext != ".hpp" && ext != ".cpp" && ext != ".h") continue;
        const std::string rel = fs::relative(e.path(), kSrc).generic_string();
        std::istringstream lines(read_text(e.path()));
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (std::regex_search(line, m, inc)) out.emplace_back(rel, m[1]);
        }
    }
    return out;
}

TEST(IncludeRules, DirectionsBetweenUnits) {
    const PlatformDeps deps = {{"base", {}}, {"json", {"base"}}, {"records", {"json"}}, {"http", {"records", "base"}}};
    struct Case {
        std::string from;
        std::string to;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"main/dispatcher.cpp", "commands/query/query.hpp", true},
        {"main/config/app_config.hpp", "services/ledger/config.hpp", true},
        {"commands/query/run.cpp", "services/ledger/config.hpp", true},
        {"commands/query/run.cpp", "commands/shared/common_args.hpp", true},
        {"commands/query/run.cpp", "commands/fetch/fetch.hpp", false},
        {"commands/shared/common_args.hpp", "commands/query/args.hpp", false},
        {"commands/fetch/fetch.cpp", "main/config/app_config.hpp", false},
        {"services/ledger/config.cpp", "event_log/event_log.hpp", true},
        {"services/ledger/config.cpp", "generated/generated.hpp", true},
        {"services/ledger/config.cpp", "services/keyvault/config.hpp", false},
        {"services/ledger/config.cpp", "commands/shared/common_args.hpp", false},
        {"services/api/config.cpp", "main/config/app_config.hpp", false},
        {"event_log/init.hpp", "main/config/app_config.hpp", false},
        {"event_log/init.hpp", "services/api/config.hpp", false},
        {"event_log/init.hpp", "platform/http/server.hpp", true},
        {"formula_sql/formula_sql.cpp", "event_log/event_log.hpp", false},
        {"generated/generated.hpp", "platform/records/record.hpp", true},
        {"platform/http/server.cpp", "platform/base/error.hpp", true},   // through records and json
        {"platform/http/server.cpp", "platform/json/json.hpp", true},
        {"platform/json/json.hpp", "platform/http/server.hpp", false},    // upward inside platform
        {"platform/base/error.hpp", "platform/records/record.hpp", false},
        {"platform/logging/setup.cpp", "event_log/event_log.hpp", false},
        {"platform/sql/sql.cpp", "platform/sql/quote.hpp", true},
        {"tools/x.cpp", "platform/base/error.hpp", false},                // unknown top-level directory
        {"platform/base/error.cpp", "nlohmann/json.hpp", false},
    };
    for (const auto& c : cases) {
        const auto v = violation(c.from, c.to, deps);
        EXPECT_EQ(!v.has_value(), c.allowed) << c.from << " -> " << c.to << (v ? ": " + *v : std::string());
    }
}

TEST(IncludeRules, EveryIncludeOfTheSourceTreeFollowsThem) {
    const PlatformDeps deps = read_platform_deps();
    ASSERT_TRUE(deps.contains("base"));
    const auto includes = quoted_includes();
    ASSERT_GT(includes.size(), 100u);
    for (const auto& [from, to] : includes) {
        if (!fs::exists(kSrc / to)) {
            ADD_FAILURE() << "src/" << from << " includes \"" << to << "\", which is not a file under src/";
            continue;
        }
        if (auto v = violation(from, to, deps)) ADD_FAILURE() << "src/" << from << " includes \"" << to << "\": " << *v;
    }
}

TEST(IncludeRules, PlatformModuleDependenciesFormNoCycle) {
    const PlatformDeps deps = read_platform_deps();
    for (const auto& [module, direct] : deps) {
        for (const auto& d : direct) {
            EXPECT_TRUE(deps.contains(d)) << "platform/" << module << " names a missing module platform_" << d;
            EXPECT_FALSE(platform_reaches(deps, d, module))
                << "platform/" << module << " and platform/" << d << " depend on each other";
        }
    }
}

}  // namespace
