#include <algorithm>
#include <chrono>
#include <ctime>

#include "commands/fetch/fetch.hpp"
#include "platform/time/time.hpp"

namespace korvane::commands::fetch {
namespace {

// Columns a character takes on a terminal: 2 for East Asian wide and full-width ranges, 0 for combining marks.
std::size_t char_width(std::uint32_t cp) {
    if (cp == 0) return 0;
    if ((cp >= 0x0300 && cp <= 0x036f) || (cp >= 0x200b && cp <= 0x200f) || (cp >= 0xfe00 && cp <= 0xfe0f)) return 0;
    if ((cp >= 0x1100 && cp <= 0x115f) || (cp >= 0x2e80 && cp <= 0xa4cf) || (cp >= 0xac00 && cp <= 0xd7a3) ||
        (cp >= 0xf900 && cp <= 0xfaff) || (cp >= 0xfe30 && cp <= 0xfe4f) || (cp >= 0xff00 && cp <= 0xff60) ||
        (cp >= 0xffe0 && cp <= 0xffe6) || (cp >= 0x1f300 && cp <= 0x1f64f) || (cp >= 0x1f900 && cp <= 0x1f9ff) ||
        (cp >= 0x20000 && cp <= 0x3fffd))
        return 2;
    return 1;
}

std::size_t display_width(std::string_view s) {
    std::size_t w = 0;
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
        if (i + n > s.size()) n = 1;
        std::uint32_t cp = n == 1 ? c : (n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07);
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        w += char_width(cp);
        i += n;
    }
    return w;
}

std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
        auto nl = s.find('\n');
        out.push_back(s.substr(0, nl));
        if (nl == std::string_view::npos) return out;
        s.remove_prefix(nl + 1);
    }
}

}  // namespace

std::string group_digits(std::uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string worker_log_prefix(std::uint64_t worker_number) {
    return fmt::format("{}  P{:02}", platform::time::time_of_day_ms(platform::time::now()), worker_number);
}

std::string pretty_table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths(header.size(), 0);
    auto measure = [&](const std::vector<std::string>& cells) {
        for (std::size_t c = 0; c < widths.size() && c < cells.size(); ++c)
            for (auto line : split_lines(cells[c])) widths[c] = std::max(widths[c], display_width(line));
    };
    measure(header);
    for (const auto& r : rows) measure(r);
    std::string border = "+";
    for (std::size_t w : widths) border += std::string(w + 2, '-') + "+";
    std::string out = border;
    auto emit = [&](const std::vector<std::string>& cells) {
        std::vector<std::vector<std::string_view>> lines;
        std::size_t height = 1;
        for (std::size_t c = 0; c < widths.size(); ++c) {
            lines.push_back(split_lines(c < cells.size() ? std::string_view(cells[c]) : std::string_view()));
            height = std::max(height, lines.back().size());
        }
        for (std::size_t l = 0; l < height; ++l) {
            out += "\n|";
            for (std::size_t c = 0; c < widths.size(); ++c) {
                std::string_view text = l < lines[c].size() ? lines[c][l] : std::string_view();
                out += " ";
                out += text;
                out += std::string(widths[c] - display_width(text) + 1, ' ');
                out += "|";
            }
        }
    };
    if (header.empty()) return "++\n++";
    emit(header);
    out += "\n" + border;
    for (const auto& r : rows) emit(r);
    out += "\n" + border;
    return out;
}

}  // namespace korvane::commands::fetch
