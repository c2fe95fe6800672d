#include "services/api/auto_start.hpp"

#include "platform/logging/logging.hpp"

namespace korvane::api {

namespace async = platform::async;

async::Task<void> auto_start_services(std::vector<std::string> kinds, std::shared_ptr<ApiState>) {
    for (const auto& kind : kinds) {
        logging::warn("korvane::services::api", "auto_start: this service cannot start yet (the service supervisor is not built)",
                      {{"kind", kind}});
    }
    co_return;
}

void start_auto_start(std::vector<std::string> kinds, const std::shared_ptr<ApiState>& state) {
    if (kinds.empty()) return;
    async::spawn(auto_start_services(std::move(kinds), state));
}

}  // namespace korvane::api
