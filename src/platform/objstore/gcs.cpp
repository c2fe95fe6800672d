#include "platform/objstore/gcs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/http/client.hpp"
#include "platform/objstore/detail.hpp"

namespace korvane::platform::objstore {
namespace {

using detail::uri_encode;
using Json = nlohmann::json;

constexpr std::string_view kScope = "https://www.googleapis.com/auth/devstorage.read_write";

struct ServiceAccountKey {
    std::string client_email;
    std::string private_key;
    std::optional<std::string> private_key_id;
    std::string token_uri = "https://oauth2.googleapis.com/token";
};

// https everywhere; plain http only to a loopback host (local stand-ins).
Status check_url(std::string_view what, std::string_view url) {
    std::string_view rest;
    if (url.starts_with("https://")) return {};
    if (!url.starts_with("http://")) return failf("{} {} is not an http(s) URL", what, url);
    rest = url.substr(7);
    std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (auto colon = host.rfind(':'); colon != std::string_view::npos && !host.ends_with(']')) host = host.substr(0, colon);
    if (host == "127.0.0.1" || host == "localhost" || host == "[::1]") return {};
    return failf("{} {} must use https", what, url);
}

Result<ServiceAccountKey> read_key(const std::string& path) {
    auto text = detail::read_file(path, 1 << 20);
    if (!text) return failf("Error reading service account key {}: {}", path, text.error().message());
    Json j = Json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return failf("Error reading service account key {}: not a JSON object", path);
    ServiceAccountKey key;
    auto str = [&](const char* name) -> std::optional<std::string> {
        auto it = j.find(name);
        if (it == j.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto email = str("client_email");
    auto pk = str("private_key");
    if (!email || !pk) return failf("Error reading service account key {}: client_email and private_key are required", path);
    key.client_email = *email;
    key.private_key = *pk;
    key.private_key_id = str("private_key_id");
    if (auto uri = str("token_uri")) key.token_uri = *uri;
    KV_TRY_VOID(check_url("token_uri", key.token_uri));
    return key;
}

Result<std::string> rs256(const std::string& pem, std::string_view data) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                           &EVP_PKEY_free);
    if (!key) return fail("service account private_key is not a PEM private key");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::size_t len = 0;
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        return fail("signing the token request failed");
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        return fail("signing the token request failed");
    sig.resize(len);
    return sig;
}

class GcsStore final : public ObjectStore {
public:
    GcsStore(GcsConfig cfg, std::string endpoint, std::optional<ServiceAccountKey> key)
        : cfg_(std::move(cfg)), endpoint_(std::move(endpoint)), key_(std::move(key)),
          client_(std::make_shared<http::HttpClient>()) {}

    std::string_view scheme() const override { return "gs"; }

    Task<Result<ObjectMeta>> head(std::string location) override {
        std::string url = object_url(location);
        auto resp = co_await send("GET", url, {}, {});
        if (!resp) co_return std::unexpected(std::move(resp.error()));
        if (resp->status == 404) co_return failf("Object at location {} not found: {}", location, url);
        if (resp->status / 100 != 2) co_return std::unexpected(detail::status_error("GET", url, resp->status, error_detail(resp->body)));
        Json j = Json::parse(resp->body, nullptr, false);
        if (j.is_discarded() || !j.is_object()) co_return failf("Error performing GET {}: invalid JSON answer", url);
        co_return meta_of(j);
    }

    Task<Result<std::vector<ObjectMeta>>> list(std::string prefix, bool recursive) override {
        std::vector<ObjectMeta> out;
        std::optional<std::string> page;
        for (;;) {
            std::string url = fmt::format("{}/storage/v1/b/{}/o?", endpoint_, uri_encode(cfg_.bucket, false));
            std::string query;
            auto add = [&](std::string_view k, std::string_view v) {
                query += fmt::format("{}{}={}", query.empty() ? "" : "&", k, uri_encode(v, false));
            };
            if (!prefix.empty()) add("prefix", prefix + "/");
            if (!recursive) add("delimiter", "/");
            if (page) add("pageToken", *page);
            url += query;
            auto resp = co_await send("GET", url, {}, {});
            if (!resp) co_return std::unexpected(std::move(resp.error()));
            if (resp->status / 100 != 2)
                co_return std::unexpected(detail::status_error("GET", url, resp->status, error_detail(resp->body)));
            Json j = Json::parse(resp->body, nullptr, false);
            if (j.is_discarded() || !j.is_object()) co_return failf("Error performing GET {}: invalid JSON answer", url);
            if (auto items = j.find("items"); items != j.end() && items->is_array())
                for (const auto& item : *items)
                    if (item.is_object()) out.push_back(meta_of(item));
            auto next = j.find("nextPageToken");
            if (next == j.end() || !next->is_string() || next->get<std::string>().empty()) break;
            page = next->get<std::string>();
        }
        co_return out;
    }

    Task<Status> get_to_file(std::string location, std::filesystem::path dest) override {
        std::string url = object_url(location) + "?alt=media";
        http::ClientRequest req;
        req.method = "GET";
        req.url = url;
        auto auth = co_await authorization();
        if (!auth) co_return std::unexpected(std::move(auth.error()));
        if (!auth->empty()) req.headers.emplace_back("authorization", *auth);
        auto resp = co_await client_->send_streaming(std::move(req));
        if (!resp) co_return std::unexpected(detail::transfer_error("GET", url, resp.error()));
        if (resp->status() / 100 != 2) {
            std::string body = co_await detail::read_error_body(*resp);
            if (resp->status() == 404) co_return failf("Object at location {} not found: {}", location, url);
            co_return std::unexpected(detail::status_error("GET", url, resp->status(), error_detail(body)));
        }
        co_return co_await detail::body_to_file(std::move(*resp), dest.string(), url);
    }

    Task<Status> put_file(std::string location, std::filesystem::path src) override {
        auto body = detail::read_file(src.string(), 5ULL << 30);
        if (!body) co_return std::unexpected(std::move(body.error()));
        std::string url = fmt::format("{}/upload/storage/v1/b/{}/o?uploadType=media&name={}", endpoint_,
                                      uri_encode(cfg_.bucket, false), uri_encode(location, false));
        auto resp = co_await send("POST", url, std::move(*body), "application/octet-stream");
        if (!resp) co_return std::unexpected(std::move(resp.error()));
        if (resp->status / 100 != 2)
            co_return std::unexpected(detail::status_error("POST", url, resp->status, error_detail(resp->body)));
        co_return Status{};
    }

    Task<Status> remove(std::string location) override {
        std::string url = object_url(location);
        auto resp = co_await send("DELETE", url, "", "");
        if (!resp) co_return std::unexpected(std::move(resp.error()));
        // 404 also answers for a missing bucket, where nothing is left to delete either.
        if (resp->status / 100 != 2 && resp->status != 404)
            co_return std::unexpected(detail::status_error("DELETE", url, resp->status, error_detail(resp->body)));
        co_return Status{};
    }

private:
    std::string object_url(std::string_view location) const {
        return fmt::format("{}/storage/v1/b/{}/o/{}", endpoint_, uri_encode(cfg_.bucket, false), uri_encode(location, false));
    }

    static ObjectMeta meta_of(const Json& j) {
        ObjectMeta m;
        m.location = j.value("name", "");
        auto size = j.find("size");
        if (size != j.end()) {
            if (size->is_string()) m.size = std::strtoull(size->get<std::string>().c_str(), nullptr, 10);
            else if (size->is_number_unsigned()) m.size = size->get<std::uint64_t>();
        }
        if (auto v = j.find("updated"); v != j.end() && v->is_string()) m.last_modified = v->get<std::string>();
        if (auto v = j.find("etag"); v != j.end() && v->is_string()) m.e_tag = v->get<std::string>();
        if (auto v = j.find("generation"); v != j.end() && v->is_string()) m.version = v->get<std::string>();
        return m;
    }

    static std::string error_detail(std::string_view body) {
        Json j = Json::parse(body, nullptr, false);
        if (j.is_object()) {
            auto e = j.find("error");
            if (e != j.end() && e->is_object()) return e->value("message", "");
        }
        return {};
    }

    Task<Result<http::ClientResponse>> send(std::string method, std::string url, std::string body,
                                            std::string content_type) {
        http::ClientRequest req;
        req.method = method;
        req.url = url;
        req.body = std::move(body);
        auto auth = co_await authorization();
        if (!auth) co_return std::unexpected(std::move(auth.error()));
        if (!auth->empty()) req.headers.emplace_back("authorization", *auth);
        if (!content_type.empty()) req.headers.emplace_back("content-type", content_type);
        auto resp = co_await client_->send(std::move(req));
        if (!resp) co_return std::unexpected(detail::transfer_error(method, url, resp.error()));
        co_return std::move(*resp);
    }

    // "Bearer <token>", fetched with a signed assertion and kept until shortly before it expires.
    Task<Result<std::string>> authorization() {
        if (!key_) co_return std::string();
        auto now = std::chrono::system_clock::now();
        {
            std::lock_guard lock(mu_);
            if (token_ && now + std::chrono::seconds(60) < expires_) co_return "Bearer " + *token_;
        }
        std::int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
        Json header{{"alg", "RS256"}, {"typ", "JWT"}};
        if (key_->private_key_id) header["kid"] = *key_->private_key_id;
        Json claims{{"iss", key_->client_email}, {"scope", kScope}, {"aud", key_->token_uri}, {"iat", iat}, {"exp", iat + 3600}};
        std::string signing_input = detail::base64url(header.dump()) + "." + detail::base64url(claims.dump());
        auto sig = rs256(key_->private_key, signing_input);
        if (!sig) co_return std::unexpected(std::move(sig.error()));
        std::string assertion = signing_input + "." + detail::base64url(*sig);
        http::ClientRequest req;
        req.method = "POST";
        req.url = key_->token_uri;
        req.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
        req.body = "grant_type=" + uri_encode("urn:ietf:params:oauth:grant-type:jwt-bearer", false) +
                   "&assertion=" + assertion;
        auto resp = co_await client_->send(std::move(req));
        if (!resp) co_return std::unexpected(detail::transfer_error("POST", key_->token_uri, resp.error()));
        Json j = Json::parse(resp->body, nullptr, false);
        if (resp->status / 100 != 2 || !j.is_object() || !j.contains("access_token") || !j["access_token"].is_string()) {
            std::string why = j.is_object() ? j.value("error_description", j.value("error", "")) : "";
            co_return std::unexpected(detail::status_error("POST", key_->token_uri, resp->status, why));
        }
        std::string token = j["access_token"].get<std::string>();
        std::int64_t lifetime = j.contains("expires_in") && j["expires_in"].is_number_integer() ? j["expires_in"].get<std::int64_t>() : 3600;
        {
            std::lock_guard lock(mu_);
            token_ = token;
            expires_ = now + std::chrono::seconds(lifetime);
        }
        co_return "Bearer " + token;
    }

    GcsConfig cfg_;
    std::string endpoint_;
    std::optional<ServiceAccountKey> key_;
    std::shared_ptr<http::HttpClient> client_;
    std::mutex mu_;
    std::optional<std::string> token_;
    std::chrono::system_clock::time_point expires_{};
};

}  // namespace

Result<std::shared_ptr<ObjectStore>> make_gcs_store(GcsConfig config) {
    if (config.bucket.empty()) return fail("Missing bucket name");
    std::string endpoint = config.endpoint.value_or("https://storage.googleapis.com");
    while (endpoint.ends_with('/')) endpoint.pop_back();
    KV_TRY_VOID(check_url("GCS endpoint", endpoint));
    std::optional<ServiceAccountKey> key;
    if (config.service_account_path) {
        KV_TRY(key, read_key(*config.service_account_path));
        KV_TRY_VOID(rs256(key->private_key, "probe"));
    }
    return std::shared_ptr<ObjectStore>(std::make_shared<GcsStore>(std::move(config), std::move(endpoint), std::move(key)));
}

}  // namespace korvane::platform::objstore
