// Liveness and build identity: the two public endpoints that need neither store nor caller.
// Depends on the API state (start time, version) and the HTTP kit only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/router.hpp"
#include "platform/records/record.hpp"
#include "platform/time/time.hpp"

namespace korvane::api {
struct ApiState;
}

namespace korvane::api::handlers::health {

struct HealthResponse {
    std::string status;
    std::string version;
    std::uint64_t uptime_secs = 0;
};
KORVANE_RECORD(HealthResponse, "HealthResponse", refuse_unknown, field("status", &HealthResponse::status),
               field("version", &HealthResponse::version), field("uptime_secs", &HealthResponse::uptime_secs))

struct BuildInfo {
    std::string name;
    std::string version;
    std::string git_sha;
    std::string git_sha_short;
    std::string git_branch;
    bool git_dirty = false;
    std::string build_time;
    std::string profile;
};
KORVANE_RECORD(BuildInfo, "BuildInfo", refuse_unknown, field("name", &BuildInfo::name),
               field("version", &BuildInfo::version), field("git_sha", &BuildInfo::git_sha),
               field("git_sha_short", &BuildInfo::git_sha_short), field("git_branch", &BuildInfo::git_branch),
               field("git_dirty", &BuildInfo::git_dirty), field("build_time", &BuildInfo::build_time),
               field("profile", &BuildInfo::profile))

// Whole seconds from `started` to `now`; 0 when the clock went back.
std::uint64_t uptime_secs(platform::time::Instant started, platform::time::Instant now);
// Fixed when the executable is built.
const BuildInfo& build_info();

// GET /health
platform::http::Route health(const std::shared_ptr<ApiState>& state);
// GET /version
platform::http::Route version();

}  // namespace korvane::api::handlers::health
