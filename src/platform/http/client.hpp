#pragma once

#include "platform/async/runtime.hpp"
#include "platform/base/error.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::platform::http {

namespace asio = boost::asio;

struct ClientOptions {
    std::chrono::milliseconds connect_timeout{10000};
    std::optional<std::chrono::milliseconds> timeout{};  // whole request, body included; none: no limit
    bool follow_redirects = false;
    long max_redirects = 10;
    std::vector<std::string> resolve{};  // pinned names, "host:port:address"
    std::string user_agent{};
};

struct ClientRequest {
    std::string method = "GET";
    std::string url{};
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    // Per-request overrides of the client's options.
    std::optional<std::chrono::milliseconds> connect_timeout{};
    std::optional<std::chrono::milliseconds> timeout{};
    std::optional<bool> follow_redirects{};
    std::vector<std::string> resolve{};
};

struct ClientError {
    enum class Kind { timeout, connect, other } kind;
    std::string message;
    Error to_error() const { return Error(message); }
};

using Headers = std::vector<std::pair<std::string, std::string>>;  // names lower-case, in arrival order

struct ClientResponse {
    unsigned status = 0;
    Headers headers;
    std::string body{};
    std::optional<std::string_view> header(std::string_view name) const;
};

namespace detail {
struct Transfer;
class CurlLoop;
}  // namespace detail

// A response whose body arrives piece by piece. Dropping it aborts the transfer.
class ResponseStream {
public:
    ResponseStream(std::shared_ptr<detail::Transfer> t, std::shared_ptr<detail::CurlLoop> loop);
    ResponseStream(ResponseStream&&) noexcept = default;
    ResponseStream& operator=(ResponseStream&&) noexcept = default;
    ~ResponseStream();

    unsigned status() const { return status_; }
    const Headers& headers() const { return headers_; }
    std::optional<std::string_view> header(std::string_view name) const;
    // The next piece of the body; nothing at its end.
    asio::awaitable<std::expected<std::optional<std::string>, ClientError>> next();

private:
    std::shared_ptr<detail::Transfer> t_;
    std::shared_ptr<detail::CurlLoop> loop_;
    unsigned status_ = 0;
    Headers headers_;
};

// An HTTP client on libcurl. Transfers run on one thread of the client's own that drives curl's multi
// interface; coroutines await them without blocking a worker. No redirects are followed unless asked.
class HttpClient {
public:
    explicit HttpClient(ClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    asio::awaitable<std::expected<ClientResponse, ClientError>> send(ClientRequest req);
    // Resolves once the status and headers are in.
    asio::awaitable<std::expected<ResponseStream, ClientError>> send_streaming(ClientRequest req);

private:
    std::expected<std::shared_ptr<detail::Transfer>, ClientError> prepare(ClientRequest req, bool streaming);

    ClientOptions options_;
    std::shared_ptr<detail::CurlLoop> loop_;
};

}  // namespace korvane::platform::http
