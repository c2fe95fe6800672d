// Reading of the sections this directory declares, beyond what loading covers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "main/config/app_config.hpp"

namespace korvane::config {
namespace {

using ::testing::HasSubstr;

std::string last_line(const std::string& framed) {
    std::string_view s = framed;
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return std::string(s.substr(s.rfind('\n') + 1));
}

// The reader's message for `text`, or "" when it loads.
std::string failure(std::string_view text) {
    auto r = parse_app_config_toml(text);
    return r ? "" : last_line(r.error().message());
}

TEST(ApiSection, ReadsEveryKey) {
    auto c = parse_app_config_toml(R"([api]
bind = "0.0.0.0:9000"
max_concurrent_runs = 8
log_buffer_lines = 1
run_history = 2
cors_allow_origin = ""
scan_row_budget = 3
max_files_per_scan = 0x10
exec_timeout_secs = 4
max_rows_per_page = 5
db_path = "a.db"
platform_db_path = "p.db"
workspaces_root = "/w"
public_download_base_url = "https://x/api/v1"
server_export_roots = ["/e1", "/e2"]
library_allow_http_downloads = false
command_timeout_secs = 6
command_output_max_bytes = 7
research_temp_disk_mb = 8
research_ml_deadline_secs = 9
korvane_bin = "/bin/k"
fs_root = "/srv"
auto_start = ["ui", "runspace"]
)");
    ASSERT_TRUE(c) << c.error().message();
    const api::ApiConfig& a = c->api;
    EXPECT_EQ(a.bind, "0.0.0.0:9000");
    EXPECT_EQ(a.max_concurrent_runs, 8u);
    EXPECT_EQ(a.cors_allow_origin, "");
    EXPECT_EQ(a.max_files_per_scan, 16u);
    EXPECT_EQ(a.server_export_roots, (std::vector<std::filesystem::path>{"/e1", "/e2"}));
    EXPECT_EQ(a.library_allow_http_downloads, false);
    EXPECT_EQ(a.research_ml_deadline_secs, 9u);
    EXPECT_EQ(a.fs_root, "/srv");
    EXPECT_EQ(a.auto_start, (std::vector<std::string>{"ui", "runspace"}));
}

TEST(ApiSection, PresenceAndUnknownKeys) {
    auto only_bind = parse_app_config_toml("[api]\nbind = \"h:1\"\nBind = 3\nextra = [[1], {a = 1}]\n[[api.jobs]]\nx = 1\n");
    ASSERT_TRUE(only_bind) << only_bind.error().message();
    api::ApiConfig expected;
    expected.bind = "h:1";
    EXPECT_EQ(only_bind->api, expected);

    // Absent, false and true are three records; an empty list is the same as none.
    auto absent = parse_app_config_toml("[api]\n");
    auto off = parse_app_config_toml("[api]\nlibrary_allow_http_downloads = false\nserver_export_roots = []\n");
    ASSERT_TRUE(absent && off);
    EXPECT_FALSE(absent->api.library_allow_http_downloads.has_value());
    EXPECT_EQ(off->api.library_allow_http_downloads, false);
    EXPECT_EQ(absent->api.server_export_roots, off->api.server_export_roots);
}

TEST(ApiSection, ValueMessages) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"[api]\nmax_rows_per_page = -1\n", "invalid value: integer `-1`, expected usize"},
        {"[api]\nexec_timeout_secs = \"10\"\n", "invalid type: string \"10\", expected u64"},
        {"[api]\nscan_row_budget = 1.5\n", "invalid type: floating point `1.5`, expected u64"},
        {"[api]\nbind = 8090\n", "invalid type: integer `8090`, expected a string"},
        {"[api]\nlibrary_allow_http_downloads = 1\n", "invalid type: integer `1`, expected a boolean"},
        {"[api]\nauto_start = \"ui\"\n", "invalid type: string \"ui\", expected a sequence"},
        {"[api]\nserver_export_roots = [1]\n", "invalid type: integer `1`, expected path string"},
        {"[api]\nauto_start = [true]\n", "invalid type: boolean `true`, expected a string"},
        {"api = 3\n", "invalid type: integer `3`, expected struct ApiConfig"},
        {"api = true\n", "invalid type: boolean `true`, expected struct ApiConfig"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.message) << c.text;
}

TEST(ApiSection, LargestUnsignedIntegerTomlCanHold) {
    auto c = parse_app_config_toml("[api]\nmax_files_per_scan = 9223372036854775807\n");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->api.max_files_per_scan, 9223372036854775807u);
}

TEST(ApiSection, PositionalForm) {
    // 21 elements: everything up to korvane_bin and fs_root, auto_start left empty.
    const std::string first21 =
        R"("b", 1, 2, 3, "o", 4, 5, 6, 7, "d", "p", "w", "u", ["/r"], true, 8, 9, 10, 11, "k", "f")";
    auto c21 = parse_app_config_toml("api = [" + first21 + "]\n");
    ASSERT_TRUE(c21) << c21.error().message();
    EXPECT_EQ(c21->api.bind, "b");
    EXPECT_EQ(c21->api.fs_root, "f");
    EXPECT_TRUE(c21->api.auto_start.empty());

    auto c22 = parse_app_config_toml("api = [" + first21 + R"(, ["ui"]])" + "\n");
    ASSERT_TRUE(c22) << c22.error().message();
    EXPECT_EQ(c22->api.auto_start, std::vector<std::string>{"ui"});

    EXPECT_EQ(failure(R"(api = ["b", 1, 2, 3, "o", 4, 5, 6, 7, "d", "p", "w", "u", [], true, 8, 9, 10, 11, "k"])"),
              "invalid length 20, expected struct ApiConfig with 22 elements");
}

TEST(FlowSection, SubTablesAndUnknownKeys) {
    auto c = parse_app_config_toml("[flow]\nextra = 1\n[flow.redis]\nkey_prefix = \"k\"\n");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->flow.redis.key_prefix, "k");
    EXPECT_EQ(c->flow.worker, flow::FlowWorkerConfig{});
    EXPECT_EQ(failure("[flow]\napi = 1\n"), "invalid type: integer `1`, expected struct FlowApiConfig");
}

TEST(InsightsSection, DatasetsInFileOrder) {
    auto c = parse_app_config_toml(R"([insights]
scan_row_budget = 0
[[insights.datasets]]
id = "sales"
name = "Sales"
path = "/d/sales"
note = "ignored"
[[insights.datasets]]
id = "costs"
name = "Costs"
path = "/d/costs"
description = "monthly"
)");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->insights.scan_row_budget, 0u);
    ASSERT_EQ(c->insights.datasets.size(), 2u);
    EXPECT_EQ(c->insights.datasets[0], (insights::InsightsDatasetConfig{"sales", "Sales", "/d/sales", std::nullopt}));
    EXPECT_EQ(c->insights.datasets[1].description, "monthly");
}

TEST(InsightsSection, MissingDatasetKeysNameTheFirstInOrder) {
    EXPECT_EQ(failure("[[insights.datasets]]\nid = \"a\"\nname = \"A\"\n"), "missing field `path`");
    EXPECT_EQ(failure("[[insights.datasets]]\npath = \"p\"\n"), "missing field `id`");
    EXPECT_EQ(failure("[[insights.datasets]]\nid = \"a\"\npath = \"p\"\n"), "missing field `name`");
    EXPECT_EQ(failure("[insights]\ndatasets = 1\n"), "invalid type: integer `1`, expected a sequence");
}

TEST(RunspaceSection, ListsAndTables) {
    auto c = parse_app_config_toml(R"([runspace]
keyvaults = ["a=http://127.0.0.1:7881"]
llm_language = ""
[runspace.keyvault_tokens]
a = "secret"
)");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->runspace.keyvaults, std::vector<std::string>{"a=http://127.0.0.1:7881"});
    EXPECT_EQ(c->runspace.llm_language, "");
    EXPECT_EQ(c->runspace.keyvault_tokens, (std::map<std::string, std::string>{{"a", "secret"}}));
    EXPECT_EQ(failure("[runspace.keyvault_tokens]\na = 1\n"), "invalid type: integer `1`, expected a string");
    EXPECT_EQ(failure("[runspace]\nkeyvaults = [1]\n"), "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace korvane::config
