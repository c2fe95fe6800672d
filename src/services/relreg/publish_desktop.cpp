#include "services/relreg/publish_desktop.hpp"

#include <cerrno>
#include <map>
#include <sys/stat.h>

#include "platform/records/record.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "platform/fs/fs.hpp"
#include "services/relreg/semver.hpp"

namespace korvane::relreg {

namespace {

namespace stdfs = std::filesystem;
namespace pfs = platform::fs;

constexpr std::string_view kFeedName = "desktop-latest.json";

using platform::text::is_valid_utf8;

std::string_view trim(std::string_view s) { return platform::text::trim_unicode_ws(s); }

// Signatures are a few hundred bytes; anything near this is not one.
constexpr std::size_t kMaxSignatureBytes = 1u << 20;

Error io_error(std::string context, int errnum) { return Error(std::move(context), pfs::os_error(errnum)); }

// Channel and version become directory names under the data root.
Status check_component(std::string_view option, std::string_view value) {
    if (pfs::is_safe_path_component(value)) return {};
    return failf("{} `{}` must be a plain directory name (not \".\" or \"..\", no \"/\", \"\\\" or NUL)", option, value);
}

std::string utc_now(platform::env::Env& env) { return platform::time::rfc3339(env.now(), 0); }

struct Platform {
    std::string signature;
    std::string url;
};
KORVANE_RECORD(Platform, "Platform", skip_unknown, field("signature", &Platform::signature), field("url", &Platform::url))

// The channel's feed, as desktop clients read it.
struct DesktopFeed {
    std::string version;
    std::optional<std::string> notes;
    std::string pub_date;
    std::map<std::string, Platform> platforms;
};
KORVANE_RECORD(DesktopFeed, "DesktopFeed", skip_unknown,
    field("version", &DesktopFeed::version),
    field("notes", &DesktopFeed::notes, skip_if_absent),
    field("pub_date", &DesktopFeed::pub_date),
    field("platforms", &DesktopFeed::platforms))

// Where each published file name came from, so that two different files never share one name.
struct Source {
    dev_t dev;
    ino_t ino;
    std::string path;
};

}  // namespace

Status publish_desktop(const PublishDesktopArgs& args, std::ostream& out, platform::env::Env& env) {
    std::string version(trim(args.version));
    if (auto v = parse_semver(version); !v)
        return std::unexpected(Error(fmt::format("--version `{}` is not valid SemVer", args.version), std::move(v.error())));
    if (trim(args.channel).empty()) return fail("--channel must not be empty");
    KV_TRY_VOID(check_component("--channel", args.channel));
    KV_TRY_VOID(check_component("--version", args.version));

    std::optional<std::string> base;
    if (args.base_url && !trim(*args.base_url).empty()) {
        std::string_view b = trim(*args.base_url);
        while (b.ends_with('/')) b.remove_suffix(1);
        base = std::string(b);
    }

    stdfs::path channel_dir = args.out / args.channel;
    stdfs::path version_dir = channel_dir / args.version;
    if (auto r = pfs::create_dirs_durable(version_dir, env); !r)
        return std::unexpected(Error(fmt::format("create version dir {}", version_dir.string()), std::move(r.error())));

    std::map<std::string, Platform> platforms;
    std::map<std::string, Source> published;
    for (const std::string& artifact : args.artifacts) {
        std::size_t eq = artifact.find('=');
        std::string_view target = eq == std::string::npos ? std::string_view() : trim(std::string_view(artifact).substr(0, eq));
        std::string_view path_text = eq == std::string::npos ? std::string_view() : trim(std::string_view(artifact).substr(eq + 1));
        if (target.empty() || path_text.empty()) return failf("--artifact must be TARGET=PATH, got `{}`", artifact);
        stdfs::path path(path_text);

        struct stat st {};
        if (env.stat(path.c_str(), &st) != 0) return std::unexpected(io_error(fmt::format("stat artifact {}", path.string()), errno));
        // Anything but a regular file (a directory, a FIFO, a device) is refused before it is read.
        if (!S_ISREG(st.st_mode)) return failf("artifact {} is not a file", path.string());

        stdfs::path sig_path = path.native() + ".sig";
        auto sig_bytes = platform::env::read_file(env, sig_path, kMaxSignatureBytes);
        if (sig_bytes && !is_valid_utf8(*sig_bytes)) sig_bytes = std::unexpected(Error("signature is not valid UTF-8"));
        if (!sig_bytes)
            return std::unexpected(Error(fmt::format("read signature {} - the desktop build writes it only with its "
                                                     "updater artifacts setting switched on",
                                                     sig_path.string()),
                                         std::move(sig_bytes.error())));
        std::string signature(trim(*sig_bytes));
        if (signature.empty()) return failf("signature file {} is empty", sig_path.string());

        std::string name = path.filename().string();
        if (!pfs::is_safe_path_component(name) || !is_valid_utf8(name))
            return failf("artifact has no filename: {}", path.string());
        if (auto it = published.find(name); it != published.end()) {
            if (it->second.dev != st.st_dev || it->second.ino != st.st_ino)
                return failf("artifacts {} and {} would both be published as {}", it->second.path, path.string(), name);
        } else {
            published.emplace(name, Source{st.st_dev, st.st_ino, path.string()});
        }

        stdfs::path dest = version_dir / name;
        if (auto r = pfs::copy_file_atomic(path, dest, env); !r)
            return std::unexpected(Error(fmt::format("copy {} -> {}", path.string(), dest.string()), std::move(r.error())));
        // The feed names the signature as well: a release without it would not verify, so this
        // copy fails the publication like the archive's does. The bytes read above are written,
        // which is the byte copy of the file.
        stdfs::path sig_dest = version_dir / (name + ".sig");
        if (auto r = pfs::write_file_atomic(sig_dest, *sig_bytes, env); !r)
            return std::unexpected(Error(fmt::format("copy {} -> {}", sig_path.string(), sig_dest.string()), std::move(r.error())));

        std::string url = fmt::format("{}/v1/download/{}/{}/{}", base.value_or(""), args.channel, args.version, name);
        if (!platforms.emplace(std::string(target), Platform{std::move(signature), std::move(url)}).second)
            return failf("duplicate --artifact target `{}`", target);
    }

    DesktopFeed feed{version, args.notes, args.pub_date ? *args.pub_date : utc_now(env), std::move(platforms)};
    const std::size_t platform_count = feed.platforms.size();
    std::string feed_text = platform::records::write_json_record_pretty(feed);
    // JSON escapes only ASCII, so the text is UTF-8 exactly when every string in it was.
    if (!is_valid_utf8(feed_text))
        return std::unexpected(Error("serialize desktop-latest.json", Error("a text of the feed is not valid UTF-8")));

    // The version directory's entry must be durable before a feed that names it.
    KV_TRY_VOID(pfs::sync_directory(channel_dir, env));
    KV_TRY_VOID(pfs::write_file_atomic(channel_dir / kFeedName, feed_text, env));

    out << fmt::format("Published desktop {} to channel {} ({} platform(s)) under {}\n", version, args.channel,
                       platform_count, args.out.string());
    if (base)
        out << fmt::format("  feed: {}/v1/desktop/latest?channel={}\n", *base, args.channel);
    else
        out << fmt::format("  feed: /v1/desktop/latest?channel={} (host-relative; the relreg server fills the host)\n",
                           args.channel);
    return {};
}

}  // namespace korvane::relreg
