#include "services/data_profile/descriptive/frequency.hpp"

#include <set>

namespace korvane::data_profile::descriptive {

namespace {

std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

Status keys_exactly(const nlohmann::json& j, std::initializer_list<std::string_view> keys,
                    std::initializer_list<std::string_view> optional, std::string_view what) {
    if (!j.is_object()) return failf("invalid type: expected struct {}", what);
    for (auto it = j.begin(); it != j.end(); ++it) {
        bool known = false;
        for (auto k : keys) known = known || it.key() == k;
        for (auto k : optional) known = known || it.key() == k;
        if (!known) return failf("unknown field `{}`", it.key());
    }
    for (auto k : keys)
        if (!j.contains(std::string(k))) return failf("missing field `{}`", k);
    return {};
}

Result<std::uint64_t> u64(const nlohmann::json& j, std::string_view key) {
    const auto& v = j[std::string(key)];
    if (!v.is_number_unsigned()) return failf("invalid type for `{}`, expected u64", key);
    return v.get<std::uint64_t>();
}

Result<bool> boolean(const nlohmann::json& j, std::string_view key) {
    const auto& v = j[std::string(key)];
    if (!v.is_boolean()) return failf("invalid type for `{}`, expected a boolean", key);
    return v.get<bool>();
}

Result<std::optional<std::string>> opt_text(const nlohmann::json& j, std::string_view key) {
    if (!j.contains(std::string(key)) || j[std::string(key)].is_null()) return std::optional<std::string>();
    const auto& v = j[std::string(key)];
    if (!v.is_string()) return failf("invalid type for `{}`, expected a string", key);
    return std::optional<std::string>(v.get<std::string>());
}

struct Row {
    std::uint64_t rank, count, row_count, null_count, distinct_count;
    std::optional<std::string> value;
    bool is_null, truncated;
};

Result<Row> read_row(const nlohmann::json& j) {
    KV_TRY_VOID(keys_exactly(j, {"rank", "is_null", "truncated", "count", "row_count", "null_count", "distinct_count"},
                             {"value"}, "Row"));
    Row r;
    KV_TRY(r.rank, u64(j, "rank"));
    KV_TRY(r.value, opt_text(j, "value"));
    KV_TRY(r.is_null, boolean(j, "is_null"));
    KV_TRY(r.truncated, boolean(j, "truncated"));
    KV_TRY(r.count, u64(j, "count"));
    KV_TRY(r.row_count, u64(j, "row_count"));
    KV_TRY(r.null_count, u64(j, "null_count"));
    KV_TRY(r.distinct_count, u64(j, "distinct_count"));
    return r;
}

}  // namespace

nlohmann::ordered_json Category::to_json() const {
    nlohmann::ordered_json j;
    j["rank"] = rank;
    j["value"] = value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    j["is_null"] = is_null;
    j["truncated"] = truncated;
    j["count"] = count;
    return j;
}

nlohmann::ordered_json FrequencySummary::to_json() const {
    nlohmann::ordered_json j;
    j["row_count"] = row_count;
    j["null_count"] = null_count;
    j["distinct_count"] = distinct_count;
    j["covered_count"] = covered_count;
    j["remainder_count"] = remainder_count;
    j["top_limit"] = top_limit;
    j["categories"] = nlohmann::ordered_json::array();
    for (const auto& c : categories) j["categories"].push_back(c.to_json());
    return j;
}

Result<FrequencySummary> FrequencySummary::from_json(const nlohmann::json& j) {
    KV_TRY_VOID(keys_exactly(j, {"row_count", "null_count", "distinct_count", "covered_count", "remainder_count", "top_limit",
                                 "categories"}, {}, "FrequencySummary"));
    FrequencySummary s;
    KV_TRY(s.row_count, u64(j, "row_count"));
    KV_TRY(s.null_count, u64(j, "null_count"));
    KV_TRY(s.distinct_count, u64(j, "distinct_count"));
    KV_TRY(s.covered_count, u64(j, "covered_count"));
    KV_TRY(s.remainder_count, u64(j, "remainder_count"));
    KV_TRY(std::uint64_t top, u64(j, "top_limit"));
    s.top_limit = top;
    if (!j["categories"].is_array()) return fail("invalid type for `categories`, expected a sequence");
    for (const auto& c : j["categories"]) {
        KV_TRY_VOID(keys_exactly(c, {"rank", "is_null", "truncated", "count"}, {"value"}, "Category"));
        Category cat;
        KV_TRY(std::uint64_t rank, u64(c, "rank"));
        cat.rank = rank;
        KV_TRY(cat.value, opt_text(c, "value"));
        KV_TRY(cat.is_null, boolean(c, "is_null"));
        KV_TRY(cat.truncated, boolean(c, "truncated"));
        KV_TRY(cat.count, u64(c, "count"));
        s.categories.push_back(std::move(cat));
    }
    return s;
}

namespace frequency {

Result<FrequencySummary> decode(std::uint64_t expected, std::size_t top, const std::vector<nlohmann::json>& rows) {
    if (expected > MAX_ROWS || top < 1 || top > MAX_CATEGORIES || rows.size() > top) return fail("invalid frequency bounds");
    FrequencySummary s;
    s.row_count = expected;
    s.remainder_count = expected;
    s.top_limit = top;
    std::uint64_t previous = expected;
    bool null_seen = false;
    std::set<std::string> labels;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        KV_TRY(Row r, read_row(rows[i]));
        bool ok = r.row_count == expected && r.null_count <= expected && r.distinct_count <= expected - r.null_count &&
                  r.rank == i + 1 && r.count > 0 && r.count <= previous && r.is_null == !r.value.has_value();
        if (ok && r.value) {
            std::size_t chars = scalar_count(*r.value);
            ok = chars <= CATEGORY_CHARACTERS && (!r.truncated || chars == CATEGORY_CHARACTERS);
        }
        if (ok && !r.value && r.truncated) ok = false;
        if (!ok) return fail("invalid frequency row");
        if (i == 0) {
            s.null_count = r.null_count;
            s.distinct_count = r.distinct_count;
        } else if (r.null_count != s.null_count || r.distinct_count != s.distinct_count) {
            return fail("frequency totals differ between categories");
        }
        if (r.is_null) {
            if (null_seen || r.count != s.null_count) return fail("invalid null category");
            null_seen = true;
        } else if (!r.truncated) {
            if (!labels.insert(*r.value).second) return fail("duplicate complete category label");
        }
        if (__builtin_add_overflow(s.covered_count, r.count, &s.covered_count)) return fail("frequency coverage overflow");
        if (s.covered_count > expected) return fail("frequency coverage exceeds input");
        previous = r.count;
        s.categories.push_back(Category{std::size_t(r.rank), r.value, r.is_null, r.truncated, r.count});
    }
    s.remainder_count = expected - s.covered_count;
    std::uint64_t groups = s.distinct_count + (s.null_count > 0 ? 1 : 0);
    std::uint64_t listed = s.categories.size();
    std::uint64_t remaining = groups > listed ? groups - listed : 0;
    if (listed != std::min<std::uint64_t>(groups, top) || ((s.remainder_count == 0) != (groups <= top)) ||
        (listed == 0 && expected != 0))
        return fail("frequency group coverage mismatch");
    std::uint64_t cap = 0;
    if (__builtin_mul_overflow(previous, remaining, &cap)) cap = UINT64_MAX;
    if (s.remainder_count < remaining || s.remainder_count > cap || (!null_seen && s.remainder_count < s.null_count))
        return fail("frequency remainder is inconsistent");
    return s;
}

}  // namespace frequency

Status FrequencySummary::validate(std::uint64_t expected, std::size_t top) const {
    std::vector<nlohmann::json> rows;
    for (const auto& c : categories) {
        nlohmann::json j = nlohmann::json::parse(c.to_json().dump());
        j["row_count"] = expected;
        j["null_count"] = null_count;
        j["distinct_count"] = distinct_count;
        rows.push_back(std::move(j));
    }
    KV_TRY(FrequencySummary decoded, frequency::decode(expected, top, rows));
    if (nlohmann::json::parse(decoded.to_json_text()) != nlohmann::json::parse(to_json_text()))
        return fail("frequency summary differs from counts");
    return {};
}

}  // namespace korvane::data_profile::descriptive
