#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>

#include "platform/fs/fs.hpp"
#include "platform/objstore/objstore.hpp"
#include "platform/time/time.hpp"

namespace korvane::platform::objstore {
namespace {

namespace fs = std::filesystem;

std::string os_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string rfc3339(const struct timespec& t) {
    return time::rfc3339(time::Instant(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)), 9);
}

ObjectMeta meta_of(std::string location, const struct stat& st) {
    ObjectMeta m;
    m.location = std::move(location);
    m.size = static_cast<std::uint64_t>(st.st_size);
    m.last_modified = rfc3339(st.st_mtim);
    m.e_tag = fmt::format("{:x}-{:x}-{:x}", st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, st.st_size);
    return m;
}

std::string join(std::string_view dir, std::string_view name) {
    return dir.empty() ? std::string(name) : fmt::format("{}/{}", dir, name);
}

// Walks `dir` (location `loc`) in name order, following links, visiting each directory once.
Status walk(const std::string& loc, bool recursive, std::set<std::pair<dev_t, ino_t>>& seen,
            std::vector<ObjectMeta>& out) {
    fs::path dir = "/" + loc;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return failf("Unable to walk dir: {}: {}", dir.string(), os_text(ec.value()));
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
    if (ec) return failf("Unable to walk dir: {}: {}", dir.string(), os_text(ec.value()));
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        std::string child = join(loc, name);
        struct stat st{};
        if (::stat(("/" + child).c_str(), &st) != 0) continue;  // dangling link or vanished entry
        if (S_ISDIR(st.st_mode)) {
            if (!recursive || !seen.insert({st.st_dev, st.st_ino}).second) continue;
            KV_TRY_VOID(walk(child, recursive, seen, out));
        } else if (S_ISREG(st.st_mode)) {
            out.push_back(meta_of(std::move(child), st));
        }
    }
    return {};
}

class LocalStore final : public ObjectStore {
public:
    std::string_view scheme() const override { return "file"; }

    std::optional<fs::path> local_path(std::string_view location) const override {
        return fs::path("/" + std::string(location));
    }

    Task<Result<ObjectMeta>> head(std::string location) override {
        auto job = [location]() -> Result<ObjectMeta> {
            struct stat st{};
            if (::stat(("/" + location).c_str(), &st) != 0)
                return failf("Object at location /{} not found: {}", location, os_text(errno));
            if (!S_ISREG(st.st_mode))
                return failf("Object at location /{} not found: {}", location, os_text(EISDIR));
            return meta_of(location, st);
        };
        co_return co_await async::blocking(std::move(job));
    }

    Task<Result<std::vector<ObjectMeta>>> list(std::string prefix, bool recursive) override {
        auto job = [prefix, recursive]() -> Result<std::vector<ObjectMeta>> {
            std::vector<ObjectMeta> out;
            struct stat st{};
            if (::stat(("/" + prefix).c_str(), &st) != 0) {
                if (errno == ENOENT || errno == ENOTDIR) return out;  // nothing under a missing prefix
                return failf("Unable to access metadata for /{}: {}", prefix, os_text(errno));
            }
            if (S_ISREG(st.st_mode)) {
                out.push_back(meta_of(prefix, st));
                return out;
            }
            std::set<std::pair<dev_t, ino_t>> seen{{st.st_dev, st.st_ino}};
            KV_TRY_VOID(walk(prefix, recursive, seen, out));
            return out;
        };
        co_return co_await async::blocking(std::move(job));
    }

    Task<Status> get_to_file(std::string location, fs::path dest) override {
        auto job = [location, dest]() -> Status {
            std::error_code ec;
            fs::copy_file("/" + location, dest, fs::copy_options::overwrite_existing, ec);
            if (ec) {
                fs::remove(dest, ec);
                return failf("Unable to copy /{}: {}", location, ec.message());
            }
            return {};
        };
        co_return co_await async::blocking(std::move(job));
    }

    Task<Status> put_file(std::string location, fs::path src) override {
        auto job = [location, src]() -> Status {
            fs::path target = "/" + location;
            std::error_code ec;
            fs::create_directories(target.parent_path(), ec);
            if (ec) return failf("Unable to create dir {}: {}", target.parent_path().string(), ec.message());
            return platform::fs::copy_file_atomic(src, target);
        };
        co_return co_await async::blocking(std::move(job));
    }

    Task<Status> remove(std::string location) override {
        auto job = [location]() -> Status {
            // unlink refuses directories, so a location never removes more than one file.
            if (::unlink(("/" + location).c_str()) != 0 && errno != ENOENT)
                return failf("Unable to delete file /{}: {}", location, os_text(errno));
            return {};
        };
        co_return co_await async::blocking(std::move(job));
    }
};

}  // namespace

std::shared_ptr<ObjectStore> make_local_store() { return std::make_shared<LocalStore>(); }

// ---- staging ----

StagedFile::StagedFile(StagedFile&& o) noexcept
    : url_(std::move(o.url_)), path_(std::move(o.path_)), temporary_(std::exchange(o.temporary_, false)) {}

StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
    if (this != &o) {
        if (temporary_) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
        url_ = std::move(o.url_);
        path_ = std::move(o.path_);
        temporary_ = std::exchange(o.temporary_, false);
    }
    return *this;
}

StagedFile::~StagedFile() {
    if (temporary_) {
        std::error_code ec;
        fs::remove(path_, ec);
    }
}

Result<std::shared_ptr<Stager>> Stager::create() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string templ = (base / "korvane-stage-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr)
        return failf("create staging directory in {}: {}", base.string(), os_text(errno));
    return std::shared_ptr<Stager>(new Stager(templ));
}

Stager::~Stager() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

fs::path Stager::next_name() {
    std::lock_guard lock(mu_);
    return dir_ / fmt::format("{:06}.parquet", ++counter_);
}

Task<Result<StagedFile>> Stager::stage(const StoreRegistry& registry, std::string url) {
    if (url.starts_with("file:///")) {
        // Discovery writes local locations unencoded after "file:///".
        fs::path path = url.substr(7);
        if (path.string().find_first_of("*?[") == std::string::npos) co_return StagedFile(url, path, false);
        fs::path link = next_name();
        std::error_code ec;
        fs::create_symlink(path, link, ec);
        if (ec) co_return failf("link {} for reading: {}", path.string(), ec.message());
        co_return StagedFile(url, link, true);
    }
    std::shared_ptr<ObjectStore> store;
    std::string location;
    {
        auto parsed = parse_url(url);
        if (!parsed || !parsed->host) co_return failf("Failed to parse object URL {}", url);
        store = registry.find(parsed->scheme + "://" + *parsed->host);
        if (!store) co_return failf("No suitable object store found for {}://{}", parsed->scheme, *parsed->host);
        auto path = object_path_from_url_path(parsed->path);
        if (!path) co_return std::unexpected(Error::object_store("Object Store error: " + path.error().message()));
        location = std::move(*path);
    }
    fs::path dest = next_name();
    StagedFile staged(url, dest, true);  // removes the partial file on any failure below
    auto got = co_await store->get_to_file(location, dest);
    if (!got) co_return std::unexpected(Error::object_store("Object Store error: " + got.error().chain_text()));
    co_return staged;
}

std::string Stager::describe(std::string message, const std::vector<const StagedFile*>& files) {
    for (const StagedFile* f : files) {
        if (!f || f->url().empty() || !f->temporary()) continue;
        const std::string p = f->path().string();
        for (std::size_t pos = message.find(p); pos != std::string::npos; pos = message.find(p, pos + f->url().size()))
            message.replace(pos, p.size(), f->url());
    }
    return message;
}

}  // namespace korvane::platform::objstore
