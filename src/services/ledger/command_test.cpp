#include "services/ledger/command.hpp"

#include "platform/cli/testing.hpp"
#include "platform/config/section_test_support.hpp"

namespace korvane::ledger {
namespace {

constexpr std::string_view kGoldenDir = "src/services/ledger/golden";

using namespace platform::cli::testing;

constexpr std::string_view kUsage = "korvane ledger [OPTIONS]";

std::expected<LedgerArgs, platform::cli::Exit> parse(Words extra, std::map<std::string, std::string> env = {}) {
    Words w{"korvane ledger"};
    w.insert(w.end(), extra.begin(), extra.end());
    return try_parse_ledger_args(w, env_of(std::move(env)));
}

TEST(LedgerArgs, HelpMatchesGoldenFile) { expect_stdout_exit(parse({"--help"}), golden(kGoldenDir, "ledger_help.txt")); }

TEST(LedgerArgs, DefaultsAndPrecedence) {
    auto r = parse({});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->bind, "127.0.0.1:8082");
    EXPECT_EQ(r->data_root, "./data/ledger");
    EXPECT_EQ(r->num_buckets, 32u);
    EXPECT_EQ(r->max_body_bytes, 16777216u);
    EXPECT_EQ(r->default_limit, 300u);
    EXPECT_EQ(r->max_limit, 5000u);
    EXPECT_FALSE(r->schema_file);

    auto env = parse({"--schema-file", "s.toml"}, {{"KORVANE_LEDGER_MAX_LIMIT", "800"}});
    ASSERT_TRUE(env);
    EXPECT_EQ(env->max_limit, 800u);
    EXPECT_EQ(*env->schema_file, "s.toml");
    auto both = parse({"--max-limit", "900", "--default-limit", "+7"}, {{"KORVANE_LEDGER_MAX_LIMIT", "800"}});
    ASSERT_TRUE(both);
    EXPECT_EQ(both->max_limit, 900u);
    EXPECT_EQ(both->default_limit, 7u);
}

TEST(LedgerArgs, MaxBodyBytesAcceptedForms) {
    struct Case {
        std::string text;
        std::uint64_t bytes;
    };
    const Case cases[] = {
        {"16777216", 16777216}, {"16 MiB", 16777216}, {"16MiB", 16777216}, {"16 mib", 16777216},
        {"1 KB", 1000},         {"1 k", 1000},        {"1.5 KiB", 1536},   {"0.5 b", 0},
        {"99999 PiB", 18446744073709551615u},         {"+16", 16},
    };
    for (const Case& c : cases) {
        auto r = parse({"--max-body-bytes", c.text});
        ASSERT_TRUE(r) << c.text << ": " << r.error().text;
        EXPECT_EQ(r->max_body_bytes, c.bytes) << c.text;
    }
}

TEST(LedgerArgs, ParseErrors) {
    const std::pair<Words, std::string> cases[] = {
        {{"--max-body-bytes", "16 EiB"},
         "invalid value '16 EiB' for '--max-body-bytes <MAX_BODY_BYTES>': couldn't parse \"EiB\" into a known SI unit, "
         "couldn't parse unit of \"eib\""},
        {{"--max-body-bytes", "1.5"},
         "invalid value '1.5' for '--max-body-bytes <MAX_BODY_BYTES>': couldn't parse \"\" into a known SI unit, "
         "couldn't parse unit of \"\""},
        {{"--num-buckets", "4294967296"},
         "invalid value '4294967296' for '--num-buckets <NUM_BUCKETS>': 4294967296 is not in 0..=4294967295"},
        {{"--default-limit", "18446744073709551616"},
         "invalid value '18446744073709551616' for '--default-limit <DEFAULT_LIMIT>': number too large to fit in "
         "target type"},
        {{"--max-limit="}, "invalid value '' for '--max-limit <MAX_LIMIT>': cannot parse integer from empty string"},
        {{"--data-root"}, "a value is required for '--data-root <DATA_ROOT>' but none was supplied"},
        {{"--buckets", "3"}, "unexpected argument '--buckets' found"},
    };
    for (const auto& [words, message] : cases) EXPECT_EQ(error_message(parse(words), kUsage), message);

    // Every other malformed size is refused too; the exact wording is the byte-size reader's.
    for (std::string bad : {"16 MiB ", " 16 MiB", "+16 MiB", "184467440737095516160"})
        EXPECT_FALSE(parse({"--max-body-bytes", bad})) << bad;
}

TEST(LedgerArgs, SectionReplacesValuesStillAtTheirDefault) {
    auto cfg = platform::config::testing::read_section<LedgerConfig>("[ledger]\nbind = \"127.0.0.1:7000\"\nnum_buckets = 64\n");
    ASSERT_TRUE(cfg) << cfg.error().message();
    auto typed = parse({"--bind", "127.0.0.1:8082", "--data-root", "/srv/ledger"}, {{"KORVANE_LEDGER_NUM_BUCKETS", "32"}});
    ASSERT_TRUE(typed);
    auto s = ledger_settings(*typed, *cfg);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->bind, "127.0.0.1:7000");
    EXPECT_EQ(s->num_buckets, 64u);
    EXPECT_EQ(s->data_root, "/srv/ledger");
}

}  // namespace
}  // namespace korvane::ledger
