#include "services/relreg/semver.hpp"

#include <charconv>

namespace korvane::relreg {

namespace {

bool is_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_identifier(std::string_view s) {
    return !s.empty() &&
           s.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-") == std::string_view::npos;
}

Result<std::uint64_t> parse_number(std::string_view s, std::string_view what) {
    if (!is_digits(s)) return failf("{} version `{}` is not a number", what, s);
    if (s.size() > 1 && s[0] == '0') return failf("{} version `{}` has a leading zero", what, s);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc()) return failf("{} version `{}` is too large", what, s);
    return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        std::size_t dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        s.remove_prefix(dot + 1);
    }
}

Result<std::vector<std::string>> parse_identifiers(std::string_view s, std::string_view what, bool numeric_rule) {
    std::vector<std::string> out;
    for (std::string_view id : split_dots(s)) {
        if (id.empty()) return failf("empty {} identifier", what);
        if (!is_identifier(id)) return failf("invalid character in {} identifier `{}`", what, id);
        if (numeric_rule && is_digits(id) && id.size() > 1 && id[0] == '0')
            return failf("numeric {} identifier `{}` has a leading zero", what, id);
        out.emplace_back(id);
    }
    return out;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
    if (text.empty()) return fail("empty version");
    SemVer v;
    std::string_view rest = text;
    if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
        KV_TRY(v.build, parse_identifiers(rest.substr(plus + 1), "build", false));
        rest = rest.substr(0, plus);
    }
    if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
        KV_TRY(v.pre_release, parse_identifiers(rest.substr(dash + 1), "pre-release", true));
        rest = rest.substr(0, dash);
    }
    auto core = split_dots(rest);
    if (core.size() != 3) return failf("expected major.minor.patch, got `{}`", rest);
    KV_TRY(v.major, parse_number(core[0], "major"));
    KV_TRY(v.minor, parse_number(core[1], "minor"));
    KV_TRY(v.patch, parse_number(core[2], "patch"));
    return v;
}

}  // namespace korvane::relreg
