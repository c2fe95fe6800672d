#include "platform/http/router.hpp"

#include <fmt/format.h>

#include <map>
#include <stdexcept>

namespace korvane::platform::http {

namespace {

std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::size_t start = 0;
    for (;;) {
        auto slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

// "{name}" or ":name": one segment.
bool is_param(std::string_view seg) {
    if (seg.size() >= 2 && seg.front() == ':') return true;
    return seg.size() >= 3 && seg.front() == '{' && seg.back() == '}' && seg[1] != '*';
}
// "{*name}" or "*name": the rest of the path, one segment or more; only as the last segment.
bool is_rest(std::string_view seg) {
    if (seg.size() >= 2 && seg.front() == '*') return true;
    return seg.size() >= 4 && seg.substr(0, 2) == "{*" && seg.back() == '}';
}
std::string_view param_name(std::string_view seg) {
    if (seg.front() == ':' || seg.front() == '*') return seg.substr(1);
    return seg.substr(seg[1] == '*' ? 2 : 1, seg.size() - (seg[1] == '*' ? 3 : 2));
}

// The pattern with parameter names blanked, so "/a/{x}" and "/a/{y}" compare equal.
std::string shape(std::string_view pattern) {
    std::string out;
    for (auto seg : split_path(pattern)) {
        out += '/';
        out += is_rest(seg) ? std::string_view("{*}") : is_param(seg) ? std::string_view("{}") : seg;
    }
    return out;
}

std::string join_prefix(std::string_view prefix, std::string_view path) {
    std::string p(prefix);
    while (!p.empty() && p.back() == '/') p.pop_back();
    if (path == "/" || path.empty()) return p.empty() ? "/" : p;
    return p + std::string(path);
}

std::shared_ptr<const Handler> wrap(const std::shared_ptr<const Layer>& layer, std::shared_ptr<const Handler> inner) {
    return std::make_shared<const Handler>(
        [layer, inner = std::move(inner)](Request& r) { return (*layer)(r, Next(inner)); });
}

std::string method_name(verb m) { return std::string(bhttp::to_string(m)); }

}  // namespace

Handler layered(Handler h, Layer l) {
    auto layer = std::make_shared<const Layer>(std::move(l));
    return *wrap(layer, std::make_shared<const Handler>(std::move(h)));
}

Router::Router() {
    fallback_ = std::make_shared<const Handler>(
        [](Request&) -> asio::awaitable<Response> { co_return Response::empty(status::not_found); });
}

Router::Endpoint& Router::endpoint(const std::string& pattern) {
    if (pattern.empty() || pattern.front() != '/') throw std::logic_error("route path must start with '/': " + pattern);
    auto segs = split_path(pattern);
    for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
        if (is_rest(segs[i])) throw std::logic_error("a rest segment must end the route path: " + pattern);
    }
    auto s = shape(pattern);
    for (auto& e : endpoints_) {
        if (shape(e.pattern) == s) {
            if (e.pattern != pattern) {
                throw std::logic_error(fmt::format("route `{}` conflicts with `{}`", pattern, e.pattern));
            }
            return e;
        }
    }
    Endpoint e;
    e.pattern = pattern;
    e.allow = std::make_shared<std::string>();
    e.not_allowed = std::make_shared<const Handler>([allow = e.allow](Request&) -> asio::awaitable<Response> {
        Response r(status::method_not_allowed);
        r.headers.set(field::allow, *allow);
        co_return r;
    });
    endpoints_.push_back(std::move(e));
    return endpoints_.back();
}

void Router::add(std::string pattern, MethodRoute r) {
    auto& e = endpoint(pattern);
    for (const auto& m : e.methods) {
        if (m.any || r.any || m.method == r.method) {
            throw std::logic_error(fmt::format("overlapping method route: {} {}", method_name(r.method), pattern));
        }
    }
    e.methods.push_back(std::move(r));
    std::string allow;
    for (const auto& m : e.methods) {
        if (!allow.empty()) allow += ',';
        if (m.any) continue;
        allow += method_name(m.method);
        if (m.method == verb::get) allow += ",HEAD";
    }
    *e.allow = allow;
}

Router& Router::route(verb method, std::string_view path, Handler h) {
    add(std::string(path), MethodRoute{method, std::make_shared<const Handler>(std::move(h)), std::nullopt, nullptr});
    return *this;
}

Router& Router::any(std::string_view path, Handler h) {
    add(std::string(path), MethodRoute{verb::unknown, std::make_shared<const Handler>(std::move(h)), std::nullopt,
                                       nullptr, true});
    return *this;
}

Router& Router::route(verb method, std::string_view path, Handler h, std::size_t limit) {
    add(std::string(path), MethodRoute{method, std::make_shared<const Handler>(std::move(h)), limit, nullptr});
    return *this;
}

Router& Router::route(verb method, std::string_view path, Route r, std::size_t limit) {
    add(std::string(path),
        MethodRoute{method, std::make_shared<const Handler>(std::move(r.handler)), limit, std::move(r.doc)});
    return *this;
}

Router& Router::route(verb method, std::string_view path, Route r) {
    add(std::string(path),
        MethodRoute{method, std::make_shared<const Handler>(std::move(r.handler)), std::nullopt, std::move(r.doc)});
    return *this;
}

std::vector<RouteInfo> Router::routes() const {
    std::vector<RouteInfo> out;
    for (const auto& e : endpoints_) {
        for (const auto& m : e.methods) out.push_back(RouteInfo{m.method, e.pattern, m.doc.get()});
    }
    return out;
}

Router& Router::nest(std::string_view prefix, Router sub) {
    for (auto& e : sub.endpoints_) {
        auto full = join_prefix(prefix, e.pattern);
        bool fresh = true;
        for (const auto& have : endpoints_) fresh = fresh && shape(have.pattern) != shape(full);
        for (auto& m : e.methods) add(full, std::move(m));
        if (fresh) {
            // Keep the nested router's own 405 answer, its layers included.
            auto& mine = endpoint(full);
            mine.not_allowed = e.not_allowed;
            mine.allow = e.allow;
        }
    }
    return *this;
}

Router& Router::merge(Router other) {
    for (auto& e : other.endpoints_) {
        bool fresh = true;
        for (const auto& have : endpoints_) fresh = fresh && shape(have.pattern) != shape(e.pattern);
        for (auto& m : e.methods) add(e.pattern, std::move(m));
        if (fresh) {
            // Keep the merged router's own 405 answer, its layers (guards) included.
            auto& mine = endpoint(e.pattern);
            mine.not_allowed = e.not_allowed;
            mine.allow = e.allow;
        }
    }
    if (other.custom_fallback_) {
        if (custom_fallback_) throw std::logic_error("cannot merge two routers that both have a fallback");
        fallback_ = std::move(other.fallback_);
        custom_fallback_ = true;
    }
    return *this;
}

Router& Router::fallback(Handler h) {
    fallback_ = std::make_shared<const Handler>(std::move(h));
    custom_fallback_ = true;
    return *this;
}

Router& Router::layer(Layer l) {
    auto layer = std::make_shared<const Layer>(std::move(l));
    for (auto& e : endpoints_) {
        for (auto& m : e.methods) m.handler = wrap(layer, m.handler);
        e.not_allowed = wrap(layer, e.not_allowed);
    }
    fallback_ = wrap(layer, fallback_);
    return *this;
}

Router& Router::body_limit(std::size_t bytes) {
    for (auto& e : endpoints_) {
        for (auto& m : e.methods) {
            if (!m.limit) m.limit = bytes;
        }
    }
    return *this;
}

std::shared_ptr<const CompiledRouter> Router::compile() const { return std::make_shared<const CompiledRouter>(*this); }

struct CompiledRouter::Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
    std::unique_ptr<Node> param;
    std::unique_ptr<Node> rest;
    int endpoint = -1;
};

CompiledRouter::~CompiledRouter() = default;

CompiledRouter::CompiledRouter(const Router& r)
    : endpoints_(r.endpoints_), root_(std::make_unique<Node>()), fallback_(r.fallback_) {
    for (std::size_t i = 0; i < endpoints_.size(); ++i) {
        Node* n = root_.get();
        std::vector<ParamPosition> positions;
        auto segs = split_path(endpoints_[i].pattern);
        for (std::size_t k = 0; k < segs.size(); ++k) {
            auto seg = segs[k];
            if (is_rest(seg)) {
                positions.push_back(ParamPosition{k, std::string(param_name(seg)), true});
                if (!n->rest) n->rest = std::make_unique<Node>();
                n = n->rest.get();
            } else if (is_param(seg)) {
                positions.push_back(ParamPosition{k, std::string(param_name(seg)), false});
                if (!n->param) n->param = std::make_unique<Node>();
                n = n->param.get();
            } else {
                auto it = n->statics.find(seg);
                if (it == n->statics.end()) it = n->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
                n = it->second.get();
            }
        }
        n->endpoint = static_cast<int>(i);
        param_positions_.push_back(std::move(positions));
    }
}

namespace {
template <class Node>
int match(const Node* n, const std::vector<std::string_view>& segs, std::size_t k) {
    if (k == segs.size()) return n->endpoint;
    if (auto it = n->statics.find(segs[k]); it != n->statics.end()) {
        if (int e = match(it->second.get(), segs, k + 1); e >= 0) return e;
    }
    if (n->param && !segs[k].empty()) {
        if (int e = match(n->param.get(), segs, k + 1); e >= 0) return e;
    }
    // A rest segment takes what is left, when that is not empty.
    if (n->rest && n->rest->endpoint >= 0) {
        for (std::size_t i = k; i < segs.size(); ++i) {
            if (!segs[i].empty()) return n->rest->endpoint;
        }
    }
    return -1;
}
}  // namespace

RouteMatch CompiledRouter::resolve(verb method, std::string_view path) const {
    RouteMatch out;
    auto segs = split_path(path);
    int e = match(root_.get(), segs, 0);
    if (e < 0) {
        out.handler = fallback_.get();
        return out;
    }
    const auto& ep = endpoints_[static_cast<std::size_t>(e)];
    const Router::MethodRoute* found = nullptr;
    for (const auto& m : ep.methods) {
        if (m.any || m.method == method) found = &m;
    }
    if (!found && method == verb::head) {
        for (const auto& m : ep.methods) {
            if (m.method == verb::get) found = &m;
        }
    }
    if (!found) {
        out.handler = ep.not_allowed.get();
        return out;
    }
    out.handler = found->handler.get();
    if (found->limit) out.body_limit = *found->limit;
    for (const auto& [k, name, rest_of_path] : param_positions_[static_cast<std::size_t>(e)]) {
        if (!rest_of_path) {
            out.params.emplace_back(name, percent_decode(segs[k]));
            continue;
        }
        std::string rest;
        for (std::size_t i = k; i < segs.size(); ++i) {
            if (i > k) rest += '/';
            rest += percent_decode(segs[i]);
        }
        out.params.emplace_back(name, std::move(rest));
    }
    return out;
}

}  // namespace korvane::platform::http
