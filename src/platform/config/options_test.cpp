#include "platform/config/options.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvane::platform::config {
namespace {

using cli::Arg;
using cli::ValueParser;

struct Opts {
    std::string name;
    std::uint64_t count = 0;
    bool fast = false;
    std::optional<std::string> token;
    std::filesystem::path root;
    std::optional<std::filesystem::path> extra;
};

Result<Opts> read(std::vector<std::string> words) {
    cli::Command cmd("prog");
    cmd.arg(Arg::option("name").default_("n"))
        .arg(Arg::option("count").kind(ValueParser::u64()).default_("3"))
        .arg(Arg::flag("fast"))
        .arg(Arg::option("token"))
        .arg(Arg::option("root").kind(ValueParser::path()).default_("./r"))
        .arg(Arg::option("extra").kind(ValueParser::path()));
    words.insert(words.begin(), "prog");
    auto m = cli::parse(cmd, words, [](std::string_view) { return std::optional<std::string>(); });
    if (!m) return fail(m.error().text);
    Opts o;
    KV_TRY_VOID(read_options(*m, o, KV_OPTION(Opts, name), KV_OPTION(Opts, count), KV_OPTION(Opts, fast),
                             KV_OPTION(Opts, token), KV_OPTION(Opts, root), KV_OPTION(Opts, extra)));
    return o;
}

TEST(ReadOptions, EachMemberByItsType) {
    auto d = read({});
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->name, "n");
    EXPECT_EQ(d->count, 3u);
    EXPECT_FALSE(d->fast);
    EXPECT_FALSE(d->token);
    EXPECT_EQ(d->root, "./r");
    EXPECT_FALSE(d->extra);

    auto g = read({"--name", "x", "--count", "9", "--fast", "--token", "t", "--extra", "/e"});
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->name, "x");
    EXPECT_EQ(g->count, 9u);
    EXPECT_TRUE(g->fast);
    EXPECT_EQ(g->token, "t");
    EXPECT_EQ(g->extra, std::filesystem::path("/e"));
}

TEST(ReadOptions, FirstFailureEndsTheReading) {
    cli::Command cmd("prog");
    cmd.arg(Arg::option("name")).arg(Arg::option("count").kind(ValueParser::u64()).default_("1"));
    const std::vector<std::string> words{"prog"};
    auto m = cli::parse(cmd, words, [](std::string_view) { return std::optional<std::string>(); });
    ASSERT_TRUE(m);
    Opts o;
    auto r = read_options(*m, o, KV_OPTION(Opts, count), KV_OPTION(Opts, name), KV_OPTION(Opts, fast));
    ASSERT_FALSE(r);
    EXPECT_EQ(o.count, 1u);
    EXPECT_EQ(r.error().message(), "the following required argument was not provided: name");
}

}  // namespace
}  // namespace korvane::platform::config
