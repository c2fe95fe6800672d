#include "platform/objstore/gcs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include <charconv>

#include "platform/env/env.hpp"
#include "platform/http/client.hpp"
#include "platform/objstore/detail.hpp"
#include "platform/records/record.hpp"

// What the storage service and its token endpoint send, read by the record codec: a malformed
// answer is an error, never an exception. Unknown fields are skipped, as the service adds some.
namespace korvane::platform::objstore::gcs_wire {

struct ServiceAccountKey {
    std::string client_email;
    std::string private_key;
    std::optional<std::string> private_key_id;
    std::string token_uri;
};
KORVANE_RECORD(ServiceAccountKey, "ServiceAccountKey", skip_unknown, field("client_email", &ServiceAccountKey::client_email),
               field("private_key", &ServiceAccountKey::private_key),
               field("private_key_id", &ServiceAccountKey::private_key_id),
               field("token_uri", &ServiceAccountKey::token_uri,
                     default_value(std::string("https://oauth2.googleapis.com/token"))))

// Sizes come as decimal text; a plain number is accepted too.
struct ObjectSize {
    std::uint64_t bytes = 0;
};
inline Result<ObjectSize> read_object_size(const records::Scalar& v) {
    if (v.is_integer() && v.n.kind == json::Number::Kind::u64) return ObjectSize{v.n.u};
    if (v.is_string()) {
        ObjectSize out;
        const char* end = v.s.data() + v.s.size();
        auto [ptr, ec] = std::from_chars(v.s.data(), end, out.bytes);
        if (!v.s.empty() && ec == std::errc() && ptr == end) return out;
    }
    return fail("invalid object size, expected a non-negative integer or its decimal text");
}
inline json::Value write_object_size(const ObjectSize& s) { return json::Value(std::to_string(s.bytes)); }
KORVANE_SCALAR(ObjectSize, "a non-negative integer or its decimal text", read_object_size, write_object_size)

struct Object {
    std::string name;
    ObjectSize size;
    std::optional<std::string> updated;
    std::optional<std::string> etag;
    std::optional<std::string> generation;
};
KORVANE_RECORD(Object, "Object", skip_unknown, field("name", &Object::name), field("size", &Object::size, defaulted),
               field("updated", &Object::updated), field("etag", &Object::etag),
               field("generation", &Object::generation))

struct ObjectPage {
    std::vector<Object> items;
    std::optional<std::string> next_page_token;
};
KORVANE_RECORD(ObjectPage, "ObjectPage", skip_unknown, field("items", &ObjectPage::items, defaulted),
               field("nextPageToken", &ObjectPage::next_page_token))

struct ErrorInfo {
    std::optional<std::string> message;
};
KORVANE_RECORD(ErrorInfo, "ErrorInfo", skip_unknown, field("message", &ErrorInfo::message))

struct ErrorBody {
    std::optional<ErrorInfo> error;
};
KORVANE_RECORD(ErrorBody, "ErrorBody", skip_unknown, field("error", &ErrorBody::error))

struct Token {
    std::string access_token;
    std::optional<std::int64_t> expires_in;
};
KORVANE_RECORD(Token, "Token", skip_unknown, field("access_token", &Token::access_token),
               field("expires_in", &Token::expires_in))

struct TokenRefusal {
    std::optional<std::string> error;
    std::optional<std::string> error_description;
};
KORVANE_RECORD(TokenRefusal, "TokenRefusal", skip_unknown, field("error", &TokenRefusal::error),
               field("error_description", &TokenRefusal::error_description))

}  // namespace korvane::platform::objstore::gcs_wire

namespace korvane::platform::objstore {
namespace {

using detail::uri_encode;
using Json = nlohmann::json;
using gcs_wire::ServiceAccountKey;

constexpr std::string_view kScope = "https://www.googleapis.com/auth/devstorage.read_write";

// The answer of a successful call, or "Error performing GET <url>: invalid JSON answer: <why>".
template <class T>
Result<T> read_answer(std::string_view method, std::string_view url, std::string_view body) {
    auto r = records::read_json_record<T>(body);
    if (!r) return failf("Error performing {} {}: invalid JSON answer: {}", method, url, r.error().message());
    return r;
}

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
    auto key = records::read_json_record<ServiceAccountKey>(*text);
    if (!key) return failf("Error reading service account key {}: {}", path, key.error().message());
    KV_TRY_VOID(check_url("token_uri", key->token_uri));
    return std::move(*key);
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
        const std::string no_body, no_type;
        auto resp = co_await send("GET", url, no_body, no_type);
        if (!resp) co_return std::unexpected(std::move(resp.error()));
        if (resp->status == 404) co_return failf(ErrorKind::NotFound, "Object at location {} not found: {}", location, url);
        if (resp->status / 100 != 2) co_return std::unexpected(detail::status_error("GET", url, resp->status, error_detail(resp->body)));
        auto object = read_answer<gcs_wire::Object>("GET", url, resp->body);
        if (!object) co_return std::unexpected(std::move(object.error()));
        co_return meta_of(std::move(*object));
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
            const std::string no_body, no_type;
            auto resp = co_await send("GET", url, no_body, no_type);
            if (!resp) co_return std::unexpected(std::move(resp.error()));
            if (resp->status / 100 != 2)
                co_return std::unexpected(detail::status_error("GET", url, resp->status, error_detail(resp->body)));
            std::optional<gcs_wire::ObjectPage> answer;
            {
                auto read = read_answer<gcs_wire::ObjectPage>("GET", url, resp->body);
                if (!read) co_return std::unexpected(std::move(read.error()));
                answer = std::move(*read);
            }
            for (auto& item : answer->items) out.push_back(meta_of(std::move(item)));
            if (!answer->next_page_token || answer->next_page_token->empty()) break;
            page = std::move(*answer->next_page_token);
        }
        co_return out;
    }

    Task<Status> get_to_file(std::string location, std::filesystem::path dest) override {
        std::string url = object_url(location) + "?alt=media";
        http::ClientRequest req;
        req.method = "GET";
        req.url = url;
        std::string auth;
        {
            auto r = co_await authorization();
            if (!r) co_return std::unexpected(std::move(r.error()));
            auth = std::move(*r);
        }
        if (!auth.empty()) req.headers.emplace_back("authorization", auth);
        std::optional<http::ResponseStream> resp;
        {
            auto r = co_await client_->send_streaming(std::move(req));
            if (!r) co_return std::unexpected(detail::transfer_error("GET", url, r.error()));
            resp.emplace(std::move(*r));
        }
        if (resp->status() / 100 != 2) {
            std::string body = co_await detail::read_error_body(*resp);
            if (resp->status() == 404) co_return failf(ErrorKind::NotFound, "Object at location {} not found: {}", location, url);
            co_return std::unexpected(detail::status_error("GET", url, resp->status(), error_detail(body)));
        }
        co_return co_await detail::body_to_file(std::move(*resp), dest.string(), url);
    }

    Task<Status> put_file(std::string location, std::filesystem::path src) override {
        std::string body;
        {
            auto r = detail::read_file(src.string(), 5ULL << 30);
            if (!r) co_return std::unexpected(std::move(r.error()));
            body = std::move(*r);
        }
        std::string url = fmt::format("{}/upload/storage/v1/b/{}/o?uploadType=media&name={}", endpoint_,
                                      uri_encode(cfg_.bucket, false), uri_encode(location, false));
        auto resp = co_await send("POST", url, std::move(body), "application/octet-stream");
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

    static ObjectMeta meta_of(gcs_wire::Object o) {
        ObjectMeta m;
        m.location = std::move(o.name);
        m.size = o.size.bytes;
        if (o.updated) m.last_modified = std::move(*o.updated);
        if (o.etag) m.e_tag = std::move(*o.etag);
        if (o.generation) m.version = std::move(*o.generation);
        return m;
    }

    // The service's message from an error answer; empty when the body does not hold one.
    static std::string error_detail(std::string_view body) {
        auto r = records::read_json_record<gcs_wire::ErrorBody>(body);
        if (!r || !r->error || !r->error->message) return {};
        return std::move(*r->error->message);
    }

    Task<Result<http::ClientResponse>> send(std::string method, std::string url, std::string body,
                                            std::string content_type) {
        http::ClientRequest req;
        req.method = method;
        req.url = url;
        req.body = std::move(body);
        std::string auth;
        {
            auto r = co_await authorization();
            if (!r) co_return std::unexpected(std::move(r.error()));
            auth = std::move(*r);
        }
        if (!auth.empty()) req.headers.emplace_back("authorization", auth);
        if (!content_type.empty()) req.headers.emplace_back("content-type", content_type);
        auto resp = co_await client_->send(std::move(req));
        if (!resp) co_return std::unexpected(detail::transfer_error(method, url, resp.error()));
        co_return std::move(*resp);
    }

    // "Bearer <token>", fetched with a signed assertion and kept until shortly before it expires.
    Task<Result<std::string>> authorization() {
        if (!key_) co_return std::string();
        auto now = platform::env::system_env().now();
        {
            std::lock_guard lock(mu_);
            if (token_ && now + std::chrono::seconds(60) < expires_) co_return "Bearer " + *token_;
        }
        std::int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
        Json header{{"alg", "RS256"}, {"typ", "JWT"}};
        if (key_->private_key_id) header["kid"] = *key_->private_key_id;
        Json claims{{"iss", key_->client_email}, {"scope", kScope}, {"aud", key_->token_uri}, {"iat", iat}, {"exp", iat + 3600}};
        std::string signing_input = detail::base64url(header.dump()) + "." + detail::base64url(claims.dump());
        std::string assertion;
        {
            auto sig = rs256(key_->private_key, signing_input);
            if (!sig) co_return std::unexpected(std::move(sig.error()));
            assertion = signing_input + "." + detail::base64url(*sig);
        }
        http::ClientRequest req;
        req.method = "POST";
        req.url = key_->token_uri;
        req.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
        req.body = "grant_type=" + uri_encode("urn:ietf:params:oauth:grant-type:jwt-bearer", false) +
                   "&assertion=" + assertion;
        auto resp = co_await client_->send(std::move(req));
        if (!resp) co_return std::unexpected(detail::transfer_error("POST", key_->token_uri, resp.error()));
        if (resp->status / 100 != 2) {
            std::string why;
            if (auto refusal = records::read_json_record<gcs_wire::TokenRefusal>(resp->body))
                why = refusal->error_description ? *refusal->error_description : refusal->error.value_or("");
            co_return std::unexpected(detail::status_error("POST", key_->token_uri, resp->status, why));
        }
        std::string token;
        std::int64_t lifetime = 3600;
        {
            auto answer = read_answer<gcs_wire::Token>("POST", key_->token_uri, resp->body);
            if (!answer) co_return std::unexpected(std::move(answer.error()));
            token = std::move(answer->access_token);
            if (answer->expires_in) lifetime = *answer->expires_in;
        }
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
