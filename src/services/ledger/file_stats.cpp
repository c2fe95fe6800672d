#include "services/ledger/file_stats.hpp"

#include <limits>

#include "platform/text/text.hpp"

namespace korvane::ledger {

using platform::json::Value;

namespace {

std::optional<std::int64_t> signed_integer(const Value& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

void copy_members(const Value& stats, const char* key, std::map<std::string, Value>& out) {
    auto it = stats.find(key);
    if (it == stats.end() || !it->is_object()) return;
    for (const auto& [name, v] : it->items()) out.emplace(name, v);
}

}  // namespace

std::optional<FileStats> parse_file_stats(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return parse_file_stats(std::string_view(*text));
}

std::optional<FileStats> parse_file_stats(std::string_view text) {
    text = platform::text::trim_unicode_ws(text);
    if (text.empty()) return std::nullopt;
    Value v = Value::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    FileStats stats;
    if (!v.is_object()) return stats;
    if (auto it = v.find("numRecords"); it != v.end()) stats.num_records = signed_integer(*it).value_or(0);
    copy_members(v, "minValues", stats.min_values);
    copy_members(v, "maxValues", stats.max_values);
    if (auto it = v.find("nullCount"); it != v.end() && it->is_object()) {
        for (const auto& [name, n] : it->items())
            if (auto i = signed_integer(n)) stats.null_count.emplace(name, *i);
    }
    return stats;
}

}  // namespace korvane::ledger
