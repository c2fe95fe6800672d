#include <gtest/gtest.h>

#include <map>

#include "platform/cli/cli.hpp"

namespace korvane::platform::cli {
namespace {

using Words = std::vector<std::string>;

EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

Command sample() {
    Command c("demo");
    c.about = "Demo tool.";
    c.version = "1.2.3";
    c.arg(Arg::option("input_path").must().with_help("Where to read"))
        .arg(Arg::option("limit").kind(ValueParser::u64()).default_("10"))
        .arg(Arg::option("buckets").kind(ValueParser::ranged(0, 4294967295)).requires_ids({"keys"}))
        .arg(Arg::option("keys").split_at(','))
        .arg(Arg::option("mode").kind(ValueParser::one_of_words({"fast", "slow"})).default_("fast"))
        .arg(Arg::option("filter").value("COL=v").any_count())
        .arg(Arg::flag("quiet"))
        .arg(Arg::flag("loud").conflicts_with({"quiet"}))
        .arg(Arg::option("token").secret_env("DEMO_TOKEN"))
        .arg(Arg::flag("strict").env_var("DEMO_STRICT"))
        .arg(Arg::option("region").env_var("DEMO_REGION").default_("us"));
    return c;
}

std::expected<Matches, Exit> run(const Command& c, Words w, std::map<std::string, std::string> env = {}) {
    w.insert(w.begin(), "korvane demo");
    return parse(c, w, env_of(std::move(env)));
}

std::string error_text(const std::expected<Matches, Exit>& r) {
    EXPECT_FALSE(r);
    if (r) return {};
    EXPECT_EQ(r.error().status, 2);
    return r.error().text;
}

constexpr std::string_view kUsage = "Usage: korvane demo [OPTIONS] --input-path <INPUT_PATH>";

TEST(Parser, ValuesFromWordsEnvironmentAndDefaults) {
    auto m = run(sample(), {"--input-path", "in", "--keys=a,b", "--keys", "c", "--filter", "x=1,2", "y=3", "--quiet"},
                 {{"DEMO_REGION", "eu"}});
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(*m->get_required<std::string>("input_path"), "in");
    EXPECT_EQ(*m->get_required<std::uint64_t>("limit"), 10u);
    EXPECT_EQ(m->source("limit"), ValueSource::default_value);
    EXPECT_EQ(**m->get_many<std::string>("keys"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(**m->get_many<std::string>("filter"), (std::vector<std::string>{"x=1,2", "y=3"}));
    EXPECT_TRUE(*m->get_flag("quiet"));
    EXPECT_FALSE(*m->get_flag("loud"));
    EXPECT_EQ(*m->get_required<std::string>("region"), "eu");
    EXPECT_EQ(m->source("region"), ValueSource::environment);
    EXPECT_FALSE(m->get_many<std::string>("buckets")->has_value());
    EXPECT_FALSE(m->get_one<std::string>("token")->has_value());
}

TEST(Parser, CommandLineWinsOverEnvironment) {
    auto m = run(sample(), {"--input-path", "in", "--region", "ap"}, {{"DEMO_REGION", "eu"}});
    ASSERT_TRUE(m);
    EXPECT_EQ(*m->get_required<std::string>("region"), "ap");
    EXPECT_EQ(m->source("region"), ValueSource::command_line);
}

TEST(Parser, FlagEnvironmentTakesOnlyTrueOrFalse) {
    auto on = run(sample(), {"--input-path", "i"}, {{"DEMO_STRICT", "true"}});
    ASSERT_TRUE(on);
    EXPECT_TRUE(*on->get_flag("strict"));
    auto off = run(sample(), {"--input-path", "i"}, {{"DEMO_STRICT", "false"}});
    ASSERT_TRUE(off);
    EXPECT_FALSE(*off->get_flag("strict"));
    EXPECT_FALSE(off->present("strict"));
    EXPECT_EQ(error_text(run(sample(), {"--input-path", "i"}, {{"DEMO_STRICT", "1"}})),
              fmt::format("error: invalid value '1' for '--strict'\n  [possible values: true, false]\n\n{}\n\n"
                          "For more information, try '--help'.\n",
                          kUsage));
}

TEST(Parser, SwitchOnByDefaultIsTurnedOffOnlyByItsEnvironment) {
    Command c("demo");
    c.arg(Arg::flag("cache").env_var("DEMO_CACHE").default_("true"));
    auto dflt = parse(c, Words{"korvane demo"}, env_of({}));
    ASSERT_TRUE(dflt);
    EXPECT_TRUE(*dflt->get_flag("cache"));
    auto off = parse(c, Words{"korvane demo"}, env_of({{"DEMO_CACHE", "false"}}));
    ASSERT_TRUE(off);
    EXPECT_FALSE(*off->get_flag("cache"));
    auto given = parse(c, Words{"korvane demo", "--cache"}, env_of({{"DEMO_CACHE", "false"}}));
    ASSERT_TRUE(given);
    EXPECT_TRUE(*given->get_flag("cache"));
}

TEST(Parser, CustomReadersPlugInTheirOwnReasons) {
    Command c("demo");
    c.arg(Arg::option("max_body_bytes")
              .env_var("DEMO_MAX_BODY")
              .default_("16 MiB")
              .kind(ValueParser::custom_reader([](std::string_view t) -> std::expected<Value, ValueError> {
                  if (t == "16 MiB") return Value(std::uint64_t{16777216});
                  ValueError e;
                  e.reason = fmt::format("couldn't read {:?}", t);
                  return std::unexpected(e);
              })));
    auto ok = parse(c, Words{"korvane demo"}, env_of({}));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok->get_required<std::uint64_t>("max_body_bytes"), 16777216u);
    EXPECT_TRUE(error_text(parse(c, Words{"korvane demo"}, env_of({{"DEMO_MAX_BODY", "16 EiB"}})))
                    .starts_with("error: invalid value '16 EiB' for '--max-body-bytes <MAX_BODY_BYTES>': couldn't "
                                 "read \"16 EiB\"\n"));
    std::string help = render_help(c, "korvane demo", false, env_of({}));
    EXPECT_NE(help.find("[env: DEMO_MAX_BODY=] [default: \"16 MiB\"]"), std::string::npos);
}

TEST(Parser, ZeroOrMoreStopsAtTheNextOption) {
    auto m = run(sample(), {"--input-path", "i", "--filter", "--quiet"});
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->present("filter"));
    EXPECT_TRUE((*m->get_many<std::string>("filter"))->empty());
    EXPECT_TRUE(*m->get_flag("quiet"));
}

TEST(Parser, ErrorsCarryMessageUsageAndPointer) {
    struct Case {
        Words words;
        std::string message;
    };
    const Case cases[] = {
        {{"--input-path", "i", "--bogus"}, "unexpected argument '--bogus' found"},
        {{"--input-path", "i", "-x"}, "unexpected argument '-x' found"},
        {{"--input-path", "i", "stray"}, "unexpected argument 'stray' found"},
        {{"--input-path"}, "a value is required for '--input-path <INPUT_PATH>' but none was supplied"},
        {{"--input-path", "i", "--limit", "-1"}, "a value is required for '--limit <LIMIT>' but none was supplied"},
        {{"--input-path", "i", "--limit", "1e6"}, "invalid value '1e6' for '--limit <LIMIT>': invalid digit found in string"},
        {{"--input-path", "i", "--limit=18446744073709551616"},
         "invalid value '18446744073709551616' for '--limit <LIMIT>': number too large to fit in target type"},
        {{"--input-path", "i", "--buckets", "4294967296", "--keys", "k"},
         "invalid value '4294967296' for '--buckets <BUCKETS>': 4294967296 is not in 0..=4294967295"},
        {{"--input-path", "i", "--mode", "Fast"},
         "invalid value 'Fast' for '--mode <MODE>'\n  [possible values: fast, slow]"},
        {{"--input-path", "i", "--quiet=yes"}, "unexpected value 'yes' for '--quiet' found; no more were expected"},
        {{"--input-path", "i", "--quiet", "--quiet"}, "the argument '--quiet' cannot be used multiple times"},
        {{"--input-path", "i", "--input-path", "j"},
         "the argument '--input-path <INPUT_PATH>' cannot be used multiple times"},
        {{"--loud", "--input-path", "i", "--quiet"}, "the argument '--loud' cannot be used with '--quiet'"},
        {{"--quiet", "--input-path", "i", "--loud"}, "the argument '--quiet' cannot be used with '--loud'"},
        {{}, "the following required arguments were not provided:\n  --input-path <INPUT_PATH>"},
        {{"--input-path", "i", "--buckets", "3"},
         "the following required arguments were not provided:\n  --keys <KEYS>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_text(run(sample(), c.words)),
                  fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", c.message, kUsage))
            << c.message;
    }
}

TEST(Parser, SecretsAreNeverEchoed) {
    Command c("demo");
    c.arg(Arg::option("token").secret_env("DEMO_TOKEN").kind(ValueParser::character()));
    auto r = parse(c, Words{"korvane demo"}, env_of({{"DEMO_TOKEN", "s3cr3t"}}));
    std::string text = error_text(r);
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
    EXPECT_NE(text.find("invalid value for '--token <TOKEN>'"), std::string::npos);
    std::string help = render_help(c, "korvane demo", false, env_of({{"DEMO_TOKEN", "s3cr3t"}}));
    EXPECT_EQ(help.find("s3cr3t"), std::string::npos);
    EXPECT_NE(help.find("[env: DEMO_TOKEN]"), std::string::npos);
}

TEST(Parser, HelpAndVersionWinWhenSeenFirst) {
    auto help = run(sample(), {"--help", "--bogus"});
    ASSERT_FALSE(help);
    EXPECT_EQ(help.error().status, 0);
    EXPECT_TRUE(help.error().text.starts_with("Demo tool.\n\nUsage: korvane demo [OPTIONS]"));
    auto version = run(sample(), {"-V"});
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error().status, 0);
    EXPECT_EQ(version.error().text, "demo 1.2.3\n");
    auto late = run(sample(), {"--bogus", "--help"});
    EXPECT_TRUE(error_text(late).starts_with("error: unexpected argument '--bogus' found"));
}

TEST(Parser, HelpListsEnvironmentDefaultsAndWords) {
    std::string help = render_help(sample(), "korvane demo", false, env_of({{"DEMO_REGION", "eu"}}));
    EXPECT_EQ(help,
              "Demo tool.\n"
              "\n"
              "Usage: korvane demo [OPTIONS] --input-path <INPUT_PATH>\n"
              "\n"
              "Options:\n"
              "      --input-path <INPUT_PATH>  Where to read\n"
              "      --limit <LIMIT>            [default: 10]\n"
              "      --buckets <BUCKETS>\n"
              "      --keys <KEYS>\n"
              "      --mode <MODE>              [default: fast] [possible values: fast, slow]\n"
              "      --filter [<COL=v>...]\n"
              "      --quiet\n"
              "      --loud\n"
              "      --token <TOKEN>            [env: DEMO_TOKEN]\n"
              "      --strict                   [env: DEMO_STRICT=]\n"
              "      --region <REGION>          [env: DEMO_REGION=eu] [default: us]\n"
              "  -h, --help                     Print help\n"
              "  -V, --version                  Print version\n");
}

Command tree() {
    Command top("tool");
    top.about = "Runs tools.";
    top.subcommand_required = true;
    top.help_when_empty = true;
    Command list("list");
    list.about = "List them";
    list.arg(Arg::flag("json"));
    Command runc("run");
    runc.about = "Run one";
    runc.arg(Arg::positional("name", 0).must())
        .arg(Arg::option("out").kind(ValueParser::path()).must())
        .arg(Arg::option("memory_mb").kind(ValueParser::u64()).default_("512"));
    top.subcommand(list).subcommand(runc);
    return top;
}

TEST(Parser, SubcommandsParseTheirOwnWords) {
    Words w{"korvane tool", "run", "dedup", "--out", "o"};
    auto m = parse(tree(), w, env_of({}));
    ASSERT_TRUE(m) << m.error().text;
    ASSERT_NE(m->subcommand_name(), nullptr);
    EXPECT_EQ(*m->subcommand_name(), "run");
    EXPECT_EQ(*m->subcommand_matches()->get_required<std::string>("name"), "dedup");
    EXPECT_EQ(*m->subcommand_matches()->get_required<std::uint64_t>("memory_mb"), 512u);

    auto empty = parse(tree(), Words{"korvane tool"}, env_of({}));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().status, 2);
    EXPECT_EQ(empty.error().text,
              "Runs tools.\n\nUsage: korvane tool <COMMAND>\n\nCommands:\n  list  List them\n  run   Run one\n"
              "  help  Print this message or the help of the given subcommand(s)\n\nOptions:\n"
              "  -h, --help  Print help\n");

    auto missing = parse(tree(), Words{"korvane tool", "run", "--out", "o"}, env_of({}));
    EXPECT_EQ(error_text(missing),
              "error: the following required arguments were not provided:\n  <NAME>\n\n"
              "Usage: korvane tool run [OPTIONS] --out <OUT> <NAME>\n\nFor more information, try '--help'.\n");

    auto unknown = parse(tree(), Words{"korvane tool", "walk"}, env_of({}));
    EXPECT_TRUE(error_text(unknown).starts_with("error: unrecognized subcommand 'walk'\n\nUsage: korvane tool <COMMAND>"));

    auto help = parse(tree(), Words{"korvane tool", "help", "run"}, env_of({}));
    ASSERT_FALSE(help);
    EXPECT_EQ(help.error().status, 0);
    EXPECT_TRUE(help.error().text.starts_with("Run one\n\nUsage: korvane tool run [OPTIONS] --out <OUT> <NAME>\n"));
}

TEST(Parser, ReadersReportMissingValuesAndTypeMismatches) {
    auto m = run(sample(), {"--input-path", "i"});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->get_required<std::string>("buckets").error().message(),
              "the following required argument was not provided: buckets");
    EXPECT_TRUE(m->get_required<std::string>("limit").error().message().starts_with(
        "Mismatch between definition and access of `limit`."));
    EXPECT_TRUE(m->get_flag("nope").error().message().starts_with("Mismatch between definition and access of `nope`."));
    Exit e = read_failure(sample(), Words{"korvane demo"}, "the following required argument was not provided: x");
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.text, fmt::format("error: the following required argument was not provided: x\n\n{}\n\n"
                                  "For more information, try '--help'.\n",
                                  kUsage));
}

}  // namespace
}  // namespace korvane::platform::cli
