#include "services/browse/core/stamp.hpp"

#include <cerrno>
#include <utility>

namespace korvane::browse {

Result<std::size_t> DigestingFileWriter::write(std::string_view bytes) {
    const ssize_t n = env_->write(file_.fd(), bytes.data(), bytes.size());
    if (n < 0) return std::unexpected(Error("write", platform::env::os_error(errno)));
    const auto accepted = static_cast<std::size_t>(n);
    digest_.update(bytes.substr(0, accepted));
    return accepted;
}

}  // namespace korvane::browse
