#include "services/relreg/publish_desktop.hpp"

#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <unistd.h>

#include "platform/env/fault_env.hpp"

namespace korvane::relreg {
namespace {

namespace stdfs = std::filesystem;
using ::testing::StartsWith;

class PublishDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (stdfs::temp_directory_path() / "korvane-relreg-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        out_ = dir_ / "registry";
        stdfs::create_directories(dir_ / "dist" / "linux");
        stdfs::create_directories(dir_ / "dist" / "mac");
        write(dir_ / "dist/linux/app.tar.gz", "linux archive");
        write(dir_ / "dist/linux/app.tar.gz.sig", "  LINUXSIG==\n");
        write(dir_ / "dist/mac/App.app.tar.gz", "mac archive");
        write(dir_ / "dist/mac/App.app.tar.gz.sig", "MACSIG\n");
    }
    void TearDown() override { stdfs::remove_all(dir_); }

    static void write(const stdfs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }
    static std::string read(const stdfs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string artifact(std::string_view target, std::string_view rel) const {
        return fmt::format("{}={}", target, (dir_ / rel).string());
    }
    PublishDesktopArgs args() const {
        PublishDesktopArgs a;
        a.out = out_;
        a.channel = "stable";
        a.version = "1.2.0";
        a.artifacts = {artifact("linux-x86_64", "dist/linux/app.tar.gz")};
        a.pub_date = "2024-05-01T10:00:00Z";
        return a;
    }
    stdfs::path feed(std::string_view channel = "stable") const { return out_ / channel / "desktop-latest.json"; }

    stdfs::path dir_;
    stdfs::path out_;
};

TEST_F(PublishDesktopTest, PublishesArchivesSignaturesAndTheFeed) {
    PublishDesktopArgs a = args();
    a.version = " 1.2.0 ";
    a.base_url = "  https://dl.example.com//  ";
    a.notes = "Fixes \"quotes\" and ünïcode";
    a.pub_date = "not a date at all";
    // Given out of order, and one through a symbolic link, which is followed.
    stdfs::create_symlink(dir_ / "dist/mac/App.app.tar.gz", dir_ / "dist/link.tar.gz");
    write(dir_ / "dist/link.tar.gz.sig", "MACSIG\n");
    a.artifacts = {artifact(" linux-x86_64 ", "dist/linux/app.tar.gz"), artifact("darwin-aarch64", "dist/link.tar.gz")};

    std::ostringstream stdout_text;
    auto r = publish_desktop(a, stdout_text);
    ASSERT_TRUE(r) << r.error().chain_text();

    stdfs::path version_dir = out_ / "stable" / " 1.2.0 ";
    EXPECT_EQ(read(version_dir / "app.tar.gz"), "linux archive");
    EXPECT_EQ(read(version_dir / "app.tar.gz.sig"), "  LINUXSIG==\n");
    EXPECT_EQ(read(version_dir / "link.tar.gz"), "mac archive");
    EXPECT_FALSE(stdfs::is_symlink(version_dir / "link.tar.gz"));
    EXPECT_EQ(read(feed()),
              "{\n"
              "  \"version\": \"1.2.0\",\n"
              "  \"notes\": \"Fixes \\\"quotes\\\" and ünïcode\",\n"
              "  \"pub_date\": \"not a date at all\",\n"
              "  \"platforms\": {\n"
              "    \"darwin-aarch64\": {\n"
              "      \"signature\": \"MACSIG\",\n"
              "      \"url\": \"https://dl.example.com/v1/download/stable/ 1.2.0 /link.tar.gz\"\n"
              "    },\n"
              "    \"linux-x86_64\": {\n"
              "      \"signature\": \"LINUXSIG==\",\n"
              "      \"url\": \"https://dl.example.com/v1/download/stable/ 1.2.0 /app.tar.gz\"\n"
              "    }\n"
              "  }\n"
              "}");
    EXPECT_EQ(stdout_text.str(), fmt::format("Published desktop 1.2.0 to channel stable (2 platform(s)) under {}\n"
                                             "  feed: https://dl.example.com/v1/desktop/latest?channel=stable\n",
                                             out_.string()));
    // Nothing but the feed and the version directory in the channel: no temporary left behind.
    std::vector<std::string> names;
    for (auto& e : stdfs::directory_iterator(out_ / "stable")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{" 1.2.0 ", "desktop-latest.json"}));
}

TEST_F(PublishDesktopTest, BlankBaseUrlGivesHostRelativeUrls) {
    for (std::optional<std::string> base : {std::optional<std::string>(), std::optional<std::string>(" \t ")}) {
        PublishDesktopArgs a = args();
        a.base_url = base;
        a.pub_date.reset();
        std::ostringstream stdout_text;
        ASSERT_TRUE(publish_desktop(a, stdout_text));
        auto doc = nlohmann::json::parse(read(feed()));
        EXPECT_FALSE(doc.contains("notes"));
        EXPECT_EQ(doc["platforms"]["linux-x86_64"]["url"], "/v1/download/stable/1.2.0/app.tar.gz");
        EXPECT_TRUE(std::regex_match(doc["pub_date"].get<std::string>(),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
        EXPECT_THAT(stdout_text.str(), ::testing::EndsWith(
            "  feed: /v1/desktop/latest?channel=stable (host-relative; the relreg server fills the host)\n"));
    }
}

TEST_F(PublishDesktopTest, UnicodeWhiteSpaceIsTrimmedLikeAscii) {
    PublishDesktopArgs a = args();
    a.version = "\u3000\u00a01.2.0\u2028";
    a.base_url = "\u00a0https://dl.example.com/\u2003";
    write(dir_ / "dist/linux/app.tar.gz.sig", "\u00a0SIG\u3000");
    std::ostringstream sink;
    ASSERT_TRUE(publish_desktop(a, sink));
    auto doc = nlohmann::json::parse(read(feed()));
    EXPECT_EQ(doc["version"], "1.2.0");
    EXPECT_EQ(doc["platforms"]["linux-x86_64"]["signature"], "SIG");
    EXPECT_EQ(doc["platforms"]["linux-x86_64"]["url"],
              "https://dl.example.com/v1/download/stable/\u3000\u00a01.2.0\u2028/app.tar.gz");
}

TEST_F(PublishDesktopTest, RepublishingReplacesFilesAndFeed) {
    std::ostringstream sink;
    ASSERT_TRUE(publish_desktop(args(), sink));
    write(dir_ / "dist/linux/app.tar.gz", "rebuilt");
    write(dir_ / "dist/linux/app.tar.gz.sig", "NEWSIG");
    PublishDesktopArgs a = args();
    a.notes = "second";
    ASSERT_TRUE(publish_desktop(a, sink));
    EXPECT_EQ(read(out_ / "stable/1.2.0/app.tar.gz"), "rebuilt");
    auto doc = nlohmann::json::parse(read(feed()));
    EXPECT_EQ(doc["notes"], "second");
    EXPECT_EQ(doc["platforms"]["linux-x86_64"]["signature"], "NEWSIG");
}

TEST_F(PublishDesktopTest, OneFileMayServeSeveralTargetsButTwoFilesMayNotShareAName) {
    PublishDesktopArgs a = args();
    a.artifacts.push_back(artifact("linux-aarch64", "dist/linux/app.tar.gz"));
    std::ostringstream sink;
    ASSERT_TRUE(publish_desktop(a, sink));
    EXPECT_EQ(nlohmann::json::parse(read(feed()))["platforms"].size(), 2u);

    stdfs::create_directories(dir_ / "other");
    write(dir_ / "other/app.tar.gz", "another archive");
    write(dir_ / "other/app.tar.gz.sig", "OTHERSIG");
    a = args();
    a.channel = "beta";
    a.artifacts.push_back(artifact("windows-x86_64", "other/app.tar.gz"));
    auto r = publish_desktop(a, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("artifacts {} and {} would both be published as app.tar.gz",
                                               (dir_ / "dist/linux/app.tar.gz").string(),
                                               (dir_ / "other/app.tar.gz").string()));
    EXPECT_EQ(read(out_ / "beta/1.2.0/app.tar.gz"), "linux archive");
}

TEST_F(PublishDesktopTest, FailuresNameTheStepAndWriteNoFeed) {
    write(dir_ / "dist/blank.zip", "x");
    write(dir_ / "dist/blank.zip.sig", " \n\t \n");
    write(dir_ / "dist/nosig.zip", "x");
    write(dir_ / "dist/badsig.zip", "x");
    write(dir_ / "dist/badsig.zip.sig", "\xff\xfe");
    write(dir_ / "not-a-dir", "x");
    std::string linux_art = (dir_ / "dist/linux/app.tar.gz").string();

    struct Case {
        std::string name;
        std::function<void(PublishDesktopArgs&)> change;
        std::string message;  // the outer message, or its start when `prefix` is set
        bool prefix = false;
    };
    std::vector<Case> cases = {
        {"semver", [](auto& a) { a.version = "1.2"; }, "--version `1.2` is not valid SemVer"},
        {"blank channel", [](auto& a) { a.channel = " \t"; }, "--channel must not be empty"},
        {"parent channel", [](auto& a) { a.channel = ".."; }, "--channel `..` must be a plain directory name", true},
        {"nested channel", [](auto& a) { a.channel = "a/../../x"; }, "--channel `a/../../x` must be a plain", true},
        {"backslash channel", [](auto& a) { a.channel = "a\\b"; }, "--channel `a\\b` must be a plain", true},
        {"nul channel", [](auto& a) { a.channel = std::string("a\0b", 3); }, "--channel `a", true},
        {"no equals", [](auto& a) { a.artifacts = {"linux-x86_64"}; },
         "--artifact must be TARGET=PATH, got `linux-x86_64`"},
        {"blank target", [&](auto& a) { a.artifacts = {" =" + linux_art}; },
         "--artifact must be TARGET=PATH, got ` =" + linux_art + "`"},
        {"blank path", [](auto& a) { a.artifacts = {"t= "}; }, "--artifact must be TARGET=PATH, got `t= `"},
        {"missing artifact", [&](auto& a) { a.artifacts = {artifact("t", "dist/none.zip")}; },
         "stat artifact " + (dir_ / "dist/none.zip").string()},
        {"directory artifact", [&](auto& a) { a.artifacts = {artifact("t", "dist/linux")}; },
         "artifact " + (dir_ / "dist/linux").string() + " is not a file"},
        {"missing signature", [&](auto& a) { a.artifacts = {artifact("t", "dist/nosig.zip")}; },
         "read signature " + (dir_ / "dist/nosig.zip.sig").string() + " - ", true},
        {"signature not text", [&](auto& a) { a.artifacts = {artifact("t", "dist/badsig.zip")}; },
         "read signature " + (dir_ / "dist/badsig.zip.sig").string() + " - ", true},
        {"blank signature", [&](auto& a) { a.artifacts = {artifact("t", "dist/blank.zip")}; },
         "signature file " + (dir_ / "dist/blank.zip.sig").string() + " is empty"},
        {"duplicate target",
         [&](auto& a) { a.artifacts.push_back(artifact("linux-x86_64", "dist/mac/App.app.tar.gz")); },
         "duplicate --artifact target `linux-x86_64`"},
        {"out is a file", [&](auto& a) { a.out = dir_ / "not-a-dir"; },
         "create version dir " + (dir_ / "not-a-dir/stable/1.2.0").string()},
        {"notes not text", [](auto& a) { a.notes = "\xc3"; }, "serialize desktop-latest.json"},
        {"publication date not text", [](auto& a) { a.pub_date = "2024-05-01\xff"; }, "serialize desktop-latest.json"},
        {"target not text", [&](auto& a) { a.artifacts = {"linux\xfe=" + linux_art}; }, "serialize desktop-latest.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PublishDesktopArgs a = args();
        c.change(a);
        std::ostringstream stdout_text;
        auto r = publish_desktop(a, stdout_text);
        ASSERT_FALSE(r);
        if (c.prefix)
            EXPECT_THAT(r.error().message(), StartsWith(c.message));
        else
            EXPECT_EQ(r.error().message(), c.message);
        EXPECT_FALSE(stdfs::exists(feed())) << read(feed());
        EXPECT_EQ(stdout_text.str(), "");
        stdfs::remove_all(out_);
    }
}

TEST_F(PublishDesktopTest, DuplicateTargetFailsAfterItsArchiveWasCopied) {
    PublishDesktopArgs a = args();
    a.artifacts.push_back(artifact("linux-x86_64", "dist/mac/App.app.tar.gz"));
    std::ostringstream sink;
    ASSERT_FALSE(publish_desktop(a, sink));
    EXPECT_EQ(read(out_ / "stable/1.2.0/App.app.tar.gz"), "mac archive");
    EXPECT_EQ(read(out_ / "stable/1.2.0/App.app.tar.gz.sig"), "MACSIG\n");
    EXPECT_FALSE(stdfs::exists(feed()));
}

TEST_F(PublishDesktopTest, FailedSignatureCopyFailsThePublication) {
    std::ostringstream sink;
    ASSERT_TRUE(publish_desktop(args(), sink));
    std::string old_feed = read(feed());
    // A directory where the signature copy must go makes that copy fail.
    stdfs::create_directories(out_ / "stable/1.3.0/app.tar.gz.sig");
    PublishDesktopArgs a = args();
    a.version = "1.3.0";
    auto r = publish_desktop(a, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("copy {} -> {}", (dir_ / "dist/linux/app.tar.gz.sig").string(),
                                               (out_ / "stable/1.3.0/app.tar.gz.sig").string()));
    EXPECT_EQ(read(feed()), old_feed);
}

// A crash at any step leaves either no feed or one whose every file is complete on disk.
TEST_F(PublishDesktopTest, CrashAtAnyStepNeverLeavesAFeedNamingAMissingFile) {
    using namespace std::chrono_literals;
    bool finished = false;
    for (int step = 1; !finished; ++step) {
        SCOPED_TRACE(step);
        ASSERT_LT(step, 500);
        stdfs::remove_all(out_);
        platform::env::FaultEnv env;
        env.set_now(std::chrono::sys_days(std::chrono::year(2024) / 2 / 29) + 12h + 30min);
        env.halt_at_call(step);
        PublishDesktopArgs a = args();
        a.pub_date.reset();
        a.artifacts.push_back(artifact("darwin-aarch64", "dist/mac/App.app.tar.gz"));
        std::ostringstream stdout_text;
        finished = publish_desktop(a, stdout_text, env).has_value();
        env.crash();
        if (!stdfs::exists(feed())) {
            EXPECT_FALSE(finished);
            continue;
        }
        auto doc = nlohmann::json::parse(read(feed()));
        EXPECT_EQ(doc["pub_date"], "2024-02-29T12:30:00Z");
        ASSERT_EQ(doc["platforms"].size(), 2u);
        for (const auto& [target, platform] : doc["platforms"].items()) {
            std::string url = platform["url"];
            std::string name = url.substr(url.rfind('/') + 1);
            auto dir = out_ / "stable" / "1.2.0";
            EXPECT_EQ(read(dir / name), name == "app.tar.gz" ? "linux archive" : "mac archive") << target;
            EXPECT_FALSE(read(dir / (name + ".sig")).empty()) << target;
        }
    }
}

}  // namespace
}  // namespace korvane::relreg
