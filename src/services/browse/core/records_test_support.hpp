// Helpers of the record tests: a table of text in, compact text or error text out.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/records/record.hpp"

namespace korvane::browse::testing {

struct Case {
    std::string in;
    std::string want;  // the compact form written back, or the error text
};

// Positions are the codec's own business (tested there); the texts here are the records'.
inline std::string without_position(std::string m) {
    auto at = m.rfind(" at line ");
    return at == std::string::npos ? m : m.substr(0, at);
}

template <class T>
std::string round_trip(const std::string& text) {
    auto r = platform::records::read_json_record<T>(text);
    return r ? platform::records::write_json_record(*r) : without_position(r.error().message());
}

template <class T>
void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(round_trip<T>(c.in), c.want) << c.in;
}

}  // namespace korvane::browse::testing
