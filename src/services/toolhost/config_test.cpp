#include "services/toolhost/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace korvane::toolhost {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

std::string message(const Status& s) { return s ? "" : s.error().message(); }

TEST(ToolhostConfig, ReadsKeysAndSkipsUnknownOnes) {
    auto cfg = parse_toolhost_service_config("plugin = \"p\"\nplugin_dir = \"/d\"\nmax_activ = 3\ndeadline_secs = 9\n");
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->plugin, "p");
    EXPECT_EQ(cfg->max_active, std::nullopt);
    EXPECT_EQ(cfg->deadline_secs, 9u);
}

TEST(ToolhostConfig, ValidationMessagesInOrder) {
    struct Case {
        const char* text;
        const char* expected;  // whole message, or its start for reader errors
    } cases[] = {
        {"plugin = [\n", "invalid TOML: TOML parse error at line "},
        {"plugin_dir = \"/d\"\n", "invalid TOML: TOML parse error at line "},
        {"plugin = \"  \"\n", "invalid TOML: TOML parse error at line "},  // plugin_dir missing first
        {"plugin = \" \"\nplugin_dir = \"/d\"\n",
         "`plugin` is required: the manifest name of the plugin this host serves"},
        {"plugin = \"p\"\nplugin_dir = \"\"\n", "`plugin_dir` is required: the directory holding manifest.json"},
        {"plugin = \"p\"\nplugin_dir = \"/d\"\npython = \"/py\"\n",
         "`python` and `lock_file` must be given together: a managed runtime needs both"},
        {"plugin = \"p\"\nplugin_dir = \"/d\"\nlock_file = \"/l\"\n",
         "`python` and `lock_file` must be given together: a managed runtime needs both"},
        {"plugin = \"p\"\nplugin_dir = \"/d\"\nmax_active = -1\n", "invalid TOML: TOML parse error at line "},
    };
    for (const auto& c : cases) {
        auto r = validate_toolhost_service_config(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_THAT(r.error().message(), StartsWith(c.expected)) << c.text;
    }
    auto missing = validate_toolhost_service_config("plugin_dir = \"/d\"\n");
    EXPECT_THAT(missing.error().message(), EndsWith("missing field `plugin`\n"));
    auto missing_dir = validate_toolhost_service_config("plugin = \"p\"\n");
    EXPECT_THAT(missing_dir.error().message(), EndsWith("missing field `plugin_dir`\n"));
    EXPECT_TRUE(validate_toolhost_service_config("plugin = \"p\"\nplugin_dir = \"/d\"\n"));
}

class ToolhostHostCheck : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / fmt::format("korvane-toolhost-{}", ::getpid());
        std::filesystem::create_directories(dir_ / "plugin");
        std::filesystem::create_directories(dir_ / "nomanifest");
        std::ofstream(dir_ / "plugin" / "manifest.json") << "{}";
        std::ofstream(dir_ / "python") << "";
        std::ofstream(dir_ / "uv.lock") << "";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string text(std::string_view extra, std::string_view plugin_dir = "plugin") const {
        return fmt::format("plugin = \"p\"\nplugin_dir = \"{}\"\n{}", (dir_ / plugin_dir).string(), extra);
    }
    std::string path(std::string_view name) const { return (dir_ / name).string(); }

    std::filesystem::path dir_;
};

TEST_F(ToolhostHostCheck, FilesOnThisHost) {
    EXPECT_EQ(message(check_toolhost_service_config(text(""))), "");
    EXPECT_EQ(message(check_toolhost_service_config(text("", "nomanifest"))),
              fmt::format("plugin_dir {} has no manifest.json on this host", path("nomanifest")));
    const std::string py = fmt::format("python = \"{}\"\nlock_file = \"{}\"\n", path("plugin"), path("uv.lock"));
    EXPECT_EQ(message(check_toolhost_service_config(text(py))),
              fmt::format("python {} is not a file on this host", path("plugin")));
    const std::string lock = fmt::format("python = \"{}\"\nlock_file = \"{}\"\n", path("python"), path("none"));
    EXPECT_EQ(message(check_toolhost_service_config(text(lock))),
              fmt::format("lock_file {} is not a file on this host", path("none")));
}

TEST_F(ToolhostHostCheck, LimitRanges) {
    struct Case {
        const char* extra;
        const char* expected;
    } cases[] = {
        {"max_active = 100\n", "max_active = 100 is outside the toolhost range 1..=16"},
        {"max_active = 0\n", "max_active = 0 is outside the toolhost range 1..=16"},
        {"memory_mb = 63\n", "memory_mb = 63 is outside the toolhost range 64..=65536"},
        {"temporary_disk_mb = 65537\n", "temporary_disk_mb = 65537 is outside the toolhost range 1..=65536"},
        {"temporary_disk_mb = 256\n", "output_mb = 512 is outside the toolhost range 1..=256"},
        {"cpu_threads = 65\n", "cpu_threads = 65 is outside the toolhost range 1..=64"},
        {"deadline_secs = 3601\n", "deadline_secs = 3601 is outside the toolhost range 1..=3600"},
        {"max_active = 100\ndeadline_secs = 0\n", "max_active = 100 is outside the toolhost range 1..=16"},
        {"max_active = 16\nmemory_mb = 64\ntemporary_disk_mb = 256\noutput_mb = 256\ncpu_threads = 64\ndeadline_secs = 3600\n",
         ""},
    };
    for (const auto& c : cases) EXPECT_EQ(message(check_toolhost_service_config(text(c.extra))), c.expected) << c.extra;
}

TEST(ToolhostChildArgs, OptionsInOrderOnlyWhenSet) {
    ToolhostServiceCfg cfg;
    cfg.plugin = "p";
    cfg.plugin_dir = "/plugins/p";
    EXPECT_EQ(toolhost_child_args(cfg, "127.0.0.1:9", "/state"),
              (std::vector<std::string>{"--bind", "127.0.0.1:9", "--plugin-dir", "/plugins/p", "--state-dir", "/state"}));
    cfg.python = "/py";
    cfg.lock_file = "/lock";
    cfg.cgroup_root = "/cg";
    cfg.memory_mb = 2048;
    cfg.deadline_secs = 60;
    EXPECT_EQ(toolhost_child_args(cfg, "h:1", "/s"),
              (std::vector<std::string>{"--bind", "h:1", "--plugin-dir", "/plugins/p", "--state-dir", "/s", "--python",
                                        "/py", "--lock-file", "/lock", "--cgroup-root", "/cg", "--memory-mb", "2048",
                                        "--deadline-secs", "60"}));
}

}  // namespace
}  // namespace korvane::toolhost
