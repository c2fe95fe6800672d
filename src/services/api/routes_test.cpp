#include "services/api/routes.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace korvane::api {
namespace {

TEST(RouteTable, EveryPathOnceWithItsGuardAndLimits) {
    std::set<std::pair<std::string, std::string>> pairs;
    std::set<std::string> public_paths, protected_paths;
    std::size_t public_methods = 0, protected_methods = 0;
    for (const auto& r : route_rows()) {
        EXPECT_TRUE(pairs.emplace(std::string(r.methods), std::string(r.path)).second) << r.methods << " " << r.path;
        if (r.guard == Guard::public_) {
            public_paths.emplace(r.path);
            ++public_methods;
        } else {
            protected_paths.emplace(r.path);
            ++protected_methods;
        }
    }
    // 13 public paths; 276 protected paths with 334 method routes plus the library's 31 with 38.
    EXPECT_EQ(public_paths.size(), 13u);
    EXPECT_EQ(public_methods, 13u);
    EXPECT_EQ(protected_paths.size(), 276u + 31u);
    EXPECT_EQ(protected_methods, 334u + 38u);
    for (const auto& p : public_paths) EXPECT_EQ(protected_paths.count(p), 0u) << p;

    auto limit_of = [](std::string_view m, std::string_view p) -> std::optional<std::size_t> {
        for (const auto& r : route_rows())
            if (r.methods == m && r.path == p) return r.body_limit;
        ADD_FAILURE() << "no route " << m << " " << p;
        return std::nullopt;
    };
    const std::size_t mib = 1024 * 1024;
    EXPECT_EQ(limit_of("POST", "/v3/table/apply"), 256 * mib);
    EXPECT_EQ(limit_of("GET", "/v3/table/export.xlsx"), 256 * mib);
    EXPECT_EQ(limit_of("POST", "/smart-import/sessions/:id/sources"), 512 * mib);
    EXPECT_EQ(limit_of("POST", "/fs/upload"), SIZE_MAX);
    EXPECT_EQ(limit_of("PUT", "/storage/operations/:id/content"), SIZE_MAX);
    EXPECT_EQ(limit_of("POST", "/v3/table/window"), std::nullopt);
    EXPECT_EQ(limit_of("ANY", "/svc/:id/*rest"), std::nullopt);
}

}  // namespace
}  // namespace korvane::api
