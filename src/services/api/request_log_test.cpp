#include "services/api/request_log.hpp"

#include <gtest/gtest.h>

namespace korvane::api {
namespace {

TEST(RequestLog, DownloadTokensNeverReachTheLog) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/api/v1/downloads/abc123/report.csv", "/api/v1/downloads/[redacted]"},
        {"/api/v1/downloads/", "/api/v1/downloads/[redacted]"},
        {"/a/downloads/x/downloads/y", "/a/downloads/[redacted]"},
        {"/api/v1/downloadsx/1", "/api/v1/downloadsx/1"},
        {"/api/v1/health", "/api/v1/health"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(redact_download_path(in), want) << in;
}

}  // namespace
}  // namespace korvane::api
