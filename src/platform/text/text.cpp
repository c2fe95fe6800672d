#include "platform/text/text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include <cstring>

#include <fmt/format.h>

namespace korvane::platform::text {

std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_valid_utf8(std::string_view text) { return !find_utf8_error(text).has_value(); }

std::string_view trim_unicode_ws(std::string_view text) {
    std::size_t begin = 0;
    char32_t cp;
    while (begin < text.size()) {
        const std::size_t n = decode_utf8(text, begin, cp);
        if (n == 0 || !is_white_space(cp)) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const std::size_t n = decode_utf8(text, start, cp);
        if (n != end - start || !is_white_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::optional<Utf8Error> find_utf8_error(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (len == 0) return Utf8Error{i, 1};
        // The second byte's range excludes overlong forms, surrogates and code points past U+10FFFF.
        const unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
        for (std::size_t good = 1; good < len; ++good) {
            if (i + good >= s.size()) return Utf8Error{i, 0};
            const auto b = static_cast<unsigned char>(s[i + good]);
            const bool ok = good == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
            if (!ok) return Utf8Error{i, good};
        }
        i += len;
    }
    return std::nullopt;
}

std::string to_utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (auto bad = find_utf8_error(s)) {
        out.append(s.substr(0, bad->valid_up_to));
        out += "\xEF\xBF\xBD";
        s.remove_prefix(bad->error_len == 0 ? s.size() : bad->valid_up_to + bad->error_len);
    }
    out.append(s);
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

namespace {

// The system's form of an OS failure.
Error os_error(int err) { return Error(fmt::format("{} (os error {})", std::strerror(err), err)); }

// Components as a path reader sees them: "/" for the root, "." only in front, no empty ones.
std::vector<std::string_view> path_components(std::string_view p) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    if (!p.empty() && p[0] == '/') {
        out.push_back("/");
        i = 1;
    }
    bool first = true;
    while (i <= p.size()) {
        const std::size_t end = std::min(p.find('/', i), p.size());
        const std::string_view part = p.substr(i, end - i);
        if (!part.empty() && !(part == "." && !(first && out.empty()))) out.push_back(part);
        first = false;
        i = end + 1;
    }
    return out;
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes, env::Env& os) {
    // Non-blocking, so that a FIFO without a writer reads as empty instead of hanging.
    const int fd = os.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(os_error(errno));
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = os.read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            os.close(fd);
            return std::unexpected(os_error(err));
        }
        if (n == 0) break;
        if (static_cast<std::size_t>(n) > max_bytes - data.size()) {
            os.close(fd);
            return failf("file is larger than {} bytes", max_bytes);
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    os.close(fd);
    return data;
}

}  // namespace korvane::platform::text
