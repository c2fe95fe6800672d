#include "platform/http/message.hpp"

namespace korvane::platform::http {

Request::Request(bhttp::request_header<> header, tcp::endpoint remote)
    : header_(std::move(header)), remote_(std::move(remote)) {
    std::string_view t = header_.target();
    auto q = t.find('?');
    path_ = std::string(t.substr(0, q));
    if (q != std::string_view::npos) query_ = std::string(t.substr(q + 1));
    // Absolute-form targets ("http://host/path") route by their path.
    if (!path_.empty() && path_[0] != '/') {
        auto scheme = path_.find("://");
        if (scheme != std::string::npos) {
            auto slash = path_.find('/', scheme + 3);
            path_ = slash == std::string::npos ? "/" : path_.substr(slash);
        }
    }
}

std::optional<std::string_view> Request::header(field name) const {
    auto it = header_.find(name);
    if (it == header_.end()) return std::nullopt;
    return it->value();
}

std::optional<std::string_view> Request::header(std::string_view name) const {
    auto it = header_.find(name);
    if (it == header_.end()) return std::nullopt;
    return it->value();
}

std::optional<std::string_view> Request::param(std::string_view name) const {
    for (const auto& [k, v] : params_) {
        if (k == name) return std::string_view(v);
    }
    return std::nullopt;
}

asio::awaitable<std::expected<std::string, BodyError>> Request::body() {
    std::string out;
    for (;;) {
        auto chunk = co_await body_chunk();
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (!*chunk) co_return out;
        out += **chunk;
    }
}

asio::awaitable<BodyChunk> Request::body_chunk() {
    if (!body_source_) co_return std::optional<std::string>();
    co_return co_await body_source_->next_chunk();
}

Response Response::text(status s, std::string body) {
    Response r(s);
    r.headers.set(field::content_type, "text/plain; charset=utf-8");
    r.body = std::move(body);
    return r;
}

Response Response::json(std::string body, status s) {
    Response r(s);
    r.headers.set(field::content_type, "application/json");
    r.body = std::move(body);
    return r;
}

Response Response::streamed(std::shared_ptr<BodyStream> stream, std::string_view content_type, status s) {
    Response r(s);
    r.headers.set(field::content_type, content_type);
    r.stream = std::move(stream);
    return r;
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string percent_decode(std::string_view s, bool plus_as_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_as_space && c == '+' ? ' ' : c);
    }
    return out;
}

}  // namespace korvane::platform::http
