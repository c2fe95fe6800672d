// Signed 256-bit integers whose every operation reports overflow instead of wrapping, with decimal
// text reading and writing; for exact arithmetic on decimal coefficients.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

class Int256 {
public:
    Int256() = default;
    Int256(std::int64_t v);  // NOLINT: implicit on purpose, small values mix freely

    static const Int256& max();
    static const Int256& min();

    // An optional sign, then ASCII digits (leading zeros allowed); nothing when out of range.
    static std::optional<Int256> from_decimal(std::string_view text);
    // Canonical: "-" for negatives, no leading zeros, "0" for zero.
    std::string to_decimal() const;

    bool is_negative() const { return negative_ && !is_zero(); }
    bool is_zero() const { return mag_ == std::array<std::uint64_t, 4>{}; }
    // The value when it fits, else nothing.
    std::optional<std::int64_t> to_i64() const;
    std::optional<unsigned __int128> abs_u128() const;

    std::optional<Int256> checked_add(const Int256& o) const;
    std::optional<Int256> checked_sub(const Int256& o) const;
    std::optional<Int256> checked_mul(const Int256& o) const;
    // Truncated toward zero; nothing for a zero divisor or overflow (min / -1).
    std::optional<Int256> checked_div(const Int256& o) const;
    // Sign of the dividend; nothing for a zero divisor.
    std::optional<Int256> checked_rem(const Int256& o) const;
    std::optional<Int256> checked_abs() const;
    std::optional<Int256> checked_neg() const;
    // 10^n, nothing beyond the range.
    static std::optional<Int256> pow10(unsigned n);

    std::strong_ordering operator<=>(const Int256& o) const;
    bool operator==(const Int256& o) const { return (*this <=> o) == 0; }

private:
    using Mag = std::array<std::uint64_t, 4>;  // little-endian limbs of the magnitude
    static std::optional<Int256> make(bool negative, const Mag& mag);
    bool negative_ = false;
    Mag mag_{};
};

}  // namespace korvane
