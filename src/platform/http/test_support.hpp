// Test helpers: a runtime, a server on an ephemeral loopback port and a blocking raw client.
#pragma once

#include "platform/async/async.hpp"
#include "platform/http/http.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>

namespace korvane::platform::http::testing {

using namespace std::chrono_literals;
using async::Task;

inline async::Runtime& rt() {
    static async::Runtime r(async::Runtime::Options{.workers = 4, .blocking_threads = 4});
    return r;
}

struct TestServer {
    explicit TestServer(const Router& r, ServerOptions options = {}) {
        auto s = Server::bind(rt().executor(), "127.0.0.1:0", r, options);
        if (!s) throw std::runtime_error(s.error().message());
        server = *s;
        server->start();
        port = server->local_endpoint().port();
    }
    ~TestServer() {
        if (!stopped) rt().block_on(server->shutdown(std::chrono::seconds(1)));
    }
    DrainOutcome stop(std::optional<async::Clock::duration> deadline) {
        stopped = true;
        return rt().block_on(server->shutdown(deadline));
    }
    std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }

    std::shared_ptr<Server> server;
    unsigned short port = 0;
    bool stopped = false;
};

struct ClientReply {
    unsigned status = 0;
    bhttp::fields headers;
    std::string body;
    std::string header(field f) const { return std::string(headers[f]); }
};

// One blocking connection to the test server.
class RawClient {
public:
    explicit RawClient(unsigned short port) : sock_(io_) {
        sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        // A server that never answers fails the test instead of hanging it.
        timeval tv{.tv_sec = 20, .tv_usec = 0};
        ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    ClientReply request(verb method, std::string_view target, std::string body = {}, bhttp::fields extra = {}) {
        bhttp::request<bhttp::string_body> req(method, target, 11);
        for (const auto& f : extra) req.set(f.name_string(), f.value());
        req.set(field::host, "127.0.0.1");
        req.body() = std::move(body);
        if (!req.body().empty() || method == verb::post || method == verb::put) req.prepare_payload();
        bhttp::write(sock_, req);
        return read_reply(method == verb::head);
    }

    ClientReply read_reply(bool head = false) {
        bhttp::response_parser<bhttp::string_body> p;
        p.body_limit(boost::none);
        if (head) p.skip(true);
        bhttp::read(sock_, buf_, p);
        ClientReply r;
        r.status = p.get().result_int();
        r.headers = p.get().base();
        r.body = p.get().body();
        return r;
    }

    void send_raw(std::string_view bytes) { asio::write(sock_, asio::buffer(bytes)); }

    // Reads until `needle` appears in what has arrived; returns all of it.
    std::string read_until(std::string_view needle) {
        for (;;) {
            if (auto p = raw_.find(needle); p != std::string::npos) return raw_;
            char b[4096];
            boost::system::error_code ec;
            auto n = sock_.read_some(asio::buffer(b), ec);
            if (ec) return raw_;
            raw_.append(b, n);
        }
    }
    // Reads until the server closes the connection.
    std::string read_to_end() {
        for (;;) {
            char b[4096];
            boost::system::error_code ec;
            auto n = sock_.read_some(asio::buffer(b), ec);
            if (ec) return raw_;
            raw_.append(b, n);
        }
    }
    void close() {
        boost::system::error_code ec;
        sock_.close(ec);
    }

private:
    asio::io_context io_;
    tcp::socket sock_;
    beast::flat_buffer buf_;
    std::string raw_;
};

inline ClientReply fetch(unsigned short port, verb method, std::string_view target, std::string body = {},
                   bhttp::fields extra = {}) {
    RawClient c(port);
    return c.request(method, target, std::move(body), std::move(extra));
}

inline bhttp::fields fields(std::initializer_list<std::pair<std::string, std::string>> list) {
    bhttp::fields f;
    for (const auto& [k, v] : list) f.insert(k, v);
    return f;
}

}  // namespace korvane::platform::http::testing
