// Object stores behind the data commands' paths: s3:// (SigV4 over the HTTP client), gs:// (service-account
// key, JSON API) and the local file system; a registry keyed by scheme and bucket; Parquet input discovery;
// staging of remote objects to local files for the SQL engine. Depends on platform/base, async, http, json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/runtime.hpp"
#include "platform/base/error.hpp"

namespace korvane::platform::objstore {

using async::Task;

// An absolute URL as far as the stores need it. `scheme` is lower case; `path` is still percent-encoded.
struct Url {
    std::string scheme;
    std::optional<std::string> host;  // absent when the URL has no authority or an empty one
    std::string path;
};

// Parses an absolute URL ("s3://bucket/key", "file:///tmp/x"); fails for text without a scheme.
Result<Url> parse_url(std::string_view text);

// A URL path as an object-store location: percent-decoded, without leading or trailing "/", refusing
// empty, "." and ".." segments.
Result<std::string> object_path_from_url_path(std::string_view url_path);

struct ObjectMeta {
    std::string location;  // path inside its store, segments separated by "/", no leading "/"
    std::uint64_t size = 0;
    std::optional<std::string> last_modified;
    std::optional<std::string> e_tag;
    std::optional<std::string> version;
};

class ObjectStore {
public:
    virtual ~ObjectStore() = default;

    // "s3", "gs" or "file".
    virtual std::string_view scheme() const = 0;
    // Metadata of one object; a missing object fails with "Object at location {} not found...".
    virtual Task<Result<ObjectMeta>> head(std::string location) = 0;
    // Objects under `prefix` (a directory: "data" lists "data/..."), all depths or only the first level.
    virtual Task<Result<std::vector<ObjectMeta>>> list(std::string prefix, bool recursive) = 0;
    // Downloads one object to `dest` (created or truncated); a partial file is removed on failure.
    virtual Task<Status> get_to_file(std::string location, std::filesystem::path dest) = 0;
    // Uploads the local file `src` as one object.
    virtual Task<Status> put_file(std::string location, std::filesystem::path src) = 0;
    // Deletes one object. An object already gone is not an error: S3 answers both cases alike.
    virtual Task<Status> remove(std::string location) = 0;
    // The file behind a location when the store is the local file system.
    virtual std::optional<std::filesystem::path> local_path(std::string_view location) const {
        (void)location;
        return std::nullopt;
    }
};

// The local file system from its root: location "tmp/x.parquet" is /tmp/x.parquet.
std::shared_ptr<ObjectStore> make_local_store();

// Stores of one run, by key URL ("s3://bucket", "gs://bucket", "file:///"). Registering a key again
// replaces its store. Safe for concurrent use.
class StoreRegistry {
public:
    void register_store(std::string key, std::shared_ptr<ObjectStore> store);
    std::shared_ptr<ObjectStore> find(std::string_view key) const;

private:
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<ObjectStore>, std::less<>> stores_;
};

// The store key of a path: "s3://bucket", "gs://bucket" or "file:///". Fails with "Invalid cloud URL: {}"
// for an s3 or gs URL without a bucket.
Result<std::string> store_key_for(std::string_view input);

// ---- Parquet input discovery ----
//
// Errors of the stores reach the caller as "Object Store error: {}".

struct ResolvedInput {
    std::string store_key;
    std::shared_ptr<ObjectStore> store;
    std::string prefix;  // location inside the store
};

// The store (looked up in `registry`) and the prefix of an input path: an s3:// or gs:// URL, a file://
// URL or a local path (made absolute against the current directory).
Result<ResolvedInput> resolve_object_store_input(const StoreRegistry& registry, std::string_view input);

// The Parquet objects of an input: the one object when the path ends in ".parquet" (checked to exist),
// else every object under it whose name ends in ".parquet" (first level only with `non_recursive`), in
// the store's order (local directories: by name). `registry` must outlive the call.
Task<Result<std::vector<ObjectMeta>>> list_parquet_files(const StoreRegistry& registry, std::string input,
                                                         bool non_recursive);

// The full URL text of a listed object: "s3://bucket/key", "gs://bucket/key" or "file:///abs/path".
Result<std::string> parse_object_store_url(std::string_view input, const ObjectMeta& object);

// One URL text per Parquet object of the input, in listing order.
Task<Result<std::vector<std::string>>> discover_parquet_inputs(const StoreRegistry& registry, std::string input,
                                                               bool non_recursive);

// ---- staging for the SQL engine, which reads local files only ----

// A local file the engine can read for one object. A temporary copy is deleted with this value.
class StagedFile {
public:
    StagedFile() = default;
    StagedFile(std::string url, std::filesystem::path path, bool temporary)
        : url_(std::move(url)), path_(std::move(path)), temporary_(temporary) {}
    StagedFile(StagedFile&& o) noexcept;
    StagedFile& operator=(StagedFile&& o) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    const std::string& url() const { return url_; }
    const std::filesystem::path& path() const { return path_; }
    bool temporary() const { return temporary_; }

private:
    std::string url_;
    std::filesystem::path path_;
    bool temporary_ = false;
};

// A private directory under the system temporary directory holding downloaded objects; removed with
// everything in it when the last handle goes.
class Stager {
public:
    static Result<std::shared_ptr<Stager>> create();
    ~Stager();

    const std::filesystem::path& dir() const { return dir_; }

    // A local file for an object URL text from discovery. Local files are used in place, except that a
    // name the engine would read as a glob pattern (*, ?, [) gets a link with a plain name; remote
    // objects are downloaded. The file keeps the ".parquet" ending.
    Task<Result<StagedFile>> stage(const StoreRegistry& registry, std::string url);

    // Replaces the paths of temporary copies in an engine message with their URL texts.
    static std::string describe(std::string message, const std::vector<const StagedFile*>& files);

private:
    explicit Stager(std::filesystem::path dir) : dir_(std::move(dir)) {}
    std::filesystem::path next_name();

    std::filesystem::path dir_;
    std::mutex mu_;
    std::uint64_t counter_ = 0;
};

// Discovery and staging in one step: the Parquet inputs of a path as local files, in listing order.
Task<Result<std::vector<StagedFile>>> stage_parquet_inputs(const StoreRegistry& registry,
                                                          std::shared_ptr<Stager> stager, std::string input,
                                                          bool non_recursive);

}  // namespace korvane::platform::objstore
