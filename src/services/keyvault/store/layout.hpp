// KeyVault storage engine: the data root, its meta stamp, bucket directories, manifests, our own
// Parquet files, dirty memory, flush, compaction and vacuum. Depends on the keyvault settings,
// bucketing and platform (env, fs, json, text) only; the HTTP service sits above it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/env/env.hpp"
#include "services/keyvault/args.hpp"

namespace korvane::keyvault {

namespace fs = std::filesystem;
using platform::env::Env;

inline constexpr std::string_view kMetaFile = "_kv_meta.json";
inline constexpr std::string_view kWriterLockFile = ".keyvault_writer.lock";

enum class KeyNormalization : std::uint8_t { none, trim, lowercase, trim_lowercase };

Result<KeyNormalization> parse_key_normalization(std::string_view text);
Status parse_key_hash(std::string_view text);
// Never fails; the result may be empty.
std::string apply_normalization(KeyNormalization n, std::string_view key);

std::string render_bucket_dir(std::string_view tmpl, std::uint32_t bucket);

struct BucketMeta {
    std::uint32_t version = 1;
    std::uint32_t bucket_count = 0;
    std::string key_hash;
    std::string key_normalization;
    std::string key_column;
};

std::optional<BucketMeta> parse_bucket_meta_text(std::string_view text, std::string* error);
std::string bucket_meta_text(const BucketMeta& m);
Result<std::optional<BucketMeta>> read_bucket_meta(Env& env, const fs::path& root);
Status write_bucket_meta(Env& env, const fs::path& root, const BucketMeta& meta);
Status verify_bucket_meta(const BucketMeta& stamp, const KeyVaultArgs& cfg, KeyNormalization configured,
                          const fs::path& root);

std::uint64_t unix_now_ms(Env& env);

// Crash-safe replacement under a fixed temporary name: create, write, fsync, rename.
Status write_file_atomic(Env& env, const fs::path& tmp, const fs::path& final_path, std::string_view bytes);
Status fsync_dir(Env& env, const fs::path& dir);

// A quoted, escaped rendering of outside text in validation messages.
std::string quote_text(std::string_view text);

}  // namespace korvane::keyvault
