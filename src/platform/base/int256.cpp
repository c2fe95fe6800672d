#include "platform/base/int256.hpp"

#include <algorithm>

namespace korvane {
namespace {

using Mag = std::array<std::uint64_t, 4>;
using u128 = unsigned __int128;

int cmp(const Mag& a, const Mag& b) {
    for (int i = 3; i >= 0; --i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

// a + b; false on a carry out of 256 bits.
bool add(const Mag& a, const Mag& b, Mag& out) {
    u128 carry = 0;
    for (int i = 0; i < 4; ++i) {
        u128 s = u128(a[i]) + b[i] + carry;
        out[i] = std::uint64_t(s);
        carry = s >> 64;
    }
    return carry == 0;
}

// a - b with a >= b.
Mag sub(const Mag& a, const Mag& b) {
    Mag out{};
    std::uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
        u128 d = u128(a[i]) - b[i] - borrow;
        out[i] = std::uint64_t(d);
        borrow = (d >> 64) ? 1 : 0;
    }
    return out;
}

bool mul(const Mag& a, const Mag& b, Mag& out) {
    std::array<std::uint64_t, 8> r{};
    for (int i = 0; i < 4; ++i) {
        u128 carry = 0;
        for (int j = 0; j < 4; ++j) {
            u128 cur = u128(a[i]) * b[j] + r[i + j] + carry;
            r[i + j] = std::uint64_t(cur);
            carry = cur >> 64;
        }
        r[i + 4] = std::uint64_t(carry);
    }
    for (int i = 4; i < 8; ++i)
        if (r[i]) return false;
    std::copy(r.begin(), r.begin() + 4, out.begin());
    return true;
}

bool bit(const Mag& a, int i) { return (a[i / 64] >> (i % 64)) & 1; }

void shl1(Mag& a) {
    for (int i = 3; i > 0; --i) a[i] = (a[i] << 1) | (a[i - 1] >> 63);
    a[0] <<= 1;
}

void divmod(const Mag& a, const Mag& b, Mag& q, Mag& r) {
    q = Mag{};
    r = Mag{};
    for (int i = 255; i >= 0; --i) {
        shl1(r);
        r[0] |= bit(a, i) ? 1 : 0;
        if (cmp(r, b) >= 0) {
            r = sub(r, b);
            q[i / 64] |= std::uint64_t(1) << (i % 64);
        }
    }
}

const Mag kMinMag = {0, 0, 0, std::uint64_t(1) << 63};  // 2^255

}  // namespace

Int256::Int256(std::int64_t v) {
    negative_ = v < 0;
    mag_[0] = negative_ ? std::uint64_t(0) - std::uint64_t(v) : std::uint64_t(v);
}

std::optional<Int256> Int256::make(bool negative, const Mag& mag) {
    int c = cmp(mag, kMinMag);
    if (c > 0 || (c == 0 && !negative)) return std::nullopt;
    Int256 out;
    out.negative_ = negative && mag != Mag{};
    out.mag_ = mag;
    return out;
}

const Int256& Int256::max() {
    static const Int256 v = *make(false, Mag{~0ull, ~0ull, ~0ull, ~0ull >> 1});
    return v;
}

const Int256& Int256::min() {
    static const Int256 v = *make(true, kMinMag);
    return v;
}

std::optional<Int256> Int256::from_decimal(std::string_view t) {
    bool negative = false;
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    Mag mag{};
    const Mag ten{10, 0, 0, 0};
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        Mag next;
        if (!mul(mag, ten, next)) return std::nullopt;
        if (!add(next, Mag{std::uint64_t(c - '0'), 0, 0, 0}, mag)) return std::nullopt;
        if (cmp(mag, kMinMag) > 0) return std::nullopt;
    }
    return make(negative, mag);
}

std::string Int256::to_decimal() const {
    if (is_zero()) return "0";
    std::string s;
    Mag m = mag_;
    const Mag ten{10, 0, 0, 0};
    while (m != Mag{}) {
        Mag q, r;
        divmod(m, ten, q, r);
        s.push_back(char('0' + r[0]));
        m = q;
    }
    if (negative_) s.push_back('-');
    std::reverse(s.begin(), s.end());
    return s;
}

std::optional<std::int64_t> Int256::to_i64() const {
    if (mag_[1] || mag_[2] || mag_[3]) return std::nullopt;
    if (!negative_) {
        if (mag_[0] > std::uint64_t(INT64_MAX)) return std::nullopt;
        return std::int64_t(mag_[0]);
    }
    if (mag_[0] > std::uint64_t(INT64_MAX) + 1) return std::nullopt;
    return std::int64_t(std::uint64_t(0) - mag_[0]);
}

std::optional<unsigned __int128> Int256::abs_u128() const {
    if (mag_[2] || mag_[3]) return std::nullopt;
    return (u128(mag_[1]) << 64) | mag_[0];
}

std::optional<Int256> Int256::checked_add(const Int256& o) const {
    if (negative_ == o.negative_) {
        Mag s;
        if (!add(mag_, o.mag_, s)) return std::nullopt;
        return make(negative_, s);
    }
    int c = cmp(mag_, o.mag_);
    if (c >= 0) return make(negative_, sub(mag_, o.mag_));
    return make(o.negative_, sub(o.mag_, mag_));
}

std::optional<Int256> Int256::checked_neg() const { return make(!negative_, mag_); }

std::optional<Int256> Int256::checked_sub(const Int256& o) const {
    Int256 n = o;
    n.negative_ = !o.negative_;  // the magnitude stays; make() below checks the range
    if (o.is_zero()) return *this;
    return checked_add(n);
}

std::optional<Int256> Int256::checked_mul(const Int256& o) const {
    Mag p;
    if (!mul(mag_, o.mag_, p)) return std::nullopt;
    return make(negative_ != o.negative_, p);
}

std::optional<Int256> Int256::checked_div(const Int256& o) const {
    if (o.is_zero()) return std::nullopt;
    Mag q, r;
    divmod(mag_, o.mag_, q, r);
    return make(negative_ != o.negative_, q);
}

std::optional<Int256> Int256::checked_rem(const Int256& o) const {
    if (o.is_zero()) return std::nullopt;
    Mag q, r;
    divmod(mag_, o.mag_, q, r);
    return make(negative_, r);
}

std::optional<Int256> Int256::checked_abs() const { return make(false, mag_); }

std::optional<Int256> Int256::pow10(unsigned n) {
    Int256 v(1);
    for (unsigned i = 0; i < n; ++i) {
        auto next = v.checked_mul(Int256(10));
        if (!next) return std::nullopt;
        v = *next;
    }
    return v;
}

std::strong_ordering Int256::operator<=>(const Int256& o) const {
    bool an = is_negative(), bn = o.is_negative();
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    int c = cmp(mag_, o.mag_);
    if (an) c = -c;
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace korvane
