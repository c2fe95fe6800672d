#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/objstore/objstore.hpp"
#include "platform/objstore/test_support.hpp"

namespace korvane::platform::objstore {
namespace {

using testing_support::rt;
namespace fs = std::filesystem;

TEST(ParseUrl, SchemesHostsAndPaths) {
    struct Case {
        std::string text;
        bool ok;
        std::string scheme;
        std::optional<std::string> host;
        std::string path;
    };
    const Case cases[] = {
        {"s3://bucket/data/x.parquet", true, "s3", "bucket", "/data/x.parquet"},
        {"S3://Bucket/a?b#c", true, "s3", "Bucket", "/a"},
        {"gs://b", true, "gs", "b", ""},
        {"s3:bucket/x", true, "s3", std::nullopt, "bucket/x"},
        {"s3:///x", true, "s3", std::nullopt, "/x"},
        {"file:///tmp/x", true, "file", std::nullopt, "/tmp/x"},
        {"C:\\data\\in", true, "c", std::nullopt, "\\data\\in"},
        {"s3://user@bucket:9000/k", true, "s3", "bucket", "/k"},
        {"data/parquet", false, "", std::nullopt, ""},
        {"/abs/path", false, "", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto u = parse_url(c.text);
        ASSERT_EQ(u.has_value(), c.ok) << c.text;
        if (!u) continue;
        EXPECT_EQ(u->scheme, c.scheme) << c.text;
        EXPECT_EQ(u->host, c.host) << c.text;
        EXPECT_EQ(u->path, c.path) << c.text;
    }
}

TEST(ObjectPath, DecodesAndRefusesBadSegments) {
    EXPECT_EQ(object_path_from_url_path("/data/").value(), "data");
    EXPECT_EQ(object_path_from_url_path("/a%20b/c%2Fd").value(), "a b/c/d");
    EXPECT_EQ(object_path_from_url_path("").value(), "");
    EXPECT_EQ(object_path_from_url_path("/a//b").error().message(), "Path \"a//b\" contained empty path segment");
    EXPECT_FALSE(object_path_from_url_path("/a/../b"));
    EXPECT_FALSE(object_path_from_url_path("/%ff"));
}

TEST(StoreKey, BucketsAndLocal) {
    EXPECT_EQ(store_key_for("s3://my-bucket/day=1/").value(), "s3://my-bucket");
    EXPECT_EQ(store_key_for("gs://b/x").value(), "gs://b");
    for (const char* local : {"./samples/intent", "/data/in", "C:\\data\\in", "file:///tmp/x", "ftp://h/x"})
        EXPECT_EQ(store_key_for(local).value(), "file:///") << local;
    EXPECT_EQ(store_key_for("s3:bucket/x").error().message(), "Invalid cloud URL: s3:bucket/x");
    EXPECT_EQ(store_key_for("gs:bucket").error().message(), "Invalid cloud URL: gs:bucket");
}

class LocalDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        registry.register_store("file:///", make_local_store());
        for (const char* f : {"data/b.parquet", "data/a.parquet", "data/b.csv", "data/sub/c.parquet", "data/A.PARQUET",
                              "data/sub/deeper/d.parquet", "odd/x?[1].parquet"})
            dir.write(f, "x");
        fs::create_directories(dir.path() / "empty");
    }
    std::vector<std::string> discover(const std::string& input, bool non_recursive = false) {
        auto r = rt().block_on(discover_parquet_inputs(registry, input, non_recursive));
        if (!r) return {"ERR " + r.error().message()};
        return *r;
    }
    std::string url(const std::string& rel) const { return "file://" + (dir.path() / rel).string(); }

    testing_support::TempDir dir;
    StoreRegistry registry;
};

TEST_F(LocalDiscovery, ListsParquetFilesInNameOrder) {
    std::string data = (dir.path() / "data").string();
    std::vector<std::string> all{url("data/a.parquet"), url("data/b.parquet"), url("data/sub/c.parquet"),
                                 url("data/sub/deeper/d.parquet")};
    EXPECT_EQ(discover(data), all);
    EXPECT_EQ(discover(data + "/"), all);
    EXPECT_EQ(discover("file://" + data), all);
    EXPECT_EQ(discover(data, true), (std::vector<std::string>{url("data/a.parquet"), url("data/b.parquet")}));
    EXPECT_EQ(discover(data + "/b.parquet"), std::vector<std::string>{url("data/b.parquet")});
    EXPECT_TRUE(discover((dir.path() / "empty").string()).empty());
    EXPECT_TRUE(discover((dir.path() / "missing-dir").string()).empty());
}

TEST_F(LocalDiscovery, RelativePathsResolveAgainstTheCurrentDirectory) {
    auto old = fs::current_path();
    fs::current_path(dir.path());
    auto got = discover("data/sub/../a.parquet");
    fs::current_path(old);
    EXPECT_EQ(got, std::vector<std::string>{url("data/a.parquet")});
}

TEST_F(LocalDiscovery, MissingFileIsTheStoresError) {
    auto got = discover((dir.path() / "data/none.parquet").string());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with("ERR Object Store error: Object at location " + (dir.path() / "data/none.parquet").string() +
                                   " not found"))
        << got[0];
}

TEST_F(LocalDiscovery, UnregisteredStoreFails) {
    auto got = discover("s3://bucket/data");
    EXPECT_EQ(got, std::vector<std::string>{"ERR No suitable object store found for s3://bucket"});
    EXPECT_EQ(discover("s3:nobucket/x"), std::vector<std::string>{"ERR Invalid cloud URL: s3:nobucket/x"});
}

TEST_F(LocalDiscovery, RemoveUnlinksOneFileOnly) {
    auto store = registry.find("file:///");
    std::string loc = (dir.path() / "data/a.parquet").string().substr(1);
    ASSERT_TRUE(rt().block_on(store->remove(loc)));
    EXPECT_FALSE(fs::exists(dir.path() / "data/a.parquet"));
    EXPECT_TRUE(fs::exists(dir.path() / "data/b.parquet"));
    EXPECT_TRUE(rt().block_on(store->remove(loc)));  // already gone

    auto directory = rt().block_on(store->remove((dir.path() / "data/sub").string().substr(1)));
    ASSERT_FALSE(directory);
    EXPECT_TRUE(directory.error().message().starts_with("Unable to delete file ")) << directory.error().message();
    EXPECT_TRUE(fs::exists(dir.path() / "data/sub/c.parquet"));
}

TEST_F(LocalDiscovery, StagingKeepsPlainFilesAndLinksGlobNames) {
    auto stager = Stager::create().value();
    auto staged = rt().block_on(stage_parquet_inputs(registry, stager, (dir.path() / "odd").string(), false));
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_EQ(staged->size(), 1u);
    const auto& f = (*staged)[0];
    EXPECT_TRUE(f.temporary());
    EXPECT_EQ(f.path().parent_path(), stager->dir());
    EXPECT_EQ(fs::read_symlink(f.path()), dir.path() / "odd/x?[1].parquet");
    EXPECT_EQ(Stager::describe("cannot read " + f.path().string(), {&f}), "cannot read " + url("odd/x?[1].parquet"));

    auto plain = rt().block_on(stager->stage(registry, url("data/a.parquet")));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->temporary());
    EXPECT_EQ(plain->path(), dir.path() / "data/a.parquet");
    fs::path link = f.path();
    staged->clear();
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

}  // namespace
}  // namespace korvane::platform::objstore
