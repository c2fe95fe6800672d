#include "services/api/command.hpp"

#include "services/api/config.hpp"
#include "platform/cli/testing.hpp"

namespace korvane::api {
namespace {

constexpr std::string_view kGoldenDir = "src/services/api/golden";

using namespace platform::cli::testing;

constexpr std::string_view kUsage = "korvane api [OPTIONS]";

std::expected<ApiArgs, platform::cli::Exit> parse(Words extra, std::map<std::string, std::string> env = {}) {
    Words w{"korvane api"};
    w.insert(w.end(), extra.begin(), extra.end());
    return try_parse_api_args(w, env_of(std::move(env)));
}

TEST(ApiArgs, HelpIsExactAndHidesTheBrowseToken) {
    expect_stdout_exit(parse({"--help"}), golden(kGoldenDir, "api_help.txt"));
    auto h = parse({"-h"}, {{"KORVANE_BROWSE_TOKEN", "s3cr3t-value"}, {"KORVANE_API_BIND", "0.0.0.0:1"}});
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().status, 0);
    EXPECT_EQ(h.error().text.find("s3cr3t-value"), std::string::npos);
    EXPECT_NE(h.error().text.find("[env: KORVANE_BROWSE_TOKEN]"), std::string::npos);
    EXPECT_NE(h.error().text.find("[env: KORVANE_API_BIND=0.0.0.0:1]"), std::string::npos);
}

TEST(ApiArgs, NoWordsGiveTheBuiltInDefaults) {
    auto a = parse({});
    ASSERT_TRUE(a) << a.error().text;
    EXPECT_EQ(*a, ApiArgs{});
    EXPECT_EQ(a->bind, "127.0.0.1:8090");
    EXPECT_EQ(a->postgres_max_preview_rows, 500);
    EXPECT_EQ(a->audit_retention_days, 90);
    EXPECT_FALSE(a->cors_allow_origin || a->browse_token || a->plugins_dir || a->fs_root || a->root);
}

TEST(ApiArgs, EveryKindOfValueReadsBack) {
    auto a = parse({"--bind=0.0.0.0:9", "--max-rows-per-page", "+10", "--browse-mode", "proxy", "--menu", "a,b",
                    "--menu", "c", "--server-export-roots", "/x,/y", "--postgres-max-preview-rows", "65535",
                    "--postgres-statement-timeout-secs", "0", "--audit-retention-days=-5", "--no-auth", "--root",
                    "/data", "--plugins-dir", "/p", "--cors-allow-origin", "", "--browse-token", "t"});
    ASSERT_TRUE(a) << a.error().text;
    EXPECT_EQ(a->bind, "0.0.0.0:9");
    EXPECT_EQ(a->max_rows_per_page, 10u);
    EXPECT_EQ(a->browse_mode, "proxy");  // free text here; the server refuses it at start
    EXPECT_EQ(a->menu_caps, (Words{"a", "b", "c"}));
    EXPECT_EQ(a->server_export_roots, (std::vector<std::filesystem::path>{"/x", "/y"}));
    EXPECT_EQ(a->postgres_max_preview_rows, 65535);
    EXPECT_EQ(a->postgres_statement_timeout_secs, 0u);
    EXPECT_EQ(a->audit_retention_days, -5);
    EXPECT_TRUE(a->no_auth);
    EXPECT_EQ(a->root, "/data");
    EXPECT_FALSE(a->fs_root);  // folded in only by the layering
    EXPECT_EQ(a->plugins_dir, std::filesystem::path("/p"));
    EXPECT_EQ(a->cors_allow_origin, "");
    EXPECT_EQ(a->browse_token, "t");
    EXPECT_TRUE(a->auto_start.empty());
}

TEST(ApiArgs, EnvironmentFallsBehindTheCommandLine) {
    const std::map<std::string, std::string> env{{"KORVANE_API_MAX_CONCURRENT_RUNS", "8"},
                                                 {"KORVANE_MENU", "a,b"},
                                                 {"KORVANE_NO_AUTH", "true"},
                                                 {"KORVANE_BIN", "/bin/k"},
                                                 {"KORVANE_RESEARCH_TEMP_DISK_MB", "7"},
                                                 {"KORVANE_API_FS_ROOT", "/fs"},
                                                 {"KORVANE_AUDIT_RETENTION_DAYS", "-3"},
                                                 {"KORVANE_BROWSE_TOKEN", "tok"}};
    auto a = parse({}, env);
    ASSERT_TRUE(a) << a.error().text;
    EXPECT_EQ(a->max_concurrent_runs, 8u);
    EXPECT_EQ(a->menu_caps, (Words{"a", "b"}));
    EXPECT_TRUE(a->no_auth);
    EXPECT_EQ(a->korvane_bin, "/bin/k");
    EXPECT_EQ(a->research_temp_disk_mb, 7u);
    EXPECT_EQ(a->fs_root, "/fs");
    EXPECT_EQ(a->audit_retention_days, -3);
    EXPECT_EQ(a->browse_token, "tok");

    auto b = parse({"--max-concurrent-runs", "2", "--menu", "z"}, env);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->max_concurrent_runs, 2u);
    EXPECT_EQ(b->menu_caps, (Words{"z"}));

    auto off = parse({}, {{"KORVANE_NO_AUTH", "false"}});
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->no_auth);
}

TEST(ApiArgs, Refusals) {
    struct Case {
        Words words;
        std::map<std::string, std::string> env;
        std::string message;
    };
    const Case cases[] = {
        {{"--nope"}, {}, "unexpected argument '--nope' found"},
        {{"--menu-caps", "a"}, {}, "unexpected argument '--menu-caps' found"},
        {{"--bind"}, {}, "a value is required for '--bind <BIND>' but none was supplied"},
        {{"--bind", "a", "--bind", "b"}, {}, "the argument '--bind <BIND>' cannot be used multiple times"},
        {{"--max-rows-per-page", "abc"},
         {},
         "invalid value 'abc' for '--max-rows-per-page <MAX_ROWS_PER_PAGE>': invalid digit found in string"},
        {{"--scan-row-budget", "18446744073709551616"},
         {},
         "invalid value '18446744073709551616' for '--scan-row-budget <SCAN_ROW_BUDGET>': number too large to fit "
         "in target type"},
        {{"--postgres-max-preview-rows", "65536"},
         {},
         "invalid value '65536' for '--postgres-max-preview-rows <POSTGRES_MAX_PREVIEW_ROWS>': 65536 is not in "
         "0..=65535"},
        {{"--audit-retention-days", "-5"},
         {},
         "a value is required for '--audit-retention-days <AUDIT_RETENTION_DAYS>' but none was supplied"},
        {{"--no-auth=true"}, {}, "unexpected value 'true' for '--no-auth' found; no more were expected"},
        {{}, {{"KORVANE_NO_AUTH", "1"}}, "invalid value '1' for '--no-auth'\n  [possible values: true, false]"},
        {{},
         {{"KORVANE_API_MAX_CONCURRENT_RUNS", "-1"}},
         "invalid value '-1' for '--max-concurrent-runs <MAX_CONCURRENT_RUNS>': invalid digit found in string"},
        {{"--default-user", "\xff"}, {}, "invalid UTF-8 was detected in one or more arguments"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_message(parse(c.words, c.env), kUsage), c.message) << c.words.size();
}

TEST(ApiArgs, SecretsAreNeverEchoedInErrors) {
    const std::string secret = "s3cr3t";
    for (const Words& w : {Words{"--browse-token", secret + "\xff"}, Words{"--browse-token", secret, "--browse-token", secret}}) {
        auto r = parse(w);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text.find(secret), std::string::npos) << r.error().text;
    }
    auto env = parse({}, {{"KORVANE_BROWSE_TOKEN", secret + "\xff"}});
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().text.find(secret), std::string::npos) << env.error().text;
}

// Parse, then lay the section under: a value equal to the built-in default yields to the file,
// whether typed or from the environment; a differing one wins.
TEST(ApiArgs, LayeringOverTheSection) {
    api::ApiConfig file;
    file.bind = "0.0.0.0:9000";
    file.max_concurrent_runs = 8;
    file.db_path = "";
    file.fs_root = "/srv";
    file.auto_start = {"ui", "metrics"};
    struct Case {
        Words words;
        std::map<std::string, std::string> env;
        std::string bind;
        std::size_t runs;
        std::string db_path;
        std::optional<std::string> fs_root;
    };
    const Case cases[] = {
        {{}, {}, "0.0.0.0:9000", 8, "", "/srv"},
        {{"--bind", "127.0.0.1:8090", "--max-concurrent-runs", "4"}, {}, "0.0.0.0:9000", 8, "", "/srv"},
        {{}, {{"KORVANE_API_MAX_CONCURRENT_RUNS", "4"}, {"KORVANE_API_BIND", "127.0.0.1:8090"}}, "0.0.0.0:9000", 8, "", "/srv"},
        {{"--bind", "127.0.0.1:8091", "--db-path", "x.db"}, {{"KORVANE_API_MAX_CONCURRENT_RUNS", "5"}}, "127.0.0.1:8091", 5, "x.db", "/srv"},
        {{"--root", "/data", "--fs-root", "/a"}, {}, "0.0.0.0:9000", 8, "", "/a"},
    };
    for (const Case& c : cases) {
        auto parsed = parse(c.words, c.env);
        ASSERT_TRUE(parsed) << parsed.error().text;
        ApiArgs r = api::apply_api_config(*parsed, file);
        EXPECT_EQ(r.bind, c.bind);
        EXPECT_EQ(r.max_concurrent_runs, c.runs);
        EXPECT_EQ(r.db_path, c.db_path);
        EXPECT_EQ(r.fs_root, c.fs_root);
        EXPECT_EQ(r.auto_start, (Words{"ui", "metrics"}));
    }
    // Without a file key, --root fills the sandbox root.
    auto rooted = parse({"--root", "/data"});
    ASSERT_TRUE(rooted);
    EXPECT_EQ(api::apply_api_config(*rooted, api::ApiConfig{}).fs_root, "/data");
}

}  // namespace
}  // namespace korvane::api
