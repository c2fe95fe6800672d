#include <filesystem>

#include "commands/shared/data_io.hpp"
#include "platform/env/env.hpp"
#include "platform/logging/logging.hpp"

namespace korvane::commands::shared {

namespace env = platform::env;
namespace stdfs = std::filesystem;

Status ensure_parent_dir(std::string_view path) {
    if (is_remote_path(path)) return {};
    if (path.starts_with("file://")) path.remove_prefix(7);
    stdfs::path parent = stdfs::path(path).parent_path();
    if (parent.empty()) return {};
    return env::create_dirs(env::system_env(), parent);
}

Task<Status> upload_outputs(const RunStores& stores, std::vector<PendingUpload> uploads, std::string_view log_target) {
    struct Cleanup {
        std::vector<PendingUpload>& files;
        ~Cleanup() {
            for (const auto& f : files) (void)env::remove_file(env::system_env(), f.local);
        }
    } cleanup{uploads};
    for (std::size_t i = 0; i < uploads.size(); ++i) {
        std::optional<Error> failed;
        {
            Status up = co_await upload_file(stores.registry, uploads[i].url, uploads[i].local);
            if (!up) failed = std::move(up.error());
        }
        if (!failed) continue;
        // The formats already uploaded go again: a failed run leaves no output behind.
        for (std::size_t j = 0; j < i; ++j) {
            Status gone = co_await remove_object(stores.registry, uploads[j].url);
            if (!gone)
                logging::warn(log_target, fmt::format("could not remove {} after a failed upload: {}", uploads[j].url,
                                                      gone.error().chain_text()));
        }
        co_return std::unexpected(std::move(*failed));
    }
    co_return Status{};
}

}  // namespace korvane::commands::shared
