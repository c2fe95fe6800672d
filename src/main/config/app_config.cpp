#include "main/config/app_config.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform/base/text.hpp"
#include "platform/base/once_cell.hpp"
#include "platform/base/text.hpp"

namespace korvane::config {

using text::is_valid_utf8;
namespace {

OnceCell<AppConfig>& config_cell() {
    static OnceCell<AppConfig> cell;
    return cell;
}

Error os_error(int err) { return Error(fmt::format("{} (os error {})", std::strerror(err), err)); }

// The whole file as bytes, or the OS error.
Result<std::string> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(os_error(err));
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

}  // namespace

Result<AppConfig> load_app_config(const std::optional<std::string>& path) {
    if (!path) return AppConfig{};
    auto text = read_file(*path);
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
