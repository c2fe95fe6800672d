#include <gtest/gtest.h>

#include <filesystem>

#include "run_process.hpp"

namespace korvane::e2e {
namespace {

TEST(Relreg, PublishDesktopWritesTheFeedAndReports) {
    TempDir dir;
    std::string archive = dir.write("app.tar.gz", "archive-bytes");
    dir.write("app.tar.gz.sig", "  sig-text\n");
    std::string out = dir.path() + "/registry";

    auto r = run_korvane({"relreg", "publish-desktop", "--out", out, "--channel", "stable", "--version", "1.2.3",
                          "--artifact", "linux-x86_64=" + archive, "--pub-date", "2024-01-02T03:04:05Z"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Published desktop 1.2.3 to channel stable (1 platform(s)) under " + out +
                         "\n  feed: /v1/desktop/latest?channel=stable (host-relative; the relreg server fills the "
                         "host)\n");
    EXPECT_EQ(read_text_file(out + "/stable/1.2.3/app.tar.gz"), "archive-bytes");
    std::string feed = read_text_file(out + "/stable/desktop-latest.json");
    EXPECT_NE(feed.find("\"signature\": \"sig-text\""), std::string::npos) << feed;
    EXPECT_NE(feed.find("\"url\": \"/v1/download/stable/1.2.3/app.tar.gz\""), std::string::npos) << feed;
}

TEST(Relreg, OptionErrorsEndWithStatusTwo) {
    TempDir dir;
    auto missing = run_korvane({"relreg", "publish-desktop", "--out", dir.path(), "--channel", "stable", "--version",
                                "1.0.0"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_TRUE(missing.out.empty());
    EXPECT_NE(missing.err.find("--artifact <TARGET=PATH>"), std::string::npos) << missing.err;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    auto bare = run_korvane({"relreg"});
    EXPECT_EQ(bare.status, 2);
    EXPECT_TRUE(bare.err.starts_with("Korvane release registry")) << bare.err;
}

TEST(Relreg, PublishParsesThenIsRefused) {
    TempDir dir;
    auto r = run_korvane({"relreg", "publish", "--out", dir.path(), "--channel", "stable", "--version", "0.2.0",
                          "--sign-key", dir.path() + "/key"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "error: the release-publishing feature is not built into this binary: releases are published from a "
              "build made on the machine that holds the offline signing key\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace korvane::e2e
