// Exact descriptive numbers: decimal texts from the SQL engine turned into exact ratios (mean,
// quartile, histogram edge) and exact bin indices in signed 256-bit arithmetic, never through a
// double; and `Number`, the tagged value every statistic of a numeric summary carries.
// Depends on platform/base only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/error.hpp"
#include "platform/base/int256.hpp"

namespace korvane::data_profile::descriptive {

enum class DisplayPrecision { ExactDecimal, TruncatedDecimal };

struct RationalDecimal {
    std::string numerator;
    std::uint64_t denominator = 1;
    std::uint8_t scale = 0;
    std::string display;
    DisplayPrecision display_precision = DisplayPrecision::ExactDecimal;

    Status validate() const;
    nlohmann::ordered_json to_json() const;
    static Result<RationalDecimal> from_json(const nlohmann::json& j);
    bool operator==(const RationalDecimal&) const = default;
};

enum class UndefinedReason { NoFiniteValues, TooFewValues, FloatingPointOverflow };

class Number {
public:
    enum class Kind { Exact, Float, Undefined };

    static Number exact(RationalDecimal r);
    // A finite double (negative zero becomes zero); a non-finite one is undefined floating-point overflow.
    static Number floating(double x);
    static Number undefined(UndefinedReason r);
    // With a scale: the exact decimal over 1. Without: a double.
    static Result<Number> text(std::string_view t, std::optional<std::uint8_t> scale, bool overflow_allowed);

    Kind kind() const { return kind_; }
    const RationalDecimal& ratio() const { return ratio_; }
    double value() const { return value_; }
    UndefinedReason reason() const { return reason_; }

    Status validate() const;
    nlohmann::ordered_json to_json() const;
    std::string to_json_text() const { return to_json().dump(); }
    static Result<Number> from_json(const nlohmann::json& j);
    bool operator==(const Number& o) const;

private:
    Kind kind_ = Kind::Undefined;
    RationalDecimal ratio_;
    double value_ = 0;
    UndefinedReason reason_ = UndefinedReason::NoFiniteValues;
};

namespace exact {

Result<Int256> number(std::string_view text, unsigned scale);
Result<RationalDecimal> ratio(const Int256& numerator, std::uint64_t denominator, unsigned scale);
Result<RationalDecimal> mean(std::string_view sum, std::uint64_t count, unsigned scale);
Result<std::size_t> bucket(std::string_view value, std::string_view low, std::string_view high, std::size_t bins,
                           unsigned scale);
Result<RationalDecimal> bin_edge(std::string_view low, std::string_view high, std::size_t edge, std::size_t bins,
                                 unsigned scale);
Result<RationalDecimal> quartile(std::string_view lower, std::string_view upper, std::uint64_t count,
                                 unsigned quartile, unsigned scale);

}  // namespace exact

}  // namespace korvane::data_profile::descriptive
