#include "platform/config/byte_size.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace korvane::platform::config {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(ByteSizeText, AcceptedForms) {
    const struct {
        const char* text;
        std::uint64_t bytes;
    } cases[] = {
        {"16777216", 16777216},
        {"4096", 4096},
        {"+16", 16},
        {"0", 0},
        {"16 MiB", 16777216},
        {"16MiB", 16777216},
        {"16 mib", 16777216},
        {"16 Mi", 16777216},
        {"16\tMiB", 16777216},
        {"16 MB", 16000000},
        {"16M", 16000000},
        {"8 MiB", 8388608},
        {"1 KB", 1000},
        {"1 k", 1000},
        {"1.5 KiB", 1536},
        {"0.5 b", 0},
        {"1 B", 1},
        {"2 GiB", 2147483648},
        {"1 GB", 1000000000},
        {"1 TiB", 1099511627776},
        {"1 tb", 1000000000000},
        {"1 PiB", 1125899906842624},
        {"1 pb", 1000000000000000},
        {".5 KiB", 512},
        {"5. kb", 5000},
        // Exact decimal arithmetic: binary floating point would give 289.
        {"0.29 kb", 290},
        {"9007199254740993 b", 9007199254740993},
        {"18446744073709551615", kMax},
        {"18446744073709551615 b", kMax},
        // Past the 64-bit range a size is held at the largest value.
        {"18446744073709551616 b", kMax},
        {"99999 PiB", kMax},
        {"1000000000000000000000000000000 kb", kMax},
    };
    for (const auto& c : cases) {
        auto r = parse_byte_size_text(c.text);
        ASSERT_TRUE(r.has_value()) << c.text;
        EXPECT_EQ(*r, c.bytes) << c.text;
    }
}

TEST(ByteSizeText, RefusedForms) {
    using Kind = ByteSizeTextError::Kind;
    const struct {
        const char* text;
        Kind kind;
        const char* unit;
    } refused[] = {
        {"1.5", Kind::bad_unit, ""},
        {"16 MiB ", Kind::bad_unit, "MiB "},
        {"16 EiB", Kind::bad_unit, "EiB"},
        {"16 bytes", Kind::bad_unit, "bytes"},
        {"18446744073709551616", Kind::bad_unit, ""},
        {" 16 MiB", Kind::bad_number, ""},
        {"+16 MiB", Kind::bad_number, ""},
        {"-1", Kind::bad_number, ""},
        {"", Kind::bad_number, ""},
        {"MiB", Kind::bad_number, ""},
        {". kb", Kind::bad_number, ""},
        {"1.2.3 kb", Kind::bad_number, ""},
    };
    for (const auto& c : refused) {
        auto r = parse_byte_size_text(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().kind, c.kind) << c.text;
        EXPECT_EQ(r.error().text, c.text);
        if (c.kind == Kind::bad_unit) {
            EXPECT_EQ(r.error().unit, c.unit) << c.text;
        }
    }
}

TEST(ByteSizeText, OptionMessages) {
    EXPECT_EQ(parse_byte_size_text("16 EiB").error().option_message(),
              "couldn't parse \"EiB\" into a known SI unit, couldn't parse unit of \"eib\"");
    EXPECT_EQ(parse_byte_size_text("x").error().option_message(),
              "couldn't parse \"x\" into a byte size: invalid number");
}

}  // namespace
}  // namespace korvane::platform::config
