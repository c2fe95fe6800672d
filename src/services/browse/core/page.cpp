#include "services/browse/core/page.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "platform/sql/parquet_footer.hpp"

namespace korvane::browse {

namespace sql = platform::sql;

namespace {

constexpr std::int32_t kParquetInt64 = 2;

std::optional<sql::FooterStatistics> footer_statistics(platform::env::Env& os, const std::filesystem::path& path) {
    auto footer = sql::read_parquet_footer(os, path);
    if (!footer) return std::nullopt;
    auto stats = sql::parquet_footer_statistics(footer->metadata);
    if (!stats) return std::nullopt;
    return std::move(*stats);
}

std::optional<std::int64_t> plain_int64(const std::optional<std::string>& bytes) {
    if (!bytes || bytes->size() != 8) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>((*bytes)[static_cast<std::size_t>(i)]);
    return static_cast<std::int64_t>(v);
}

}  // namespace

namespace {

struct Hugeint {
    std::uint64_t lower;
    std::int64_t upper;
};

bool row_valid(const std::uint64_t* validity, std::size_t row) { return validity == nullptr || ((validity[row / 64] >> (row % 64)) & 1) != 0; }

std::string int128_text(__int128 v) {
    if (v == 0) return "0";
    const bool negative = v < 0;
    unsigned __int128 u = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
    std::string digits;
    while (u > 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
        u /= 10;
    }
    if (negative) digits.push_back('-');
    std::reverse(digits.begin(), digits.end());
    return digits;
}

std::string uint128_text(unsigned __int128 u) {
    if (u == 0) return "0";
    std::string digits;
    while (u > 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
        u /= 10;
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

// Fixed point with exactly `scale` digits after the point.
std::string decimal_text(__int128 unscaled, int scale) {
    if (scale <= 0) return int128_text(unscaled);
    const bool negative = unscaled < 0;
    std::string digits = int128_text(unscaled);
    if (negative) digits.erase(0, 1);
    if (digits.size() <= static_cast<std::size_t>(scale)) digits.insert(0, static_cast<std::size_t>(scale) + 1 - digits.size(), '0');
    digits.insert(digits.size() - static_cast<std::size_t>(scale), ".");
    return negative ? "-" + digits : digits;
}

// Days from 1970-01-01 to the ends of the calendar years -32767 and 32767.
constexpr std::int64_t kMinCalendarDay = -12687429;
constexpr std::int64_t kMaxCalendarDay = 11248737;

std::string date_text(std::int64_t days) {
    if (days < kMinCalendarDay || days > kMaxCalendarDay) return fmt::format("ERROR: day {} is outside the calendar", days);
    const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// HH:MM:SS, then a point and 3, 6 or 9 digits only when there is a sub-second part.
std::string time_of_day_text(std::int64_t nanos_of_day) {
    const std::int64_t secs = nanos_of_day / 1'000'000'000;
    const std::int64_t frac = nanos_of_day % 1'000'000'000;
    std::string out = fmt::format("{:02}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
    if (frac == 0) return out;
    if (frac % 1'000'000 == 0) return out + fmt::format(".{:03}", frac / 1'000'000);
    if (frac % 1'000 == 0) return out + fmt::format(".{:06}", frac / 1'000);
    return out + fmt::format(".{:09}", frac);
}

std::string timestamp_text(__int128 nanos) {
    constexpr __int128 kDay = __int128{86'400} * 1'000'000'000;
    __int128 days = nanos / kDay;
    __int128 rest = nanos % kDay;
    if (rest < 0) {
        rest += kDay;
        days -= 1;
    }
    if (days < kMinCalendarDay || days > kMaxCalendarDay)
        return fmt::format("ERROR: day {} is outside the calendar", static_cast<std::int64_t>(days));
    return date_text(static_cast<std::int64_t>(days)) + "T" + time_of_day_text(static_cast<std::int64_t>(rest));
}

std::string hex_bytes(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

std::string_view string_at(const duckdb_string_t& s) {
    const std::uint32_t len = s.value.inlined.length;
    if (len <= 12) return {s.value.inlined.inlined, len};
    return {s.value.pointer.ptr, len};
}

json::Value finite_or_null(double d) { return std::isfinite(d) ? json::Value(d) : json::Value(nullptr); }

// The display text of one valid cell of a type without a JSON number or string form of its own;
// nothing when there is no display for the type.
std::optional<std::string> display_text(duckdb_type id, duckdb_logical_type type, const void* data, std::size_t row) {
    switch (id) {
        case DUCKDB_TYPE_TINYINT: return std::to_string(static_cast<const std::int8_t*>(data)[row]);
        case DUCKDB_TYPE_SMALLINT: return std::to_string(static_cast<const std::int16_t*>(data)[row]);
        case DUCKDB_TYPE_UTINYINT: return std::to_string(static_cast<const std::uint8_t*>(data)[row]);
        case DUCKDB_TYPE_USMALLINT: return std::to_string(static_cast<const std::uint16_t*>(data)[row]);
        case DUCKDB_TYPE_HUGEINT: {
            const Hugeint h = static_cast<const Hugeint*>(data)[row];
            return int128_text((static_cast<__int128>(h.upper) << 64) | h.lower);
        }
        case DUCKDB_TYPE_UHUGEINT: {
            const Hugeint h = static_cast<const Hugeint*>(data)[row];
            return uint128_text((static_cast<unsigned __int128>(static_cast<std::uint64_t>(h.upper)) << 64) | h.lower);
        }
        case DUCKDB_TYPE_DECIMAL: {
            const int width = duckdb_decimal_width(type);
            const int scale = duckdb_decimal_scale(type);
            __int128 v;
            if (width <= 4) v = static_cast<const std::int16_t*>(data)[row];
            else if (width <= 9) v = static_cast<const std::int32_t*>(data)[row];
            else if (width <= 18) v = static_cast<const std::int64_t*>(data)[row];
            else {
                const Hugeint h = static_cast<const Hugeint*>(data)[row];
                v = (static_cast<__int128>(h.upper) << 64) | h.lower;
            }
            return decimal_text(v, scale);
        }
        case DUCKDB_TYPE_DATE: return date_text(static_cast<const std::int32_t*>(data)[row]);
        case DUCKDB_TYPE_TIME: return time_of_day_text(static_cast<const std::int64_t*>(data)[row] * 1000);
        case DUCKDB_TYPE_TIMESTAMP_S: return timestamp_text(__int128{static_cast<const std::int64_t*>(data)[row]} * 1'000'000'000);
        case DUCKDB_TYPE_TIMESTAMP_MS: return timestamp_text(__int128{static_cast<const std::int64_t*>(data)[row]} * 1'000'000);
        case DUCKDB_TYPE_TIMESTAMP: return timestamp_text(__int128{static_cast<const std::int64_t*>(data)[row]} * 1'000);
        case DUCKDB_TYPE_TIMESTAMP_NS: return timestamp_text(static_cast<const std::int64_t*>(data)[row]);
        case DUCKDB_TYPE_TIMESTAMP_TZ: return timestamp_text(__int128{static_cast<const std::int64_t*>(data)[row]} * 1'000) + "Z";
        case DUCKDB_TYPE_BLOB: return hex_bytes(string_at(static_cast<const duckdb_string_t*>(data)[row]));
        case DUCKDB_TYPE_UUID: {
            const Hugeint h = static_cast<const Hugeint*>(data)[row];
            const std::uint64_t upper = static_cast<std::uint64_t>(h.upper) ^ (std::uint64_t{1} << 63);
            std::string bytes(16, '\0');
            for (int i = 0; i < 8; ++i) {
                bytes[static_cast<std::size_t>(i)] = static_cast<char>(upper >> (56 - 8 * i));
                bytes[static_cast<std::size_t>(8 + i)] = static_cast<char>(h.lower >> (56 - 8 * i));
            }
            return hex_bytes(bytes);
        }
        default: return std::nullopt;
    }
}

}  // namespace

namespace {

// The cells at rows begin to begin + count - 1 of one vector; a list's elements are such a range of
// its child vector.
void append_vector_range(std::vector<json::Value>& out, duckdb_vector vector, std::size_t begin, std::size_t count) {
    duckdb_logical_type type = duckdb_vector_get_column_type(vector);
    const duckdb_type id = duckdb_get_type_id(type);
    const void* data = duckdb_vector_get_data(vector);
    const std::uint64_t* validity = duckdb_vector_get_validity(vector);
    out.reserve(out.size() + count);
    for (std::size_t row = begin; row < begin + count; ++row) {
        if (id == DUCKDB_TYPE_SQLNULL) {
            out.emplace_back("");
            continue;
        }
        if (!row_valid(validity, row)) {
            out.emplace_back(nullptr);
            continue;
        }
        switch (id) {
            case DUCKDB_TYPE_BOOLEAN: out.emplace_back(static_cast<const bool*>(data)[row]); break;
            case DUCKDB_TYPE_INTEGER: out.emplace_back(static_cast<const std::int32_t*>(data)[row]); break;
            case DUCKDB_TYPE_BIGINT: out.emplace_back(static_cast<const std::int64_t*>(data)[row]); break;
            case DUCKDB_TYPE_UINTEGER: out.emplace_back(static_cast<const std::uint32_t*>(data)[row]); break;
            case DUCKDB_TYPE_UBIGINT: out.emplace_back(static_cast<const std::uint64_t*>(data)[row]); break;
            case DUCKDB_TYPE_DOUBLE: out.push_back(finite_or_null(static_cast<const double*>(data)[row])); break;
            case DUCKDB_TYPE_FLOAT: out.push_back(finite_or_null(static_cast<double>(static_cast<const float*>(data)[row]))); break;
            case DUCKDB_TYPE_VARCHAR: out.emplace_back(std::string(string_at(static_cast<const duckdb_string_t*>(data)[row]))); break;
            case DUCKDB_TYPE_LIST: {
                const duckdb_list_entry e = static_cast<const duckdb_list_entry*>(data)[row];
                std::vector<json::Value> items;
                append_vector_range(items, duckdb_list_vector_get_child(vector), e.offset, e.length);
                out.emplace_back(json::Value(std::move(items)));
                break;
            }
            default: {
                auto text = display_text(id, type, data, row);
                out.emplace_back(text ? std::move(*text) : std::string("<err>"));
            }
        }
    }
    duckdb_destroy_logical_type(&type);
}

}  // namespace

void append_vector_cells(std::vector<json::Value>& out, duckdb_vector vector, std::size_t count) { append_vector_range(out, vector, 0, count); }

TablePage page_from_chunks(const std::vector<std::string>& names, const std::vector<platform::sql::DataChunk>& chunks, std::uint64_t offset) {
    TablePage page;
    page.next_offset = offset;
    if (chunks.empty()) return page;
    page.headers = names;
    page.columns.resize(names.size());
    for (const auto& chunk : chunks) {
        const std::size_t rows = chunk.row_count();
        for (std::size_t i = 0; i < names.size(); ++i) append_vector_cells(page.columns[i], chunk.raw_vector(i), rows);
        page.next_offset += rows;
    }
    return page;
}

std::optional<std::uint64_t> parquet_file_row_count(platform::env::Env& os, const std::filesystem::path& path) {
    auto stats = footer_statistics(os, path);
    if (!stats) return std::nullopt;
    return stats->num_rows < 0 ? 0 : static_cast<std::uint64_t>(stats->num_rows);
}

bool rid_column_is_dense(platform::env::Env& os, const std::filesystem::path& path, std::string_view name) {
    auto stats = footer_statistics(os, path);
    if (!stats) return false;
    if (stats->num_rows <= 0) return true;
    if (stats->row_groups.empty()) return false;
    std::int64_t sum = 0;
    std::optional<std::int64_t> lowest, highest;
    for (const auto& group : stats->row_groups) {
        auto it = std::ranges::find_if(group, [&](const sql::ChunkStatistics& c) { return c.path == name; });
        if (it == group.end()) return false;
        const sql::ChunkStatistics& c = *it;
        if (!c.num_values || *c.num_values < 0) return false;
        if (__builtin_add_overflow(sum, *c.num_values, &sum)) return false;
        if (c.type != kParquetInt64 || !c.has_statistics) return false;
        if (c.null_count && *c.null_count != 0) return false;
        auto min = plain_int64(c.min_value);
        auto max = plain_int64(c.max_value);
        if (!min || !max || c.is_min_value_exact != true || c.is_max_value_exact != true) return false;
        lowest = lowest ? std::min(*lowest, *min) : *min;
        highest = highest ? std::max(*highest, *max) : *max;
    }
    return lowest == 0 && sum == stats->num_rows && highest == stats->num_rows - 1;
}

}  // namespace korvane::browse
