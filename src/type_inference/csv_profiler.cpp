#include "type_inference/csv_profiler.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/text/text.hpp"

namespace korvane::type_inference {

namespace ti = ::korvane::type_inference;

namespace {

// Reads lines ending at "\n" (a "\r" before it dropped) through an 8 KiB buffer.
class LineReader {
public:
    explicit LineReader(std::FILE* f) : f_(f) { std::setvbuf(f_, nullptr, _IOFBF, 8192); }
    ~LineReader() { std::fclose(f_); }
    // False at the end; `error` set on an input error.
    bool next(std::string& line, bool& error) {
        line.clear();
        error = false;
        int c;
        bool any = false;
        while ((c = std::getc(f_)) != EOF) {
            any = true;
            if (c == '\n') break;
            line += char(c);
        }
        if (c == EOF && std::ferror(f_)) {
            error = true;
            return true;
        }
        if (!any) return false;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    }

private:
    std::FILE* f_;
};

bool is_null_value(std::string_view v) {
    if (v.empty() || v == "\\N") return true;
    if (v.size() != 4) return false;
    std::string l(v);
    for (char& c : l) c = char(std::tolower(static_cast<unsigned char>(c)));
    return l == "null";
}

bool is_empty_value(std::string_view v) {
    if (v == "-" || v == ".") return true;
    std::string l(v);
    for (char& c : l) c = char(std::tolower(static_cast<unsigned char>(c)));
    return l == "na" || l == "n/a";
}

std::string shortest(double d) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

// Rust-style float reading: sign, digits, point, exponent, or inf/infinity/nan in any case.
std::optional<double> parse_f64(std::string_view v) {
    std::string_view b = v;
    if (!b.empty() && (b[0] == '+' || b[0] == '-')) b.remove_prefix(1);
    std::string l(b);
    for (char& c : l) c = char(std::tolower(static_cast<unsigned char>(c)));
    bool neg = !v.empty() && v[0] == '-';
    if (l == "inf" || l == "infinity") return neg ? -INFINITY : INFINITY;
    if (l == "nan") return std::nan("");
    if (b.empty() || (b[0] != '.' && (b[0] < '0' || b[0] > '9'))) return std::nullopt;
    double d = 0;
    auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), d);
    if (p != b.data() + b.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) return std::nullopt;
    if (ec == std::errc::result_out_of_range) d = std::strtod(std::string(b).c_str(), nullptr);
    return neg ? -d : d;
}

std::string cut_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        char32_t cp;
        std::size_t len = platform::text::decode_utf8(s, i, cp);
        i += len ? len : 1;
        ++count;
    }
    return std::string(s.substr(0, i));
}

struct ColumnState {
    ti::InferredType type = ti::InferredType::null();
    std::uint64_t nulls = 0, empties = 0, total = 0;
    std::vector<std::string> samples;
    std::optional<double> min, max;
    std::vector<Violation> violations;
};

std::string pad(std::string_view s, std::size_t width, bool right = false) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t len = platform::text::decode_utf8(s, i, cp);
        i += len ? len : 1;
        ++chars;
    }
    std::string fill(chars < width ? width - chars : 0, ' ');
    return right ? fill + std::string(s) : std::string(s) + fill;
}

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

std::string Violation::text() const {
    return fmt::format("row {}, column '{}': expected {} but got '{}'", row, column, expected, value);
}

std::vector<std::string> split_csv_line(std::string_view line, char delimiter) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (char c : line) {
        if (c == '"') quoted = !quoted;
        else if (c == delimiter && !quoted) out.emplace_back();
        else out.back() += c;
    }
    return out;
}

Result<CsvProfile> profile_csv(const std::string& path, char delimiter, bool has_header,
                               std::optional<std::uint64_t> row_limit) {
    const std::uint64_t limit = row_limit.value_or(10000);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::unexpected(Error(fmt::format("cannot open {}", path), Error(std::strerror(errno))));
    struct stat st;
    if (::fstat(fileno(f), &st) != 0) {
        int e = errno;
        std::fclose(f);
        return fail(std::strerror(e));
    }
    LineReader reader(f);
    CsvProfile profile;
    profile.file = path;
    profile.size_bytes = std::uint64_t(st.st_size);
    std::vector<std::string> names;
    std::string line;
    bool error = false;
    if (has_header) {
        if (!reader.next(line, error) || error || !platform::text::is_valid_utf8(line)) return fail("CSV file is empty");
        names = split_csv_line(line, delimiter);
    }
    std::optional<std::size_t> width;
    std::vector<ColumnState> cols;
    std::uint64_t taken = 0;
    bool cut = false;
    while (true) {
        if (taken >= limit) {
            cut = true;
            break;
        }
        if (!reader.next(line, error)) break;
        ++taken;
        if (error || !platform::text::is_valid_utf8(line)) {
            if (error) break;
            continue;
        }
        auto fields = split_csv_line(line, delimiter);
        if (!width) {
            width = fields.size();
            cols.resize(*width);
            if (!has_header)
                for (std::size_t i = 0; i < *width; ++i) names.push_back(fmt::format("col_{}", i));
        }
        for (std::size_t i = 0; i < fields.size() && i < *width; ++i) {
            ColumnState& c = cols[i];
            ++c.total;
            std::string v(platform::text::trim_unicode_ws(fields[i]));
            if (is_null_value(v)) {
                ++c.nulls;
                continue;
            }
            if (is_empty_value(v)) {
                ++c.empties;
                continue;
            }
            ti::InferredType cls = ti::infer_value_type(v);
            if (c.samples.size() < 5 && std::find(c.samples.begin(), c.samples.end(), v) == c.samples.end())
                c.samples.push_back(v);
            if (auto d = parse_f64(v)) {
                if (!c.min || std::isnan(*c.min) || *d < *c.min) c.min = *d;
                if (!c.max || std::isnan(*c.max) || *d > *c.max) c.max = *d;
            }
            using K = ti::InferredType::Kind;
            if (c.type.kind() == K::Null) {
                c.type = cls;
            } else if (c.type.kind() == cls.kind()) {
            } else if (auto m = ti::merge_types(c.type, cls)) {
                c.type = *m;
            } else if (c.violations.size() < 10) {
                c.violations.push_back(Violation{taken, names.size() > i ? names[i] : fmt::format("col_{}", i),
                                                 c.type.display(), cut_chars(v, 50)});
            }
        }
    }
    if (cut) {
        std::FILE* again = std::fopen(path.c_str(), "rb");
        if (!again) return fail(std::strerror(errno));
        LineReader counter(again);
        std::uint64_t lines = 0;
        while (counter.next(line, error)) {
            if (error) return fail("read error while counting lines");
            ++lines;
        }
        profile.rows = has_header ? (lines > 0 ? lines - 1 : 0) : lines;
    } else {
        profile.rows = taken;
    }
    profile.column_count = names.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
        ColumnProfile cp;
        cp.name = names[i];
        cp.index = i;
        if (!width || i >= *width) {
            cp.type = ti::InferredType::text();
        } else {
            ColumnState& c = cols[i];
            cp.type = c.violations.empty() ? c.type : ti::InferredType::mixed(c.type, c.violations.size());
            cp.nulls = c.nulls;
            cp.empties = c.empties;
            cp.total = c.total;
            cp.samples = c.samples;
            if (c.min) cp.min = shortest(*c.min);
            if (c.max) cp.max = shortest(*c.max);
            cp.violations = c.violations;
        }
        profile.columns.push_back(std::move(cp));
    }
    return profile;
}

nlohmann::ordered_json CsvProfile::to_json() const {
    nlohmann::ordered_json cols = nlohmann::ordered_json::array();
    std::size_t issues = 0;
    for (const auto& c : columns) {
        nlohmann::ordered_json o = nlohmann::ordered_json::object();
        o["empties"] = c.empties;
        o["issues"] = c.violations.size();
        if (c.max) o["max"] = *c.max;
        if (c.min) o["min"] = *c.min;
        o["name"] = c.name;
        o["nulls"] = c.nulls;
        if (!c.samples.empty()) o["samples"] = c.samples;
        o["total"] = c.total;
        o["type"] = c.type.display();
        if (!c.violations.empty()) {
            nlohmann::ordered_json v = nlohmann::ordered_json::array();
            for (const auto& x : c.violations) v.push_back(x.text());
            o["violations"] = v;
        }
        issues += !c.violations.empty();
        cols.push_back(std::move(o));
    }
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["columns"] = cols;
    doc["file"] = file;
    doc["issue_count"] = issues;
    doc["rows"] = rows;
    doc["size_bytes"] = size_bytes;
    return doc;
}

std::string render_discovery_report(const CsvProfile& p) {
    std::string out;
    std::string title = "╭─ Data Discovery Report ";
    out += title + repeat("─", 63 - 1 - 25) + "╮\n";
    std::string size;
    double b = double(p.size_bytes);
    if (p.size_bytes < 1024) size = fmt::format("{} B", p.size_bytes);
    else if (p.size_bytes < 1048576) size = fmt::format("{:.1f} KB", b / 1024);
    else if (p.size_bytes < 1073741824) size = fmt::format("{:.1f} MB", b / 1048576);
    else size = fmt::format("{:.2f} GB", b / 1073741824);
    out += fmt::format("│ File: {} ({}, {} rows, {} columns)\n", p.file, size, p.rows, p.column_count);
    out += "│\n";
    out += "│ " + pad("Column", 20) + " " + pad("Type", 20) + " " + pad("Nulls", 6) + " " + pad("Empty", 6) + "  Status\n";
    out += "│ " + repeat("─", 20) + " " + repeat("─", 20) + " " + repeat("─", 6) + " " + repeat("─", 6) + " " + repeat("─", 10) + "\n";
    std::size_t total_violations = 0;
    std::vector<std::string> with_nulls, mixed;
    for (const auto& c : p.columns) {
        std::string status = c.violations.empty() ? "✓" : fmt::format("⚠ {} issues", c.violations.size());
        out += "│ " + pad(cut_chars(c.name, 20), 20) + " " + pad(cut_chars(c.type.display(), 20), 20) + " " +
               pad(std::to_string(c.nulls), 6, true) + " " + pad(std::to_string(c.empties), 6, true) + " " + status + "\n";
        total_violations += c.violations.size();
        if (c.nulls + c.empties > 0) with_nulls.push_back(c.name);
        if (c.type.kind() == ti::InferredType::Kind::Mixed) mixed.push_back(c.name);
    }
    auto join = [](const std::vector<std::string>& v) {
        std::string s;
        for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
        return s;
    };
    if (total_violations > 0) {
        out += "│\n";
        out += fmt::format("│ ⚠ {} type violations found:\n", total_violations);
        for (const auto& c : p.columns)
            for (const auto& v : c.violations) out += "│   " + v.text() + "\n";
    }
    if (!with_nulls.empty()) {
        out += "│\n";
        out += fmt::format("│ ℹ {} columns have null/empty values: {}\n", with_nulls.size(), join(with_nulls));
    }
    if (!mixed.empty()) out += fmt::format("│ ⚠ {} columns have mixed types: {}\n", mixed.size(), join(mixed));
    out += "╰" + repeat("─", 61) + "╯\n";
    return out;
}

}  // namespace korvane::type_inference
