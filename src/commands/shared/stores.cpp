#include <atomic>

#include "commands/shared/data_io.hpp"
#include "platform/env/env.hpp"
#include "platform/objstore/bucket_store.hpp"
#include "platform/text/text.hpp"

namespace korvane::commands::shared {

namespace sql = platform::sql;
namespace objstore = platform::objstore;
namespace stdfs = std::filesystem;

Result<std::shared_ptr<RunStores>> RunStores::create() {
    KV_TRY(auto stager, objstore::Stager::create());
    auto stores = std::make_shared<RunStores>();
    stores->stager = std::move(stager);
    return stores;
}

void RunStores::keep(std::vector<objstore::StagedFile> files) {
    std::lock_guard lock(mu_);
    for (auto& f : files) kept_.push_back(std::move(f));
}

std::vector<std::string> RunStores::kept_paths() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& f : kept_) out.push_back(f.path().string());
    return out;
}

stdfs::path RunStores::scratch_path(std::string_view suffix) {
    static std::atomic<std::uint64_t> counter{0};
    return stager->dir() / fmt::format("out-{}{}", counter.fetch_add(1), suffix);
}

bool is_remote_path(std::string_view path) {
    auto url = objstore::parse_url(path);
    return url && (url->scheme == "s3" || url->scheme == "gs");
}

Task<Status> register_path_store(objstore::StoreRegistry& stores, std::string path, CommonArgs common) {
    std::optional<objstore::Url> url;
    if (auto parsed = objstore::parse_url(path)) url = std::move(*parsed);
    if (!url || (url->scheme != "s3" && url->scheme != "gs")) {
        // Every other scheme, drive letters included, is served by the local file system.
        stores.register_store("file:///", objstore::make_local_store());
        co_return Status{};
    }
    const bool s3 = url->scheme == "s3";
    if (!url->host)
        co_return std::unexpected(sql::execution_error(fmt::format("Invalid {} URL: {}", s3 ? "S3" : "GS", path)));
    std::string bucket = *url->host;
    objstore::BucketStoreOptions options;
    options.aws_profile = common.aws_profile;
    options.aws_region = common.aws_region;
    options.gcp_service_account = common.gcp_service_account;
    std::optional<objstore::BucketStoreConfig> config;
    {
        auto resolved = co_await objstore::bucket_store_config(url->scheme, bucket, std::move(options));
        if (!resolved)
            co_return std::unexpected(
                sql::execution_error(fmt::format("aws profile load failed: {}", resolved.error().message())));
        config.emplace(std::move(*resolved));
    }
    auto store = objstore::make_bucket_store(std::move(*config));
    if (!store) co_return std::unexpected(sql::object_store_error(store.error().chain_text()));
    std::string key = url->scheme + "://" + bucket;
    auto parsed = objstore::parse_url(key);
    if (!parsed || !parsed->host)
        co_return std::unexpected(sql::execution_error(fmt::format(
            "{}: {}", s3 ? "Bad S3 bucket url" : "Could not parse GS URL",
            parsed ? std::string("empty host") : parsed.error().message())));
    stores.register_store(std::move(key), std::move(*store));
    co_return Status{};
}

namespace {

struct StoreTarget {
    std::shared_ptr<objstore::ObjectStore> store;
    std::string location;
};

// The registered store and the location inside it of an object URL text.
Result<StoreTarget> store_target(const objstore::StoreRegistry& stores, const std::string& url_text) {
    auto url = objstore::parse_url(url_text);
    if (!url) return std::unexpected(sql::execution_error(url.error().message()));
    auto key = objstore::store_key_for(url_text);
    if (!key) return std::unexpected(sql::execution_error(key.error().message()));
    auto store = stores.find(*key);
    if (!store) return std::unexpected(sql::object_store_error(fmt::format("No object store registered for {}", *key)));
    auto location = objstore::object_path_from_url_path(url->path);
    if (!location)
        return std::unexpected(
            sql::execution_error(fmt::format("Invalid path in {}: {}", url_text, location.error().message())));
    return StoreTarget{std::move(store), std::move(*location)};
}

Status as_store_error(Status s) {
    if (!s && !s.error().is(ErrorKind::ObjectStore))
        return std::unexpected(sql::object_store_error(s.error().chain_text()));
    return s;
}

}  // namespace

Task<Status> upload_file(const objstore::StoreRegistry& stores, std::string url_text, stdfs::path local) {
    StoreTarget target;
    {
        auto found = store_target(stores, url_text);
        if (!found) co_return std::unexpected(std::move(found.error()));
        target = std::move(*found);
    }
    auto put = co_await target.store->put_file(std::move(target.location), std::move(local));
    co_return as_store_error(std::move(put));
}

Task<Status> remove_object(const objstore::StoreRegistry& stores, std::string url_text) {
    StoreTarget target;
    {
        auto found = store_target(stores, url_text);
        if (!found) co_return std::unexpected(std::move(found.error()));
        target = std::move(*found);
    }
    auto removed = co_await target.store->remove(std::move(target.location));
    co_return as_store_error(std::move(removed));
}

namespace {

// Where a byte sequence stops being UTF-8, worded as the standard decoder words it.
std::optional<std::string> utf8_error(std::string_view s) {
    auto bad = platform::text::find_utf8_error(s);
    if (!bad) return std::nullopt;
    if (bad->error_len == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", bad->valid_up_to);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad->error_len, bad->valid_up_to);
}

}  // namespace

Task<Result<std::string>> read_object_text(std::string path, CommonArgs common) {
    bool s3 = path.starts_with("s3://");
    std::string_view kind = s3 ? "S3" : "GS";
    std::optional<objstore::Url> url;
    {
        auto parsed = objstore::parse_url(path);
        if (!parsed)
            co_return std::unexpected(
                sql::execution_error(fmt::format("Invalid {} URL {}: {}", kind, path, parsed.error().message())));
        url = std::move(*parsed);
    }
    if (!url->host) co_return std::unexpected(sql::execution_error(fmt::format("Invalid {} URL: {}", kind, path)));
    objstore::BucketStoreOptions options;
    options.aws_profile = common.filter_file_aws_profile ? common.filter_file_aws_profile : common.aws_profile;
    options.aws_region = common.filter_file_aws_region.value_or(common.aws_region);
    options.gcp_service_account = common.gcp_service_account;
    std::optional<objstore::BucketStoreConfig> config;
    {
        auto resolved = co_await objstore::bucket_store_config(s3 ? "s3" : "gs", *url->host, std::move(options));
        if (!resolved)
            co_return std::unexpected(
                sql::execution_error(fmt::format("aws profile load failed: {}", resolved.error().message())));
        config.emplace(std::move(*resolved));
    }
    std::shared_ptr<objstore::ObjectStore> store;
    {
        auto built = objstore::make_bucket_store(std::move(*config));
        if (!built)
            co_return std::unexpected(
                sql::execution_error(fmt::format("Failed to build {} store: {}", kind, built.error().chain_text())));
        store = std::move(*built);
    }
    std::string location;
    {
        auto decoded = objstore::object_path_from_url_path(url->path);
        if (!decoded)
            co_return std::unexpected(
                sql::execution_error(fmt::format("Invalid {} path in {}: {}", kind, path, decoded.error().message())));
        location = std::move(*decoded);
    }
    // A private directory for the one download, removed with everything in it.
    std::shared_ptr<objstore::Stager> stager;
    {
        auto created = objstore::Stager::create();
        if (!created) co_return std::unexpected(sql::execution_error(fmt::format("Could not read {}: {}", path,
                                                                                 created.error().chain_text())));
        stager = std::move(*created);
    }
    stdfs::path dest = stager->dir() / "pattern-file";
    auto got = co_await store->get_to_file(std::move(location), dest);
    if (!got)
        co_return std::unexpected(
            sql::execution_error(fmt::format("Could not read {}: {}", path, got.error().chain_text())));
    std::string text;
    {
        auto got_text = platform::env::read_file(platform::env::system_env(), dest);
        if (!got_text)
            co_return std::unexpected(sql::execution_error(fmt::format("Could not read {}: read failed", path)));
        text = std::move(*got_text);
    }
    if (auto bad = utf8_error(text))
        co_return std::unexpected(sql::execution_error(fmt::format("Filter file {} is not valid UTF-8: {}", path, *bad)));
    co_return text;
}

}  // namespace korvane::commands::shared
