#include "platform/objstore/bucket_store.hpp"

namespace korvane::platform::objstore {

async::Task<Result<BucketStoreConfig>> bucket_store_config(std::string scheme, std::string bucket,
                                                           BucketStoreOptions options) {
    if (scheme == "gs") {
        GcsConfig gcs;
        gcs.bucket = std::move(bucket);
        gcs.service_account_path = std::move(options.gcp_service_account);
        co_return BucketStoreConfig(std::move(gcs));
    }
    std::optional<S3Config> config;
    std::optional<Error> failed;
    {
        auto resolved = co_await s3_store_config(options.aws_profile, bucket, options.aws_region);
        if (resolved)
            config.emplace(std::move(*resolved));
        else
            failed.emplace(std::move(resolved.error()));
    }
    if (failed && !options.keep_environment_on_bad_profile) co_return std::unexpected(std::move(*failed));
    if (failed) {
        config.emplace(s3_config_from_env());
        config->bucket = std::move(bucket);
        config->region = std::move(options.aws_region);
    }
    co_return BucketStoreConfig(std::move(*config));
}

Result<std::shared_ptr<ObjectStore>> make_bucket_store(BucketStoreConfig config) {
    if (auto* s3 = std::get_if<S3Config>(&config)) return make_s3_store(std::move(*s3));
    return make_gcs_store(std::move(std::get<GcsConfig>(config)));
}

}  // namespace korvane::platform::objstore
