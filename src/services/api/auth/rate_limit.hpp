// Counts authentication attempts per subject (an e-mail address or a reset-token digest) and per
// client address over a fixed window, and refuses once either count reaches its limit.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "platform/env/env.hpp"

namespace korvane::api::auth {

class LoginRateLimiter {
public:
    struct Settings {
        std::chrono::steady_clock::duration window = std::chrono::seconds(300);
        std::uint32_t subject_limit = 10;
        std::uint32_t address_limit = 100;
        std::size_t max_subject_keys = 10'000;
        std::size_t max_address_keys = 10'000;
    };

    // The monotonic clock is read through `clock`.
    explicit LoginRateLimiter(platform::env::Env& clock = platform::env::Env::system());
    LoginRateLimiter(platform::env::Env& clock, Settings settings);

    // Whether an attempt may go on; counts nothing.
    bool is_allowed(std::string_view subject, std::string_view address);
    // Decides as is_allowed and, when allowed, counts the attempt; a refusal is not counted.
    bool try_attempt(std::string_view subject, std::string_view address);
    // Counts one attempt without deciding.
    void record_failure(std::string_view subject, std::string_view address);
    // Forgets the subject's count; the address keeps its own.
    void clear_subject(std::string_view subject);

    // Entries held, for tests of the bound.
    std::size_t subject_entries() const;
    std::size_t address_entries() const;

private:
    using Key = std::array<std::uint8_t, 32>;
    struct KeyHash {
        std::uint64_t seed0, seed1;
        std::size_t operator()(const Key& k) const;
    };
    struct Window {
        std::chrono::steady_clock::time_point start;
        std::uint32_t count = 0;
    };
    using Map = std::unordered_map<Key, Window, KeyHash>;

    static Key key_of(std::string_view label, std::string_view value);
    bool live(const Window& w, std::chrono::steady_clock::time_point now) const;
    void prune(Map& m, std::chrono::steady_clock::time_point now) const;
    bool decide(const Key& subject, const Key& address, std::chrono::steady_clock::time_point now);
    void count(Map& m, std::size_t max, const Key& k, std::chrono::steady_clock::time_point now);

    platform::env::Env& clock_;
    Settings settings_;
    mutable std::mutex mu_;
    Map subjects_;
    Map addresses_;
};

}  // namespace korvane::api::auth
