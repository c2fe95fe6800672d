#include "platform/service/serve.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include "platform/service/events.hpp"

namespace korvane::platform::service {
namespace {

namespace async = platform::async;
namespace http = platform::http;
using async::Task;
using http::tcp;

std::string replace_placeholder(std::string text, std::string_view value) {
    if (auto p = text.find("{}"); p != std::string::npos) text.replace(p, 2, value);
    return text;
}

async::Executor server_executor() {
    // Not the caller's executor: that may be a strand, which would serialise every connection.
    return async::Runtime::current()->executor();
}

// Host names allowed: every address the name resolves to is tried in order.
Task<Result<std::shared_ptr<http::Server>>> bind_resolved(const std::string& text, const http::Router& router) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) co_return failf("invalid socket address: {}", text);
    std::string host = text.substr(0, colon);
    std::string port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto resolve = [host, port]() -> std::pair<boost::system::error_code, std::vector<tcp::endpoint>> {
        boost::asio::io_context io;
        tcp::resolver r(io);
        boost::system::error_code ec;
        auto found = r.resolve(host, port, tcp::resolver::numeric_service, ec);
        std::vector<tcp::endpoint> eps;
        if (!ec)
            for (const auto& e : found) eps.push_back(e.endpoint());
        return {ec, eps};
    };
    auto [ec, eps] = co_await async::blocking(std::move(resolve));
    if (ec) co_return failf("resolve {}: {}", text, ec.message());
    std::optional<Error> last;
    for (const auto& ep : eps) {
        auto s = http::Server::bind(server_executor(), ep, router);
        if (s) co_return *s;
        last = s.error();
    }
    if (last) co_return std::unexpected(*last);
    co_return failf("resolve {}: no addresses", text);
}

Task<Status> serve_bound(std::shared_ptr<http::Server> server, std::optional<CtrlCListener> listener,
                         ShutdownMode mode, async::Clock::duration grace) {
    if (mode == ShutdownMode::graceful) co_return co_await serve_until_ctrl_c(std::move(server), *listener);
    if (mode == ShutdownMode::grace) co_return co_await serve_until_shutdown(std::move(server), *listener, grace);
    server->start();
    co_await server->wait();
    co_return Status{};
}

// The address as configured: a port of 0 is announced as 0.
void announce(ServeOptions& o, const std::optional<tcp::endpoint>& parsed) {
    const std::string addr = parsed ? socket_address_text(*parsed) : o.bind;
    if (o.listening_message) {
        std::vector<logging::Field> fields;
        fields.push_back({parsed ? "addr" : "bind", addr});
        for (auto& f : o.log_fields) fields.push_back(std::move(f));
        logging::info("korvane::services::" + o.service, *o.listening_message, fields);
    }
    ServiceEvent ready{.type = "service.ready", .message = replace_placeholder(o.ready_message, addr)};
    ready.details["bind"] = addr;
    for (auto& [k, v] : o.ready_details.items()) ready.details[k] = v;
    emit_service_event(std::move(ready));
}

}  // namespace

std::string socket_address_text(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

Task<Status> serve_until_ctrl_c(std::shared_ptr<http::Server> server, CtrlCListener listener) {
    server->start();
    co_await wait_for_ctrl_c(listener);
    co_await server->shutdown(std::nullopt);
    co_return Status{};
}

Task<Status> serve_until_shutdown(std::shared_ptr<http::Server> server, CtrlCListener listener,
                                  async::Clock::duration grace) {
    auto [writer, reader] = shutdown_flag();
    auto notifier = async::spawn(server_executor(), notify_shutdown_waiters(std::move(writer), listener));
    server->start();
    co_await wait_for_shutdown(reader);
    auto outcome = co_await server->shutdown(grace);
    if (!notifier.is_finished()) notifier.abort();
    if (outcome == http::DrainOutcome::deadline_elapsed) {
        double secs = std::chrono::duration<double>(grace).count();
        logging::warn("korvane::services", "graceful shutdown deadline elapsed; closing long-lived connections",
                      {{"grace_secs", secs}});
    }
    co_return Status{};
}

Task<Status> serve_service(ServeOptions o, http::Router router) {
    std::optional<tcp::endpoint> parsed;
    if (!o.resolve_host_names) {
        auto ep = http::parse_endpoint(o.bind);
        if (!ep) {
            if (o.parse_context.empty()) co_return std::unexpected(ep.error());
            co_return std::unexpected(with_context(std::move(ep), o.parse_context).error());
        }
        parsed = *ep;
    }
    // Before binding, so a missing listener fails the start instead of passing for an interrupt.
    std::optional<CtrlCListener> listener;
    if (o.shutdown != ShutdownMode::never) {
        auto l = listen_for_ctrl_c();
        if (!l) co_return std::unexpected(l.error());
        listener = *l;
    }
    std::shared_ptr<http::Server> server;
    if (parsed) {
        auto s = http::Server::bind(server_executor(), *parsed, router);
        if (!s) co_return std::unexpected(s.error());
        server = *s;
    } else {
        auto s = co_await bind_resolved(o.bind, router);
        if (!s) co_return std::unexpected(s.error());
        server = *s;
    }

    announce(o, parsed);

    Status served = co_await serve_bound(std::move(server), listener, o.shutdown, o.grace);
    if (!served && !o.serve_context.empty()) served = with_context(std::move(served), o.serve_context);
    co_return served;
}

}  // namespace korvane::platform::service
