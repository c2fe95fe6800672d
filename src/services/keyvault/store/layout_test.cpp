#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/env/fault_env.hpp"
#include "services/keyvault/store/layout.hpp"
#include "services/keyvault/store/manifest.hpp"
#include "services/keyvault/store/writer_lock.hpp"

namespace korvane::keyvault {
namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/kvstore_XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(BucketDir, RendersEachPlaceholderAsAMinimumWidth) {
    struct Case { const char* tmpl; std::uint32_t bucket; const char* want; };
    for (const auto& c : {Case{"bucket={bucket:04}", 7, "bucket=0007"}, Case{"bucket={bucket:04}", 123456, "bucket=123456"},
                          Case{"bucket={bucket:04}", 0, "bucket=0000"}, Case{"b{bucket}/{bucket:08}", 42, "b42/00000042"},
                          Case{"x{bucket:07}", 3, "x{bucket:07}"}, Case{"fixed", 9, "fixed"}}) {
        EXPECT_EQ(render_bucket_dir(c.tmpl, c.bucket), c.want) << c.tmpl;
    }
}

TEST(MetaStamp, WritesThePrettyFormAndVerifiesAgainstTheConfiguration) {
    TempDir d;
    KeyVaultArgs cfg;
    cfg.bucket_count = 1024;
    cfg.key_column = "customer_id";
    cfg.key_normalization = "lowercase";
    auto& env = Env::system();
    ASSERT_TRUE(read_bucket_meta(env, d.path).value() == std::nullopt);
    BucketMeta m{1, 1000000, "xxh3", "trim", "customer_id"};
    ASSERT_TRUE(write_bucket_meta(env, d.path, m));
    EXPECT_EQ(slurp(d.path / "_kv_meta.json"),
              "{\n  \"version\": 1,\n  \"bucket_count\": 1000000,\n  \"key_hash\": \"xxh3\",\n  \"key_normalization\": "
              "\"trim\",\n  \"key_column\": \"customer_id\"\n}");
    const auto root = d.path.string();
    struct Case { BucketMeta stamp; std::string err; };
    const Case cases[] = {
        {{7, 1024, "xxh3", " LOWERCASE ", "customer_id"}, ""},
        {{1, 1000, "xxh3", "lowercase", "customer_id"},
         "keyvault meta mismatch: data_root=" + root + " stamped bucket_count=1000 but service is configured for 1024"},
        {{1, 1024, "md5", "lowercase", "customer_id"},
         "parse key_hash from " + root + "/_kv_meta.json: unsupported keyvault.key.hash: md5 (only \"xxh3\" is supported; it matches KeyVault bucket routing)"},
        {{1, 1024, "xxh3", "trim", "customer_id"},
         "keyvault meta mismatch: data_root stamped key_normalization=trim but service is configured for lowercase"},
        {{1, 1024, "xxh3", "lowercase", "Customer_ID"},
         "keyvault meta mismatch: data_root stamped key_column=Customer_ID but service is configured for customer_id"},
    };
    for (const auto& c : cases) {
        auto s = verify_bucket_meta(c.stamp, cfg, KeyNormalization::lowercase, d.path);
        EXPECT_EQ(s ? "" : s.error().chain_text(), c.err);
    }
}

TEST(WriterLock, SecondOpenerIsRefusedWithTheExactTextAndOverrideSparesALiveHolder) {
    TempDir d;
    auto& env = Env::system();
    auto first = acquire_keyvault_writer_lock(env, d.path, false);
    ASSERT_TRUE(first);
    const auto content = slurp(d.path / ".keyvault_writer.lock");
    EXPECT_TRUE(content.starts_with(fmt::format("pid={}\nstarted_at_ms=", ::getpid())));
    const std::string refusal = "keyvault data_root writer lock already exists at " + (d.path / ".keyvault_writer.lock").string() +
                                "; refusing dual-writer startup. Remove it only after proving no writer is alive, or set "
                                "KEYVAULT_WRITER_LOCK_UNSAFE_OVERRIDE=1 for an explicit unsafe override.";
    auto second = acquire_keyvault_writer_lock(env, d.path, false);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().chain_text(), refusal);
    // The holder is alive (its lock is held), so even the override refuses and leaves the file.
    auto overriding = acquire_keyvault_writer_lock(env, d.path, true);
    ASSERT_FALSE(overriding);
    EXPECT_EQ(overriding.error().chain_text(), refusal);
    EXPECT_EQ(slurp(d.path / ".keyvault_writer.lock"), content);
    (*first)->release();
    EXPECT_FALSE(fs::exists(d.path / ".keyvault_writer.lock"));
}

TEST(WriterLock, OverrideReplacesAFileNoLiveProcessHolds) {
    TempDir d;
    auto& env = Env::system();
    { std::ofstream(d.path / ".keyvault_writer.lock") << "pid=1\nstarted_at_ms=0\ntoken=x\n"; }
    EXPECT_FALSE(acquire_keyvault_writer_lock(env, d.path, false));
    auto lock = acquire_keyvault_writer_lock(env, d.path, true);
    ASSERT_TRUE(lock);
    EXPECT_NE(slurp(d.path / ".keyvault_writer.lock"), "pid=1\nstarted_at_ms=0\ntoken=x\n");
    // A file edited behind our back is not ours any more: release leaves it.
    { std::ofstream(d.path / ".keyvault_writer.lock", std::ios::app) << " "; }
    (*lock)->release();
    EXPECT_TRUE(fs::exists(d.path / ".keyvault_writer.lock"));
}

TEST(WriterLock, ChildProcessOnTheSameRootIsRefused) {
    TempDir d;
    auto lock = acquire_keyvault_writer_lock(Env::system(), d.path, false);
    ASSERT_TRUE(lock);
    const pid_t child = ::fork();
    if (child == 0) {
        auto again = acquire_keyvault_writer_lock(Env::system(), d.path, true);
        ::_exit(again ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ManifestRules, PointerAndPathTables) {
    struct P { const char* name; const char* err; };
    for (const auto& c : {P{"manifest-000000001.json", ""},
                          P{"manifest-1.json", "manifest pointer must match manifest-XXXXXXXXX.json, got \"manifest-1.json\""},
                          P{"Manifest-000000001.json", "manifest pointer must match manifest-XXXXXXXXX.json, got \"Manifest-000000001.json\""},
                          P{"manifest-00000000a.json", "manifest pointer must match manifest-XXXXXXXXX.json, got \"manifest-00000000a.json\""},
                          P{"_kv/manifest-000000001.json", "manifest pointer must contain only a file name, got \"_kv/manifest-000000001.json\""},
                          P{"manifest..json", "manifest pointer must not contain '..', got \"manifest..json\""}}) {
        auto s = validate_manifest_pointer(c.name);
        EXPECT_EQ(s ? "" : s.error().message(), c.err) << c.name;
    }
    TempDir d;
    struct Q { const char* path; bool active; const char* err; };
    for (const auto& c : {Q{"data/segment-000000003.parquet", true, ""},
                          Q{"data\\segment-000000003.parquet", true, "manifest path must use '/' separators, got \"data\\\\segment-000000003.parquet\""},
                          Q{"data/../x.parquet", true, "manifest path must not contain '..', got \"data/../x.parquet\""},
                          Q{"segment.parquet", true, "manifest path must start with data/, got \"segment.parquet\""},
                          Q{"./data/a.parquet", true, "manifest path must start with data/, got \"./data/a.parquet\""},
                          Q{"data/a.txt", true, "manifest active path must end with .parquet, got \"data/a.txt\""},
                          Q{"data/a.txt", false, ""}, Q{"data/", false, ""}}) {
        auto r = validate_manifest_path(d.path, c.path, c.active);
        EXPECT_EQ(r ? "" : r.error().message(), c.err) << c.path;
    }
    // A data directory that links out of the bucket.
    TempDir outside;
    { std::ofstream(outside.path / "segment-000000001.parquet") << "x"; }
    fs::create_directory_symlink(outside.path, d.path / "data");
    auto esc = validate_manifest_path(d.path, "data/segment-000000001.parquet", true);
    ASSERT_FALSE(esc);
    EXPECT_TRUE(esc.error().message().starts_with("manifest path escapes bucket dir: ")) << esc.error().message();
}

TEST(Manifest, JsonFormRoundTripsAndLeavesEmptyPartsOut) {
    BucketManifest m;
    m.version = 2;
    m.bucket = 5;
    m.active_files.push_back({"data/segment-000000002.parquet", 3, 100, "segment", std::nullopt, std::nullopt, 9});
    m.created_at_ms = 10;
    EXPECT_EQ(manifest_text(m),
              "{\n  \"version\": 2,\n  \"bucket\": 5,\n  \"active_files\": [\n    {\n      \"path\": "
              "\"data/segment-000000002.parquet\",\n      \"rows\": 3,\n      \"size_bytes\": 100,\n      \"kind\": "
              "\"segment\",\n      \"created_at_ms\": 9\n    }\n  ],\n  \"created_at_ms\": 10\n}");
    EXPECT_EQ(parse_manifest_text(manifest_text(m)).value(), m);
    EXPECT_EQ(parse_manifest_text(R"({"version":1,"bucket":0,"active_files":[],"tombstones":[],"extra":1})").value().version, 1u);
    auto missing = parse_manifest_text(R"({"version":1,"active_files":[]})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "missing field `bucket`");
}

TEST(Manifest, PublicationOrderAndCurrentPointer) {
    TempDir d;
    platform::env::FaultEnv env;
    BucketManifest m;
    m.version = 1;
    m.bucket = 0;
    m.active_files.push_back({"data/segment-000000001.parquet"});
    ASSERT_TRUE(write_manifest(env, d.path, m));
    EXPECT_EQ(slurp(d.path / "_kv" / "CURRENT"), "manifest-000000001.json");
    std::vector<std::string> steps;
    for (const auto& c : env.calls()) {
        if (c.op == platform::env::Op::rename || c.op == platform::env::Op::fsync) {
            steps.push_back(std::string(platform::env::op_name(c.op)) + " " + fs::path(c.path.substr(c.path.rfind(' ') + 1)).filename().string());
        }
    }
    const std::vector<std::string> want = {"fsync manifest-000000001.json.tmp", "rename manifest-000000001.json",
                                           "fsync _kv", "fsync CURRENT.tmp", "rename CURRENT", "fsync _kv"};
    // Directory flushes made while creating _kv come first.
    ASSERT_GE(steps.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(steps.end() - want.size(), steps.end()), want);
    { std::ofstream(d.path / "_kv" / "CURRENT") << "  manifest-000000001.json\n"; }
    auto loaded = read_current_manifest(env, d.path);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->first, "manifest-000000001.json");
    { std::ofstream(d.path / "_kv" / "CURRENT") << " \n"; }
    EXPECT_EQ(read_current_manifest(env, d.path).error().message(), (d.path / "_kv" / "CURRENT").string() + " is empty");
    m.version = 1000000000;
    EXPECT_EQ(write_manifest(env, d.path, m).error().message(),
              "manifest pointer must match manifest-XXXXXXXXX.json, got \"manifest-1000000000.json\"");
}

}  // namespace
}  // namespace korvane::keyvault
