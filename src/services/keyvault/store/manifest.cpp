#include "services/keyvault/store/manifest.hpp"

#include <cerrno>
#include <sys/stat.h>

#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace korvane::keyvault {

namespace json = platform::json;
using platform::env::os_error;

std::string manifest_file_name(std::uint64_t version) { return fmt::format("manifest-{:09}.json", version); }

std::string manifest_text(const BucketManifest& m) {
    json::Writer w(true);
    auto opt = [&](const char* k, const std::optional<std::uint64_t>& v) {
        if (v) {
            w.key(k);
            w.unsigned_integer(*v);
        }
    };
    w.begin_object();
    w.key("version");
    w.unsigned_integer(m.version);
    w.key("bucket");
    w.unsigned_integer(m.bucket);
    w.key("active_files");
    w.begin_array();
    for (const auto& f : m.active_files) {
        w.begin_object();
        w.key("path");
        w.string(f.path);
        opt("rows", f.rows);
        opt("size_bytes", f.size_bytes);
        if (f.kind) {
            w.key("kind");
            w.string(*f.kind);
        }
        opt("min_key_hash", f.min_key_hash);
        opt("max_key_hash", f.max_key_hash);
        opt("created_at_ms", f.created_at_ms);
        w.end_object();
    }
    w.end_array();
    if (!m.tombstones.empty()) {
        w.key("tombstones");
        w.begin_array();
        for (const auto& t : m.tombstones) {
            w.begin_object();
            w.key("path");
            w.string(t.path);
            w.key("removed_at_ms");
            w.unsigned_integer(t.removed_at_ms);
            w.end_object();
        }
        w.end_array();
    }
    opt("created_at_ms", m.created_at_ms);
    w.end_object();
    return w.take();
}

namespace {

Result<std::uint64_t> u64_of(const json::Value& v, std::string_view name) {
    if (!v.is_number_unsigned()) return failf("invalid type for `{}`: expected u64", name);
    return v.get<std::uint64_t>();
}

Result<std::optional<std::uint64_t>> opt_u64(const json::Value& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return std::optional<std::uint64_t>{};
    KV_TRY(auto v, u64_of(*it, name));
    return std::optional<std::uint64_t>(v);
}

Result<std::string> str_of(const json::Value& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end()) return failf("missing field `{}`", name);
    if (!it->is_string()) return failf("invalid type for `{}`: expected a string", name);
    return it->get<std::string>();
}

}  // namespace

Result<BucketManifest> parse_manifest_text(std::string_view text) {
    KV_TRY(auto v, json::parse(text));
    if (!v.is_object()) return fail("invalid type: expected struct BucketManifest");
    BucketManifest m;
    auto ver = v.find("version");
    if (ver == v.end()) return fail("missing field `version`");
    KV_TRY(m.version, u64_of(*ver, "version"));
    auto b = v.find("bucket");
    if (b == v.end()) return fail("missing field `bucket`");
    KV_TRY(auto bucket, u64_of(*b, "bucket"));
    if (bucket > 0xffffffffu) return fail("invalid value for `bucket`: expected u32");
    m.bucket = static_cast<std::uint32_t>(bucket);
    auto af = v.find("active_files");
    if (af == v.end()) return fail("missing field `active_files`");
    if (!af->is_array()) return fail("invalid type for `active_files`: expected a sequence");
    for (const auto& e : *af) {
        if (!e.is_object()) return fail("invalid type: expected struct ActiveFile");
        ActiveFile f;
        KV_TRY(f.path, str_of(e, "path"));
        KV_TRY(f.rows, opt_u64(e, "rows"));
        KV_TRY(f.size_bytes, opt_u64(e, "size_bytes"));
        if (auto k = e.find("kind"); k != e.end() && !k->is_null()) {
            if (!k->is_string()) return fail("invalid type for `kind`: expected a string");
            f.kind = k->get<std::string>();
        }
        KV_TRY(f.min_key_hash, opt_u64(e, "min_key_hash"));
        KV_TRY(f.max_key_hash, opt_u64(e, "max_key_hash"));
        KV_TRY(f.created_at_ms, opt_u64(e, "created_at_ms"));
        m.active_files.push_back(std::move(f));
    }
    if (auto ts = v.find("tombstones"); ts != v.end() && !ts->is_null()) {
        if (!ts->is_array()) return fail("invalid type for `tombstones`: expected a sequence");
        for (const auto& e : *ts) {
            if (!e.is_object()) return fail("invalid type: expected struct Tombstone");
            Tombstone t;
            KV_TRY(t.path, str_of(e, "path"));
            auto r = e.find("removed_at_ms");
            if (r == e.end()) return fail("missing field `removed_at_ms`");
            KV_TRY(t.removed_at_ms, u64_of(*r, "removed_at_ms"));
            m.tombstones.push_back(std::move(t));
        }
    }
    KV_TRY(m.created_at_ms, opt_u64(v, "created_at_ms"));
    return m;
}

Status validate_manifest_pointer(std::string_view name) {
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
        return failf("manifest pointer must contain only a file name, got {}", quote_text(name));
    }
    if (name.find("..") != std::string_view::npos) {
        return failf("manifest pointer must not contain '..', got {}", quote_text(name));
    }
    bool ok = name.size() == 23 && name.starts_with("manifest-") && name.ends_with(".json");
    for (std::size_t i = 9; ok && i < 18; ++i) ok = name[i] >= '0' && name[i] <= '9';
    if (!ok) return failf("manifest pointer must match manifest-XXXXXXXXX.json, got {}", quote_text(name));
    return {};
}

Result<fs::path> validate_manifest_path(const fs::path& bucket_dir, std::string_view path, bool active) {
    if (path.find('\\') != std::string_view::npos) {
        return failf("manifest path must use '/' separators, got {}", quote_text(path));
    }
    if (path.find("..") != std::string_view::npos) {
        return failf("manifest path must not contain '..', got {}", quote_text(path));
    }
    if (!path.starts_with("data/")) return failf("manifest path must start with data/, got {}", quote_text(path));
    if (active && !path.ends_with(".parquet")) {
        return failf("manifest active path must end with .parquet, got {}", quote_text(path));
    }
    // Rules on absolute paths and unsafe components cannot fire after the prefix check above, but
    // stay cheap to keep.
    for (const auto& c : fs::path(std::string(path))) {
        const auto s = c.string();
        if (s.empty()) continue;
        if (s == "/" || s == "." || s == "..") {
            return failf("manifest path contains unsafe component: {}", quote_text(path));
        }
    }
    const auto joined = bucket_dir / std::string(path);
    struct stat st{};
    if (::lstat(joined.c_str(), &st) != 0 && ::stat(joined.c_str(), &st) != 0) return joined;
    std::error_code ec;
    const auto canon_dir = fs::canonical(bucket_dir, ec);
    if (ec) return std::unexpected(Error(fmt::format("canonicalize {}", bucket_dir.string()), os_error(ec.value())));
    const auto canon = fs::canonical(joined, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return joined;
        return std::unexpected(Error(fmt::format("canonicalize {}", joined.string()), os_error(ec.value())));
    }
    auto a = canon_dir.begin();
    auto b = canon.begin();
    for (; a != canon_dir.end(); ++a, ++b) {
        if (b == canon.end() || *a != *b) return failf("manifest path escapes bucket dir: {}", canon.string());
    }
    return joined;
}

Status validate_manifest_refs(Env& env, const fs::path& bucket_dir, const BucketManifest& m, bool require_present) {
    for (const auto& f : m.active_files) {
        auto p = validate_manifest_path(bucket_dir, f.path, true);
        if (!p) return std::unexpected(Error(fmt::format("validate active manifest path {}", quote_text(f.path)), p.error()));
        if (require_present) {
            struct stat st{};
            if (env.stat(p->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                return failf("manifest references missing segment {}", p->string());
            }
        }
    }
    for (const auto& t : m.tombstones) {
        auto p = validate_manifest_path(bucket_dir, t.path, false);
        if (!p) return std::unexpected(Error(fmt::format("validate tombstone manifest path {}", quote_text(t.path)), p.error()));
    }
    return {};
}

Result<LoadedManifest> read_current_manifest(Env& env, const fs::path& bucket_dir) {
    const auto kv = bucket_dir / "_kv";
    const auto pointer = kv / "CURRENT";
    struct stat st{};
    if (env.stat(pointer.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return LoadedManifest{};
    auto text = platform::env::read_file(env, pointer, 1 << 16);
    if (!text) return std::unexpected(Error(fmt::format("read {}", pointer.string()), text.error()));
    const std::string name(platform::text::trim_unicode_ws(*text));
    if (name.empty()) return failf("{} is empty", pointer.string());
    if (auto v = validate_manifest_pointer(name); !v) {
        return std::unexpected(Error(fmt::format("validate {}", pointer.string()), v.error()));
    }
    const auto mpath = kv / name;
    auto body = platform::env::read_file(env, mpath, 256u << 20);
    if (!body) return std::unexpected(Error(fmt::format("read {}", mpath.string()), body.error()));
    auto m = parse_manifest_text(*body);
    if (!m) return std::unexpected(Error(fmt::format("parse {}", mpath.string()), m.error()));
    if (auto v = validate_manifest_refs(env, bucket_dir, *m, false); !v) {
        return std::unexpected(Error(fmt::format("validate {}", mpath.string()), v.error()));
    }
    return LoadedManifest(std::in_place, name, std::move(*m));
}

Status write_manifest(Env& env, const fs::path& bucket_dir, const BucketManifest& m) {
    const auto kv = bucket_dir / "_kv";
    if (auto s = platform::fs::create_dirs_durable(kv, env); !s) {
        return std::unexpected(Error(fmt::format("mkdir {}", kv.string()), s.error()));
    }
    const auto name = manifest_file_name(m.version);
    KV_TRY_VOID(validate_manifest_pointer(name));
    KV_TRY_VOID(validate_manifest_refs(env, bucket_dir, m, false));
    KV_TRY_VOID(write_file_atomic(env, kv / (name + ".tmp"), kv / name, manifest_text(m)));
    if (auto s = fsync_dir(env, kv); !s) return std::unexpected(Error(fmt::format("fsync {}", kv.string()), s.error()));
    KV_TRY_VOID(write_file_atomic(env, kv / "CURRENT.tmp", kv / "CURRENT", name));
    if (auto s = fsync_dir(env, kv); !s) return std::unexpected(Error(fmt::format("fsync {}", kv.string()), s.error()));
    return {};
}

}  // namespace korvane::keyvault
