#include "platform/sql/sql_text.hpp"

#include <cctype>

#include <fmt/format.h>

namespace korvane::platform::sql {

Status check_single_expression(std::string_view e, ExpressionRules rules) {
    int depth = 0;
    for (std::size_t i = 0; i < e.size(); ++i) {
        char c = e[i];
        char next = i + 1 < e.size() ? e[i + 1] : '\0';
        if (c == '\'') {
            // E'...' strings take backslash escapes.
            bool escapes = i > 0 && (e[i - 1] == 'e' || e[i - 1] == 'E') &&
                           (i < 2 || !(std::isalnum(static_cast<unsigned char>(e[i - 2])) || e[i - 2] == '_'));
            std::size_t j = i + 1;
            for (; j < e.size(); ++j) {
                if (escapes && e[j] == '\\') {
                    ++j;
                    continue;
                }
                if (e[j] == '\'') {
                    if (j + 1 < e.size() && e[j + 1] == '\'') {
                        ++j;
                        continue;
                    }
                    break;
                }
            }
            if (j >= e.size()) return fail("unterminated string");
            i = j;
        } else if (c == '"') {
            std::size_t j = i + 1;
            for (; j < e.size(); ++j) {
                if (e[j] == '"') {
                    if (j + 1 < e.size() && e[j + 1] == '"') {
                        ++j;
                        continue;
                    }
                    break;
                }
            }
            if (j >= e.size()) return fail("unterminated identifier");
            i = j;
        } else if ((c == '-' && next == '-') || (c == '/' && next == '*')) {
            if (!rules.allow_comments) return fail("comments are not accepted");
            if (c == '-') {
                std::size_t end = e.find('\n', i);
                if (end == std::string_view::npos) break;
                i = end;
            } else {
                std::size_t end = e.find("*/", i + 2);
                if (end == std::string_view::npos) return fail("unterminated comment");
                i = end + 1;
            }
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (--depth < 0) return fail("unbalanced parentheses");
        } else if (c == ';') {
            return fail("';' is not accepted");
        } else if (c == '$') {
            return fail("'$' is not accepted");
        }
    }
    if (depth != 0) return fail("unbalanced parentheses");
    return {};
}

namespace {

struct SimpleType {
    duckdb_type id;
    std::string_view engine;  // as DESCRIBE prints it
    std::string_view arrow;
};

constexpr SimpleType kSimpleTypes[] = {
    {DUCKDB_TYPE_BOOLEAN, "BOOLEAN", "Boolean"},
    {DUCKDB_TYPE_TINYINT, "TINYINT", "Int8"},
    {DUCKDB_TYPE_SMALLINT, "SMALLINT", "Int16"},
    {DUCKDB_TYPE_INTEGER, "INTEGER", "Int32"},
    {DUCKDB_TYPE_BIGINT, "BIGINT", "Int64"},
    {DUCKDB_TYPE_UTINYINT, "UTINYINT", "UInt8"},
    {DUCKDB_TYPE_USMALLINT, "USMALLINT", "UInt16"},
    {DUCKDB_TYPE_UINTEGER, "UINTEGER", "UInt32"},
    {DUCKDB_TYPE_UBIGINT, "UBIGINT", "UInt64"},
    {DUCKDB_TYPE_FLOAT, "FLOAT", "Float32"},
    {DUCKDB_TYPE_DOUBLE, "DOUBLE", "Float64"},
    {DUCKDB_TYPE_HUGEINT, "HUGEINT", "Decimal128(38, 0)"},
    {DUCKDB_TYPE_UHUGEINT, "UHUGEINT", "Decimal128(38, 0)"},
    {DUCKDB_TYPE_DATE, "DATE", "Date32"},
    {DUCKDB_TYPE_TIME, "TIME", "Time64(Microsecond)"},
    {DUCKDB_TYPE_TIME_TZ, "TIME WITH TIME ZONE", "Time64(Microsecond)"},
    {DUCKDB_TYPE_TIMESTAMP_S, "TIMESTAMP_S", "Timestamp(Second, None)"},
    {DUCKDB_TYPE_TIMESTAMP_MS, "TIMESTAMP_MS", "Timestamp(Millisecond, None)"},
    {DUCKDB_TYPE_TIMESTAMP, "TIMESTAMP", "Timestamp(Microsecond, None)"},
    {DUCKDB_TYPE_TIMESTAMP_NS, "TIMESTAMP_NS", "Timestamp(Nanosecond, None)"},
    {DUCKDB_TYPE_TIMESTAMP_TZ, "TIMESTAMP WITH TIME ZONE", "Timestamp(Microsecond, Some(\"UTC\"))"},
    {DUCKDB_TYPE_INTERVAL, "INTERVAL", "Interval(MonthDayNano)"},
    {DUCKDB_TYPE_VARCHAR, "VARCHAR", "Utf8"},
    {DUCKDB_TYPE_UUID, "UUID", "FixedSizeBinary(16)"},
    {DUCKDB_TYPE_BLOB, "BLOB", "Binary"},
    {DUCKDB_TYPE_BIT, "BIT", "Binary"},
    {DUCKDB_TYPE_SQLNULL, "\"NULL\"", "Null"},
};

}  // namespace

std::optional<std::string_view> simple_arrow_type_name(duckdb_type type) {
    for (const auto& t : kSimpleTypes)
        if (t.id == type) return t.arrow;
    return std::nullopt;
}

std::string arrow_type_name(std::string_view t) {
    for (const auto& s : kSimpleTypes)
        if (t == s.engine) return std::string(s.arrow);
    if (t.starts_with("DECIMAL(") && t.ends_with(")")) {
        std::string_view inner = t.substr(8, t.size() - 9);
        auto comma = inner.find(',');
        if (comma != std::string_view::npos)
            return fmt::format("Decimal128({}, {})", inner.substr(0, comma), inner.substr(comma + 1));
    }
    if (t.starts_with("ENUM(")) return "Dictionary(UInt32, Utf8)";
    if (t.ends_with("[]")) return fmt::format("List({})", arrow_type_name(t.substr(0, t.size() - 2)));
    return std::string(t);
}

}  // namespace korvane::platform::sql
