#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <atomic>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "platform/http/test_support.hpp"
#include "platform/objstore/gcs.hpp"
#include "platform/objstore/test_support.hpp"

namespace korvane::platform::objstore {
namespace {

using testing_support::rt;
using Json = nlohmann::json;
namespace fs = std::filesystem;

std::string base64url_decode(std::string_view s) {
    std::string out;
    std::uint32_t buf = 0;
    int bits = 0;
    for (char c : s) {
        int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '-'             ? 62
                : c == '_'             ? 63
                                       : -1;
        if (v < 0) continue;
        buf = (buf << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buf >> bits) & 0xff));
        }
    }
    return out;
}

std::map<std::string, std::string> query_of(std::string_view q) {
    std::map<std::string, std::string> out;
    while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view kv = q.substr(0, amp);
        auto eq = kv.find('=');
        out[http::percent_decode(kv.substr(0, eq), true)] =
            eq == std::string_view::npos ? "" : http::percent_decode(kv.substr(eq + 1), true);
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return out;
}

// A stand-in for the storage JSON API and the token endpoint: a fresh RSA key signs the token
// requests, objects live in a map, listings come two items per page.
class GcsStandIn {
public:
    GcsStandIn() {
        pkey_ = EVP_RSA_gen(2048);
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(bio, pkey_, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        long len = BIO_get_mem_data(bio, &data);
        pem_.assign(data, static_cast<std::size_t>(len));
        BIO_free(bio);
        server_ = std::make_unique<http::testing::TestServer>(router());
        token_url_ = server_->url("/token");
    }
    ~GcsStandIn() { EVP_PKEY_free(pkey_); }

    std::string endpoint() const { return server_->url(""); }
    std::string key_json(std::string_view email = "tests@example.iam") const {
        return Json{{"type", "service_account"},
                    {"client_email", email},
                    {"private_key_id", "k1"},
                    {"private_key", pem_},
                    {"token_uri", server_->url("/token")}}
            .dump();
    }
    std::map<std::string, std::string> objects;
    std::atomic<int> token_requests{0};
    // When set, sent as the successful answer instead of the real one.
    std::optional<std::string> token_answer, list_answer, meta_answer;

private:
    bool verify(std::string_view jwt) const {
        auto last = jwt.rfind('.');
        if (last == std::string_view::npos) return false;
        std::string sig = base64url_decode(jwt.substr(last + 1));
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey_) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(jwt.data()), last) == 1;
        EVP_MD_CTX_free(ctx);
        auto dot = jwt.find('.');
        Json claims = Json::parse(base64url_decode(jwt.substr(dot + 1, last - dot - 1)), nullptr, false);
        return ok && claims.is_object() && claims.value("iss", "") == "tests@example.iam" &&
               claims.value("aud", "") == token_url_;
    }

    static bool authorised(http::Request& r) { return r.header(http::field::authorization) == "Bearer tok-1"; }

    static Json meta(const std::string& name, const std::string& body) {
        return Json{{"name", name}, {"size", std::to_string(body.size())}, {"generation", "7"}, {"etag", "e"}};
    }

    http::Router router() {
        http::Router r;
        r.post("/token", [this](http::Request& req) -> boost::asio::awaitable<http::Response> {
            auto body = co_await req.body();
            auto form = query_of(body ? *body : "");
            ++token_requests;
            if (form["grant_type"] != "urn:ietf:params:oauth:grant-type:jwt-bearer" || !verify(form["assertion"]))
                co_return http::Response::json(R"({"error":"invalid_grant","error_description":"bad assertion"})",
                                               http::status::bad_request);
            if (token_answer) co_return http::Response::json(*token_answer);
            co_return http::Response::json(R"({"access_token":"tok-1","expires_in":3600,"token_type":"Bearer"})");
        });
        r.get("/storage/v1/b/{bucket}/o", [this](http::Request& req) -> boost::asio::awaitable<http::Response> {
            if (!authorised(req)) co_return http::Response::json(R"({"error":{"message":"Unauthorized"}})", http::status::unauthorized);
            if (req.param("bucket") != "bkt") co_return http::Response::json(R"({"error":{"message":"No such bucket"}})", http::status::not_found);
            if (list_answer) co_return http::Response::json(*list_answer);
            auto q = query_of(req.query_string());
            std::string prefix = q["prefix"], delimiter = q["delimiter"];
            std::size_t start = q["pageToken"].empty() ? 0 : std::stoul(q["pageToken"]);
            std::vector<std::string> names;
            for (const auto& [name, body] : objects) {
                if (!name.starts_with(prefix)) continue;
                if (!delimiter.empty() && name.find(delimiter, prefix.size()) != std::string::npos) continue;
                names.push_back(name);
            }
            Json page{{"kind", "storage#objects"}, {"items", Json::array()}};
            for (std::size_t i = start; i < names.size() && i < start + 2; ++i) page["items"].push_back(meta(names[i], objects[names[i]]));
            if (start + 2 < names.size()) page["nextPageToken"] = std::to_string(start + 2);
            co_return http::Response::json(page.dump());
        });
        r.get("/storage/v1/b/{bucket}/o/{object}", [this](http::Request& req) -> boost::asio::awaitable<http::Response> {
            if (!authorised(req)) co_return http::Response::json(R"({"error":{"message":"Unauthorized"}})", http::status::unauthorized);
            std::string name(req.param("object").value_or(""));
            auto it = objects.find(name);
            if (req.param("bucket") != "bkt" || it == objects.end())
                co_return http::Response::json(R"({"error":{"message":"No such object"}})", http::status::not_found);
            if (query_of(req.query_string())["alt"] == "media") {
                http::Response resp(http::status::ok);
                resp.body = it->second;
                resp.set(http::field::content_type, "application/octet-stream");
                co_return resp;
            }
            if (meta_answer) co_return http::Response::json(*meta_answer);
            co_return http::Response::json(meta(name, it->second).dump());
        });
        r.del("/storage/v1/b/{bucket}/o/{object}", [this](http::Request& req) -> boost::asio::awaitable<http::Response> {
            if (!authorised(req)) co_return http::Response::json(R"({"error":{"message":"Unauthorized"}})", http::status::unauthorized);
            if (req.param("bucket") != "bkt" || objects.erase(std::string(req.param("object").value_or(""))) == 0)
                co_return http::Response::json(R"({"error":{"message":"No such object"}})", http::status::not_found);
            co_return http::Response(http::status::no_content);
        });
        return r;
    }

    EVP_PKEY* pkey_ = nullptr;
    std::string pem_;
    std::unique_ptr<http::testing::TestServer> server_;
    std::string token_url_;
};

class Gcs : public ::testing::Test {
protected:
    void SetUp() override {
        standin.objects = {{"data/a.parquet", "A"}, {"data/b.csv", "B"}, {"data/sub/c.parquet", "C"},
                           {"data/d e.parquet", "D"}, {"data/z.parquet", "Z"}, {"other.parquet", "O"}};
        key_path = dir.write("key.json", standin.key_json()).string();
        auto store = make_gcs_store(GcsConfig{.bucket = "bkt", .service_account_path = key_path, .endpoint = standin.endpoint()});
        ASSERT_TRUE(store) << store.error().message();
        registry.register_store("gs://bkt", *store);
    }
    std::vector<std::string> discover(const std::string& input, bool non_recursive = false) {
        auto r = rt().block_on(discover_parquet_inputs(registry, input, non_recursive));
        if (!r) return {"ERR " + r.error().message()};
        return *r;
    }
    GcsStandIn standin;
    testing_support::TempDir dir;
    std::string key_path;
    StoreRegistry registry;
};

TEST_F(Gcs, ListsPagesHeadsAndDownloadsWithOneToken) {
    std::vector<std::string> all{"gs://bkt/data/a.parquet", "gs://bkt/data/d e.parquet", "gs://bkt/data/sub/c.parquet",
                                 "gs://bkt/data/z.parquet"};
    EXPECT_EQ(discover("gs://bkt/data/"), all);
    EXPECT_EQ(discover("gs://bkt/data", true),
              (std::vector<std::string>{"gs://bkt/data/a.parquet", "gs://bkt/data/d e.parquet", "gs://bkt/data/z.parquet"}));
    EXPECT_EQ(discover("gs://bkt/data/sub/c.parquet"), std::vector<std::string>{"gs://bkt/data/sub/c.parquet"});
    auto missing = discover("gs://bkt/data/none.parquet");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_TRUE(missing[0].starts_with("ERR Object Store error: Object at location data/none.parquet not found")) << missing[0];

    auto stager = Stager::create().value();
    auto staged = rt().block_on(stager->stage(registry, "gs://bkt/data/d e.parquet"));
    ASSERT_TRUE(staged) << staged.error().message();
    std::ifstream in(staged->path());
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "D");
    EXPECT_EQ(standin.token_requests.load(), 1);
}

TEST_F(Gcs, RemoveDeletesOneObjectAndToleratesMissingOnes) {
    auto store = registry.find("gs://bkt");
    ASSERT_TRUE(rt().block_on(store->remove("data/d e.parquet")));
    EXPECT_FALSE(standin.objects.contains("data/d e.parquet"));
    EXPECT_EQ(standin.objects.size(), 5u);
    auto again = rt().block_on(store->remove("data/d e.parquet"));
    EXPECT_TRUE(again) << again.error().message();

    auto stranger = make_gcs_store(GcsConfig{.bucket = "bkt", .endpoint = standin.endpoint()}).value();
    auto refused = rt().block_on(stranger->remove("data/a.parquet"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("Unauthorized"), std::string::npos) << refused.error().message();
    EXPECT_TRUE(standin.objects.contains("data/a.parquet"));
}

TEST_F(Gcs, KeyProblemsAreBuildErrors) {
    auto build = [&](const std::string& key_text) {
        auto path = dir.write("k2.json", key_text).string();
        return make_gcs_store(GcsConfig{.bucket = "bkt", .service_account_path = path, .endpoint = standin.endpoint()});
    };
    EXPECT_FALSE(build("not json"));
    EXPECT_FALSE(build(R"({"client_email":"x"})"));
    EXPECT_FALSE(build(R"({"client_email":"x","private_key":"nope"})"));
    auto remote_http = Json::parse(standin.key_json());
    remote_http["token_uri"] = "http://example.com/token";
    EXPECT_FALSE(build(remote_http.dump()));
    EXPECT_FALSE(make_gcs_store(GcsConfig{.bucket = "bkt", .service_account_path = (dir.path() / "absent.json").string()}));
    EXPECT_FALSE(make_gcs_store(GcsConfig{.bucket = "bkt", .service_account_path = std::nullopt, .endpoint = "http://example.com"}));
}

TEST_F(Gcs, RejectedTokenRequestIsTheError) {
    auto store = make_gcs_store(
        GcsConfig{.bucket = "bkt", .service_account_path = dir.write("k3.json", standin.key_json("other@example.iam")).string(),
                  .endpoint = standin.endpoint()});
    ASSERT_TRUE(store);
    auto r = rt().block_on((*store)->list("data", true));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("bad assertion"), std::string::npos) << r.error().message();
}

TEST_F(Gcs, MalformedAnswersAreClearErrors) {
    enum class Call { token, list, head };
    struct Case {
        Call call;
        std::string body;
        std::string error;  // a part of the message
    };
    const Case cases[] = {
        {Call::head, R"({"name":5,"size":"1"})", "invalid JSON answer: name: invalid type: integer `5`, expected a string"},
        {Call::head, R"({"name":"a","size":"12x"})", "invalid object size"},
        {Call::head, R"({"name":"a","size":-1})", "invalid object size"},
        {Call::head, R"({"name":"a","etag":["e"]})", "etag: invalid type"},
        {Call::head, R"({"size":"1"})", "missing field `name`"},
        {Call::head, R"([1])", "invalid JSON answer: [0]: invalid type: integer `1`, expected a string"},
        {Call::head, "not json", "invalid JSON answer: expected"},
        {Call::list, R"({"items":[{"name":"a","size":"1","generation":7}]})", "items[0].generation: invalid type"},
        {Call::list, R"({"items":"x"})", "items: invalid type"},
        {Call::list, R"({"items":[],"nextPageToken":5})", "nextPageToken: invalid type"},
        {Call::token, R"({"access_token":5})", "access_token: invalid type"},
        {Call::token, R"({"access_token":"tok-1","expires_in":"soon"})", "expires_in: invalid type"},
        {Call::token, R"({"token_type":"Bearer"})", "missing field `access_token`"},
        {Call::token, "{\"access_token\":\"t\xff\"}", "invalid JSON answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        standin.token_answer = standin.list_answer = standin.meta_answer = std::nullopt;
        (c.call == Call::token ? standin.token_answer : c.call == Call::list ? standin.list_answer : standin.meta_answer) = c.body;
        // A new store each time, so no token is kept from the case before.
        auto store = make_gcs_store(GcsConfig{.bucket = "bkt", .service_account_path = key_path, .endpoint = standin.endpoint()});
        ASSERT_TRUE(store) << store.error().message();
        Error e;
        if (c.call == Call::head) {
            auto r = rt().block_on((*store)->head("data/a.parquet"));
            ASSERT_FALSE(r);
            e = r.error();
        } else {
            auto r = rt().block_on((*store)->list("data", true));
            ASSERT_FALSE(r);
            e = r.error();
        }
        EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
        EXPECT_TRUE(e.message().starts_with("Error performing ")) << e.message();
    }
}

TEST_F(Gcs, MalformedKeyFilesNameTheField) {
    const std::pair<std::string, std::string> cases[] = {
        {"not json", "expected"},
        {R"({"client_email":"x"})", "missing field `private_key`"},
        {R"({"client_email":["x"],"private_key":"p"})", "client_email: invalid type"},
        {R"({"client_email":"x","private_key":"p","private_key_id":1})", "private_key_id: invalid type"},
        {R"({"client_email":"x","private_key":"p","token_uri":false})", "token_uri: invalid type"},
    };
    for (const auto& [text, part] : cases) {
        auto path = dir.write("bad-key.json", text).string();
        auto r = make_gcs_store(GcsConfig{.bucket = "bkt", .service_account_path = path, .endpoint = standin.endpoint()});
        ASSERT_FALSE(r) << text;
        EXPECT_TRUE(r.error().message().starts_with("Error reading service account key " + path + ": ")) << r.error().message();
        EXPECT_NE(r.error().message().find(part), std::string::npos) << r.error().message();
    }
}

}  // namespace
}  // namespace korvane::platform::objstore
