// The one way the data commands build the store of an s3:// or gs:// bucket from their options.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/async/runtime.hpp"
#include "platform/objstore/gcs.hpp"
#include "platform/objstore/s3.hpp"

namespace korvane::platform::objstore {

struct BucketStoreOptions {
    std::optional<std::string> aws_profile;
    std::string aws_region;
    std::optional<std::string> gcp_service_account;
    // A profile that cannot be resolved fails ("credential error: {}") unless this is set; then the
    // environment's credentials stay in force.
    bool keep_environment_on_bad_profile = false;
};

using BucketStoreConfig = std::variant<S3Config, GcsConfig>;

// The settings of the store of `bucket` under `scheme` ("s3" or "gs"): the environment's, with the
// options over them. Only the profile can fail.
async::Task<Result<BucketStoreConfig>> bucket_store_config(std::string scheme, std::string bucket,
                                                           BucketStoreOptions options);

// Builds the store the settings describe; fails for a bad bucket, region, endpoint or key file.
Result<std::shared_ptr<ObjectStore>> make_bucket_store(BucketStoreConfig config);

}  // namespace korvane::platform::objstore
