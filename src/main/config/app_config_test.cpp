#include "main/config/app_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace korvane::config {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class TempDir {
public:
    TempDir() {
        path_ = std::filesystem::temp_directory_path() /
                fmt::format("korvane-config-test-{}-{}", ::getpid(), counter_++);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string write(const std::string& name, std::string_view bytes) const {
        const auto p = path_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
    std::string path(const std::string& name) const { return (path_ / name).string(); }

private:
    static inline int counter_ = 0;
    std::filesystem::path path_;
};

// The reader's own message: the last line of its framed text.
std::string last_line(const std::string& framed) {
    std::string_view s = framed;
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return std::string(s.substr(s.rfind('\n') + 1));
}

TEST(LoadAppConfig, NoPathGivesDefaultsWithoutTouchingFiles) {
    auto c = load_app_config(std::nullopt);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->api, api::ApiConfig{});
    EXPECT_EQ(c->event_log, event_log::EventLogConfig{});
}

TEST(LoadAppConfig, EmptyCommentOnlyAndForeignKeysGiveDefaults) {
    TempDir dir;
    for (std::string_view text : {
             "",
             "# nothing here\n\n# at all\n",
             "colour = 3\n[not_a_section]\nx = [1, 2]\n[[also_not]]\ny = 1\n",
         }) {
        auto c = load_app_config(dir.write("c.toml", text));
        ASSERT_TRUE(c) << text << ": " << c.error().chain_text();
        EXPECT_EQ(c->api, api::ApiConfig{}) << text;
        EXPECT_EQ(c->ui, ui::UiConfig{}) << text;
        EXPECT_EQ(c->event_log, event_log::EventLogConfig{}) << text;
    }
}

TEST(LoadAppConfig, UnreadableFileNamesPathAndOsError) {
    TempDir dir;
    struct Case {
        std::string path;
        std::string cause;
    } cases[] = {
        {dir.path("missing.toml"), "No such file or directory (os error 2)"},
        {dir.path(""), "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        auto r = load_app_config(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().message(), "reading config file " + c.path);
        ASSERT_NE(r.error().cause(), nullptr);
        EXPECT_EQ(r.error().cause()->message(), c.cause);
        EXPECT_EQ(r.error().depth(), 1u);
    }
}

TEST(LoadAppConfig, NonUtf8FileIsAReadError) {
    TempDir dir;
    for (std::string_view bytes : {std::string_view("[ui]\nbind = \"\xff\"\n"), std::string_view("# \xc0\xaf\n"),
                                   std::string_view("# \xed\xa0\x80 surrogate\n")}) {
        const auto path = dir.write("bad.toml", bytes);
        auto r = load_app_config(path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "reading config file " + path);
        ASSERT_NE(r.error().cause(), nullptr);
        EXPECT_EQ(r.error().cause()->message(), "stream did not contain valid UTF-8");
    }
}

TEST(LoadAppConfig, ParseFailuresNameTheFileAndCarryTheReaderMessage) {
    TempDir dir;
    struct Case {
        const char* text;
        const char* message_part;  // in the reader's framed message
    } cases[] = {
        {"[ui\n", ""},
        {"[ui]\nbind = \"a\"\n[ui]\nbind = \"b\"\n", ""},
        {"flow = 3\n", "invalid type: integer `3`, expected struct FlowConfig"},
        {"ui = \"x\"\n", "invalid type: string \"x\", expected struct UiConfig"},
        {"[api]\nmax_rows_per_page = -1\n", "invalid value: integer `-1`, expected usize"},
        {"[api]\nexec_timeout_secs = \"10\"\n", "invalid type: string \"10\", expected u64"},
        {"[bench]\nmax_concurrent_runs = -1\n", "invalid value: integer `-1`, expected usize"},
        {"[update]\nauto_check = \"yes\"\n", "invalid type: string \"yes\", expected a boolean"},
        {"[flow.worker]\nmax_jobs = -1\n", "invalid value: integer `-1`, expected usize"},
        {"[browse]\nread_concurrency = \"4\"\n", "invalid type: string \"4\", expected usize"},
    };
    for (const auto& c : cases) {
        const auto path = dir.write("c.toml", c.text);
        auto r = load_app_config(path);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), "parsing config file " + path) << c.text;
        ASSERT_NE(r.error().cause(), nullptr);
        EXPECT_THAT(r.error().cause()->message(), StartsWith("TOML parse error at line ")) << c.text;
        EXPECT_THAT(r.error().cause()->message(), HasSubstr(c.message_part)) << c.text;
    }
}

TEST(ParseAppConfig, ReadsEverySectionInPlace) {
    auto c = parse_app_config_toml(R"(
[tracing]
filter = "debug"
format = "json"
[flow.redis]
url = "redis://127.0.0.1:6379/0"
[memtables]
parquet_dirs = []
preload_max_bytes = "16 MiB"
[api]
bind = "0.0.0.0:9000"
[browse]
token = "t"
[insights]
max_treemap_slices = 0
[bench]
keep_completed_runs = 7
[ui]
static_dir = ""
[runspace]
max_rows = 5
[pipeline]
svc_token = "p"
[update]
channel = "beta"
[event_log]
ledger_url = "http://127.0.0.1:8082"
)");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->tracing.format, logging::TracingFormat::json);
    EXPECT_EQ(c->flow.redis.url, "redis://127.0.0.1:6379/0");
    EXPECT_EQ(c->flow.api, flow::FlowApiConfig{});
    EXPECT_EQ(c->flow.worker, flow::FlowWorkerConfig{});
    EXPECT_EQ(c->memtables.parquet_dirs, std::vector<std::string>{});
    EXPECT_EQ(c->memtables.preload_max_bytes, platform::config::ByteSize{16777216});
    EXPECT_EQ(c->api.bind, "0.0.0.0:9000");
    EXPECT_EQ(c->browse.token, "t");
    EXPECT_EQ(c->insights.max_treemap_slices, 0u);
    EXPECT_EQ(c->bench.keep_completed_runs, 7u);
    EXPECT_EQ(c->ui.static_dir, "");
    EXPECT_EQ(c->runspace.max_rows, 5u);
    EXPECT_EQ(c->pipeline.svc_token, "p");
    EXPECT_EQ(c->update.channel, "beta");
    EXPECT_FALSE(c->update.auto_check);
    EXPECT_EQ(c->event_log.ledger_url, "http://127.0.0.1:8082");
    EXPECT_EQ(c->event_log.schema, "service_logs");
}

TEST(ParseAppConfig, EventLogDefaultsAndWords) {
    event_log::EventLogConfig d;
    EXPECT_FALSE(d.enabled);
    EXPECT_EQ(d.schema, "service_logs");
    EXPECT_EQ(d.output, event_log::EventLogOutputSetting::both);
    EXPECT_EQ(d.buffer_max, 1000u);
    EXPECT_EQ(d.flush_interval_secs, 5u);
    EXPECT_EQ(d.health_interval_secs, 60u);

    auto partial = parse_app_config_toml("[event_log]\noutput = \"ledger\"\nretries = [1]\n");
    ASSERT_TRUE(partial) << partial.error().message();
    EXPECT_EQ(partial->event_log.output, event_log::EventLogOutputSetting::ledger);
    EXPECT_EQ(partial->event_log.buffer_max, 1000u);

    auto capital = parse_app_config_toml("[event_log]\noutput = \"Ledger\"\n");
    ASSERT_FALSE(capital);
    EXPECT_EQ(last_line(capital.error().message()),
              "unknown variant `Ledger`, expected one of `both`, `ledger`, `tracing`");
    EXPECT_FALSE(parse_app_config_toml("[event_log]\nbuffer_max = -1\n"));
}

TEST(ParseAppConfig, TracingFormatWordsAreExact) {
    auto c = parse_app_config_toml("[tracing]\nformat = \"pretty\"\nansi = false\n");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->tracing.format, logging::TracingFormat::pretty);
    EXPECT_EQ(c->tracing.ansi, false);
    EXPECT_FALSE(c->tracing.silent);
    auto bad = parse_app_config_toml("[tracing]\nformat = \"Compact\"\n");
    ASSERT_FALSE(bad);
    EXPECT_EQ(last_line(bad.error().message()),
              "unknown variant `Compact`, expected one of `compact`, `pretty`, `json`");
}

TEST(ParseAppConfig, MemtablesByteSizes) {
    auto text = parse_app_config_toml("[memtables]\npreload_max_bytes = \"16 MiB\"\n");
    auto integer = parse_app_config_toml("[memtables]\npreload_max_bytes = 16777216\n");
    ASSERT_TRUE(text) << text.error().message();
    ASSERT_TRUE(integer) << integer.error().message();
    EXPECT_EQ(text->memtables.preload_max_bytes, integer->memtables.preload_max_bytes);
    EXPECT_FALSE(parse_app_config_toml("[memtables]\npreload_max_bytes = \"MiB 16\"\n"));
    EXPECT_FALSE(parse_app_config_toml("[memtables]\npreload_max_bytes = -1\n"));
}

TEST(ParseServiceSection, ReadsOnlyItsOwnSection) {
    // Other sections are not even looked at: a mistyped one does not matter.
    auto r = platform::config::parse_section<insights::InsightsConfig>("[api]\nbind = 3\n[insights]\nbind = \"0.0.0.0:9\"\n");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->bind, "0.0.0.0:9");

    auto absent = platform::config::parse_section<pipeline::PipelineConfig>("[api]\nbind = \"x\"\n");
    ASSERT_TRUE(absent) << absent.error().message();
    EXPECT_FALSE(absent->has_value());

    auto empty = platform::config::parse_section<bench::BenchConfig>("");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->has_value());

    auto syntax = platform::config::parse_section<runspace::RunspaceConfig>("[runspace\n");
    ASSERT_FALSE(syntax);
    EXPECT_THAT(syntax.error().message(), StartsWith("TOML parse error at line 1"));

    auto type = platform::config::parse_section<runspace::RunspaceConfig>("[runspace]\nkeyvaults = \"a=b\"\n");
    ASSERT_FALSE(type);
    EXPECT_EQ(last_line(type.error().message()), "invalid type: string \"a=b\", expected a sequence");
}

// The process-wide cell is filled once per process, so each scenario runs in a child process
// that starts with an empty cell.
TEST(AppConfigCell, FirstStoredValueWinsAndEveryThreadSeesIt) {
    EXPECT_EXIT(
        {
            AppConfig first;
            first.ui.bind = "first";
            AppConfig second;
            second.ui.bind = "second";
            store_app_config(std::move(first));
            std::vector<const AppConfig*> seen(8);
            std::vector<std::thread> threads;
            for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &app_config(); });
            store_app_config(std::move(second));
            for (auto& t : threads) t.join();
            bool ok = app_config().ui.bind == "first";
            for (const auto* p : seen) ok = ok && p == &app_config();
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(AppConfigCell, ReadingBeforeAnyStoreFixesTheDefaults) {
    EXPECT_EXIT(
        {
            const bool defaults = app_config().ui == ui::UiConfig{} && app_config().event_log == event_log::EventLogConfig{};
            AppConfig late;
            late.ui.bind = "late";
            store_app_config(std::move(late));
            std::exit(defaults && !app_config().ui.bind ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvane::config
