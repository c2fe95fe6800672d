// Column types of a CSV file as the converter reads it, decided from a sample of its cells, and the
// strict readers that turn each later cell into that type. A value is never rounded to fit: an integer
// beyond 64 bits keeps the column as text, a decimal a double cannot hold exactly makes it a decimal
// (or text beyond 38 digits), and a later cell that does not fit fails the read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::type_inference {

enum class CsvType { Null, Boolean, Int64, Float64, Decimal, Date32, Timestamp, Utf8 };
enum class TimeUnit { Second, Millisecond, Microsecond, Nanosecond };

struct CsvColumnType {
    CsvType type = CsvType::Null;
    std::uint8_t precision = 0;  // Decimal
    std::uint8_t scale = 0;      // Decimal
    TimeUnit unit = TimeUnit::Second;  // Timestamp

    // Our Arrow type name: "Int64", "Decimal128(20, 2)", "Timestamp(Millisecond, None)", ...
    std::string arrow_name() const;
    // The engine's SQL type the column is written as.
    std::string sql_type() const;
    bool operator==(const CsvColumnType&) const = default;
};

// Reads the Arrow type names that `arrow_name` writes (and "Utf8View", "LargeUtf8").
std::optional<CsvColumnType> csv_type_from_arrow_name(std::string_view name);

// Folds the non-empty cells of one column; empty cells are nulls and say nothing.
class CsvColumnInference {
public:
    void observe(std::string_view value);
    CsvColumnType result() const;

private:
    unsigned bits_ = 0;
    bool float_exact_ = true;
    bool decimal_ok_ = true;
    unsigned int_digits_ = 0;
    unsigned scale_ = 0;
};

std::optional<std::int64_t> read_csv_int64(std::string_view v);
// A double that prints back as the same decimal value ("NaN", "nan", "inf", "-inf" as themselves).
std::optional<double> read_csv_float64(std::string_view v);
// A plain decimal with at most `precision - scale` integer and `scale` fraction digits, as canonical
// text ("-12.5" for "-012.50") that the engine casts exactly.
std::optional<std::string> read_csv_decimal(std::string_view v, unsigned precision, unsigned scale);
std::optional<bool> read_csv_bool(std::string_view v);
// Days since the epoch.
std::optional<std::int32_t> read_csv_date(std::string_view v);
// Microseconds (or nanoseconds for Nanosecond) since the epoch, UTC; a date alone is its midnight.
// A fraction finer than the unit does not fit.
std::optional<std::int64_t> read_csv_timestamp(std::string_view v, TimeUnit unit);

}  // namespace korvane::type_inference
