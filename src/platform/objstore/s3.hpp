// S3 stores: configuration from the environment and the shared AWS profile files, and a client that
// signs its requests with SigV4.
#pragma once

#include <optional>
#include <string>

#include "platform/objstore/objstore.hpp"

namespace korvane::platform::objstore {

struct AwsCredentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::optional<std::string> session_token;
};

// The configuration of one S3 store before it is built.
struct S3Config {
    std::string bucket;
    std::string region = "us-east-1";
    std::optional<std::string> access_key_id;
    std::optional<std::string> secret_access_key;
    std::optional<std::string> session_token;
    // "https://host[:port]"; absent: the region's AWS endpoint.
    std::optional<std::string> endpoint;
    // Plain http endpoints are refused unless allowed.
    bool allow_http = false;
    // "bucket.host" instead of "host/bucket".
    bool virtual_hosted_style = false;
};

// The S3 settings the process environment gives: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY,
// AWS_SESSION_TOKEN (or AWS_TOKEN), AWS_REGION (or AWS_DEFAULT_REGION), AWS_BUCKET (or AWS_BUCKET_NAME),
// AWS_ENDPOINT (or AWS_ENDPOINT_URL), AWS_ALLOW_HTTP, AWS_VIRTUAL_HOSTED_STYLE_REQUEST. Others are ignored.
S3Config s3_config_from_env();

// The credentials of a named profile of the shared AWS files: the credentials file
// (AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials) first, then the config file (AWS_CONFIG_FILE,
// else ~/.aws/config, section "profile NAME" or "default"). Only static keys are resolved.
Result<AwsCredentials> load_aws_profile_credentials(std::string_view profile);

// The environment's settings with `bucket` and `region` set over them and, with a profile, that profile's
// credentials. A profile that cannot be resolved fails with "credential error: {}".
Task<Result<S3Config>> s3_store_config(std::optional<std::string> profile, std::string bucket, std::string region);

// Builds the client; fails for a bad bucket name, region or endpoint.
Result<std::shared_ptr<ObjectStore>> make_s3_store(S3Config config);

}  // namespace korvane::platform::objstore
