// The formula head fingerprint, the base-rid index file and the narrowing of node scopes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "platform/crypto/crypto.hpp"
#include "platform/env/fault_env.hpp"
#include "platform/fs/fs.hpp"
#include "services/browse/core/formula_snapshot.hpp"

namespace korvane::browse {
namespace {

namespace env = platform::env;
namespace stdfs = std::filesystem;

class StoreDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (stdfs::temp_directory_path() / "korvane-fsnap-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { stdfs::remove_all(dir_); }

    void put(const std::string& name, std::string_view bytes) { ASSERT_TRUE(platform::fs::write_file_atomic(dir_ / name, bytes)); }
    std::string get(const std::string& name) { return *env::read_file(env::system_env(), dir_ / name); }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& e : stdfs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        std::ranges::sort(out);
        return out;
    }

    // A base and two commits, the second with a value layer and a style layer.
    static V3Manifest manifest() {
        V3Manifest m;
        m.head_seq = 2;
        m.base_file = "base.parquet";
        m.versions.push_back(V3Commit{.seq = 1, .batch_id = "b1", .body_hash = "h1", .layers = {{LayerKind::value, "v1.value.parquet"}}});
        m.versions.push_back(V3Commit{.seq = 2,
                                      .batch_id = "b2",
                                      .body_hash = "h2",
                                      .layers = {{LayerKind::value, "v2.value.parquet"}, {LayerKind::style, "v2.style.parquet"}},
                                      .base_file = "base-c2.parquet"});
        return m;
    }

    std::string id(const V3Manifest& m, std::optional<std::uint64_t> pinned = std::nullopt, std::optional<std::string_view> scope = std::nullopt) {
        auto r = formula_demand_snapshot_id(env::system_env(), dir_, m, "gen-1", pinned, 42, "demand", scope);
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : "";
    }

    stdfs::path dir_;
};

std::string le(std::uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

TEST_F(StoreDir, SnapshotIdCoversThePinnedHead) {
    put("v1.value.parquet", "12345");
    put("v2.value.parquet", "1234567");
    put("v2.style.parquet", "12");
    const V3Manifest m = manifest();
    const std::string at_head = id(m);

    // The digest input, laid out by hand once.
    using namespace std::string_literals;
    const std::string input = "grid-v3-formula-demand-snapshot-v2\0"s + "gen-1\0"s + "demand\0"s + "local" + le(42, 8) + "base.parquet" +
                              "h1\0"s + '\0' + "v1.value.parquet" + le(5, 8) + "h2\0"s + "base-c2.parquet" + '\0' +
                              "v2.value.parquet" + le(7, 8) + '\3' + "v2.style.parquet" + le(2, 8);
    EXPECT_EQ(at_head, "sha256:" + platform::crypto::hex_lower(platform::crypto::sha256(input)));

    EXPECT_EQ(id(m, std::nullopt, "local"), at_head);
    EXPECT_NE(id(m, std::nullopt, "scope-a"), at_head);
    EXPECT_EQ(id(m, 2), at_head);
    const std::string at_one = id(m, 1);
    EXPECT_NE(at_one, at_head);

    // A commit above the pin changes nothing; a layer's size does; so does a missing layer file.
    V3Manifest later = m;
    later.versions.push_back(V3Commit{.seq = 3, .batch_id = "b3", .body_hash = "h3", .layers = {{LayerKind::tag, "v3.tag.parquet"}}});
    EXPECT_EQ(id(later, 2), at_head);
    put("v2.style.parquet", "123");
    const std::string grown = id(m);
    EXPECT_NE(grown, at_head);
    stdfs::remove(dir_ / "v2.style.parquet");
    EXPECT_NE(id(m), grown);
    EXPECT_NE(id(m), at_head);
    EXPECT_EQ(id(m, 1), at_one);

    // A layer name that would leave the store is hashed by name only, never looked up.
    V3Manifest escaping = m;
    escaping.versions[0].layers[0].file = "../outside";
    put("v2.style.parquet", "12");
    EXPECT_NE(id(escaping), at_head);
}

TEST_F(StoreDir, BaseRidIndexBytes) {
    EXPECT_EQ(serialize_rid_treemap({}), le(0, 8));
    // Two 32-bit bitmaps: {1, 2} under high key 0 and {5} under high key 1, each one array container.
    const std::string want = le(2, 8) + le(0, 4) + le(12346, 4) + le(1, 4) + le(0, 2) + le(1, 2) + le(16, 4) + le(1, 2) + le(2, 2) +
                             le(1, 4) + le(12346, 4) + le(1, 4) + le(0, 2) + le(0, 2) + le(16, 4) + le(5, 2);
    EXPECT_EQ(serialize_rid_treemap({1, 2, (std::uint64_t{1} << 32) | 5}), want);

    // Past 4096 values a container is a bitmap of 8192 bytes; the next container's offset follows it.
    std::set<std::uint64_t> dense;
    for (std::uint64_t r = 0; r < 5000; ++r) dense.insert(r);
    dense.insert(70000);
    const std::string bytes = serialize_rid_treemap(dense);
    const std::string head = le(1, 8) + le(0, 4) + le(12346, 4) + le(2, 4) + le(0, 2) + le(4999, 2) + le(1, 2) + le(0, 2) + le(24, 4) +
                             le(24 + 8192, 4);
    ASSERT_EQ(bytes.size(), head.size() + 8192 + 2);
    EXPECT_EQ(bytes.substr(0, head.size()), head);
    EXPECT_EQ(bytes.substr(head.size(), 8), le(~std::uint64_t{0}, 8));          // 0..63 set
    EXPECT_EQ(bytes.substr(head.size() + 8 * 78, 8), le(0xFF, 8));              // 4992..4999
    EXPECT_EQ(bytes.substr(head.size() + 8192), le(70000 & 0xFFFF, 2));
}

TEST_F(StoreDir, PublishesTheIndexBesideTheBase) {
    EXPECT_EQ(formula_base_rid_index_name("base-c12.parquet"), "base-c12.parquet.formula-rids.roaring");
    put(".base-c12.parquet.formula-rids.roaring.leftover.tmp", "junk");
    env::FaultEnv os;
    ASSERT_TRUE(publish_formula_base_rid_index(os, dir_, "base-c12.parquet", {3, 4}));
    EXPECT_EQ(get("base-c12.parquet.formula-rids.roaring"), serialize_rid_treemap({3, 4}));
    EXPECT_EQ(names(), (std::vector<std::string>{".base-c12.parquet.formula-rids.roaring.leftover.tmp", "base-c12.parquet.formula-rids.roaring"}));

    // Written to a temporary name, flushed, renamed, then the directory flushed.
    std::vector<env::Op> ops;
    std::string tmp;
    for (const auto& c : os.calls()) {
        ops.push_back(c.op);
        if (c.op == env::Op::open && tmp.empty()) tmp = stdfs::path(c.path).filename().string();
    }
    EXPECT_EQ(ops, (std::vector<env::Op>{env::Op::open, env::Op::write, env::Op::fsync, env::Op::close, env::Op::rename, env::Op::open,
                                         env::Op::fsync, env::Op::close}));
    EXPECT_TRUE(tmp.starts_with(".base-c12.parquet.formula-rids.roaring.") && tmp.ends_with(".tmp")) << tmp;
    EXPECT_EQ(tmp.size(), std::string(".base-c12.parquet.formula-rids.roaring.").size() + 36 + 4) << tmp;

    ASSERT_TRUE(publish_formula_base_rid_index(env::system_env(), dir_, "base-c12.parquet", {}));
    EXPECT_EQ(get("base-c12.parquet.formula-rids.roaring"), le(0, 8));

    EXPECT_FALSE(publish_formula_base_rid_index(env::system_env(), dir_, "../base.parquet", {1}));
}

TEST_F(StoreDir, FailedIndexWriteKeepsThePreviousIndex) {
    ASSERT_TRUE(publish_formula_base_rid_index(env::system_env(), dir_, "base.parquet", {1}));
    const std::string before = get("base.parquet.formula-rids.roaring");
    struct Fault {
        env::Op op;
        std::string prefix;
    } faults[] = {
        {env::Op::open, "create formula base-rid index: "},
        {env::Op::write, "write formula base-rid index: "},
        {env::Op::fsync, "fsync formula base-rid index: "},
        {env::Op::rename, "publish formula base-rid index: "},
    };
    for (const auto& f : faults) {
        env::FaultEnv os;
        os.fail_nth(f.op, 1, EIO);
        auto r = publish_formula_base_rid_index(os, dir_, "base.parquet", {1, 2, 3});
        ASSERT_FALSE(r) << env::op_name(f.op);
        EXPECT_TRUE(r.error().message().starts_with(f.prefix)) << r.error().message();
        EXPECT_EQ(get("base.parquet.formula-rids.roaring"), before) << env::op_name(f.op);
        EXPECT_EQ(names(), std::vector<std::string>{"base.parquet.formula-rids.roaring"}) << env::op_name(f.op);
    }
}

TEST(FormulaPublication, NodeColumnsAndScopes) {
    const std::vector<FormulaNodeColumns> graph = {
        {"total", {"b", std::nullopt, "a"}},
        {"unused", {"zzz"}},
        {"b", {"a", "Total"}},
    };
    EXPECT_EQ(formula_node_column_names(graph, {0, 2}), (std::set<std::string>{"Total", "a", "b", "total"}));
    EXPECT_TRUE(formula_node_column_names(graph, {}).empty());

    std::map<std::size_t, std::optional<std::vector<std::int64_t>>> scoped = {
        {0, std::vector<std::int64_t>{7, 3, 7, 99}},
        {1, std::nullopt},
        {2, std::vector<std::int64_t>{101, 5}},
    };
    narrow_scoped_rids(PlanRowUniverse{.base_rids = std::set<std::int64_t>{3, 5, 7}, .added_rids = {101}}, scoped);
    EXPECT_EQ(scoped[0], (std::vector<std::int64_t>{3, 7}));
    EXPECT_FALSE(scoped[1]);
    EXPECT_EQ(scoped[2], (std::vector<std::int64_t>{5, 101}));

    narrow_scoped_rids(PlanRowUniverse{.added_rids = {7}}, scoped);
    EXPECT_EQ(scoped[0], (std::vector<std::int64_t>{7}));
    EXPECT_EQ(scoped[2], (std::vector<std::int64_t>{}));
}

}  // namespace
}  // namespace korvane::browse
