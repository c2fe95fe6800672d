#include <gtest/gtest.h>

#include "platform/cli/cli.hpp"

namespace korvane::platform::cli {
namespace {

struct NumberCase {
    std::string_view text;
    std::optional<std::uint64_t> value;
    std::string_view reason;
};

TEST(ValueReaders, UnsignedDecimalTakesDigitsAndOnePlusOnly) {
    const NumberCase cases[] = {
        {"0", 0, ""},
        {"+3", 3, ""},
        {"007", 7, ""},
        {"18446744073709551615", 18446744073709551615ull, ""},
        {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
        {"99999999999999999999999", std::nullopt, "number too large to fit in target type"},
        {"", std::nullopt, "cannot parse integer from empty string"},
        {"+", std::nullopt, "invalid digit found in string"},
        {"-1", std::nullopt, "invalid digit found in string"},
        {"++1", std::nullopt, "invalid digit found in string"},
        {" 1", std::nullopt, "invalid digit found in string"},
        {"1 ", std::nullopt, "invalid digit found in string"},
        {"1e6", std::nullopt, "invalid digit found in string"},
        {"1_000", std::nullopt, "invalid digit found in string"},
        {"64MB", std::nullopt, "invalid digit found in string"},
        {"0x10", std::nullopt, "invalid digit found in string"},
        {"1.5", std::nullopt, "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        auto r = read_u64(c.text);
        if (c.value) {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(*r, *c.value) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().reason, c.reason) << c.text;
        }
    }
}

TEST(ValueReaders, RangedIntegerNamesItsBounds) {
    EXPECT_EQ(*read_ranged("0", 0, 4294967295), 0);
    EXPECT_EQ(*read_ranged("+4294967295", 0, 4294967295), 4294967295);
    EXPECT_EQ(read_ranged("4294967296", 0, 4294967295).error().reason, "4294967296 is not in 0..=4294967295");
    EXPECT_EQ(read_ranged("-1", 0, 4294967295).error().reason, "-1 is not in 0..=4294967295");
    EXPECT_EQ(*read_ranged("-9223372036854775808", INT64_MIN, INT64_MAX), INT64_MIN);
    EXPECT_EQ(read_ranged("9223372036854775808", 0, 10).error().reason, "number too large to fit in target type");
    EXPECT_EQ(read_ranged("-9223372036854775809", -5, 10).error().reason, "number too small to fit in target type");
    EXPECT_EQ(read_ranged("", 0, 1).error().reason, "cannot parse integer from empty string");
    EXPECT_EQ(read_ranged("4x", 0, 10).error().reason, "invalid digit found in string");
}

TEST(ValueReaders, CharacterIsExactlyOneScalarValue) {
    EXPECT_EQ(*read_char(";"), U';');
    EXPECT_EQ(*read_char("\t"), U'\t');
    EXPECT_EQ(*read_char("\xC3\xA9"), U'\u00e9');
    EXPECT_EQ(*read_char("\xF0\x9F\x98\x80"), U'\U0001F600');
    EXPECT_EQ(read_char("").error().reason, "cannot parse char from empty string");
    EXPECT_EQ(read_char(",,").error().reason, "too many characters in string");
    EXPECT_EQ(read_char("e\xCC\x81").error().reason, "too many characters in string");
    EXPECT_TRUE(read_char("\xC3").error().standalone.has_value());
}

TEST(ValueReaders, TextMustBeUtf8ButPathsAreTakenAsGiven) {
    EXPECT_TRUE(read_text("plain \xE2\x80\x94 dash"));
    for (std::string_view bad : {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ab\xE2\x80"}) {
        auto r = read_text(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(*r.error().standalone, "invalid UTF-8 was detected in one or more arguments");
        EXPECT_TRUE(ValueParser::path().read(bad));
    }
}

TEST(ValueReaders, FlagEnvironmentWordsAreExact) {
    EXPECT_EQ(*read_bool_word("true"), true);
    EXPECT_EQ(*read_bool_word("false"), false);
    for (std::string_view bad : {"1", "yes", "True", "FALSE", " true", ""}) {
        auto r = read_bool_word(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().possible, (std::vector<std::string>{"true", "false"}));
    }
}

TEST(ValueReaders, WordsAreCaseSensitiveAndListedOnRefusal) {
    auto p = ValueParser::one_of_words({"global", "file-by-file"});
    EXPECT_EQ(std::get<std::string>(*p.read("file-by-file")), "file-by-file");
    auto bad = p.read("Global");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().possible, (std::vector<std::string>{"global", "file-by-file"}));
}

}  // namespace
}  // namespace korvane::platform::cli
