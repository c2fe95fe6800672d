#include "services/api/workspace_paths.hpp"

#include <string>
#include <system_error>

#include "platform/crypto/crypto.hpp"
#include "platform/text/text.hpp"
#include "services/api/handlers/health/health.hpp"
#include "services/api/state.hpp"

namespace korvane::api {

namespace fs = std::filesystem;

WorkspaceDirs workspace_dir_with_outputs(const fs::path& root, std::int64_t owner_user_id, std::string_view slug) {
    fs::path ws = root / std::to_string(owner_user_id) / fs::path(std::string(slug));
    return WorkspaceDirs{ws, ws / "outputs"};
}

fs::path workspace_import_path(const fs::path& outputs, const fs::path& source, std::string_view stem) {
    std::string text = platform::text::to_utf8_lossy(source.native());
    std::string digest = platform::crypto::hex_lower(platform::crypto::sha256(text)).substr(0, 12);
    return outputs / "imports" / (std::string(stem) + "-" + digest);
}

std::uint64_t server_uptime_secs(const ApiState& state) {
    return handlers::health::uptime_secs(state.started_at, platform::time::now());
}

Result<WorkspaceDirs> ensure_workspace_outputs_dir(const ApiState& state, std::int64_t owner_user_id,
                                                   std::string_view slug) {
    auto dirs = workspace_dir_with_outputs(state.settings.workspaces_root, owner_user_id, slug);
    std::error_code ec;
    fs::create_directories(dirs.outputs, ec);
    if (ec) {
        return std::unexpected(Error("create workspace outputs dir " + dirs.outputs.string(),
                                     Error(ErrorKind::Io, ec.message())));
    }
    return dirs;
}

}  // namespace korvane::api
