#pragma once

#include "platform/async/sync.hpp"
#include "platform/base/error.hpp"
#include "platform/http/router.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>

namespace korvane::platform::http {

// Limits that keep slow or idle clients from holding connections.
struct ServerOptions {
    std::size_t header_limit = 64 * 1024;
    // A new connection, and a request once its first byte arrived, must deliver the whole header within this.
    std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
    // How long a kept-alive connection may wait for its next request.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
    // Header and body of one request must arrive within this, counted from its first byte. Handlers
    // that run longer after reading the body, and streamed answers, are not cut.
    std::chrono::milliseconds request_timeout = std::chrono::minutes(5);
    // Connections beyond this many are closed as soon as they are accepted.
    std::size_t max_connections = 10000;
};

enum class DrainOutcome { drained, deadline_elapsed };

// An HTTP/1.1 server: one coroutine per connection, keep-alive, streamed responses, graceful drain.
class Server : public std::enable_shared_from_this<Server> {
public:
    // Binds `address` ("127.0.0.1:8080", "[::1]:0") and prepares to serve `router`.
    static Result<std::shared_ptr<Server>> bind(async::Executor ex, std::string_view address, const Router& router,
                                                ServerOptions options = {});
    static Result<std::shared_ptr<Server>> bind(async::Executor ex, tcp::endpoint endpoint, const Router& router,
                                                ServerOptions options = {});
    ~Server();

    tcp::endpoint local_endpoint() const { return local_; }
    // Starts accepting connections.
    void start();
    // Stops accepting, closes idle connections and lets requests in flight finish; streams and
    // requests still open at the deadline are then closed. Without a deadline it waits for all.
    asio::awaitable<DrainOutcome> shutdown(std::optional<async::Clock::duration> deadline);
    // Waits until a shutdown has completed.
    asio::awaitable<void> wait();
    std::size_t connection_count() const;

    struct Connection;

private:
    Server(async::Executor ex, tcp::acceptor acceptor, std::shared_ptr<const CompiledRouter> router, ServerOptions o);
    async::Executor connection_executor();
    asio::awaitable<void> accept_loop();
    void adopt(tcp::socket sock, async::Executor conn_ex);
    asio::awaitable<void> serve(std::shared_ptr<Connection> c);
    void forget(const std::shared_ptr<Connection>& c);
    static void watch(std::shared_ptr<Connection> c);

    async::Executor ex_;
    asio::strand<async::Executor> accept_strand_;
    async::Runtime* pinned_rt_ = nullptr;  // set when `ex_` is the current runtime's shared context
    tcp::acceptor acceptor_;
    tcp::endpoint local_;
    std::shared_ptr<const CompiledRouter> router_;
    ServerOptions options_;
    std::atomic<bool> draining_{false};
    mutable std::mutex mu_;
    std::unordered_set<std::shared_ptr<Connection>> conns_;
    async::Event all_closed_;
    async::Event stopped_;
};

// Parses "host:port" with an IPv4 address or a bracketed IPv6 one.
Result<tcp::endpoint> parse_endpoint(std::string_view address);

}  // namespace korvane::platform::http
