#include "platform/objstore/s3.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <map>

#include "platform/env/env.hpp"
#include "platform/http/client.hpp"
#include "platform/objstore/detail.hpp"
#include "platform/time/time.hpp"

namespace korvane::platform::objstore {
namespace {

using detail::uri_encode;

std::optional<std::string> env(const char* name) {
    return platform::env::system_env().get_env(name);
}

bool truthy(std::string_view v) {
    std::string w(v);
    std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return w == "true" || w == "1" || w == "yes" || w == "on";
}

std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

using IniSections = std::map<std::string, std::map<std::string, std::string>>;

// A shared AWS file: "[section]" headers and "key = value" lines; "#" and ";" start comments.
std::optional<IniSections> read_ini(const std::string& path) {
    auto text = platform::env::read_file(platform::env::system_env(), path);
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    IniSections sections;
    std::string line, current;
    bool in_section = false;
    while (std::getline(in, line)) {
        std::string t = trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        if (t.front() == '[' && t.back() == ']') {
            current = trim(std::string_view(t).substr(1, t.size() - 2));
            sections[current];
            in_section = true;
            continue;
        }
        auto eq = t.find('=');
        if (!in_section || eq == std::string::npos) continue;
        std::string key = trim(std::string_view(t).substr(0, eq));
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        sections[current][key] = trim(std::string_view(t).substr(eq + 1));
    }
    return sections;
}

std::string home_file(const char* override_var, std::string_view rel) {
    if (auto v = env(override_var); v && !v->empty()) return *v;
    return fmt::format("{}/{}", env("HOME").value_or(""), rel);
}

std::string amz_date(std::time_t t) { return time::compact(time::Instant(std::chrono::seconds(t))); }

std::string xml_unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out.push_back(s[i]);
            continue;
        }
        auto semi = s.find(';', i);
        if (semi == std::string_view::npos) {
            out.push_back(s[i]);
            continue;
        }
        std::string_view ent = s.substr(i + 1, semi - i - 1);
        if (ent == "amp") out += '&';
        else if (ent == "lt") out += '<';
        else if (ent == "gt") out += '>';
        else if (ent == "quot") out += '"';
        else if (ent == "apos") out += '\'';
        else if (ent.starts_with('#')) {
            unsigned long cp = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X')
                                   ? std::strtoul(std::string(ent.substr(2)).c_str(), nullptr, 16)
                                   : std::strtoul(std::string(ent.substr(1)).c_str(), nullptr, 10);
            if (cp < 0x80) out += static_cast<char>(cp);
            else if (cp < 0x800) {
                out += static_cast<char>(0xc0 | (cp >> 6));
                out += static_cast<char>(0x80 | (cp & 0x3f));
            } else if (cp < 0x10000) {
                out += static_cast<char>(0xe0 | (cp >> 12));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
                out += static_cast<char>(0x80 | (cp & 0x3f));
            } else {
                out += static_cast<char>(0xf0 | (cp >> 18));
                out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
                out += static_cast<char>(0x80 | (cp & 0x3f));
            }
        } else {
            out.append(s.substr(i, semi - i + 1));
        }
        i = semi;
    }
    return out;
}

// The inner texts of the elements <tag>...</tag> of `doc`, in order (S3's answers never nest a tag in itself).
std::vector<std::string_view> xml_elements(std::string_view doc, std::string_view tag) {
    std::vector<std::string_view> out;
    std::string open = fmt::format("<{}>", tag), close = fmt::format("</{}>", tag);
    for (std::size_t pos = doc.find(open); pos != std::string_view::npos; pos = doc.find(open, pos)) {
        std::size_t start = pos + open.size();
        std::size_t end = doc.find(close, start);
        if (end == std::string_view::npos) break;
        out.push_back(doc.substr(start, end - start));
        pos = end + close.size();
    }
    return out;
}

std::optional<std::string> xml_text(std::string_view doc, std::string_view tag) {
    auto all = xml_elements(doc, tag);
    if (all.empty()) return std::nullopt;
    return xml_unescape(all.front());
}

std::string s3_error_detail(std::string_view body) {
    auto code = xml_text(body, "Code");
    auto message = xml_text(body, "Message");
    if (code && message) return fmt::format("{}: {}", *code, *message);
    if (code) return *code;
    return {};
}

bool valid_bucket(std::string_view b) {
    return !b.empty() && b.size() <= 255 && std::all_of(b.begin(), b.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == '_';
    });
}

bool valid_region(std::string_view r) {
    return !r.empty() && std::all_of(r.begin(), r.end(), [](unsigned char c) {
        return std::islower(c) || std::isdigit(c) || c == '-';
    });
}

class S3Store final : public ObjectStore {
public:
    S3Store(S3Config cfg, detail::Endpoint ep)
        : cfg_(std::move(cfg)), ep_(std::move(ep)), client_(std::make_shared<http::HttpClient>()) {
        if (cfg_.virtual_hosted_style) ep_.host = cfg_.bucket + "." + ep_.host;
        else base_path_ = "/" + uri_encode(cfg_.bucket, false);
    }

    std::string_view scheme() const override { return "s3"; }

    Task<Result<ObjectMeta>> head(std::string location) override {
        auto req = request("HEAD", object_path(location), {}, {});
        std::string url = req.url;
        auto resp = co_await client_->send(std::move(req));
        if (!resp) co_return std::unexpected(detail::transfer_error("HEAD", url, resp.error()));
        if (resp->status == 404) co_return failf(ErrorKind::NotFound, "Object at location {} not found: {}", location, url);
        if (resp->status / 100 != 2) co_return std::unexpected(detail::status_error("HEAD", url, resp->status, {}));
        ObjectMeta m;
        m.location = location;
        if (auto v = resp->header("content-length")) m.size = std::strtoull(std::string(*v).c_str(), nullptr, 10);
        if (auto v = resp->header("last-modified")) m.last_modified = std::string(*v);
        if (auto v = resp->header("etag")) m.e_tag = std::string(*v);
        if (auto v = resp->header("x-amz-version-id")) m.version = std::string(*v);
        co_return m;
    }

    Task<Result<std::vector<ObjectMeta>>> list(std::string prefix, bool recursive) override {
        std::vector<ObjectMeta> out;
        std::optional<std::string> token;
        for (;;) {
            std::vector<std::pair<std::string, std::string>> query{{"list-type", "2"}};
            if (!recursive) query.emplace_back("delimiter", "/");
            if (!prefix.empty()) query.emplace_back("prefix", prefix + "/");
            if (token) query.emplace_back("continuation-token", *token);
            auto req = request("GET", base_path_.empty() ? "/" : base_path_, std::move(query), {});
            std::string url = req.url;
            auto resp = co_await client_->send(std::move(req));
            if (!resp) co_return std::unexpected(detail::transfer_error("GET", url, resp.error()));
            if (resp->status / 100 != 2)
                co_return std::unexpected(
                    detail::status_error("GET", url, resp->status, s3_error_detail(resp->body)));
            for (std::string_view item : xml_elements(resp->body, "Contents")) {
                ObjectMeta m;
                m.location = xml_text(item, "Key").value_or("");
                m.size = std::strtoull(xml_text(item, "Size").value_or("0").c_str(), nullptr, 10);
                m.last_modified = xml_text(item, "LastModified");
                m.e_tag = xml_text(item, "ETag");
                if (!m.location.empty()) out.push_back(std::move(m));
            }
            if (xml_text(resp->body, "IsTruncated").value_or("false") != "true") break;
            token = xml_text(resp->body, "NextContinuationToken");
            if (!token || token->empty()) break;
        }
        co_return out;
    }

    Task<Status> get_to_file(std::string location, std::filesystem::path dest) override {
        auto req = request("GET", object_path(location), {}, {});
        std::string url = req.url;
        std::optional<http::ResponseStream> resp;
        {
            auto r = co_await client_->send_streaming(std::move(req));
            if (!r) co_return std::unexpected(detail::transfer_error("GET", url, r.error()));
            resp.emplace(std::move(*r));
        }
        if (resp->status() / 100 != 2) {
            std::string body = co_await detail::read_error_body(*resp);
            if (resp->status() == 404)
                co_return failf(ErrorKind::NotFound, "Object at location {} not found: {}", location, s3_error_detail(body));
            co_return std::unexpected(detail::status_error("GET", url, resp->status(), s3_error_detail(body)));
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
        auto req = request("PUT", object_path(location), {}, std::move(body));
        // Without it the transfer goes out as a form post, which servers may parse and drop.
        req.headers.emplace_back("content-type", "application/octet-stream");
        std::string url = req.url;
        auto resp = co_await client_->send(std::move(req));
        if (!resp) co_return std::unexpected(detail::transfer_error("PUT", url, resp.error()));
        if (resp->status / 100 != 2)
            co_return std::unexpected(detail::status_error("PUT", url, resp->status, s3_error_detail(resp->body)));
        co_return Status{};
    }

    Task<Status> remove(std::string location) override {
        auto req = request("DELETE", object_path(location), {}, {});
        std::string url = req.url;
        auto resp = co_await client_->send(std::move(req));
        if (!resp) co_return std::unexpected(detail::transfer_error("DELETE", url, resp.error()));
        // A missing bucket holds nothing to delete either.
        if (resp->status / 100 != 2 && resp->status != 404)
            co_return std::unexpected(detail::status_error("DELETE", url, resp->status, s3_error_detail(resp->body)));
        co_return Status{};
    }

private:
    std::string object_path(std::string_view location) const {
        return base_path_ + "/" + uri_encode(location, true);
    }

    // A request for `path` (already encoded) signed with SigV4 when the store has credentials.
    http::ClientRequest request(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> query,
                                std::string body) const {
        std::sort(query.begin(), query.end());
        std::string qs;
        for (const auto& [k, v] : query) {
            if (!qs.empty()) qs += '&';
            qs += uri_encode(k, false) + "=" + uri_encode(v, false);
        }
        http::ClientRequest req;
        req.method = method;
        req.url = fmt::format("{}://{}{}{}{}", ep_.scheme, ep_.host, path, qs.empty() ? "" : "?", qs);
        if (cfg_.access_key_id && cfg_.secret_access_key) {
            detail::SigV4Request sr{.method = method,
                                    .host = ep_.host,
                                    .path = path,
                                    .query = qs,
                                    .payload_hash = detail::sha256_hex(body),
                                    .amz_date = amz_date(std::chrono::system_clock::to_time_t(platform::env::system_env().now())),
                                    .region = cfg_.region,
                                    .service = "s3",
                                    .access_key_id = *cfg_.access_key_id,
                                    .secret_access_key = *cfg_.secret_access_key,
                                    .session_token = cfg_.session_token};
            req.headers = detail::sigv4_headers(sr);
        }
        req.body = std::move(body);
        return req;
    }

    S3Config cfg_;
    detail::Endpoint ep_;
    std::string base_path_;
    std::shared_ptr<http::HttpClient> client_;
};

}  // namespace

S3Config s3_config_from_env() {
    S3Config c;
    if (auto v = env("AWS_ACCESS_KEY_ID")) c.access_key_id = v;
    if (auto v = env("AWS_SECRET_ACCESS_KEY")) c.secret_access_key = v;
    if (auto v = env("AWS_SESSION_TOKEN")) c.session_token = v;
    else if (auto t = env("AWS_TOKEN")) c.session_token = t;
    if (auto v = env("AWS_DEFAULT_REGION")) c.region = *v;
    if (auto v = env("AWS_REGION")) c.region = *v;
    if (auto v = env("AWS_BUCKET_NAME")) c.bucket = *v;
    if (auto v = env("AWS_BUCKET")) c.bucket = *v;
    if (auto v = env("AWS_ENDPOINT_URL")) c.endpoint = v;
    if (auto v = env("AWS_ENDPOINT")) c.endpoint = v;
    if (auto v = env("AWS_ALLOW_HTTP")) c.allow_http = truthy(*v);
    if (auto v = env("AWS_VIRTUAL_HOSTED_STYLE_REQUEST")) c.virtual_hosted_style = truthy(*v);
    return c;
}

Result<AwsCredentials> load_aws_profile_credentials(std::string_view profile) {
    std::string cred_path = home_file("AWS_SHARED_CREDENTIALS_FILE", ".aws/credentials");
    std::string config_path = home_file("AWS_CONFIG_FILE", ".aws/config");
    auto creds = read_ini(cred_path);
    auto config = read_ini(config_path);
    std::map<std::string, std::string> merged;
    bool found = false;
    if (config) {
        std::string section = profile == "default" ? "default" : fmt::format("profile {}", profile);
        if (auto it = config->find(section); it != config->end()) {
            merged = it->second;
            found = true;
        }
    }
    if (creds) {
        if (auto it = creds->find(std::string(profile)); it != creds->end()) {
            for (const auto& [k, v] : it->second) merged[k] = v;
            found = true;
        }
    }
    if (!found)
        return failf("profile '{}' was not found in {} or {}", profile, cred_path, config_path);
    auto id = merged.find("aws_access_key_id");
    auto secret = merged.find("aws_secret_access_key");
    if (id == merged.end() || secret == merged.end() || id->second.empty() || secret->second.empty()) {
        for (const char* k : {"role_arn", "credential_process", "sso_session", "sso_start_url", "web_identity_token_file"})
            if (merged.contains(k))
                return failf("profile '{}' uses {}, which this build does not resolve; give static keys", profile, k);
        return failf("profile '{}' has no aws_access_key_id and aws_secret_access_key", profile);
    }
    AwsCredentials c{id->second, secret->second, std::nullopt};
    if (auto t = merged.find("aws_session_token"); t != merged.end() && !t->second.empty()) c.session_token = t->second;
    else if (auto s = merged.find("aws_security_token"); s != merged.end() && !s->second.empty()) c.session_token = s->second;
    return c;
}

Task<Result<S3Config>> s3_store_config(std::optional<std::string> profile, std::string bucket, std::string region) {
    S3Config c = s3_config_from_env();
    c.bucket = std::move(bucket);
    c.region = std::move(region);
    if (!profile) co_return c;
    auto job = [name = *profile] { return load_aws_profile_credentials(name); };
    auto creds = co_await async::blocking(std::move(job));
    if (!creds) co_return failf("credential error: {}", creds.error().message());
    c.access_key_id = creds->access_key_id;
    c.secret_access_key = creds->secret_access_key;
    if (creds->session_token) c.session_token = creds->session_token;
    co_return c;
}

Result<std::shared_ptr<ObjectStore>> make_s3_store(S3Config config) {
    if (!valid_bucket(config.bucket)) return failf("Invalid S3 bucket name: \"{}\"", config.bucket);
    if (!valid_region(config.region)) return failf("Invalid AWS region: \"{}\"", config.region);
    if (config.access_key_id.has_value() != config.secret_access_key.has_value())
        return fail("S3 credentials need both an access key id and a secret access key");
    std::string endpoint = config.endpoint.value_or(fmt::format("https://s3.{}.amazonaws.com", config.region));
    KV_TRY(auto ep, detail::parse_endpoint(endpoint, config.allow_http));
    return std::shared_ptr<ObjectStore>(std::make_shared<S3Store>(std::move(config), std::move(ep)));
}

}  // namespace korvane::platform::objstore
