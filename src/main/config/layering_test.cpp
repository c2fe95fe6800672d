// Layering of sections under command options, and the checks made on the result.
// The option records hold the parser's result, in which an environment value is already merged:
// it behaves exactly like a command-line value here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "main/config/app_config.hpp"

namespace korvane::config {
namespace {

// Each section laid under its options as the root configuration holds it.
api::ApiArgs apply_api_config(api::ApiArgs a, const AppConfig& c) { return api::apply_api_config(std::move(a), c.api); }
ui::UiArgs apply_ui_config(ui::UiArgs a, const AppConfig& c) { return ui::apply_ui_config(std::move(a), c.ui); }
insights::InsightsArgs apply_insights_config(insights::InsightsArgs a, const AppConfig& c) {
    return insights::apply_insights_config(std::move(a), c.insights);
}
runspace::RunspaceArgs apply_runspace_config(runspace::RunspaceArgs a, const AppConfig& c) {
    return runspace::apply_runspace_config(std::move(a), c.runspace);
}
pipeline::PipelineServeSettings apply_pipeline_config(pipeline::PipelineServeArgs a, const AppConfig& c) {
    return pipeline::apply_pipeline_config(std::move(a), c.pipeline);
}
using insights::validate_insights_config;
using runspace::validate_runspace_options;


AppConfig parse(std::string_view text) {
    auto c = parse_app_config_toml(text);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : AppConfig{};
}

std::string message(const Status& s) { return s ? "" : s.error().message(); }

// ---- api ----

TEST(ApiLayering, NoSectionKeepsTheOptions) {
    api::ApiArgs args;
    args.max_rows_per_page = 10;
    EXPECT_EQ(apply_api_config(args, AppConfig{}), args);
}

TEST(ApiLayering, DefaultValuedOptionsYieldToTheFile) {
    const AppConfig file = parse(R"([api]
bind = "0.0.0.0:9000"
max_concurrent_runs = 8
exec_timeout_secs = 10
max_rows_per_page = 500
db_path = "/var/k.db"
command_output_max_bytes = 1
research_temp_disk_mb = 2
research_ml_deadline_secs = 3
)");
    api::ApiArgs given;  // every option left at (or given as) its built-in default
    const auto r = apply_api_config(given, file);
    EXPECT_EQ(r.bind, "0.0.0.0:9000");
    EXPECT_EQ(r.max_concurrent_runs, 8u);
    EXPECT_EQ(r.exec_timeout_secs, 10u);
    EXPECT_EQ(r.max_rows_per_page, 500u);
    EXPECT_EQ(r.db_path, "/var/k.db");
    EXPECT_EQ(r.command_output_max_bytes, 1u);
    EXPECT_EQ(r.research_temp_disk_mb, 2u);
    EXPECT_EQ(r.research_ml_deadline_secs, 3u);
    EXPECT_EQ(r.log_buffer_lines, api::ApiArgs{}.log_buffer_lines);  // key unset
}

TEST(ApiLayering, DifferingOptionsWin) {
    const AppConfig file = parse(R"([api]
bind = "0.0.0.0:9000"
max_concurrent_runs = 8
exec_timeout_secs = 10
db_path = "/var/k.db"
)");
    api::ApiArgs given;
    given.bind = "127.0.0.1:8091";
    given.max_concurrent_runs = 6;
    given.exec_timeout_secs = 45;      // e.g. from KORVANE_API_EXEC_TIMEOUT_SECS
    given.db_path = ".korvane/korvane.db/";  // not byte-equal to the default
    const auto r = apply_api_config(given, file);
    EXPECT_EQ(r.bind, "127.0.0.1:8091");
    EXPECT_EQ(r.max_concurrent_runs, 6u);
    EXPECT_EQ(r.exec_timeout_secs, 45u);
    EXPECT_EQ(r.db_path, ".korvane/korvane.db/");
}

TEST(ApiLayering, OptionalTextsListsAndFlag) {
    const AppConfig file = parse(R"([api]
cors_allow_origin = "https://file"
korvane_bin = "/file/korvane"
server_export_roots = ["/file"]
library_allow_http_downloads = true
auto_start = ["ui", "runspace"]
)");
    api::ApiArgs none;
    auto r = apply_api_config(none, file);
    EXPECT_EQ(r.cors_allow_origin, "https://file");
    EXPECT_EQ(r.korvane_bin, "/file/korvane");
    EXPECT_EQ(r.public_download_base_url, std::nullopt);
    EXPECT_EQ(r.server_export_roots, std::vector<std::filesystem::path>{"/file"});
    EXPECT_TRUE(r.library_allow_http_downloads);
    EXPECT_EQ(r.auto_start, (std::vector<std::string>{"ui", "runspace"}));

    api::ApiArgs given;
    given.cors_allow_origin = "";  // given, even empty, stays
    given.server_export_roots = {"/cli"};
    r = apply_api_config(given, file);
    EXPECT_EQ(r.cors_allow_origin, "");
    EXPECT_EQ(r.server_export_roots, std::vector<std::filesystem::path>{"/cli"});

    // A flag given on stays on whatever the file says.
    api::ApiArgs flag;
    flag.library_allow_http_downloads = true;
    EXPECT_TRUE(apply_api_config(flag, parse("[api]\nlibrary_allow_http_downloads = false\n")).library_allow_http_downloads);
    EXPECT_FALSE(apply_api_config(api::ApiArgs{}, AppConfig{}).library_allow_http_downloads);
}

TEST(ApiLayering, SandboxRootOrder) {
    const auto with_file = parse("[api]\nfs_root = \"/B\"\n");
    struct Case {
        std::optional<std::string> fs_root, root;
        bool file;
        std::optional<std::string> expected;
    } cases[] = {
        {std::nullopt, "/A", true, "/B"},
        {"/C", "/A", true, "/C"},
        {std::nullopt, "/A", false, "/A"},
        {std::nullopt, std::nullopt, true, "/B"},
        {std::nullopt, std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        api::ApiArgs a;
        a.fs_root = c.fs_root;
        a.root = c.root;
        const auto r = apply_api_config(a, c.file ? with_file : AppConfig{});
        EXPECT_EQ(r.fs_root, c.expected);
        EXPECT_EQ(r.root, c.root);  // never changed
    }
}

// ---- ui ----

TEST(UiLayering, Rules) {
    const AppConfig file = parse("[ui]\nbind = \"0.0.0.0:9000\"\nstatic_dir = \"/ui\"\napi_proxy_url = \"http://h:1\"\n");
    const auto defaults = apply_ui_config(ui::UiArgs{}, file);
    EXPECT_EQ(defaults, (ui::UiArgs{"0.0.0.0:9000", "/ui", "http://h:1"}));

    const ui::UiArgs given{"127.0.0.1:8181", "/mine", "http://127.0.0.1:8090/"};
    EXPECT_EQ(apply_ui_config(given, file), given);

    // An empty section value is taken unchanged: the embedded files are served.
    const AppConfig empty_dir = parse("[ui]\nstatic_dir = \"\"\n");
    EXPECT_EQ(apply_ui_config(ui::UiArgs{}, empty_dir).static_dir, "");
    EXPECT_EQ(apply_ui_config(ui::UiArgs{}, AppConfig{}), ui::UiArgs{});
}

// ---- insights ----

TEST(InsightsLayering, RulesAndDatasets) {
    const AppConfig file = parse(R"([insights]
bind = "127.0.0.1:1"
scan_row_budget = 100
exec_timeout_secs = 60
max_treemap_slices = 0
[[insights.datasets]]
id = "a"
name = "A"
path = "/a"
)");
    insights::InsightsArgs given;
    given.exec_timeout_secs = 10;  // e.g. KORVANE_INSIGHTS_EXEC_TIMEOUT_SECS
    const auto r = apply_insights_config(given, file);
    EXPECT_EQ(r.bind, "127.0.0.1:1");
    EXPECT_EQ(r.scan_row_budget, 100u);
    EXPECT_EQ(r.exec_timeout_secs, 10u);
    EXPECT_EQ(r.max_treemap_slices, 0u);  // a zero is taken, and the check refuses it
    EXPECT_EQ(r.max_files_per_scan, insights::InsightsArgs{}.max_files_per_scan);
    EXPECT_EQ(r.datasets, file.insights.datasets);
    EXPECT_EQ(message(validate_insights_config(r)), "insights.max_treemap_slices must be > 0");
}

TEST(InsightsValidation, MessagesInOrder) {
    using D = insights::InsightsDatasetConfig;
    struct Case {
        std::uint64_t budget = 1;
        std::size_t files = 1;
        std::uint64_t timeout = 1;
        std::size_t slices = 1;
        std::vector<D> datasets;
        const char* expected;
    } cases[] = {
        {0, 0, 0, 0, {}, "insights.scan_row_budget must be > 0"},
        {1, 0, 0, 0, {}, "insights.max_files_per_scan must be > 0"},
        {1, 1, 0, 0, {}, "insights.exec_timeout_secs must be > 0"},
        {1, 1, 1, 0, {}, "insights.max_treemap_slices must be > 0"},
        {1, 1, 1, 1, {D{"   ", "", "", {}}}, "insights.datasets: id must not be empty"},
        {1, 1, 1, 1, {D{"s", "S", "/s", {}}, D{"s", "", "", {}}}, "insights.datasets: duplicate id `s`"},
        {1, 1, 1, 1, {D{"s", " \t", "", {}}}, "insights.datasets[s].name must not be empty"},
        {1, 1, 1, 1, {D{"s", "S", "\u3000", {}}}, "insights.datasets[s].path must not be empty"},
        {1, 1, 1, 1, {D{"sales", "S", "/s", {}}, D{"sales ", "S", "/s", {}}}, ""},
        {1, 1, 1, 1, {}, ""},
    };
    for (const auto& c : cases) {
        insights::InsightsArgs a;
        a.scan_row_budget = c.budget;
        a.max_files_per_scan = c.files;
        a.exec_timeout_secs = c.timeout;
        a.max_treemap_slices = c.slices;
        a.datasets = c.datasets;
        EXPECT_EQ(message(validate_insights_config(a)), c.expected);
    }
    EXPECT_EQ(message(validate_insights_config(apply_insights_config(insights::InsightsArgs{}, AppConfig{}))), "");
}

// ---- runspace ----

TEST(RunspaceLayering, NoSectionNoOptions) {
    const auto r = apply_runspace_config(runspace::RunspaceArgs{}, AppConfig{});
    EXPECT_EQ(r, runspace::RunspaceArgs{});
    EXPECT_EQ(r.bind, "127.0.0.1:7882");
    EXPECT_EQ(r.db_path, "./data/runspace.sqlite");
    EXPECT_EQ(r.max_rows, 1000u);
    EXPECT_EQ(r.llm_timeout_secs, 60u);
    EXPECT_FALSE(r.svc_token);
}

TEST(RunspaceLayering, ZeroEmptyAndBlankFileValuesNeverReplace) {
    const AppConfig file = parse(R"([runspace]
bind = ""
db_path = ""
max_rows = 0
keyvaults = []
llm_model = "   "
llm_api_key = " "
llm_timeout_secs = 0
svc_token = "  "
)");
    EXPECT_EQ(apply_runspace_config(runspace::RunspaceArgs{}, file), runspace::RunspaceArgs{});
}

TEST(RunspaceLayering, FileFillsDefaultedOptions) {
    const AppConfig file = parse(R"([runspace]
bind = "   "
db_path = "/r.sqlite"
max_rows = 5000
keyvaults = ["a=http://a", "b=http://b"]
llm_base_url = "http://llm"
llm_api_key = " key "
llm_timeout_secs = 5
llm_language = "en"
svc_token = " tok "
[runspace.keyvault_tokens]
a = "ta"
)");
    runspace::RunspaceArgs given;
    given.max_rows = 1000;  // given explicitly as the default
    const auto r = apply_runspace_config(given, file);
    EXPECT_EQ(r.bind, "   ");  // blanks are not empty: the service check refuses them
    EXPECT_EQ(r.db_path, "/r.sqlite");
    EXPECT_EQ(r.max_rows, 5000u);
    EXPECT_EQ(r.keyvaults, (std::vector<std::string>{"a=http://a", "b=http://b"}));
    EXPECT_EQ(r.llm_base_url, "http://llm");
    EXPECT_EQ(r.llm_api_key, " key ");  // taken as written
    EXPECT_EQ(r.llm_model, std::nullopt);
    EXPECT_EQ(r.llm_timeout_secs, 5u);
    EXPECT_EQ(r.llm_language, "en");
    EXPECT_EQ(r.svc_token, " tok ");
    EXPECT_EQ(r.keyvault_tokens, (std::map<std::string, std::string>{{"a", "ta"}}));
    EXPECT_EQ(message(validate_runspace_options(r)), "--bind must not be empty");
}

TEST(RunspaceLayering, DifferingOptionsWin) {
    const AppConfig file = parse(R"([runspace]
bind = "0.0.0.0:1"
db_path = "/r.sqlite"
max_rows = 5000
keyvaults = ["a=http://a", "b=http://b"]
llm_model = "file-model"
llm_timeout_secs = 5
llm_language = "en"
)");
    runspace::RunspaceArgs given;
    given.bind = "127.0.0.1:7883";
    given.db_path = "data/runspace.sqlite";
    given.max_rows = 999;
    given.keyvaults = {"c=http://c"};
    given.llm_model = "";
    given.llm_timeout_secs = 61;
    given.llm_language = "ru";
    const auto r = apply_runspace_config(given, file);
    EXPECT_EQ(r.bind, given.bind);
    EXPECT_EQ(r.db_path, given.db_path);
    EXPECT_EQ(r.max_rows, 999u);
    EXPECT_EQ(r.keyvaults, given.keyvaults);
    EXPECT_EQ(r.llm_model, "");
    EXPECT_EQ(r.llm_timeout_secs, 61u);
    EXPECT_EQ(r.llm_language, "ru");
}

TEST(RunspaceLayering, LanguageTakesTheFileWhateverItHolds) {
    runspace::RunspaceArgs blank;
    blank.llm_language = "  ";
    EXPECT_EQ(apply_runspace_config(blank, parse("[runspace]\nllm_language = \"\"\n")).llm_language, "");
    EXPECT_EQ(apply_runspace_config(blank, AppConfig{}).llm_language, "  ");
}

TEST(RunspaceValidation, MessagesInOrder) {
    struct Case {
        std::string bind;
        std::uint64_t max_rows;
        std::vector<std::string> keyvaults;
        const char* expected;
    } cases[] = {
        {" \t", 0, {"x"}, "--bind must not be empty"},
        {"h:1", 0, {"x"}, "--max-rows must be > 0"},
        {"h:1", 1, {"a=http://a", "default", "b"}, "--keyvault expects NAME=URL, got default"},
        {"h:1", 1, {"a=x,b=y"}, ""},
    };
    for (const auto& c : cases) {
        runspace::RunspaceArgs a;
        a.bind = c.bind;
        a.max_rows = c.max_rows;
        a.keyvaults = c.keyvaults;
        EXPECT_EQ(message(validate_runspace_options(a)), c.expected);
    }
}

// ---- pipeline ----

TEST(PipelineLayering, NoSection) {
    const auto r = apply_pipeline_config(pipeline::PipelineServeArgs{}, AppConfig{});
    EXPECT_EQ(r.args, pipeline::PipelineServeArgs{});
    EXPECT_EQ(r.args.bind, "0.0.0.0:7980");
    EXPECT_EQ(r.args.data_root, "./data/pipeline-ledger");
    EXPECT_FALSE(r.svc_token);
}

TEST(PipelineLayering, DirectoriesCompareAsPaths) {
    const AppConfig file = parse(R"([pipeline]
bind = "127.0.0.1:1"
data_root = "/ledger"
run_root = "/runs"
spec_inbox = ""
svc_token = "tok"
)");
    pipeline::PipelineServeArgs given;
    given.bind = "0.0.0.0:7980";
    given.run_root = "./.korvane/pipeline/runs/";
    given.data_root = "./data//pipeline-ledger";
    given.spec_inbox = "./.korvane/./pipeline/inbox";
    const auto r = apply_pipeline_config(given, file);
    EXPECT_EQ(r.args, (pipeline::PipelineServeArgs{"127.0.0.1:1", "/runs", "/ledger", ""}));
    EXPECT_EQ(r.svc_token, "tok");

    pipeline::PipelineServeArgs other{"0.0.0.0:7981", "data/runs", "./data/pipeline", "/inbox"};
    EXPECT_EQ(apply_pipeline_config(other, file).args, other);
}

TEST(PipelineLayering, BlankTokenIsNoToken) {
    for (const char* text : {"[pipeline]\nsvc_token = \"\"\n", "[pipeline]\nsvc_token = \" \\t\"\n"}) {
        EXPECT_FALSE(apply_pipeline_config(pipeline::PipelineServeArgs{}, parse(text)).svc_token) << text;
    }
    EXPECT_EQ(apply_pipeline_config(pipeline::PipelineServeArgs{}, parse("[pipeline]\nsvc_token = \" t \"\n")).svc_token,
              " t ");
}

}  // namespace
}  // namespace korvane::config
