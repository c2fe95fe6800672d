// Semantic versions (major.minor.patch, optional pre-release and build parts).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace korvane::relreg {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;

    friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Parses `text` exactly: no surrounding white space, no leading "v", no leading zeros in numbers.
Result<SemVer> parse_semver(std::string_view text);

}  // namespace korvane::relreg
