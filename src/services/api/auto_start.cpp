#include "services/api/auto_start.hpp"

#include "platform/logging/logging.hpp"

namespace korvane::api {

namespace async = platform::async;

async::Task<void> auto_start_services(std::vector<std::string> kinds, std::shared_ptr<ApiState>) {
    for (const auto& kind : kinds) {
        logging::error("korvane::services::api", "auto_start failed",
                       {{"kind", kind}, {"error", "the service supervisor is not built into this server yet"}});
    }
    co_return;
}

void start_auto_start(std::vector<std::string> kinds, const std::shared_ptr<ApiState>& state) {
    if (kinds.empty()) return;
    async::spawn(auto_start_services(std::move(kinds), state));
}

}  // namespace korvane::api
