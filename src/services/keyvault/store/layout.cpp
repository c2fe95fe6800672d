#include "services/keyvault/store/layout.hpp"

#include <cerrno>
#include <fcntl.h>

#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace korvane::keyvault {

using platform::env::os_error;
namespace json = platform::json;

namespace {

std::string folded(std::string_view text) {
    std::string out(platform::text::trim_unicode_ws(text));
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::unexpected<Error> os_fail(std::string context, int err) {
    return std::unexpected(Error(std::move(context), os_error(err)));
}

}  // namespace

Result<KeyNormalization> parse_key_normalization(std::string_view text) {
    const auto t = folded(text);
    if (t == "none") return KeyNormalization::none;
    if (t == "trim") return KeyNormalization::trim;
    if (t == "lowercase") return KeyNormalization::lowercase;
    if (t == "trim_lowercase" || t == "trim-lowercase") return KeyNormalization::trim_lowercase;
    return failf("unsupported key normalization: {}", t);
}

Status parse_key_hash(std::string_view text) {
    const auto t = folded(text);
    if (t == "xxh3") return {};
    return failf("unsupported keyvault.key.hash: {} (only \"xxh3\" is supported; it matches KeyVault bucket routing)", t);
}

std::string apply_normalization(KeyNormalization n, std::string_view key) {
    if (n == KeyNormalization::trim || n == KeyNormalization::trim_lowercase) key = platform::text::trim_unicode_ws(key);
    std::string out(key);
    if (n == KeyNormalization::lowercase || n == KeyNormalization::trim_lowercase) {
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string render_bucket_dir(std::string_view tmpl, std::uint32_t bucket) {
    std::string out(tmpl);
    const std::pair<std::string_view, std::string> subs[] = {
        {"{bucket}", fmt::format("{}", bucket)},        {"{bucket:04}", fmt::format("{:04}", bucket)},
        {"{bucket:05}", fmt::format("{:05}", bucket)}, {"{bucket:06}", fmt::format("{:06}", bucket)},
        {"{bucket:08}", fmt::format("{:08}", bucket)},
    };
    for (const auto& [from, to] : subs) {
        std::string next;
        std::size_t pos = 0;
        for (;;) {
            auto hit = out.find(from, pos);
            if (hit == std::string::npos) break;
            next.append(out, pos, hit - pos);
            next += to;
            pos = hit + from.size();
        }
        next.append(out, pos, std::string::npos);
        out = std::move(next);
    }
    return out;
}

std::string quote_text(std::string_view text) {
    std::string out;
    json::append_quoted(out, text);
    return out;
}

std::string bucket_meta_text(const BucketMeta& m) {
    json::Writer w(true);
    w.begin_object();
    w.key("version");
    w.unsigned_integer(m.version);
    w.key("bucket_count");
    w.unsigned_integer(m.bucket_count);
    w.key("key_hash");
    w.string(m.key_hash);
    w.key("key_normalization");
    w.string(m.key_normalization);
    w.key("key_column");
    w.string(m.key_column);
    w.end_object();
    return w.take();
}

std::optional<BucketMeta> parse_bucket_meta_text(std::string_view text, std::string* error) {
    auto v = json::parse(text);
    if (!v) {
        *error = v.error().message();
        return std::nullopt;
    }
    if (!v->is_object()) {
        *error = "invalid type: expected struct BucketMeta";
        return std::nullopt;
    }
    BucketMeta m;
    auto u32 = [&](const char* name, std::uint32_t& out) -> bool {
        auto it = v->find(name);
        if (it == v->end()) return *error = fmt::format("missing field `{}`", name), false;
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xffffffffu) {
            return *error = fmt::format("invalid type for `{}`: expected u32", name), false;
        }
        out = static_cast<std::uint32_t>(it->get<std::uint64_t>());
        return true;
    };
    auto str = [&](const char* name, std::string& out) -> bool {
        auto it = v->find(name);
        if (it == v->end()) return *error = fmt::format("missing field `{}`", name), false;
        if (!it->is_string()) return *error = fmt::format("invalid type for `{}`: expected a string", name), false;
        out = it->get<std::string>();
        return true;
    };
    if (!u32("version", m.version) || !u32("bucket_count", m.bucket_count) || !str("key_hash", m.key_hash) ||
        !str("key_normalization", m.key_normalization) || !str("key_column", m.key_column)) {
        return std::nullopt;
    }
    return m;
}

Result<std::optional<BucketMeta>> read_bucket_meta(Env& env, const fs::path& root) {
    const auto path = root / kMetaFile;
    struct stat st{};
    if (env.stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<BucketMeta>{};
    auto bytes = platform::env::read_file(env, path);
    if (!bytes) return std::unexpected(Error(fmt::format("read {}", path.string()), bytes.error()));
    std::string err;
    auto meta = parse_bucket_meta_text(*bytes, &err);
    if (!meta) return std::unexpected(Error(fmt::format("parse {}", path.string()), Error(err)));
    return meta;
}

Status write_bucket_meta(Env& env, const fs::path& root, const BucketMeta& meta) {
    if (auto s = platform::fs::create_dirs_durable(root, env); !s) {
        return std::unexpected(Error(fmt::format("mkdir {}", root.string()), s.error()));
    }
    KV_TRY_VOID(write_file_atomic(env, root / (std::string(kMetaFile) + ".tmp"), root / kMetaFile, bucket_meta_text(meta)));
    if (auto s = fsync_dir(env, root); !s) {
        return std::unexpected(Error(fmt::format("fsync {}", root.string()), s.error()));
    }
    return {};
}

Status verify_bucket_meta(const BucketMeta& stamp, const KeyVaultArgs& cfg, KeyNormalization configured,
                          const fs::path& root) {
    if (stamp.bucket_count != cfg.bucket_count) {
        return failf("keyvault meta mismatch: data_root={} stamped bucket_count={} but service is configured for {}",
                     root.string(), stamp.bucket_count, cfg.bucket_count);
    }
    if (auto h = parse_key_hash(stamp.key_hash); !h) {
        return std::unexpected(Error(fmt::format("parse key_hash from {}/{}", root.string(), kMetaFile), h.error()));
    }
    auto n = parse_key_normalization(stamp.key_normalization);
    if (!n) {
        return std::unexpected(
            Error(fmt::format("parse key_normalization from {}/{}", root.string(), kMetaFile), n.error()));
    }
    if (*n != configured) {
        return failf("keyvault meta mismatch: data_root stamped key_normalization={} but service is configured for {}",
                     stamp.key_normalization, cfg.key_normalization);
    }
    if (stamp.key_column != cfg.key_column) {
        return failf("keyvault meta mismatch: data_root stamped key_column={} but service is configured for {}",
                     stamp.key_column, cfg.key_column);
    }
    return {};
}

std::uint64_t unix_now_ms(Env& env) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(env.now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Status write_file_atomic(Env& env, const fs::path& tmp, const fs::path& final_path, std::string_view bytes) {
    const int fd = env.open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    if (fd < 0) return os_fail(fmt::format("create {}", tmp.string()), errno);
    platform::env::File file(env, fd);
    KV_TRY_VOID(platform::env::write_all(env, fd, bytes));
    if (env.fsync(fd) != 0) return std::unexpected(os_error(errno));
    KV_TRY_VOID(file.close());
    if (env.rename(tmp.c_str(), final_path.c_str()) != 0) {
        return os_fail(fmt::format("rename {} -> {}", tmp.string(), final_path.string()), errno);
    }
    return {};
}

Status fsync_dir(Env& env, const fs::path& dir) {
    const int fd = env.open(dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return os_fail(fmt::format("open dir {}", dir.string()), errno);
    platform::env::File file(env, fd);
    if (env.fsync(fd) != 0) return os_fail(fmt::format("fsync dir {}", dir.string()), errno);
    return {};
}

}  // namespace korvane::keyvault
