#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>

#include "platform/env/env.hpp"
#include "platform/fs/fs.hpp"
#include "platform/objstore/objstore.hpp"
#include "platform/time/time.hpp"

namespace korvane::platform::objstore {
namespace {

namespace fs = std::filesystem;

platform::env::Env& os() { return platform::env::system_env(); }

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

// Copies the bytes of `from` over `to`; returns 0 or the errno of the failed step.
int copy_bytes(const fs::path& from, const fs::path& to) {
    auto& env = os();
    int in_fd = env.open(from.c_str(), O_RDONLY, 0);
    if (in_fd < 0) return errno;
    platform::env::File in(env, in_fd);
    int out = env.open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0) return errno;
    char buf[1 << 16];
    int err = 0;
    while (err == 0) {
        ssize_t n = env.read(in.fd(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : 0;
            break;
        }
        for (ssize_t done = 0; done < n && err == 0;) {
            ssize_t w = env.write(out, buf + done, static_cast<std::size_t>(n - done));
            if (w >= 0)
                done += w;
            else if (errno != EINTR)
                err = errno;
        }
    }
    if (env.close(out) != 0 && err == 0) err = errno;
    return err;
}

// Walks `dir` (location `loc`) in name order, following links, visiting each directory once.
Status walk(const std::string& loc, bool recursive, std::set<std::pair<dev_t, ino_t>>& seen,
            std::vector<ObjectMeta>& out) {
    fs::path dir = "/" + loc;
    std::vector<std::string> names;
    if (os().list_dir(dir.c_str(), &names) != 0) return failf("Unable to walk dir: {}: {}", dir.string(), os_text(errno));
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        std::string child = join(loc, name);
        struct stat st{};
        if (os().stat(("/" + child).c_str(), &st) != 0) continue;  // dangling link or vanished entry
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
            if (os().stat(("/" + location).c_str(), &st) != 0)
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
            if (os().stat(("/" + prefix).c_str(), &st) != 0) {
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
            if (int err = copy_bytes("/" + location, dest)) {
                os().unlink(dest.c_str());
                return failf("Unable to copy /{}: {}", location, std::strerror(err));
            }
            return {};
        };
        co_return co_await async::blocking(std::move(job));
    }

    Task<Status> put_file(std::string location, fs::path src) override {
        auto job = [location, src]() -> Status {
            fs::path target = "/" + location;
            if (auto r = platform::env::create_dirs(os(), target.parent_path()); !r)
                return failf("Unable to create dir {}: {}", target.parent_path().string(), r.error().root().message());
            return platform::fs::copy_file_atomic(src, target);
        };
        co_return co_await async::blocking(std::move(job));
    }

    Task<Status> remove(std::string location) override {
        auto job = [location]() -> Status {
            // unlink refuses directories, so a location never removes more than one file.
            if (os().unlink(("/" + location).c_str()) != 0 && errno != ENOENT)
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
        if (temporary_) os().unlink(path_.c_str());
        url_ = std::move(o.url_);
        path_ = std::move(o.path_);
        temporary_ = std::exchange(o.temporary_, false);
    }
    return *this;
}

StagedFile::~StagedFile() {
    if (temporary_) os().unlink(path_.c_str());
}

Result<std::shared_ptr<Stager>> Stager::create() {
    auto tmpdir = os().get_env("TMPDIR");
    fs::path base = tmpdir && !tmpdir->empty() ? fs::path(*tmpdir) : fs::path("/tmp");
    std::string templ = (base / "korvane-stage-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr)
        return failf("create staging directory in {}: {}", base.string(), os_text(errno));
    return std::shared_ptr<Stager>(new Stager(templ));
}

Stager::~Stager() {
    (void)platform::env::remove_all(os(), dir_);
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
