#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/http/client.hpp"
#include "platform/objstore/bucket_store.hpp"
#include "platform/objstore/detail.hpp"
#include "platform/objstore/s3.hpp"
#include "platform/objstore/test_support.hpp"

namespace korvane::platform::objstore {
namespace {

using testing_support::rt;
namespace fs = std::filesystem;

using testing_support::EnvGuard;

const char* const kAwsVars[] = {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_TOKEN",
                                "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_ENDPOINT", "AWS_ENDPOINT_URL",
                                "AWS_ALLOW_HTTP", "AWS_PROFILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE"};

TEST(SigV4, MatchesThePublishedListObjectsExample) {
    detail::SigV4Request r{.method = "GET",
                           .host = "examplebucket.s3.amazonaws.com",
                           .path = "/",
                           .query = "max-keys=2&prefix=J",
                           .payload_hash = detail::sha256_hex(""),
                           .amz_date = "20130524T000000Z",
                           .region = "us-east-1",
                           .service = "s3",
                           .access_key_id = "AKIAIOSFODNN7EXAMPLE",
                           .secret_access_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                           .session_token = std::nullopt};
    auto h = detail::sigv4_headers(r);
    ASSERT_EQ(h.back().first, "authorization");
    EXPECT_EQ(h.back().second,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
              "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
              "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

class ProfileConfig : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : kAwsVars) env.set(v, std::nullopt);
        env.set("AWS_SHARED_CREDENTIALS_FILE",
                dir.write("credentials",
                          "[default]\naws_access_key_id = DEF\naws_secret_access_key = defsecret\n"
                          "# comment\n[prod]\n aws_access_key_id=PRODKEY \naws_secret_access_key = prodsecret\n")
                    .string());
        env.set("AWS_CONFIG_FILE",
                dir.write("config",
                          "[profile temp]\naws_access_key_id = TMP\naws_secret_access_key = tmpsecret\n"
                          "aws_session_token = tok\nregion = eu-west-1\n"
                          "[profile prod]\naws_access_key_id = IGNORED\n"
                          "[profile role]\nrole_arn = arn:aws:iam::1:role/x\nsource_profile = default\n")
                    .string());
    }
    Result<S3Config> config(std::optional<std::string> profile, std::string region = "us-west-2") {
        return rt().block_on(s3_store_config(std::move(profile), "bkt", std::move(region)));
    }
    EnvGuard env;
    testing_support::TempDir dir;
};

TEST_F(ProfileConfig, EnvironmentThenBucketRegionAndProfile) {
    env.set("AWS_REGION", "ap-south-1");
    env.set("AWS_BUCKET", "other");
    auto bare = config(std::nullopt);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->bucket, "bkt");
    EXPECT_EQ(bare->region, "us-west-2");
    EXPECT_FALSE(bare->access_key_id);

    auto prod = config("prod");
    ASSERT_TRUE(prod);
    EXPECT_EQ(prod->access_key_id, "PRODKEY");  // the credentials file wins over the config file
    EXPECT_EQ(prod->secret_access_key, "prodsecret");
    EXPECT_FALSE(prod->session_token);

    auto temp = config("temp");
    ASSERT_TRUE(temp);
    EXPECT_EQ(temp->access_key_id, "TMP");
    EXPECT_EQ(temp->session_token, "tok");
    EXPECT_EQ(temp->region, "us-west-2");
}

TEST_F(ProfileConfig, UnresolvableProfilesAreCredentialErrors) {
    for (const char* name : {"nosuch", "role"}) {
        auto r = config(name);
        ASSERT_FALSE(r) << name;
        EXPECT_TRUE(r.error().message().starts_with("credential error: ")) << r.error().message();
    }
}

TEST_F(ProfileConfig, BucketStoresFailOnABadProfileOrKeepTheEnvironmentAsAsked) {
    env.set("AWS_ACCESS_KEY_ID", "ENVKEY");
    env.set("AWS_SECRET_ACCESS_KEY", "envsecret");
    auto s3 = [&](std::optional<std::string> profile, bool keep) {
        BucketStoreOptions o;
        o.aws_profile = std::move(profile);
        o.aws_region = "us-west-2";
        o.keep_environment_on_bad_profile = keep;
        return rt().block_on(bucket_store_config("s3", "bkt", std::move(o)));
    };
    struct Case {
        std::optional<std::string> profile;
        bool keep;
        std::optional<std::string> key;  // none: the build fails with a credential error
    };
    const Case cases[] = {
        {std::nullopt, false, "ENVKEY"}, {"prod", false, "PRODKEY"}, {"prod", true, "PRODKEY"},
        {"nosuch", false, std::nullopt}, {"nosuch", true, "ENVKEY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile.value_or("-") + (c.keep ? " keep" : ""));
        auto r = s3(c.profile, c.keep);
        if (!c.key) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().message().starts_with("credential error: ")) << r.error().message();
            continue;
        }
        ASSERT_TRUE(r) << r.error().chain_text();
        const auto& config = std::get<S3Config>(*r);
        EXPECT_EQ(config.bucket, "bkt");
        EXPECT_EQ(config.region, "us-west-2");
        EXPECT_EQ(config.access_key_id, c.key);
        EXPECT_TRUE(make_bucket_store(*r));
    }
    BucketStoreOptions o;
    o.gcp_service_account = "/nonexistent/key.json";
    auto gs = rt().block_on(bucket_store_config("gs", "gbkt", std::move(o)));
    ASSERT_TRUE(gs);
    EXPECT_EQ(std::get<GcsConfig>(*gs).bucket, "gbkt");
    EXPECT_EQ(std::get<GcsConfig>(*gs).service_account_path, "/nonexistent/key.json");
    EXPECT_FALSE(make_bucket_store(*gs));  // the key file is read when the store is built
}

TEST(S3Build, RefusesBadNamesAndPlainHttp) {
    S3Config c;
    c.bucket = "b";
    c.region = "us-east-1";
    c.endpoint = "http://127.0.0.1:9";
    auto plain = make_s3_store(c);
    ASSERT_FALSE(plain);
    EXPECT_NE(plain.error().message().find("AWS_ALLOW_HTTP"), std::string::npos);
    c.allow_http = true;
    EXPECT_TRUE(make_s3_store(c));
    c.region = "us-east-1.evil.com/";
    EXPECT_FALSE(make_s3_store(c));
    c.region = "us-east-1";
    c.bucket = "a/b";
    EXPECT_FALSE(make_s3_store(c));
}

// Against a real S3-compatible server on loopback.
class S3Store : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new testing_support::S3Server(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        KORVANE_S3_SERVER_OR_SKIP(*server);
        for (const char* v : kAwsVars) env.set(v, std::nullopt);
        env.set("AWS_ENDPOINT", server->endpoint());
        env.set("AWS_ALLOW_HTTP", "true");
        env.set("AWS_ACCESS_KEY_ID", "S3RVER");
        env.set("AWS_SECRET_ACCESS_KEY", "S3RVER");
        bucket = "bkt-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        for (char& c : bucket) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        create_bucket(bucket);
        auto cfg = rt().block_on(s3_store_config(std::nullopt, bucket, "us-east-1"));
        store = make_s3_store(*cfg).value();
        registry.register_store("s3://" + bucket, store);
    }

    void create_bucket(const std::string& name) {
        ASSERT_TRUE(testing_support::create_bucket(*server, name, "S3RVER", "S3RVER"));
    }

    void put(const std::string& key, const std::string& content) {
        auto src = dir.write("src.bin", content);
        auto r = rt().block_on(store->put_file(key, src));
        ASSERT_TRUE(r) << r.error().message();
    }

    std::vector<std::string> discover(const std::string& input, bool non_recursive = false) {
        auto r = rt().block_on(discover_parquet_inputs(registry, input, non_recursive));
        if (!r) return {"ERR " + r.error().message()};
        return *r;
    }

    static testing_support::S3Server* server;
    EnvGuard env;
    testing_support::TempDir dir;
    std::string bucket;
    std::shared_ptr<ObjectStore> store;
    StoreRegistry registry;
};

testing_support::S3Server* S3Store::server = nullptr;

TEST_F(S3Store, ListsHeadsAndStagesObjects) {
    for (const char* k : {"data/b.parquet", "data/a.parquet", "data/b.csv", "data/sub/c.parquet", "data/A.PARQUET",
                          "data/sp ace+%.parquet", "database/x.parquet"})
        put(k, std::string("content of ") + k);
    std::string base = "s3://" + bucket;
    std::vector<std::string> all{base + "/data/a.parquet", base + "/data/b.parquet", base + "/data/sp ace+%.parquet",
                                 base + "/data/sub/c.parquet"};
    EXPECT_EQ(discover(base + "/data"), all);
    EXPECT_EQ(discover(base + "/data/"), all);
    EXPECT_EQ(discover(base + "/data", true), (std::vector<std::string>{all[0], all[1], all[2]}));
    EXPECT_EQ(discover(base + "/data/b.parquet"), std::vector<std::string>{all[1]});
    EXPECT_EQ(discover(base + "/data/sp%20ace+%25.parquet"), std::vector<std::string>{all[2]});
    EXPECT_EQ(discover(base + "/nothing/"), std::vector<std::string>{});

    auto missing = discover(base + "/data/none.parquet");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_TRUE(missing[0].starts_with("ERR Object Store error: Object at location data/none.parquet not found"))
        << missing[0];

    auto stager = Stager::create().value();
    auto staged = rt().block_on(stage_parquet_inputs(registry, stager, base + "/data/sub", false));
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_EQ(staged->size(), 1u);
    EXPECT_EQ((*staged)[0].url(), base + "/data/sub/c.parquet");
    std::ifstream in((*staged)[0].path());
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "content of data/sub/c.parquet") << fs::file_size((*staged)[0].path()) << " " << (*staged)[0].path();
    auto listed = rt().block_on(store->head("data/sub/c.parquet"));
    EXPECT_EQ(listed->size, 29u);

    auto gone = rt().block_on(stager->stage(registry, base + "/data/none.parquet"));
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().message().starts_with("Object Store error: Object at location data/none.parquet not found"))
        << gone.error().message();
    EXPECT_TRUE(fs::is_empty(stager->dir()) || fs::directory_iterator(stager->dir())->path() == (*staged)[0].path());
}

TEST_F(S3Store, RemoveDeletesOneObjectAndToleratesMissingOnes) {
    // A key with a space, "+" and "%" must name the same object on delete as on upload.
    for (const char* k : {"out/sp ace+%.parquet", "out/sp ace+%.parquet.bak", "out/r.csv"}) put(k, k);
    ASSERT_TRUE(rt().block_on(store->remove("out/sp ace+%.parquet")));
    EXPECT_FALSE(rt().block_on(store->head("out/sp ace+%.parquet")));
    EXPECT_TRUE(rt().block_on(store->head("out/sp ace+%.parquet.bak")));
    EXPECT_TRUE(rt().block_on(store->head("out/r.csv")));

    auto again = rt().block_on(store->remove("out/sp ace+%.parquet"));
    EXPECT_TRUE(again) << again.error().message();
    auto no_bucket = make_s3_store(rt().block_on(s3_store_config(std::nullopt, "no-such-bucket", "us-east-1")).value()).value();
    auto nothing = rt().block_on(no_bucket->remove("out/r.csv"));
    EXPECT_TRUE(nothing) << nothing.error().message();
}

TEST_F(S3Store, MissingBucketIsAnError) {
    registry.register_store("s3://no-such-bucket",
                            make_s3_store(rt().block_on(s3_store_config(std::nullopt, "no-such-bucket", "us-east-1")).value()).value());
    auto r = discover("s3://no-such-bucket/data");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].starts_with("ERR Object Store error: Error performing GET ")) << r[0];
    EXPECT_NE(r[0].find("NoSuchBucket"), std::string::npos) << r[0];
}

}  // namespace
}  // namespace korvane::platform::objstore
