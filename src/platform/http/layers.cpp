#include "platform/http/layers.hpp"

#include "platform/http/errors.hpp"
#include "platform/http/extract.hpp"
#include "platform/logging/logging.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <random>

namespace korvane::platform::http {

std::optional<std::string> accept_request_id(std::string_view v) {
    if (v.size() < 8 || v.size() > 64) return std::nullopt;
    for (char ch : v) {
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
        if (!ok) return std::nullopt;
    }
    return std::string(v);
}

std::string random_request_id() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{:016x}{:016x}", rng(), rng());
}

namespace {

// Runs every piece of work of a task with the request id set, so that the id follows the task
// across suspensions and worker threads and never leaks into other tasks of the same thread.
class RequestIdExecutor {
public:
    RequestIdExecutor(async::Executor inner, std::shared_ptr<const std::string> id)
        : inner_(std::move(inner)), id_(std::move(id)) {}

    asio::execution_context& query(asio::execution::context_t) const noexcept {
        return asio::query(inner_, asio::execution::context);
    }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.possibly;
    }
    RequestIdExecutor require(asio::execution::blocking_t::never_t p) const {
        return RequestIdExecutor(asio::require(inner_, p), id_);
    }
    RequestIdExecutor prefer(asio::execution::blocking_t::possibly_t p) const {
        return RequestIdExecutor(asio::prefer(inner_, p), id_);
    }
    RequestIdExecutor prefer(asio::execution::outstanding_work_t::tracked_t p) const {
        return RequestIdExecutor(asio::prefer(inner_, p), id_);
    }
    RequestIdExecutor prefer(asio::execution::outstanding_work_t::untracked_t p) const {
        return RequestIdExecutor(asio::prefer(inner_, p), id_);
    }
    RequestIdExecutor prefer(asio::execution::relationship_t::fork_t p) const {
        return RequestIdExecutor(asio::prefer(inner_, p), id_);
    }
    RequestIdExecutor prefer(asio::execution::relationship_t::continuation_t p) const {
        return RequestIdExecutor(asio::prefer(inner_, p), id_);
    }

    template <class F>
    void execute(F f) const {
        inner_.execute([f = std::move(f), id = id_]() mutable {
            logging::RequestIdScope scope(*id);
            std::move(f)();
        });
    }

    friend bool operator==(const RequestIdExecutor& a, const RequestIdExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.id_ == b.id_;
    }
    friend bool operator!=(const RequestIdExecutor& a, const RequestIdExecutor& b) noexcept { return !(a == b); }

private:
    async::Executor inner_;
    std::shared_ptr<const std::string> id_;
};

}  // namespace

asio::awaitable<Response> next_with_request_id(std::string id, Request& req, Next next) {
    auto here = co_await asio::this_coro::executor;
    async::Executor scoped = RequestIdExecutor(here, std::make_shared<const std::string>(std::move(id)));
    auto inner = next(req);
    co_return co_await asio::co_spawn(scoped, std::move(inner), asio::use_awaitable);
}

Layer request_log(RequestLogOptions options) {
    auto o = std::make_shared<const RequestLogOptions>(std::move(options));
    return [o](Request& req, Next next) -> asio::awaitable<Response> {
        auto t0 = std::chrono::steady_clock::now();
        std::optional<std::string> id;
        if (auto h = req.header(o->header)) id = accept_request_id(*h);
        if (!id) id = o->generate();
        req.set_extension(RequestId{*id});
        Response res = co_await next_with_request_id(*id, req, std::move(next));
        res.headers.set(o->header, *id);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        if (logging::enabled(logging::Level::Info, o->target)) {
            logging::info(o->target, "request",
                          {{"method", std::string(req.method_string())},
                           {"path", std::string(req.path())},
                           {"status", static_cast<unsigned>(res.code)},
                           {"ms", ms},
                           {"request_id", *id}});
        }
        co_return res;
    };
}

bool is_loopback_peer(const asio::ip::address& a) {
    if (a.is_loopback()) return true;
    // An IPv4 peer on a dual-stack socket shows as ::ffff:127.x.y.z.
    return a.is_v6() && a.to_v6().is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
}

Layer loopback_only() {
    return [](Request& req, Next next) -> asio::awaitable<Response> {
        if (!is_loopback_peer(req.remote().address())) {
            co_return error_response(ErrorReply{
                status::forbidden, "forbidden",
                "this service has no token configured and only answers clients on this machine", std::nullopt});
        }
        co_return co_await next(req);
    };
}

void log_loopback_only(std::string_view service, std::string_view address) {
    logging::warn("korvane::platform::http",
                  fmt::format("{} has no token configured: it answers only clients on this machine", service),
                  {{"address", std::string(address)}});
}

}  // namespace korvane::platform::http

namespace korvane::platform::http {

Layer refuse_declared_oversize() {
    return [](Request& r, Next next) -> asio::awaitable<Response> {
        if (auto cl = r.header(field::content_length)) {
            std::uint64_t n = 0;
            bool digits = !cl->empty();
            for (char ch : *cl) {
                if (ch < '0' || ch > '9' || n > (UINT64_MAX - 9) / 10) {
                    digits = false;
                    break;
                }
                n = n * 10 + static_cast<std::uint64_t>(ch - '0');
            }
            if (digits && n > r.body_limit()) {
                co_return body_rejection(BodyError{true, "length limit exceeded"});
            }
        }
        co_return co_await next(r);
    };
}

}  // namespace korvane::platform::http
