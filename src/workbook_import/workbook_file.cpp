#include "workbook_import/workbook_file.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace korvane::workbook_import {

namespace {

constexpr std::array<std::pair<CellErrorCode, std::string_view>, 8> kErrorTexts{{
    {CellErrorCode::Div0, "#DIV/0!"},
    {CellErrorCode::NA, "#N/A"},
    {CellErrorCode::Name, "#NAME?"},
    {CellErrorCode::Null, "#NULL!"},
    {CellErrorCode::Num, "#NUM!"},
    {CellErrorCode::Ref, "#REF!"},
    {CellErrorCode::Value, "#VALUE!"},
    {CellErrorCode::GettingData, "#DATA!"},
}};

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

std::string date_time_text(const CellDateTime& dt) {
    if (!std::isfinite(dt.serial) || dt.serial < 0 || dt.serial > 2958466.0) return {};
    // Serial 0 is 1899-12-31 and 60 is the 1900 leap day that never was; after it, days count from 1899-12-30.
    std::int64_t epoch_days;  // days from 1970-01-01 to serial 0
    double serial = dt.serial;
    if (dt.date1904) {
        epoch_days = -24107;  // 1904-01-01
    } else if (serial >= 61) {
        epoch_days = -25569;  // 1899-12-30
    } else if (serial >= 60) {
        return {};
    } else {
        epoch_days = -25568;  // 1899-12-31
    }
    // Stored times carry about a microsecond of float noise, so round there.
    const double total_us = std::round(serial * 86400.0 * 1e6);
    const auto us = static_cast<std::int64_t>(total_us);
    const std::int64_t day = us / 86'400'000'000LL;
    std::int64_t rem = us % 86'400'000'000LL;
    std::int64_t y;
    unsigned m, d;
    civil_from_days(epoch_days + day, y, m, d);
    if (rem == 0) return fmt::format("{:04}-{:02}-{:02}", y, m, d);
    const std::int64_t frac_us = rem % 1'000'000;
    rem /= 1'000'000;
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
    if (frac_us != 0) {
        if (frac_us % 1000 == 0) out += fmt::format(".{:03}", frac_us / 1000);
        else out += fmt::format(".{:06}", frac_us);
    }
    return out;
}

}  // namespace

std::string_view cell_error_text(CellErrorCode code) {
    for (const auto& [c, t] : kErrorTexts)
        if (c == code) return t;
    return "#N/A";
}

std::optional<CellErrorCode> parse_cell_error(std::string_view text) {
    for (const auto& [c, t] : kErrorTexts)
        if (t == text) return c;
    if (text == "#GETTING_DATA") return CellErrorCode::GettingData;
    return std::nullopt;
}

std::string float_to_plain_text(double v) {
    if (!std::isfinite(v)) return {};
    if (v == 0 && std::signbit(v)) return "-0";
    if (std::trunc(v) == v && std::fabs(v) < 1e16) return fmt::format("{}", static_cast<std::int64_t>(v));
    // Shortest round-trip digits come in scientific form; spread them out without an exponent.
    std::array<char, 64> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
    if (ec != std::errc{}) return {};
    const std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
    const auto e = sci.find('e');
    std::string out;
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c == '-') out += '-';
        else if (c != '.') digits += c;
    }
    int exp = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    const int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

std::string cell_value_to_csv_text(const SpreadsheetValue& value) {
    struct Visitor {
        std::string operator()(std::monostate) const { return {}; }
        std::string operator()(std::int64_t v) const { return fmt::format("{}", v); }
        std::string operator()(double v) const { return float_to_plain_text(v); }
        std::string operator()(const std::string& v) const { return v; }
        std::string operator()(bool v) const { return v ? "true" : "false"; }
        std::string operator()(const CellDateTime& v) const {
            if (v.is_duration) {
                if (!std::isfinite(v.serial)) return {};
                return fmt::format("PT{}S", float_to_plain_text(v.serial * 86400.0));
            }
            return date_time_text(v);
        }
        std::string operator()(const IsoDateTimeText& v) const { return v.text; }
        std::string operator()(const IsoDurationText& v) const { return v.text; }
        std::string operator()(CellErrorCode v) const { return std::string(cell_error_text(v)); }
    };
    return std::visit(Visitor{}, value);
}

bool is_openxml_workbook(const std::filesystem::path& path) {
    const std::filesystem::path name = path.filename();
    if (name.empty() || name == "..") return false;
    const std::string s = name.string();
    const auto dot = s.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    std::string ext = s.substr(dot + 1);
    if (ext.empty()) return false;
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext == "xlsx" || ext == "xlsm";
}

}  // namespace korvane::workbook_import
