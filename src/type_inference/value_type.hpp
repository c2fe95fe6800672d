// The system's one type inference: classes of single text values, locale-grouped number columns and
// the column types CSV conversion reads with. Pure logic over text; later imports reuse it.
// Depends on platform/base and platform/text only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::type_inference {

enum class DateFormat { Iso8601, Rfc3339, MonthDayYear, DayMonthYear, DayMonthYearDotted, DateTimeSpace, UnixSeconds, UnixMillis };

std::string_view date_format_label(DateFormat f);

// The class of one value or of a whole column.
class InferredType {
public:
    enum class Kind { Int, Float, Bool, Date, Timestamp, Text, Mixed, Null };

    static InferredType integer() { return InferredType(Kind::Int); }
    static InferredType floating() { return InferredType(Kind::Float); }
    static InferredType boolean() { return InferredType(Kind::Bool); }
    static InferredType date(DateFormat f) { return InferredType(Kind::Date, f); }
    static InferredType timestamp(DateFormat f) { return InferredType(Kind::Timestamp, f); }
    static InferredType text() { return InferredType(Kind::Text); }
    static InferredType null() { return InferredType(Kind::Null); }
    static InferredType mixed(InferredType dominant, std::uint64_t violations);

    InferredType(const InferredType& o);
    InferredType& operator=(const InferredType& o);
    InferredType(InferredType&&) noexcept = default;
    InferredType& operator=(InferredType&&) noexcept = default;

    Kind kind() const { return kind_; }
    std::optional<DateFormat> format() const { return format_; }
    const InferredType* dominant() const { return dominant_.get(); }
    std::uint64_t violations() const { return violations_; }

    // "Int64", "Date32 (ISO-8601)", "MIXED (Int64 + 3 violations)", ...
    std::string display() const;
    bool operator==(const InferredType& o) const;

private:
    explicit InferredType(Kind k, std::optional<DateFormat> f = std::nullopt) : kind_(k), format_(f) {}
    Kind kind_;
    std::optional<DateFormat> format_;
    std::unique_ptr<InferredType> dominant_;
    std::uint64_t violations_ = 0;
};

InferredType infer_value_type(std::string_view value);

// Int with Float gives Float; anything else is not a merge.
std::optional<InferredType> merge_types(const InferredType& a, const InferredType& b);

enum class NumberLocale { SpaceGrouped, CommaGrouped, DotGrouped };

struct NormalizedNumbers {
    std::vector<std::optional<std::string>> values;
    bool has_fraction = false;
};

// Digits without separators and the number of groups, or nothing.
std::optional<std::pair<std::string, std::size_t>> strip_group_separators(std::string_view text, char sep);

// How one value reads under one convention.
struct LocaleReading {
    enum class Shape { Absent, Plain, Form, Fail } shape = Shape::Fail;
    bool decisive = false;
    bool has_fraction = false;
    std::string normalized;  // for Plain and Form
};
LocaleReading read_locale_number(std::string_view value, NumberLocale locale);

std::optional<NormalizedNumbers> normalize_locale_numbers(const std::vector<std::optional<std::string>>& values);

// One type name ("int", "float", "bool", "date", "timestamp", "text") per column index in [first, last).
std::vector<std::string> infer_column_type_names(const std::vector<std::vector<std::optional<std::string>>>& rows,
                                                 std::size_t first, std::size_t last);
std::vector<std::string> column_type_names(const std::vector<std::vector<std::optional<std::string>>>& rows,
                                           std::size_t column_count,
                                           const std::optional<std::vector<std::string>>& explicit_names);

struct ValueKind {
    std::string kind;
    std::optional<std::string> format;
};
std::optional<ValueKind> describe_value_kind(std::string_view value);

}  // namespace korvane::type_inference
