// A bucket on the local S3-compatible test server, and the environment that points a run at it.
#pragma once

#include <string>

#include "platform/objstore/s3.hpp"
#include "platform/objstore/test_support.hpp"
#include "run_process.hpp"

namespace korvane::e2e {

// The test server takes any key pair; these are the ones its buckets are made with.
inline constexpr const char* s3_test_key = "S3RVER";

inline platform::objstore::S3Config s3_test_config(const platform::objstore::testing_support::S3Server& server,
                                                   std::string bucket) {
    platform::objstore::S3Config cfg;
    cfg.bucket = std::move(bucket);
    cfg.endpoint = server.endpoint();
    cfg.allow_http = true;
    cfg.access_key_id = s3_test_key;
    cfg.secret_access_key = s3_test_key;
    return cfg;
}

// Credentials and endpoint of the test server, and none of the machine's own AWS settings.
inline void point_at_s3_server(RunOptions& env, const platform::objstore::testing_support::S3Server& server) {
    for (const char* k : {"AWS_PROFILE", "AWS_SESSION_TOKEN", "AWS_TOKEN", "AWS_REGION", "AWS_DEFAULT_REGION",
                          "AWS_ENDPOINT_URL", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE"})
        env.env[k] = std::nullopt;
    env.env["AWS_ENDPOINT"] = server.endpoint();
    env.env["AWS_ALLOW_HTTP"] = "true";
    env.env["AWS_ACCESS_KEY_ID"] = s3_test_key;
    env.env["AWS_SECRET_ACCESS_KEY"] = s3_test_key;
}

}  // namespace korvane::e2e
