#include <algorithm>
#include <cctype>

#include "platform/objstore/objstore.hpp"

#include "platform/text/text.hpp"

namespace korvane::platform::objstore {
namespace {

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
    // Leading and trailing C0 controls and spaces are dropped, as browsers do.
    auto b = text.find_first_not_of(" \t\n\r\f\v");
    if (b == std::string_view::npos) return fail("relative URL without a base");
    text = text.substr(b, text.find_last_not_of(" \t\n\r\f\v") - b + 1);
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return fail("relative URL without a base");
    std::size_t i = 1;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' || text[i] == '-' ||
                               text[i] == '.'))
        ++i;
    if (i >= text.size() || text[i] != ':') return fail("relative URL without a base");
    Url url;
    url.scheme.assign(text.substr(0, i));
    std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string rest(text.substr(i + 1));
    bool special = is_special(url.scheme);
    if (special) std::replace(rest.begin(), rest.end(), '\\', '/');
    if (rest.starts_with("//")) {
        std::size_t end = rest.find_first_of("/?#", 2);
        std::string authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        rest = end == std::string::npos ? std::string() : rest.substr(end);
        if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
        if (!authority.starts_with('[')) {
            if (auto colon = authority.rfind(':'); colon != std::string::npos) {
                std::string_view port(authority.data() + colon + 1, authority.size() - colon - 1);
                if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
                    return fail("invalid port number");
                authority.erase(colon);
            }
        }
        for (unsigned char c : authority)
            if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == '^' || c == '|' || c == '%')
                return fail("invalid domain character");
        if (special)
            std::transform(authority.begin(), authority.end(), authority.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!authority.empty()) url.host = authority;
        else if (special && url.scheme != "file") return fail("empty host");
    } else if (special && url.scheme != "file") {
        return fail("empty host");
    }
    url.path = rest.substr(0, rest.find_first_of("?#"));
    return url;
}

Result<std::string> object_path_from_url_path(std::string_view url_path) {
    std::string decoded;
    decoded.reserve(url_path.size());
    for (std::size_t i = 0; i < url_path.size(); ++i) {
        if (url_path[i] == '%' && i + 2 < url_path.size()) {
            int hi = hex_value(url_path[i + 1]), lo = hex_value(url_path[i + 2]);
            if (hi >= 0 && lo >= 0) {
                decoded.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        decoded.push_back(url_path[i]);
    }
    if (!text::is_valid_utf8(decoded))
        return failf("Unable to convert URL \"{}\" to object store path: invalid UTF-8", url_path);
    std::string_view p = decoded;
    if (p.starts_with('/')) p.remove_prefix(1);
    if (p.ends_with('/')) p.remove_suffix(1);
    if (p.empty()) return std::string();
    std::size_t start = 0;
    for (;;) {
        std::size_t end = p.find('/', start);
        std::string_view seg = p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (seg.empty()) return failf("Path \"{}\" contained empty path segment", p);
        if (seg == "." || seg == "..") return failf("Path \"{}\" contained illegal path segment \"{}\"", p, seg);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::string(p);
}

}  // namespace korvane::platform::objstore
