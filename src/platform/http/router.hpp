#pragma once

#include "platform/http/message.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::platform::records {
struct RecordType;
struct ValueShape;
}  // namespace korvane::platform::records

namespace korvane::platform::http {

using Handler = std::function<asio::awaitable<Response>(Request&)>;

// The rest of the stack below a layer.
class Next {
public:
    explicit Next(std::shared_ptr<const Handler> h) : h_(std::move(h)) {}
    asio::awaitable<Response> operator()(Request& r) const { return (*h_)(r); }

private:
    std::shared_ptr<const Handler> h_;
};

using Layer = std::function<asio::awaitable<Response>(Request&, Next)>;

// Wraps one handler in a layer, for a layer that belongs to a single route.
Handler layered(Handler h, Layer l);

// What a typed handler takes and answers, recorded when the route is built; the API document is
// generated from it.
struct RouteDoc {
    const records::RecordType* path = nullptr;
    const records::RecordType* query = nullptr;
    const records::ValueShape* body = nullptr;
    const records::ValueShape* response = nullptr;
    bool any_success_status = false;  // the handler chooses its 2xx status
};

// A handler with its description (see typed.hpp).
struct Route {
    Handler handler;
    std::shared_ptr<const RouteDoc> doc;

    // Wraps this route alone in a layer.
    Route layer(Layer l) && {
        handler = layered(std::move(handler), std::move(l));
        return std::move(*this);
    }
};

struct RouteInfo {
    verb method;
    std::string_view path;
    const RouteDoc* doc;  // null for handlers without a description
};

// Body limit of routes that set none.
inline constexpr std::size_t default_body_limit = 2 * 1024 * 1024;

struct RouteMatch {
    const Handler* handler = nullptr;
    std::size_t body_limit = default_body_limit;
    std::vector<std::pair<std::string, std::string>> params;
};

class CompiledRouter;

// Routes by method and path. Patterns are literal segments, one-segment parameters ("{id}" or ":id")
// and a last segment taking the rest of the path ("{*rest}" or "*rest", one segment or more).
// A literal segment wins over a parameter, a parameter over a rest. An unknown path answers 404 with
// an empty body; a known path with another method 405 with an empty body and `Allow`; GET routes also
// serve HEAD; a route for any method never answers 405.
// Layers wrap what the router holds when they are added, the fallback included. Overlapping routes are
// a programming error and throw std::logic_error.
class Router {
public:
    Router();

    Router& route(verb method, std::string_view path, Handler h);
    Router& get(std::string_view path, Handler h) { return route(verb::get, path, std::move(h)); }
    Router& post(std::string_view path, Handler h) { return route(verb::post, path, std::move(h)); }
    Router& put(std::string_view path, Handler h) { return route(verb::put, path, std::move(h)); }
    Router& patch(std::string_view path, Handler h) { return route(verb::patch, path, std::move(h)); }
    Router& del(std::string_view path, Handler h) { return route(verb::delete_, path, std::move(h)); }

    // With its own body limit (SIZE_MAX: none).
    Router& route(verb method, std::string_view path, Handler h, std::size_t body_limit);
    Router& route(verb method, std::string_view path, Route r, std::size_t body_limit);
    // Every method goes to `h`.
    Router& any(std::string_view path, Handler h);

    Router& route(verb method, std::string_view path, Route r);
    Router& get(std::string_view path, Route r) { return route(verb::get, path, std::move(r)); }
    Router& post(std::string_view path, Route r) { return route(verb::post, path, std::move(r)); }
    Router& put(std::string_view path, Route r) { return route(verb::put, path, std::move(r)); }
    Router& patch(std::string_view path, Route r) { return route(verb::patch, path, std::move(r)); }
    Router& del(std::string_view path, Route r) { return route(verb::delete_, path, std::move(r)); }

    // Mounts every route of `sub` under `prefix` ("/api/v1"); `sub`'s fallback is not carried over.
    Router& nest(std::string_view prefix, Router sub);
    // Takes every route of `other`; its fallback too when it set one.
    Router& merge(Router other);
    Router& fallback(Handler h);
    Router& layer(Layer l);
    // Sets the body limit of the routes present that have none of their own.
    Router& body_limit(std::size_t bytes);

    std::shared_ptr<const CompiledRouter> compile() const;
    // Every route in the order added, for the API document.
    std::vector<RouteInfo> routes() const;

private:
    struct MethodRoute {
        verb method;
        std::shared_ptr<const Handler> handler;
        std::optional<std::size_t> limit;
        std::shared_ptr<const RouteDoc> doc;
        bool any = false;  // every method
    };
    struct Endpoint {
        std::string pattern;
        std::vector<MethodRoute> methods;
        std::shared_ptr<std::string> allow;  // shared with the 405 handler
        std::shared_ptr<const Handler> not_allowed;
    };
    friend class CompiledRouter;

    Endpoint& endpoint(const std::string& pattern);
    void add(std::string pattern, MethodRoute r);

    std::vector<Endpoint> endpoints_;
    std::shared_ptr<const Handler> fallback_;
    bool custom_fallback_ = false;
};

class CompiledRouter {
public:
    explicit CompiledRouter(const Router& r);
    ~CompiledRouter();
    RouteMatch resolve(verb method, std::string_view path) const;

private:
    struct Node;
    std::vector<Router::Endpoint> endpoints_;
    struct ParamPosition {
        std::size_t segment;
        std::string name;
        bool rest;
    };
    std::vector<std::vector<ParamPosition>> param_positions_;
    std::unique_ptr<Node> root_;
    std::shared_ptr<const Handler> fallback_;
};

}  // namespace korvane::platform::http
