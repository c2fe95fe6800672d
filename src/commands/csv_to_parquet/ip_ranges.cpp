#include "commands/csv_to_parquet/ip_ranges.hpp"

#include <arpa/inet.h>

#include "platform/text/text.hpp"

namespace korvane::commands::csv_to_parquet {
namespace {

struct FamilyText {
    const char* tag;      // "ip4"
    const char* name;     // "IPv4"
    unsigned bits;
};

FamilyText family_text(IpFamily f) { return f == IpFamily::V4 ? FamilyText{"ip4", "IPv4", 32} : FamilyText{"ip6", "IPv6", 128}; }

std::string trim(std::string_view s) { return std::string(platform::text::trim_unicode_ws(s)); }

Result<std::string> require_ip_option(const std::optional<std::string>& value, const std::string& option,
                                      const std::string& mode_label) {
    if (!value) return failf("{} is required when {} is enabled", option, mode_label);
    std::string v = trim(*value);
    if (v.empty()) return failf("{} must not be empty", option);
    return v;
}

Result<std::string> read_ip_cell_text(const std::optional<std::string_view>& cell, std::size_t row,
                                      const std::string& column) {
    if (!cell) return failf("row {} column '{}' is NULL", row, column);
    std::string v = trim(*cell);
    if (v.empty()) return failf("row {} column '{}' is empty", row, column);
    return v;
}

Result<U128> parse_address(IpFamily f, std::string_view text, std::size_t row, std::string_view label) {
    if (f == IpFamily::V4) {
        if (auto a = parse_ipv4(text)) return U128(*a);
        return std::unexpected(Error(fmt::format("row {} has invalid {} value '{}'", row, label, text),
                                     Error("invalid IPv4 address syntax")));
    }
    if (auto a = parse_ipv6(text)) return *a;
    return std::unexpected(
        Error(fmt::format("row {} has invalid {} value '{}'", row, label, text), Error("invalid IPv6 address syntax")));
}

U128 mask_of(unsigned prefix, unsigned bits) {
    if (prefix == 0) return 0;
    U128 all = bits == 128 ? ~U128(0) : ((U128(1) << bits) - 1);
    return (all << (bits - prefix)) & all;
}

std::string u128_text(U128 v) {
    if (v == 0) return "0";
    std::string s;
    while (v) {
        s.insert(s.begin(), char('0' + int(v % 10)));
        v /= 10;
    }
    return s;
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4(std::string_view t) {
    if (t.size() > 15 || t.empty()) return std::nullopt;
    std::uint32_t out = 0;
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t start = i;
        unsigned v = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            v = v * 10 + unsigned(t[i] - '0');
            ++i;
        }
        std::size_t len = i - start;
        if (len == 0 || len > 3 || v > 255 || (len > 1 && t[start] == '0')) return std::nullopt;
        out = (out << 8) | v;
        ++parts;
        if (i == t.size()) break;
        if (t[i] != '.' || parts == 4) return std::nullopt;
        ++i;
    }
    if (parts != 4) return std::nullopt;
    return out;
}

std::optional<U128> parse_ipv6(std::string_view t) {
    if (t.empty() || t.size() > 45 || t.find_first_of("%[]/ ") != std::string_view::npos) return std::nullopt;
    std::string s(t);
    unsigned char buf[16];
    if (inet_pton(AF_INET6, s.c_str(), buf) != 1) return std::nullopt;
    U128 v = 0;
    for (unsigned char b : buf) v = (v << 8) | b;
    return v;
}

namespace {

Result<unsigned> parse_prefix_number(std::string_view rest, std::string_view given, std::size_t row,
                                      std::string_view label, unsigned limit) {
    std::string_view digits = rest;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    bool ok = !digits.empty();
    unsigned v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            ok = false;
            break;
        }
        v = v * 10 + unsigned(c - '0');
        if (v > 255) {
            ok = false;
            break;
        }
    }
    if (!ok)
        return std::unexpected(Error(fmt::format("row {} has invalid {} value '{}'", row, label, given),
                                     Error("invalid digit or number out of range for an 8-bit unsigned integer")));
    if (v > limit) return failf("row {} has invalid {} value '{}' (prefix must be <= {})", row, label, given, limit);
    return v;
}

}  // namespace

Result<unsigned> parse_ipv4_prefix(std::string_view text, std::size_t row, std::string_view label) {
    std::string_view t = platform::text::trim_unicode_ws(text);
    while (!t.empty() && t[0] == '/') t.remove_prefix(1);
    if (t.empty()) return failf("row {} has empty {} value", row, label);
    if (t.find('.') != std::string_view::npos) {
        auto mask = parse_ipv4(t);
        if (!mask)
            return std::unexpected(Error(fmt::format("row {} has invalid {} value '{}'", row, label, t),
                                         Error("invalid IPv4 address syntax")));
        unsigned k = unsigned(__builtin_popcount(*mask));
        std::uint32_t expect = k == 0 ? 0 : std::uint32_t(0xFFFFFFFFu << (32 - k));
        if (*mask != expect) return failf("row {} has non-contiguous subnet mask '{}' in {}", row, text, label);
        return k;
    }
    return parse_prefix_number(t, t, row, label, 32);
}

Result<unsigned> parse_ipv6_prefix(std::string_view text, std::size_t row, std::string_view label) {
    std::string_view t = platform::text::trim_unicode_ws(text);
    while (!t.empty() && t[0] == '/') t.remove_prefix(1);
    if (t.empty()) return failf("row {} has empty {} value", row, label);
    return parse_prefix_number(t, t, row, label, 128);
}

std::optional<unsigned> ipv4_range_prefix(std::uint32_t first, std::uint32_t last) {
    std::uint64_t size = std::uint64_t(last) - first + 1;
    if ((size & (size - 1)) != 0 || first % size != 0) return std::nullopt;
    return 32 - unsigned(__builtin_ctzll(size));
}

std::optional<unsigned> ipv6_range_prefix(U128 first, U128 last) {
    U128 diff = last - first;
    if (diff == ~U128(0)) return first == 0 ? std::optional<unsigned>(0) : std::nullopt;
    U128 size = diff + 1;
    if ((size & (size - 1)) != 0 || first % size != 0) return std::nullopt;
    unsigned tz = 0;
    while (((size >> tz) & 1) == 0) ++tz;
    return 128 - tz;
}

Result<std::optional<IpRangePlan>> plan_ip_columns(IpFamily family, const CsvToParquetArgs& args,
                                                   const std::vector<std::string>& columns) {
    bool v4 = family == IpFamily::V4;
    const auto& addr = v4 ? args.ip4_address_column_name : args.ip6_address_column_name;
    const auto& subnet = v4 ? args.ip4_address_subnet_column_name : args.ip6_address_subnet_column_name;
    const auto& start = v4 ? args.ip4_range_start_column_name : args.ip6_range_start_column_name;
    const auto& end = v4 ? args.ip4_range_end_column_name : args.ip6_range_end_column_name;
    const auto& cidr = v4 ? args.ip4_cidr_column_name : args.ip6_cidr_column_name;
    FamilyText ft = family_text(family);
    std::string t = ft.tag;
    bool g_addr = addr || subnet, g_range = start || end, g_cidr = cidr.has_value();
    if (!g_addr && !g_range && !g_cidr) return std::optional<IpRangePlan>();
    if (int(g_addr) + int(g_range) + int(g_cidr) > 1)
        return failf(
            "configure only one {} source mode: [--{}-address-column-name + --{}-address-subnet-column-name] OR "
            "[--{}-range-start-column-name + --{}-range-end-column-name] OR [--{}-cidr-column-name]",
            ft.name, t, t, t, t, t);
    std::string mode_label = std::string(ft.name) + " mode";
    IpRangePlan plan;
    plan.family = family;
    std::vector<std::pair<std::string, std::string>> wanted;  // option, column
    if (g_addr) {
        plan.mode = IpSourceMode::AddressSubnet;
        KV_TRY(auto a, require_ip_option(addr, "--" + t + "-address-column-name", mode_label));
        KV_TRY(auto b, require_ip_option(subnet, "--" + t + "-address-subnet-column-name", mode_label));
        wanted = {{"--" + t + "-address-column-name", a}, {"--" + t + "-address-subnet-column-name", b}};
    } else if (g_range) {
        plan.mode = IpSourceMode::StartEnd;
        KV_TRY(auto a, require_ip_option(start, "--" + t + "-range-start-column-name", mode_label));
        KV_TRY(auto b, require_ip_option(end, "--" + t + "-range-end-column-name", mode_label));
        wanted = {{"--" + t + "-range-start-column-name", a}, {"--" + t + "-range-end-column-name", b}};
    } else {
        plan.mode = IpSourceMode::Cidr;
        KV_TRY(auto a, require_ip_option(cidr, "--" + t + "-cidr-column-name", mode_label));
        wanted = {{"--" + t + "-cidr-column-name", a}};
    }
    std::string prefix = trim(v4 ? args.ip4_output_prefix : args.ip6_output_prefix);
    if (prefix.empty()) return failf("--{}-output-prefix must not be empty", t);
    for (std::size_t w = 0; w < wanted.size(); ++w) {
        std::optional<std::size_t> pos;
        for (std::size_t i = 0; i < columns.size() && !pos; ++i)
            if (columns[i] == wanted[w].second) pos = i;
        if (!pos) return failf("missing {} '{}' in CSV header", wanted[w].first, wanted[w].second);
        if (w == 0) {
            plan.first_column = *pos;
            plan.first_name = columns[*pos];
        } else {
            plan.second_column = *pos;
            plan.second_name = columns[*pos];
        }
    }
    if (v4) {
        for (const char* s : {"_startIp", "_endIp", "_prefixLen", "_rangeSize"}) plan.generated.push_back(prefix + s);
    } else {
        for (const char* s : {"_startIp_hi", "_startIp_lo", "_endIp_hi", "_endIp_lo", "_prefixLen", "_rangeSize_hi",
                              "_rangeSize_lo"})
            plan.generated.push_back(prefix + s);
    }
    plan.skip_invalid_rows = v4 ? args.ip4_skip_invalid_rows : args.ip6_skip_invalid_rows;
    return std::optional<IpRangePlan>(std::move(plan));
}

Status append_ip_fields(const IpRangePlan& plan, std::set<std::string>& taken) {
    for (const auto& n : plan.generated)
        if (!taken.insert(n).second) return failf("generated column '{}' would collide with an existing CSV column", n);
    return {};
}

Result<IpRange> ip_row_range(const IpRangePlan& plan, std::size_t row, const std::optional<std::string_view>& a,
                             const std::optional<std::string_view>& b) {
    FamilyText ft = family_text(plan.family);
    std::string t = ft.tag;
    bool v4 = plan.family == IpFamily::V4;
    IpRange r;
    if (plan.mode == IpSourceMode::StartEnd) {
        KV_TRY(auto st, read_ip_cell_text(a, row, plan.first_name));
        KV_TRY(auto en, read_ip_cell_text(b, row, plan.second_name));
        KV_TRY(r.first, parse_address(plan.family, st, row, t + " start"));
        KV_TRY(r.last, parse_address(plan.family, en, row, t + " end"));
        if (r.last < r.first) return failf("row {} has invalid {} range: end < start ({} < {})", row, ft.name, en, st);
        r.prefix = v4 ? ipv4_range_prefix(std::uint32_t(r.first), std::uint32_t(r.last)) : ipv6_range_prefix(r.first, r.last);
        return r;
    }
    std::string addr_text, prefix_text, addr_label, prefix_label;
    if (plan.mode == IpSourceMode::Cidr) {
        KV_TRY(auto text, read_ip_cell_text(a, row, plan.first_name));
        auto slash = text.find('/');
        if (slash == std::string::npos) return failf("row {} has invalid {} value '{}'", row, t + " cidr", text);
        addr_text = trim(std::string_view(text).substr(0, slash));
        prefix_text = trim(std::string_view(text).substr(slash + 1));
        addr_label = prefix_label = t + " cidr";
    } else {
        KV_TRY(addr_text, read_ip_cell_text(a, row, plan.first_name));
        KV_TRY(prefix_text, read_ip_cell_text(b, row, plan.second_name));
        addr_label = t + " address";
        prefix_label = t + " subnet";
    }
    KV_TRY(U128 address, parse_address(plan.family, addr_text, row, addr_label));
    KV_TRY(unsigned p, v4 ? parse_ipv4_prefix(prefix_text, row, prefix_label) : parse_ipv6_prefix(prefix_text, row, prefix_label));
    U128 mask = mask_of(p, ft.bits);
    U128 all = v4 ? U128(0xFFFFFFFFu) : ~U128(0);
    r.first = address & mask;
    r.last = (address | ~mask) & all;
    r.prefix = p;
    return r;
}

Status check_ip_range_for_columns(const IpRangePlan& plan, const IpRange& r) {
    bool v4 = plan.family == IpFamily::V4;
    if (r.last < r.first) return fail(v4 ? "invalid IPv4 range: end < start" : "invalid IPv6 range: end < start");
    if (!v4 && r.last - r.first == ~U128(0)) return fail("IPv6 range size overflowed u128");
    (void)u128_text;
    return {};
}

}  // namespace korvane::commands::csv_to_parquet
