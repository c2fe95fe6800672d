#pragma once

#include "platform/async/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvane::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using bhttp::field;
using bhttp::status;
using bhttp::verb;
using tcp = asio::ip::tcp;

// Why a request body could not be read.
struct BodyError {
    bool too_large = false;
    std::string reason;
};

using BodyChunk = std::expected<std::optional<std::string>, BodyError>;

// Where a request's body comes from; the server enforces the route's byte limit inside it.
class BodySource {
public:
    virtual ~BodySource() = default;
    // The next piece of the body, or nothing at its end.
    virtual asio::awaitable<BodyChunk> next_chunk() = 0;
};

class Request {
public:
    Request(bhttp::request_header<> header, tcp::endpoint remote);

    verb method() const { return header_.method(); }
    std::string_view method_string() const { return header_.method_string(); }
    std::string_view target() const { return header_.target(); }
    std::string_view path() const { return path_; }
    std::string_view query_string() const { return query_; }
    unsigned version() const { return header_.version(); }
    const bhttp::fields& headers() const { return header_; }
    std::optional<std::string_view> header(field name) const;
    std::optional<std::string_view> header(std::string_view name) const;
    const tcp::endpoint& remote() const { return remote_; }

    // Path parameters of the matched route, percent-decoded.
    std::optional<std::string_view> param(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& params() const { return params_; }

    // The whole body, within the route's limit.
    asio::awaitable<std::expected<std::string, BodyError>> body();
    // The body piece by piece, for streaming readers.
    asio::awaitable<BodyChunk> body_chunk();
    std::size_t body_limit() const { return body_limit_; }

    // Values that layers hand to handlers, one per type.
    template <class T>
    void set_extension(T value) {
        extensions_[std::type_index(typeid(T))] = std::move(value);
    }
    template <class T>
    const T* extension() const {
        auto it = extensions_.find(std::type_index(typeid(T)));
        return it == extensions_.end() ? nullptr : std::any_cast<T>(&it->second);
    }

    // Set by the server before the handler runs.
    void set_params(std::vector<std::pair<std::string, std::string>> p) { params_ = std::move(p); }
    void attach_body(BodySource* source, std::size_t limit) {
        body_source_ = source;
        body_limit_ = limit;
    }

private:
    bhttp::request_header<> header_;
    tcp::endpoint remote_;
    std::string path_;
    std::string query_;
    std::vector<std::pair<std::string, std::string>> params_;
    BodySource* body_source_ = nullptr;
    std::size_t body_limit_ = 0;
    std::unordered_map<std::type_index, std::any> extensions_;
};

// A response body produced piece by piece (sent with chunked transfer encoding).
class BodyStream {
public:
    virtual ~BodyStream() = default;
    // The next piece, or nothing at the end. Empty pieces are skipped.
    virtual asio::awaitable<std::optional<std::string>> next() = 0;
};

struct Response {
    status code = status::ok;
    bhttp::fields headers;
    std::string body;
    std::shared_ptr<BodyStream> stream;  // when set, `body` is ignored

    Response() = default;
    explicit Response(status s) : code(s) {}

    static Response empty(status s) { return Response(s); }
    // "text/plain; charset=utf-8"
    static Response text(status s, std::string body);
    // "application/json"
    static Response json(std::string body, status s = status::ok);
    static Response streamed(std::shared_ptr<BodyStream> stream, std::string_view content_type, status s = status::ok);

    Response& set(field name, std::string_view value) {
        headers.set(name, value);
        return *this;
    }
    Response& set(std::string_view name, std::string_view value) {
        headers.set(name, value);
        return *this;
    }
    std::string_view content_type() const { return headers[field::content_type]; }
};

std::string percent_decode(std::string_view s, bool plus_as_space = false);

}  // namespace korvane::platform::http
