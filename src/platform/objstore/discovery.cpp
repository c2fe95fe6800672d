#include <cstdlib>
#include <system_error>

#include "platform/objstore/objstore.hpp"

namespace korvane::platform::objstore {
namespace {

bool is_cloud(std::string_view scheme) { return scheme == "s3" || scheme == "gs"; }

Error store_error(const Error& e) { return Error::object_store("Object Store error: " + e.chain_text()); }

// A local path as a location of the root store: absolute, normalised, without leading or trailing "/".
Result<std::string> local_location(std::string_view input) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(std::string(input)), ec);
    if (ec) return failf("{}", ec.message());
    std::string text = abs.lexically_normal().string();
    std::string_view p = text;
    while (p.starts_with('/')) p.remove_prefix(1);
    while (p.ends_with('/')) p.remove_suffix(1);
    return std::string(p);
}

}  // namespace

void StoreRegistry::register_store(std::string key, std::shared_ptr<ObjectStore> store) {
    std::lock_guard lock(mu_);
    stores_[std::move(key)] = std::move(store);
}

std::shared_ptr<ObjectStore> StoreRegistry::find(std::string_view key) const {
    std::lock_guard lock(mu_);
    auto it = stores_.find(key);
    return it == stores_.end() ? nullptr : it->second;
}

Result<std::string> store_key_for(std::string_view input) {
    auto url = parse_url(input);
    if (url && is_cloud(url->scheme)) {
        if (!url->host) return failf("Invalid cloud URL: {}", input);
        return url->scheme + "://" + *url->host;
    }
    return std::string("file:///");
}

Result<ResolvedInput> resolve_object_store_input(const StoreRegistry& registry, std::string_view input) {
    ResolvedInput r;
    auto url = parse_url(input);
    if (url && is_cloud(url->scheme)) {
        if (!url->host) return failf("Invalid cloud URL: {}", input);
        r.store_key = url->scheme + "://" + *url->host;
        auto prefix = object_path_from_url_path(url->path);
        if (!prefix) return std::unexpected(store_error(prefix.error()));
        r.prefix = std::move(*prefix);
    } else if (url && url->scheme == "file") {
        r.store_key = "file:///";
        auto prefix = object_path_from_url_path(url->path);
        if (!prefix) return std::unexpected(store_error(prefix.error()));
        r.prefix = std::move(*prefix);
    } else {
        // Plain paths are taken as they are, not as URL text: "%41", "?" and "#" are file-name characters.
        r.store_key = "file:///";
        KV_TRY(r.prefix, local_location(input));
    }
    r.store = registry.find(r.store_key);
    if (!r.store) return failf("No suitable object store found for {}", r.store_key);
    return r;
}

Task<Result<std::vector<ObjectMeta>>> list_parquet_files(const StoreRegistry& registry, std::string input,
                                                         bool non_recursive) {
    std::optional<ResolvedInput> resolved;
    {
        auto r = resolve_object_store_input(registry, input);
        if (!r) co_return std::unexpected(std::move(r.error()));
        resolved.emplace(std::move(*r));
    }
    std::string_view trimmed = input;
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    if (trimmed.ends_with(".parquet")) {
        auto meta = co_await resolved->store->head(resolved->prefix);
        if (!meta) co_return std::unexpected(store_error(meta.error()));
        std::vector<ObjectMeta> one;
        one.push_back(std::move(*meta));
        co_return one;
    }
    auto listed = co_await resolved->store->list(resolved->prefix, !non_recursive);
    if (!listed) co_return std::unexpected(store_error(listed.error()));
    std::vector<ObjectMeta> out;
    for (auto& m : *listed)
        if (m.location.ends_with(".parquet")) out.push_back(std::move(m));
    co_return out;
}

Result<std::string> parse_object_store_url(std::string_view input, const ObjectMeta& object) {
    // The scheme is compared after parsing, so "S3://b/k" is the bucket it resolved to.
    auto url = parse_url(input);
    if (url && is_cloud(url->scheme)) {
        if (!url->host) return fail("URL is missing a host/bucket");
        return fmt::format("{}://{}/{}", url->scheme, *url->host, object.location);
    }
    if (input.starts_with("s3://") || input.starts_with("gs://")) return fail("Failed to parse base_path URL");
    return "file:///" + object.location;
}

Task<Result<std::vector<std::string>>> discover_parquet_inputs(const StoreRegistry& registry, std::string input,
                                                               bool non_recursive) {
    auto listed = co_await list_parquet_files(registry, input, non_recursive);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    std::vector<std::string> urls;
    urls.reserve(listed->size());
    for (const auto& m : *listed) {
        auto u = parse_object_store_url(input, m);
        if (!u) co_return std::unexpected(std::move(u.error()));
        urls.push_back(std::move(*u));
    }
    co_return urls;
}

Task<Result<std::vector<StagedFile>>> stage_parquet_inputs(const StoreRegistry& registry,
                                                          std::shared_ptr<Stager> stager, std::string input,
                                                          bool non_recursive) {
    std::vector<std::string> urls;
    {
        auto r = co_await discover_parquet_inputs(registry, input, non_recursive);
        if (!r) co_return std::unexpected(std::move(r.error()));
        urls = std::move(*r);
    }
    std::vector<StagedFile> files;
    files.reserve(urls.size());
    for (auto& u : urls) {
        auto f = co_await stager->stage(registry, std::move(u));
        if (!f) co_return std::unexpected(std::move(f.error()));
        files.push_back(std::move(*f));
    }
    co_return files;
}

}  // namespace korvane::platform::objstore
