#include "services/relreg/args.hpp"

#include "platform/cli/testing.hpp"

namespace korvane::relreg {
namespace {

constexpr std::string_view kGoldenDir = "src/services/relreg/golden";

using namespace platform::cli::testing;

std::expected<RelregArgs, platform::cli::Exit> parse(Words extra, std::map<std::string, std::string> env = {}) {
    Words w{"korvane relreg"};
    w.insert(w.end(), extra.begin(), extra.end());
    return try_parse_relreg_args(w, env_of(std::move(env)));
}

const Words kPublishRequired{"publish", "--out", "reg", "--channel", "stable", "--version", "0.2.0", "--sign-key", "k"};
constexpr std::string_view kPublishUsage =
    "korvane relreg publish [OPTIONS] --out <DIR> --channel <CHANNEL> --version <VERSION> --sign-key <PATH>";
constexpr std::string_view kDesktopUsage =
    "korvane relreg publish-desktop [OPTIONS] --out <DIR> --channel <CHANNEL> --version <VERSION> --artifact "
    "<TARGET=PATH>";

Words with(Words base, Words more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

TEST(RelregArgs, HelpMatchesGoldenFiles) {
    expect_stdout_exit(parse({"--help"}), golden(kGoldenDir, "relreg_help.txt"));
    expect_stdout_exit(parse({"serve", "--help"}), golden(kGoldenDir, "relreg_serve_help.txt"));
    expect_stdout_exit(parse({"publish", "--help"}), golden(kGoldenDir, "relreg_publish_help.txt"));
    expect_stdout_exit(parse({"publish-desktop", "--help"}), golden(kGoldenDir, "relreg_publish_desktop_help.txt"));

    auto bare = parse({});
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().status, 2);
    EXPECT_EQ(bare.error().text, golden(kGoldenDir, "relreg_help.txt"));
}

TEST(RelregArgs, ServeRecord) {
    auto r = parse({"serve", "--bind", "127.0.0.1:8200"});
    ASSERT_TRUE(r) << r.error().text;
    const auto& s = std::get<RelregServeArgs>(*r);
    EXPECT_EQ(s.bind, "127.0.0.1:8200");
    EXPECT_FALSE(s.config);
    EXPECT_EQ(error_message(parse({"serve"}), "korvane relreg serve [OPTIONS] --bind <BIND>"),
              "the following required arguments were not provided:\n  --bind <BIND>");
}

TEST(RelregArgs, PublishRecord) {
    auto minimal = parse(kPublishRequired, {{"KORVANE_SIGN_PASSWORD", "pw"}});
    ASSERT_TRUE(minimal) << minimal.error().text;
    const auto& m = std::get<PublishArgs>(*minimal);
    EXPECT_EQ(m.out, "reg");
    EXPECT_EQ(m.channel, "stable");
    EXPECT_EQ(m.version, "0.2.0");
    EXPECT_EQ(m.sign_key, "k");
    EXPECT_TRUE(m.artifacts.empty());
    EXPECT_FALSE(m.min_version || m.notes || m.pub_date);
    EXPECT_FALSE(m.allow_downgrade);

    auto full = parse(with(kPublishRequired, {"--artifact", "linux-x86_64=a,windows-x86_64=b", "--artifact", "bare",
                                              "--min-version", "not-semver", "--pub-date", "yesterday",
                                              "--allow-downgrade", "--notes", "n"}));
    ASSERT_TRUE(full) << full.error().text;
    const auto& f = std::get<PublishArgs>(*full);
    EXPECT_EQ(f.artifacts, (Words{"linux-x86_64=a,windows-x86_64=b", "bare"}));
    EXPECT_EQ(*f.min_version, "not-semver");
    EXPECT_EQ(*f.pub_date, "yesterday");
    EXPECT_EQ(*f.notes, "n");
    EXPECT_TRUE(f.allow_downgrade);
}

TEST(RelregArgs, PublishDesktopRecord) {
    auto r = parse({"publish-desktop", "--out", "reg", "--channel", "stable", "--version", "0.1.2", "--artifact",
                    "linux-x86_64=a.tar.gz", "--artifact", "darwin-aarch64=b.tar.gz", "--base-url", "https://u"});
    ASSERT_TRUE(r) << r.error().text;
    const auto& d = std::get<relreg::PublishDesktopArgs>(*r);
    EXPECT_EQ(d.out, "reg");
    EXPECT_EQ(d.version, "0.1.2");
    EXPECT_EQ(d.artifacts, (Words{"linux-x86_64=a.tar.gz", "darwin-aarch64=b.tar.gz"}));
    EXPECT_EQ(*d.base_url, "https://u");
    EXPECT_FALSE(d.notes || d.pub_date);
}

TEST(RelregArgs, UsageErrors) {
    struct Case {
        Words words;
        std::string_view usage;
        std::string message;
    };
    const Case cases[] = {
        {{"publish", "--out", "reg"}, kPublishUsage,
         "the following required arguments were not provided:\n  --channel <CHANNEL>\n  --version <VERSION>\n  "
         "--sign-key <PATH>"},
        {with(kPublishRequired, {"--artifacts", "x=y"}), kPublishUsage, "unexpected argument '--artifacts' found"},
        {with(kPublishRequired, {"--allow-downgrade=yes"}), kPublishUsage,
         "unexpected value 'yes' for '--allow-downgrade' found; no more were expected"},
        {with(kPublishRequired, {"--allow-downgrade", "--allow-downgrade"}), kPublishUsage,
         "the argument '--allow-downgrade' cannot be used multiple times"},
        {with(kPublishRequired, {"--out", "again"}), kPublishUsage,
         "the argument '--out <DIR>' cannot be used multiple times"},
        {{"publish-desktop", "--out", "r", "--channel", "c", "--version", "1.0.0"}, kDesktopUsage,
         "the following required arguments were not provided:\n  --artifact <TARGET=PATH>"},
        {{"help"}, "korvane relreg <COMMAND>", "unrecognized subcommand 'help'"},
        {{"mirror"}, "korvane relreg <COMMAND>", "unrecognized subcommand 'mirror'"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_message(parse(c.words), c.usage), c.message);
}

}  // namespace
}  // namespace korvane::relreg
