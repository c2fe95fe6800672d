#include "workbook_import/number_format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::workbook_import {
namespace {

NumberFormatSection sec(std::string prefix, std::string suffix, std::uint8_t decimals, bool thousands,
                        bool percent = false) {
    return {std::move(prefix), std::move(suffix), decimals, thousands, percent, false};
}
NumberFormatSection lit(std::string prefix, std::string suffix = "") {
    return {std::move(prefix), std::move(suffix), 0, false, false, true};
}

TEST(NumberFormatSections, SupportedCodesYieldTheirSections) {
    struct Case {
        std::string code;
        std::vector<NumberFormatSection> want;
    };
    const std::vector<Case> cases = {
        {"0", {sec("", "", 0, false)}},
        {"#,##0.00", {sec("", "", 2, true)}},
        {"0.00%", {sec("", "", 2, false, true)}},
        {"0%", {sec("", "", 0, false, true)}},
        {R"("$"#,##0;("$"#,##0))", {sec("$", "", 0, true), sec("($", ")", 0, true)}},
        {"#,##0.00_);(#,##0.00)", {sec("", "", 2, true), sec("(", ")", 2, true)}},
        {R"(_(* #,##0.00_);_(* (#,##0.00);_(* "-"??_);_(@_))",
         {sec("", "", 2, true), sec("(", ")", 2, true), lit("-")}},
        {"[$€-407]#,##0.00", {sec("€", "", 2, true)}},
        {"[$-409]0", {sec("", "", 0, false)}},
        {"[$USD] 0", {sec("USD ", "", 0, false)}},
        {R"(#,##0.00\ "р.")", {sec("", " р.", 2, true)}},
        {"#,##0 ₽", {sec("", " ₽", 0, true)}},
        {"0;-0;0;@", {sec("", "", 0, false), sec("-", "", 0, false), sec("", "", 0, false)}},
        {"0;-0;0;[Red]abc", {sec("", "", 0, false), sec("-", "", 0, false), sec("", "", 0, false)}},
        {"0;", {sec("", "", 0, false), lit("")}},
        {"0;;0", {sec("", "", 0, false), lit(""), sec("", "", 0, false)}},
        {R"(_(* "-"??_))", {lit("-")}},
        {"#,##0_;", {sec("", "", 0, true)}},
        {R"("n/a")", {lit("n/a")}},
        {R"(0"")", {sec("", "", 0, false)}},
        {"0.000000000000000", {sec("", "", 15, false)}},
    };
    for (const auto& c : cases) {
        const auto got = parse_number_format_sections(c.code);
        ASSERT_TRUE(got.has_value()) << c.code;
        EXPECT_EQ(*got, c.want) << c.code;
    }
}

TEST(NumberFormatSections, UnsupportedCodesAreRefused) {
    const std::vector<std::string> codes = {
        "",                         // empty
        std::string(513, '0'),      // too long
        std::string(512, '0'),      // length is fine, the integer part is not
        "0.0000000000000000",       // 16 decimals
        "0.00E+00", "# ?/?", "dd/mm/yyyy", "[Red]0", "#,##0;[Red](#,##0)", "[h]:mm", "@", "0.0#", "00",
        "# ##0", "#,##0 р.", "#", "#,###", "0,", "#,##0,", ".00", "0.", "0.%", "0.00%0", "%", "0%%",
        "[Red]0;-0", "\"abc", "0\\", "0_", "0*", "[", "[]0", "[$0", "general", "GENERAL", "0 kr",
        "0 \xc3\xa9",               // non-ASCII letter
        "0\n", std::string("0\0", 2), "0\r",
        "0\xff",                    // not UTF-8
        "0:00", "0/0", "0 ?",
    };
    for (const auto& c : codes) EXPECT_FALSE(parse_number_format_sections(c).has_value()) << c;
}

TEST(NumberFormatRecord, FromCodeAndJsonForm) {
    struct Case {
        std::string code;
        std::string json;
    };
    const std::vector<Case> cases = {
        {"General", R"({"source":"General","code":""})"},
        {"general", R"({"source":"general","code":null})"},
        {"", R"({"source":"","code":null})"},
        {"0", R"({"source":"0","code":"xlsx:0"})"},
        {"#,##0.00", R"({"source":"#,##0.00","code":"xlsx:#,##0.00"})"},
        {"dd/mm/yyyy", R"({"source":"dd/mm/yyyy","code":null})"},
        {R"("$"0)", R"({"source":"\"$\"0","code":"xlsx:\"$\"0"})"},
    };
    for (const auto& c : cases) {
        const NumberFormat f = NumberFormat::from_code(c.code);
        EXPECT_EQ(f.to_json(), c.json) << c.code;
        EXPECT_FALSE(f.reason.has_value());
        auto back = NumberFormat::from_json(c.json);
        ASSERT_TRUE(back.has_value()) << c.json;
        EXPECT_EQ(*back, f);
    }

    NumberFormat marked{"0.00", std::nullopt, "conditional_number_format"};
    EXPECT_EQ(marked.to_json(), R"({"source":"0.00","code":null,"reason":"conditional_number_format"})");
    auto back = NumberFormat::from_json(marked.to_json());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, marked);

    auto minimal = NumberFormat::from_json(R"({"source":"0"})");
    ASSERT_TRUE(minimal.has_value());
    EXPECT_FALSE(minimal->code.has_value());
    EXPECT_FALSE(NumberFormat::from_json(R"({"code":"xlsx:0"})").has_value());
}

TEST(NumberFormatRender, DisplayTextTable) {
    struct Case {
        std::string value;
        std::string code;
        std::string want;
    };
    const std::string acct = R"(xlsx:_(* #,##0_);_(* (#,##0);_(* "-"_);_(@_))";
    const std::string usd = R"(xlsx:"$"#,##0.00;("$"#,##0.00))";
    const std::vector<Case> cases = {
        // fixed decimals, grouping and half-up rounding on the decimal digits
        {"1234.5", "xlsx:#,##0.00", "1,234.50"},
        {"0.125", "xlsx:0.00", "0.13"},
        {"1.005", "xlsx:0.00", "1.01"},  // binary floating point would show 1.00
        {"9.995", "xlsx:0.00", "10.00"},
        {"99.5", "xlsx:0", "100"},
        {"999.5", "xlsx:#,##0", "1,000"},
        {"1234567.891", "xlsx:#,##0.0", "1,234,567.9"},
        {"123", "xlsx:#,##0", "123"},
        {"0.4", "xlsx:0", "0"},
        {"0.12345678901234567895", "xlsx:0.000000000000000", "0.123456789012346"},
        {"007", "xlsx:0", "7"},
        {"5.", "xlsx:0.0", "5.0"},
        {".5", "xlsx:0.00", "0.50"},
        {"+.5", "xlsx:0", "1"},
        // signs and sections
        {"-5", "xlsx:0.0", "-5.0"},
        {"-0.001", "xlsx:0.00", "-0.00"},
        {"-0.001", "xlsx:0.00;(0.00)", "(0.00)"},
        {"-1234", "xlsx:#,##0;(#,##0)", "(1,234)"},
        {"-1234.567", usd, "($1,234.57)"},
        {"1234.567", usd, "$1,234.57"},
        {"0", "xlsx:0;(0)", "0"},
        {"-0", "xlsx:0;(0)", "0"},
        {"-0", "xlsx:0.0", "0.0"},
        {"0", acct, "-"},
        {"0.000", acct, "-"},
        {"-12", acct, "(12)"},
        {"12345", acct, "12,345"},
        {"+7", "xlsx:0", "7"},
        {"7", "xlsx:0", "7"},
        {"-3", "xlsx:0;;0", ""},
        {"4", "xlsx:\"n/a\"", "n/a"},
        {"-4", "xlsx:\"n/a\"", "n/a"},
        // percent
        {"0.5", "xlsx:0%", "50%"},
        {"0.12345", "xlsx:0.00%", "12.35%"},
        {"-0.071", "xlsx:0.0%", "-7.1%"},
        {"12", "xlsx:0%", "1200%"},
        // literals and currencies
        {" 42 ", "xlsx:\"$\"#,##0", "$42"},
        {"1500", "xlsx:[$€-407]#,##0.00", "€1,500.00"},
        {"1500", "xlsx:#,##0.00\\ \"р.\"", "1,500.00 р."},
        {"1500", "xlsx:#,##0 ₽", "1,500 ₽"},
        {"-2", "xlsx:0 \"kg\"", "-2 kg"},
        // exponents, including dates and times given as serial numbers under a number code
        {"5e-3", "xlsx:0.000", "0.005"},
        {"1E+3", "xlsx:#,##0", "1,000"},
        {"1.5e1", "xlsx:0.00", "15.00"},
        {"45291.75", "xlsx:0.00", "45291.75"},
        {"0.25", "xlsx:0%", "25%"},
        {"1e20", "xlsx:0", "100000000000000000000"},
        {"1e-308", "xlsx:0.00", "0.00"},
        {"0e5", "xlsx:0;(0);\"zero\"", "zero"},
    };
    for (const auto& c : cases) {
        const auto got = render_number_format(c.value, c.code);
        ASSERT_TRUE(got.has_value()) << c.value << " under " << c.code;
        EXPECT_EQ(*got, c.want) << c.value << " under " << c.code;
    }
}

TEST(NumberFormatRender, RefusedCodesAndValuesGiveNothing) {
    struct Case {
        std::string value;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"42", ""},                     // General is shown by the caller
        {"42", "0"},                    // no prefix
        {"42", "xlsx:"},
        {"42", "xlsx:dd/mm/yyyy"},      // dates and times are not rendered here
        {"45291", "xlsx:yyyy-mm-dd"},
        {"0.5", "xlsx:[h]:mm"},
        {"42", "xlsx:0.00E+00"},
        {"1,000", "xlsx:0"},
        {"--7", "xlsx:0"},
        {"", "xlsx:0"},
        {"   ", "xlsx:0"},
        {".", "xlsx:0"},
        {"-", "xlsx:0"},
        {"1.2.3", "xlsx:0"},
        {"1 000", "xlsx:0"},
        {"abc", "xlsx:0"},
        {"NaN", "xlsx:0"},
        {"inf", "xlsx:0"},
        {"1e", "xlsx:0"},
        {"1e+", "xlsx:0"},
        {"1e5.0", "xlsx:0"},
        {"1e309", "xlsx:0"},
        {"1e-309", "xlsx:0"},
        {"1e99999999999", "xlsx:0"},
        {"1e2147483648", "xlsx:0"},
        {"0x10", "xlsx:0"},
        {std::string(513, '1'), "xlsx:0"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(render_number_format(c.value, c.code).has_value()) << "'" << c.value << "' under " << c.code;
    }
    // Exactly at the limits is still accepted.
    EXPECT_EQ(render_number_format("1e308", "xlsx:0")->size(), 309u);
    EXPECT_EQ(render_number_format(std::string(512, '1'), "xlsx:0")->size(), 512u);
    EXPECT_EQ(render_number_format("\u00a0\u20037\u3000", "xlsx:0"), "7");
}

}  // namespace
}  // namespace korvane::workbook_import
