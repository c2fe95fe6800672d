#include "main/config/app_config.hpp"

#include "platform/text/text.hpp"
#include "platform/base/once_cell.hpp"

namespace korvane::config {

using platform::text::is_valid_utf8;
using platform::text::read_file;

namespace {

OnceCell<AppConfig>& config_cell() {
    static OnceCell<AppConfig> cell;
    return cell;
}

// Far above any real configuration; a path naming a huge file fails instead of filling memory.
constexpr std::size_t kMaxConfigBytes = 16u << 20;

}  // namespace

Result<AppConfig> load_app_config(const std::optional<std::string>& path) {
    if (!path) return AppConfig{};
    auto text = read_file(*path, kMaxConfigBytes);
    if (!text) return std::unexpected(Error(fmt::format("reading config file {}", *path), std::move(text.error())));
    if (!is_valid_utf8(*text)) {
        return std::unexpected(
            Error(fmt::format("reading config file {}", *path), Error("stream did not contain valid UTF-8")));
    }
    auto config = parse_app_config_toml(*text);
    if (!config) return std::unexpected(Error(fmt::format("parsing config file {}", *path), std::move(config.error())));
    return config;
}

Result<AppConfig> parse_app_config_toml(std::string_view text) {
    return platform::records::parse_toml_record<AppConfig>(text);
}

void store_app_config(AppConfig config) { config_cell().set(std::move(config)); }

const AppConfig& app_config() {
    return config_cell().get_or_init([] { return AppConfig{}; });
}

}  // namespace korvane::config
