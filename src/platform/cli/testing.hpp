// Helpers for the option-set tests: golden help files and word lists.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "platform/cli/option_set.hpp"

namespace korvane::platform::cli::testing {

using Words = std::vector<std::string>;

inline platform::cli::EnvLookup env_of(std::map<std::string, std::string> vars = {}) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// The golden file `name` in `dir` (relative to the source tree), with "{ncpu}" standing for this
// machine's processor count.
inline std::string golden(std::string_view dir, std::string_view name) {
    std::string path = std::string(KORVANE_SOURCE_DIR) + "/" + std::string(dir) + "/" + std::string(name);
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "missing golden file " << path;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    const std::string mark = "{ncpu}";
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
        text.replace(at, mark.size(), logical_processor_count_text());
    return text;
}

// The message line of a parse error, checked to end the process with status 2 and the usage.
template <class T>
std::string error_message(const std::expected<T, platform::cli::Exit>& r, std::string_view usage) {
    EXPECT_FALSE(r.has_value());
    if (r) return {};
    EXPECT_EQ(r.error().status, 2);
    const std::string& t = r.error().text;
    std::string tail = fmt::format("\n\nUsage: {}\n\nFor more information, try '--help'.\n", usage);
    EXPECT_TRUE(t.starts_with("error: ")) << t;
    EXPECT_TRUE(t.ends_with(tail)) << t;
    if (!t.starts_with("error: ") || !t.ends_with(tail)) return t;
    return t.substr(7, t.size() - 7 - tail.size());
}

template <class T>
void expect_stdout_exit(const std::expected<T, platform::cli::Exit>& r, const std::string& text) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 0);
    EXPECT_EQ(r.error().text, text);
}

}  // namespace korvane::platform::cli::testing
