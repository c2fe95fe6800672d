#include "platform/sql/quote.hpp"

namespace korvane::platform::sql {

namespace {

Result<std::string> quote(std::string_view text, char mark, std::string_view what) {
    if (text.find('\0') != std::string_view::npos) return failf("{} contains a NUL byte", what);
    std::string out;
    out.reserve(text.size() + 2);
    out += mark;
    for (char c : text) {
        if (c == mark) out += mark;
        out += c;
    }
    out += mark;
    return out;
}

}  // namespace

Result<std::string> quote_identifier(std::string_view name) { return quote(name, '"', "SQL identifier"); }

Result<std::string> quote_literal(std::string_view text) { return quote(text, '\'', "SQL literal"); }

Result<std::string> path_literal(std::string_view path) {
    std::string escaped;
    escaped.reserve(path.size());
    for (char c : path) {
        if (c == '*' || c == '?' || c == '[') {
            escaped += '[';
            escaped += c;
            escaped += ']';
        } else {
            escaped += c;
        }
    }
    return quote_literal(escaped);
}

}  // namespace korvane::platform::sql
