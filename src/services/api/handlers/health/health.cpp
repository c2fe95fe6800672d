#include "services/api/handlers/health/health.hpp"

#include "platform/async/async.hpp"
#include "platform/http/typed.hpp"
#include "services/api/state.hpp"

#ifndef KORVANE_GIT_SHA
#define KORVANE_GIT_SHA "unknown"
#endif
#ifndef KORVANE_GIT_BRANCH
#define KORVANE_GIT_BRANCH "unknown"
#endif
#ifndef KORVANE_GIT_DIRTY
#define KORVANE_GIT_DIRTY 0
#endif
#ifndef KORVANE_BUILD_TIME
#define KORVANE_BUILD_TIME "unknown"
#endif
#ifndef KORVANE_BUILD_PROFILE
#define KORVANE_BUILD_PROFILE "debug"
#endif

namespace korvane::api::handlers::health {

namespace http = platform::http;
using platform::async::Task;

std::uint64_t uptime_secs(platform::time::Instant started, platform::time::Instant now) {
    if (now <= started) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - started).count());
}

const BuildInfo& build_info() {
    static const BuildInfo info = [] {
        BuildInfo b;
        b.name = "korvane";
        b.version = std::string(api_version);
        b.git_sha = KORVANE_GIT_SHA;
        b.git_sha_short = b.git_sha == "unknown" ? b.git_sha : b.git_sha.substr(0, 8);
        b.git_branch = KORVANE_GIT_BRANCH;
        b.git_dirty = KORVANE_GIT_DIRTY != 0;
        b.build_time = KORVANE_BUILD_TIME;
        b.profile = KORVANE_BUILD_PROFILE;
        return b;
    }();
    return info;
}

http::Route health(const std::shared_ptr<ApiState>& state) {
    return http::handle(state, [](http::State<ApiState> s) -> Task<Result<HealthResponse>> {
        co_return HealthResponse{"ok", s->version, uptime_secs(s->started_at, platform::time::now())};
    });
}

http::Route version() {
    return http::handle([]() -> Task<Result<BuildInfo>> { co_return build_info(); });
}

}  // namespace korvane::api::handlers::health
