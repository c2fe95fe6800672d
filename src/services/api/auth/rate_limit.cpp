#include "services/api/auth/rate_limit.hpp"

#include <algorithm>
#include <cstring>

#include "platform/crypto/crypto.hpp"

namespace korvane::api::auth {

namespace crypto = platform::crypto;
using Clock = std::chrono::steady_clock;

namespace {
std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}
}  // namespace

std::size_t LoginRateLimiter::KeyHash::operator()(const Key& k) const {
    // Keys are digests of outside text: a per-map random seed keeps bucket choice unpredictable.
    std::uint64_t a = 0, b = 0;
    std::memcpy(&a, k.data(), 8);
    std::memcpy(&b, k.data() + 8, 8);
    return static_cast<std::size_t>(mix(a ^ seed0) ^ mix(b ^ seed1));
}

LoginRateLimiter::LoginRateLimiter(platform::env::Env& clock) : LoginRateLimiter(clock, Settings{}) {}

LoginRateLimiter::LoginRateLimiter(platform::env::Env& clock, Settings settings)
    : clock_(clock),
      settings_(settings),
      subjects_(0, KeyHash{crypto::random_u64(), crypto::random_u64()}),
      addresses_(0, KeyHash{crypto::random_u64(), crypto::random_u64()}) {}

LoginRateLimiter::Key LoginRateLimiter::key_of(std::string_view label, std::string_view value) {
    std::string buf(label);
    buf.push_back('\0');
    std::uint64_t n = value.size();
    for (int shift = 56; shift >= 0; shift -= 8) buf.push_back(static_cast<char>((n >> shift) & 0xFF));
    buf.append(value);
    return crypto::sha256(buf);
}

bool LoginRateLimiter::live(const Window& w, Clock::time_point now) const {
    auto elapsed = now > w.start ? now - w.start : Clock::duration::zero();
    return elapsed < settings_.window;
}

void LoginRateLimiter::prune(Map& m, Clock::time_point now) const {
    std::erase_if(m, [&](const auto& kv) { return !live(kv.second, now); });
}

bool LoginRateLimiter::decide(const Key& subject, const Key& address, Clock::time_point now) {
    // A full map is pruned of expired entries here; a new key is never refused for want of room
    // (count() makes room by evicting the oldest entry), so flooding keys cannot lock others out.
    if (!subjects_.contains(subject) && subjects_.size() >= settings_.max_subject_keys) prune(subjects_, now);
    if (!addresses_.contains(address) && addresses_.size() >= settings_.max_address_keys) prune(addresses_, now);
    if (auto it = subjects_.find(subject);
        it != subjects_.end() && live(it->second, now) && it->second.count >= settings_.subject_limit) {
        return false;
    }
    if (auto it = addresses_.find(address);
        it != addresses_.end() && live(it->second, now) && it->second.count >= settings_.address_limit) {
        return false;
    }
    return true;
}

void LoginRateLimiter::count(Map& m, std::size_t max, const Key& k, Clock::time_point now) {
    auto it = m.find(k);
    if (it == m.end()) {
        if (m.size() >= max) prune(m, now);
        while (!m.empty() && m.size() >= max) {
            auto oldest = std::min_element(m.begin(), m.end(),
                                           [](const auto& a, const auto& b) { return a.second.start < b.second.start; });
            m.erase(oldest);
        }
        if (max == 0) return;
        it = m.emplace(k, Window{now, 0}).first;
    }
    if (!live(it->second, now)) it->second = Window{now, 0};
    ++it->second.count;
}

bool LoginRateLimiter::is_allowed(std::string_view subject, std::string_view address) {
    auto s = key_of("email", subject);
    auto a = key_of("ip", address);
    auto now = clock_.monotonic_now();
    std::lock_guard lock(mu_);
    return decide(s, a, now);
}

bool LoginRateLimiter::try_attempt(std::string_view subject, std::string_view address) {
    auto s = key_of("email", subject);
    auto a = key_of("ip", address);
    auto now = clock_.monotonic_now();
    std::lock_guard lock(mu_);
    if (!decide(s, a, now)) return false;
    count(subjects_, settings_.max_subject_keys, s, now);
    count(addresses_, settings_.max_address_keys, a, now);
    return true;
}

void LoginRateLimiter::record_failure(std::string_view subject, std::string_view address) {
    auto s = key_of("email", subject);
    auto a = key_of("ip", address);
    auto now = clock_.monotonic_now();
    std::lock_guard lock(mu_);
    count(subjects_, settings_.max_subject_keys, s, now);
    count(addresses_, settings_.max_address_keys, a, now);
}

void LoginRateLimiter::clear_subject(std::string_view subject) {
    auto s = key_of("email", subject);
    std::lock_guard lock(mu_);
    subjects_.erase(s);
}

std::size_t LoginRateLimiter::subject_entries() const {
    std::lock_guard lock(mu_);
    return subjects_.size();
}

std::size_t LoginRateLimiter::address_entries() const {
    std::lock_guard lock(mu_);
    return addresses_.size();
}

}  // namespace korvane::api::auth
