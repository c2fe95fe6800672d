#include "commands/csv_to_parquet/type_rules.hpp"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "platform/text/text.hpp"

namespace korvane::commands::csv_to_parquet {

std::string normalize_header(std::string_view header) {
    std::string_view trimmed = platform::text::trim_unicode_ws(header);
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), int32_t(trimmed.size())));
    s.toLower(icu::Locale::getRoot());
    std::string lowered;
    s.toUTF8String(lowered);
    std::string out;
    bool gap = false;
    for (std::size_t i = 0; i < lowered.size();) {
        char32_t cp = 0;
        std::size_t n = platform::text::decode_utf8(lowered, i, cp);
        if (n == 0) n = 1;
        bool keep = u_isUAlphabetic(UChar32(cp)) || u_hasBinaryProperty(UChar32(cp), UCHAR_ALPHABETIC) ||
                    u_getIntPropertyValue(UChar32(cp), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
        if (keep) {
            if (gap && !out.empty()) out += ' ';
            gap = false;
            out.append(lowered, i, n);
        } else {
            gap = true;
        }
        i += n;
    }
    return out;
}

struct ValuePattern::Impl {
    std::unique_ptr<icu::RegexPattern> pattern;
};

Result<ValuePattern> ValuePattern::compile(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError pe;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(u, 0, pe, status));
    if (U_FAILURE(status) || !p) return failf("invalid pattern: {} at offset {}", u_errorName(status), pe.offset);
    ValuePattern vp;
    auto impl = std::make_shared<Impl>();
    impl->pattern = std::move(p);
    vp.impl_ = std::move(impl);
    return vp;
}

bool ValuePattern::search(std::string_view text) const {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    std::unique_ptr<icu::RegexMatcher> m(impl_->pattern->matcher(u, status));
    if (U_FAILURE(status) || !m) return false;
    // About a second of matching at most; a pattern that needs more counts as no match.
    m->setTimeLimit(100, status);
    status = U_ZERO_ERROR;
    bool found = m->find(status);
    return U_SUCCESS(status) && found;
}

bool rule_matches_column(const ImportTypeRule& rule, std::string_view header) {
    if (!rule.enabled) return false;
    std::string h = normalize_header(header);
    for (const auto& alias : rule.header_aliases)
        if (normalize_header(alias) == h) return true;
    if (rule.header_regex) {
        auto p = ValuePattern::compile(*rule.header_regex);
        return p && p->search(h);
    }
    return false;
}

bool rule_matches_value(const ImportTypeRule& rule, std::string_view value) {
    std::string_view v = platform::text::trim_unicode_ws(value);
    if (v.empty()) return false;
    if (rule.value_regex) {
        auto p = ValuePattern::compile(*rule.value_regex);
        return p && p->search(v);
    }
    if (rule.digits_only)
        for (char c : v)
            if (c < '0' || c > '9') return false;
    if (!rule.lengths.empty()) {
        bool ok = false;
        for (auto l : rule.lengths) ok = ok || l == v.size();
        if (!ok) return false;
    }
    return true;
}

bool matches_value_pattern(const ValuePattern& pattern, std::string_view value) {
    return pattern.search(platform::text::trim_unicode_ws(value));
}

bool ColumnRule::fits(std::string_view value) const {
    if (pattern) return matches_value_pattern(*pattern, value);
    return rule_matches_value(rule, value);
}

const ImportTypeRule* choose_text_rule(const std::vector<ImportTypeRule>& rules, std::string_view header) {
    const ImportTypeRule* best = nullptr;
    for (const auto& r : rules) {
        if (r.target_type != "text" || !rule_matches_column(r, header)) continue;
        if (!best || r.priority >= best->priority) best = &r;
    }
    return best;
}

}  // namespace korvane::commands::csv_to_parquet
