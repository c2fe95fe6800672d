#include "services/api/server.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <fmt/format.h>

#include "event_log/event_log.hpp"
#include "platform/http/compression.hpp"
#include "platform/http/errors.hpp"
#include "platform/http/layers.hpp"
#include "platform/http/openapi.hpp"
#include "platform/http/server.hpp"
#include "platform/logging/logging.hpp"
#include "platform/service/events.hpp"
#include "platform/service/serve.hpp"
#include "platform/service/shutdown.hpp"
#include "services/api/auth_hooks.hpp"
#include "services/api/auto_start.hpp"
#include "services/api/housekeeping.hpp"
#include "services/api/request_log.hpp"
#include "services/api/routes.hpp"
#include "services/api/state.hpp"

namespace korvane::api {

namespace {

namespace http = platform::http;
namespace async = platform::async;
namespace service = platform::service;
using async::Task;
using http::tcp;

constexpr std::string_view log_target = "korvane::services::api";
constexpr auto grace = std::chrono::seconds(15);

http::Response forbidden(std::string message) {
    return http::error_response(http::ErrorReply{http::status::forbidden, "forbidden", std::move(message), std::nullopt});
}

// The host part of a Host header or an origin's authority: "[::1]:80" gives "::1", "a:80" gives "a".
std::string_view host_of(std::string_view authority) {
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        return close == std::string_view::npos ? std::string_view() : authority.substr(1, close - 1);
    }
    auto colon = authority.find(':');
    return colon == std::string_view::npos ? authority : authority.substr(0, colon);
}

bool loopback_host(std::string_view host, const tcp::endpoint& bound) {
    if (boost::algorithm::iequals(host, "localhost")) return true;
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) return false;
    return http::is_loopback_peer(a) || (!bound.address().is_unspecified() && a == bound.address());
}

bool safe_method(http::verb m) {
    return m == http::verb::get || m == http::verb::head || m == http::verb::options || m == http::verb::trace;
}

// The authority of an Origin value ("http://host:port"), empty for "null" or anything unusual.
std::string_view origin_authority(std::string_view origin) {
    auto scheme = origin.find("://");
    if (scheme == std::string_view::npos) return {};
    auto rest = origin.substr(scheme + 3);
    auto slash = rest.find('/');
    return slash == std::string_view::npos ? rest : rest.substr(0, slash);
}

http::Router docs_router(std::shared_ptr<const std::string> document) {
    http::Router r;
    r.get("/api-docs/openapi.json", [document](http::Request&) -> http::asio::awaitable<http::Response> {
        co_return http::Response::json(*document);
    });
    // Plain pages that show the document; they load no script from elsewhere.
    auto page = [](std::string title, std::string url) {
        auto html = std::make_shared<const std::string>(fmt::format(
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>{0}</title></head><body>"
            "<h1>{0}</h1><p>The API document: <a href=\"{1}\">{1}</a></p><pre id=\"doc\"></pre>"
            "<script>fetch('{1}').then(r=>r.json()).then(d=>{{document.getElementById('doc').textContent="
            "JSON.stringify(d,null,2)}})</script></body></html>",
            title, url));
        return [html](http::Request&) -> http::asio::awaitable<http::Response> {
            http::Response res(http::status::ok);
            res.body = *html;
            res.set(http::field::content_type, "text/html; charset=utf-8");
            co_return res;
        };
    };
    r.get("/docs", page("Korvane API", "../api-docs/openapi.json"));
    r.get("/docs/", page("Korvane API", "../api-docs/openapi.json"));
    r.get("/rapidoc", page("Korvane API", "api-docs/openapi.json"));
    return r;
}

}  // namespace

http::Layer no_auth_listener_checks(tcp::endpoint bound) {
    return [bound](http::Request& req, http::Next next) -> http::asio::awaitable<http::Response> {
        if (!http::is_loopback_peer(req.remote().address())) {
            co_return forbidden(
                "this server runs without authentication (--no-auth) and only answers clients on this machine");
        }
        if (auto host = req.header(http::field::host); host && !loopback_host(host_of(*host), bound)) {
            co_return forbidden("this server runs without authentication (--no-auth) and only answers requests "
                                "addressed to a loopback host");
        }
        if (!safe_method(req.method())) {
            auto site = req.header("sec-fetch-site");
            bool cross = site && *site != "same-origin" && *site != "none";
            if (auto origin = req.header(http::field::origin); origin && !cross) {
                auto authority = origin_authority(*origin);
                auto host = req.header(http::field::host);
                cross = authority.empty() || !host || !boost::algorithm::iequals(authority, *host);
            }
            if (cross) co_return forbidden("cross-site request blocked: Origin does not match the request host");
        }
        co_return co_await next(req);
    };
}

Result<http::Router> api_application(const std::shared_ptr<ApiState>& state, const tcp::endpoint& bound) {
    http::Router app;
    app.nest(api_prefix, api_router(state));
    auto doc = http::openapi_document(app, http::ApiInfo{"Korvane API", state->version});
    if (!doc) return std::unexpected(std::move(doc.error()).context("api document"));
    app.merge(docs_router(std::make_shared<const std::string>(doc->dump())));
    app.layer(auth_layers(state).resolve_caller);
    if (event_log::queue_open()) app.layer(request_log_layer());
    app.layer(http::compression());
    if (!state->auth_enabled) app.layer(no_auth_listener_checks(bound));
    return app;
}

Task<Status> run_api_server(ApiArgs args) {
    std::shared_ptr<ApiState> state;
    {
        auto build = [&args] { return ApiState::build(args); };
        auto built = co_await async::blocking(std::move(build));
        if (!built) co_return std::unexpected(std::move(built.error()));
        state = std::move(*built);
    }
    tcp::endpoint bound;
    {
        auto ep = http::parse_endpoint(args.bind);
        if (!ep) co_return std::unexpected(std::move(ep.error()));
        bound = *ep;
    }
    std::optional<http::Router> app;
    {
        auto a = api_application(state, bound);
        if (!a) co_return std::unexpected(std::move(a.error()));
        app.emplace(std::move(*a));
    }
    // Before binding, so a missing signal listener fails the start instead of passing for a stop.
    std::optional<service::CtrlCListener> listener;
    {
        auto l = service::listen_for_ctrl_c();
        if (!l) co_return std::unexpected(std::move(l.error()));
        listener = *l;
    }
    std::shared_ptr<http::Server> server;
    {
        auto s = http::Server::bind(async::Runtime::current()->executor(), bound, *app);
        if (!s) co_return std::unexpected(std::move(s.error()));
        server = *s;
    }
    app.reset();
    const std::string addr = service::socket_address_text(server->local_endpoint());
    if (!state->auth_enabled) {
        logging::warn(log_target,
                      "authentication is off (--no-auth): every request acts as the built-in user, so only clients "
                      "on this machine are answered",
                      {{"addr", addr}});
    }
    logging::info(log_target, "korvane api listening", {{"addr", addr}});
    {
        service::ServiceEvent ready{.type = "service.ready", .message = "api listening on " + addr};
        ready.details["bind"] = addr;
        service::emit_service_event(std::move(ready));
    }

    start_housekeeping(state);
    if (!state->settings.auto_start.empty()) start_auto_start(state->settings.auto_start, state);

    co_return co_await service::serve_until_shutdown(std::move(server), *listener, grace);
}

Task<Status> run_serve(ApiArgs args) {
    logging::info(log_target, "the UI server is not built into this binary yet; serving the API only");
    if (args.no_auth) {
        // Without authentication every request is the built-in user: never on every interface.
        auto ep = http::parse_endpoint(args.bind);
        if (ep && ep->address().is_unspecified()) {
            std::string loopback = ep->address().is_v6() ? "[::1]" : "127.0.0.1";
            args.bind = fmt::format("{}:{}", loopback, ep->port());
            logging::warn(log_target, "authentication is off: binding the loopback address instead of every interface",
                          {{"bind", args.bind}});
        }
    }
    co_return co_await run_api_server(std::move(args));
}

}  // namespace korvane::api
