#include "platform/http/server.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>

#include "platform/text/text.hpp"
#include "platform/http/errors.hpp"
#include "platform/logging/logging.hpp"

#include <charconv>

namespace korvane::platform::http {

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// Unread request bodies up to this size are skipped so the connection can be reused.
constexpr std::size_t drain_limit = 64 * 1024;
constexpr std::size_t read_chunk = 64 * 1024;

}  // namespace

struct Server::Connection {
    Connection(tcp::socket s, async::Executor e) : socket(std::move(s)), ex(std::move(e)), timer(ex) {
        timer.expires_at(async::Clock::time_point::max());
    }
    tcp::socket socket;
    // Serialises everything on the connection: a single-threaded context of the runtime, or a strand.
    async::Executor ex;
    beast::flat_buffer buffer;
    asio::cancellation_signal signal;  // emitted on `ex` only
    bool idle = true;                  // touched on `ex` only
    // The connection is closed when the clock passes `deadline`. The timer is moved only to an earlier
    // time; a later deadline is picked up when it fires, so the usual extension costs no timer call.
    asio::steady_timer timer;
    async::Clock::time_point deadline = async::Clock::time_point::max();
    bool done = false;

    void close_by(async::Clock::time_point t) {
        deadline = t;
        if (t < timer.expiry()) timer.expires_at(t);
    }
    void no_deadline() { deadline = async::Clock::time_point::max(); }
};

namespace {

using Parser = bhttp::request_parser<bhttp::buffer_body>;

class ConnectionBody final : public BodySource {
public:
    ConnectionBody(Server::Connection& c, Parser& p, std::size_t limit, bool expect_continue)
        : c_(c), p_(p), limit_(limit), expect_continue_(expect_continue) {}

    asio::awaitable<BodyChunk> next_chunk() override {
        if (failed_) co_return std::unexpected(*failed_);
        if (p_.is_done()) co_return std::optional<std::string>();
        if (!started_) {
            started_ = true;
            if (auto cl = p_.content_length(); cl && *cl > limit_) co_return fail(true, "length limit exceeded");
            if (expect_continue_) {
                bhttp::response<bhttp::empty_body> cont(status::continue_, 11);
                auto [ec, n] = co_await bhttp::async_write(c_.socket, cont, tuple_awaitable);
                if (ec) co_return fail(false, ec.message());
            }
        }
        for (;;) {
            if (buf_.empty()) buf_.resize(read_chunk);
            p_.get().body().data = buf_.data();
            p_.get().body().size = buf_.size();
            auto [ec, n] = co_await bhttp::async_read_some(c_.socket, c_.buffer, p_, tuple_awaitable);
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) co_return fail(false, ec.message());
            std::size_t got = buf_.size() - p_.get().body().size;
            received_ += got;
            if (received_ > limit_) co_return fail(true, "length limit exceeded");
            if (p_.is_done()) c_.no_deadline();
            if (got > 0) co_return std::optional<std::string>(std::string(buf_.data(), got));
            if (p_.is_done()) co_return std::optional<std::string>();
        }
    }

    bool complete() const { return p_.is_done(); }
    bool failed() const { return failed_.has_value(); }
    // Whether the client may still be waiting for "100 Continue" before it sends the body.
    bool awaiting_continue() const { return expect_continue_ && !started_; }

    asio::awaitable<bool> skip_rest() {
        std::size_t skipped = 0;
        while (!p_.is_done() && !failed_) {
            auto c = co_await next_chunk();
            if (!c) co_return false;
            if (*c) skipped += (*c)->size();
            if (skipped > drain_limit) co_return false;
        }
        co_return !failed_;
    }

private:
    BodyChunk fail(bool too_large, std::string reason) {
        failed_ = BodyError{too_large, std::move(reason)};
        return std::unexpected(*failed_);
    }

    Server::Connection& c_;
    Parser& p_;
    std::size_t limit_;
    bool expect_continue_;
    bool started_ = false;
    std::size_t received_ = 0;
    std::vector<char> buf_;
    std::optional<BodyError> failed_;
};

bool no_body_status(status s) {
    auto code = static_cast<unsigned>(s);
    return (code >= 100 && code < 200) || code == 204 || code == 304;
}

asio::awaitable<bool> write_stream(Server::Connection& c, BodyStream& s, bool chunked) {
    for (;;) {
        auto piece = co_await s.next();
        if (!piece) break;
        if (piece->empty()) continue;
        boost::system::error_code ec;
        if (chunked) {
            std::tie(ec, std::ignore) =
                co_await asio::async_write(c.socket, bhttp::make_chunk(asio::buffer(*piece)), tuple_awaitable);
        } else {
            std::tie(ec, std::ignore) = co_await asio::async_write(c.socket, asio::buffer(*piece), tuple_awaitable);
        }
        if (ec) co_return false;
    }
    if (chunked) {
        auto [ec, n] = co_await asio::async_write(c.socket, bhttp::make_chunk_last(), tuple_awaitable);
        if (ec) co_return false;
    }
    co_return true;
}

// Finishes when the peer closes its side; it never consumes what the peer sends.
asio::awaitable<void> watch_peer(Server::Connection& c) {
    for (;;) {
        co_await c.socket.async_wait(tcp::socket::wait_read, asio::use_awaitable);
        boost::system::error_code ec;
        if (c.socket.available(ec) == 0 || ec) co_return;
        co_await async::sleep(std::chrono::hours(24));
    }
}

bool is_event_stream(const Response& r) {
    auto ct = r.content_type();
    return boost::algorithm::istarts_with(ct, "text/event-stream");
}

// Writes the response; false when the connection can no longer be used.
asio::awaitable<bool> write_response(Server::Connection& c, Response& res, unsigned version, bool head, bool keep_alive) {
    bhttp::response_header<> h(std::move(res.headers));
    h.result(res.code);
    h.version(version);
    if (res.stream && !head && !no_body_status(res.code)) {
        bool chunked = version >= 11;
        bhttp::response<bhttp::empty_body> msg(std::move(h));
        msg.erase(field::content_length);
        if (chunked) {
            msg.chunked(true);
        } else {
            keep_alive = false;
        }
        msg.keep_alive(keep_alive);
        bhttp::response_serializer<bhttp::empty_body> sr(msg);
        auto [ec, n] = co_await bhttp::async_write_header(c.socket, sr, tuple_awaitable);
        if (ec) co_return false;
        bool ok;
        if (is_event_stream(res)) {
            using namespace asio::experimental::awaitable_operators;
            auto r = co_await (write_stream(c, *res.stream, chunked) || watch_peer(c));
            ok = r.index() == 0 && std::get<0>(r);
        } else {
            ok = co_await write_stream(c, *res.stream, chunked);
        }
        co_return ok && keep_alive;
    }
    if (head || no_body_status(res.code)) {
        bhttp::response<bhttp::empty_body> msg(std::move(h));
        if (head && !res.stream && !no_body_status(res.code)) msg.content_length(res.body.size());
        msg.keep_alive(keep_alive);
        auto [ec, n] = co_await bhttp::async_write(c.socket, msg, tuple_awaitable);
        co_return !ec && keep_alive;
    }
    bhttp::response<bhttp::string_body> msg(std::move(h), std::move(res.body));
    msg.keep_alive(keep_alive);
    msg.prepare_payload();
    auto [ec, n] = co_await bhttp::async_write(c.socket, msg, tuple_awaitable);
    co_return !ec && keep_alive;
}

}  // namespace

Result<tcp::endpoint> parse_endpoint(std::string_view address) {
    std::string_view host, port;
    if (!address.empty() && address.front() == '[') {
        auto close = address.find(']');
        if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
            return failf("invalid socket address: {}", address);
        }
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
    } else {
        auto colon = address.rfind(':');
        if (colon == std::string_view::npos) return failf("invalid socket address: {}", address);
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
    }
    unsigned short p = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || ptr != port.data() + port.size() || port.empty()) {
        return failf("invalid socket address: {}", address);
    }
    boost::system::error_code aec;
    auto addr = asio::ip::make_address(std::string(host), aec);
    if (aec) return failf("invalid socket address: {}", address);
    return tcp::endpoint(addr, p);
}

Server::Server(async::Executor ex, tcp::acceptor acceptor, std::shared_ptr<const CompiledRouter> router, ServerOptions o)
    : ex_(ex), accept_strand_(asio::make_strand(ex)), acceptor_(std::move(acceptor)), router_(std::move(router)),
      options_(o) {
    local_ = acceptor_.local_endpoint();
    auto* rt = async::Runtime::current();
    if (rt && &asio::query(ex_, asio::execution::context) == static_cast<asio::execution_context*>(&rt->io())) {
        pinned_rt_ = rt;
    }
}

Server::~Server() {
    boost::system::error_code ec;
    acceptor_.close(ec);
}

Result<std::shared_ptr<Server>> Server::bind(async::Executor ex, std::string_view address, const Router& router,
                                             ServerOptions options) {
    KV_TRY(auto ep, parse_endpoint(address));
    return bind(std::move(ex), ep, router, options);
}

Result<std::shared_ptr<Server>> Server::bind(async::Executor ex, tcp::endpoint endpoint, const Router& router,
                                             ServerOptions options) {
    tcp::acceptor acc(ex);
    boost::system::error_code ec;
    acc.open(endpoint.protocol(), ec);
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(endpoint, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        return failf("bind {}:{}: {}", endpoint.address().to_string(), endpoint.port(), ec.message());
    }
    return std::shared_ptr<Server>(new Server(std::move(ex), std::move(acc), router.compile(), options));
}

void Server::start() {
    asio::co_spawn(accept_strand_, [self = shared_from_this()]() { return self->accept_loop(); }, asio::detached);
}

async::Executor Server::connection_executor() {
    // Where the runtime allows, a connection stays on one worker thread for its whole life.
    if (pinned_rt_) return pinned_rt_->pinned_executor();
    return asio::make_strand(ex_);
}

asio::awaitable<void> Server::accept_loop() {
    boost::system::error_code ignored;
    acceptor_.non_blocking(true, ignored);
    for (;;) {
        auto conn_ex = connection_executor();
        auto [ec, sock] = co_await acceptor_.async_accept(pinned_rt_ ? conn_ex : ex_, tuple_awaitable);
        for (;;) {
            if (draining_ || !acceptor_.is_open()) co_return;
            if (ec) break;
            adopt(std::move(sock), std::move(conn_ex));
            // Take what queued up meanwhile without a trip through the reactor per connection:
            // a burst of clients would otherwise wait in the backlog with their first request sent.
            conn_ex = connection_executor();
            sock = acceptor_.accept(pinned_rt_ ? conn_ex : ex_, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                ec = {};
                break;
            }
        }
        if (ec) {
            // Out of descriptors and similar: back off instead of spinning.
            co_await async::sleep(std::chrono::milliseconds(10));
        }
    }
}

void Server::adopt(tcp::socket sock, async::Executor conn_ex) {
    boost::system::error_code ignored;
    {
        std::lock_guard lk(mu_);
        if (conns_.size() >= options_.max_connections) {
            sock.close(ignored);
            return;
        }
    }
    sock.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Connection>(std::move(sock), std::move(conn_ex));
    {
        std::lock_guard lk(mu_);
        conns_.insert(c);
    }
    asio::dispatch(c->ex, [c, t = async::Clock::now() + options_.header_timeout] {
        c->close_by(t);
        watch(c);
    });
    auto self = shared_from_this();
    asio::co_spawn(c->ex, serve(c),
                   asio::bind_cancellation_slot(c->signal.slot(), asio::bind_executor(c->ex, [self, c](std::exception_ptr) {
                       self->forget(c);
                   })));
}

void Server::watch(std::shared_ptr<Connection> c) {
    auto* timer = &c->timer;
    timer->async_wait([c = std::move(c)](boost::system::error_code) mutable {
        if (c->done) return;
        if (async::Clock::now() >= c->deadline) {
            boost::system::error_code ec;
            c->socket.shutdown(tcp::socket::shutdown_both, ec);
            c->socket.close(ec);
            return;
        }
        // Moved earlier (the wait was cancelled), or fired before a deadline that was extended meanwhile.
        if (c->timer.expiry() != c->deadline) c->timer.expires_at(c->deadline);
        watch(std::move(c));
    });
}

void Server::forget(const std::shared_ptr<Connection>& c) {
    std::lock_guard lk(mu_);
    conns_.erase(c);
    if (conns_.empty() && draining_) all_closed_.set();
}

std::size_t Server::connection_count() const {
    std::lock_guard lk(mu_);
    return conns_.size();
}

asio::awaitable<void> Server::serve(std::shared_ptr<Connection> c) {
    boost::system::error_code ec;
    auto remote = c->socket.remote_endpoint(ec);
    try {
        for (bool first = true;; first = false) {
            c->idle = true;
            if (draining_) break;
            if (!first && c->buffer.size() == 0) {
                // Between requests only the idle time-out runs; the next one starts with its first byte.
                c->close_by(async::Clock::now() + options_.idle_timeout);
                auto [ec1, got] = co_await c->socket.async_read_some(
                    c->buffer.prepare(beast::read_size(c->buffer, read_chunk)), tuple_awaitable);
                if (ec1) break;
                c->buffer.commit(got);
            }
            auto started = async::Clock::now();
            if (!first) c->close_by(started + std::min(options_.header_timeout, options_.request_timeout));
            Parser parser;
            parser.header_limit(static_cast<std::uint32_t>(options_.header_limit));
            parser.body_limit(boost::none);
            auto [rec, n] = co_await bhttp::async_read_header(c->socket, c->buffer, parser, tuple_awaitable);
            c->idle = false;
            if (!rec) {
                if (parser.is_done()) c->no_deadline();
                else c->deadline = started + options_.request_timeout;
            }
            if (rec) {
                if (rec == bhttp::error::header_limit) {
                    Response r(status::request_header_fields_too_large);
                    co_await write_response(*c, r, 11, false, false);
                } else if (rec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                           rec != bhttp::error::end_of_stream && rec != bhttp::error::partial_message) {
                    Response r(status::bad_request);
                    co_await write_response(*c, r, 11, false, false);
                }
                break;
            }
            const auto& msg = parser.get();
            unsigned version = msg.version();
            bool keep_alive = msg.keep_alive();
            bool head = msg.method() == verb::head;
            bool expect_continue =
                version >= 11 && boost::algorithm::iequals(msg[field::expect], "100-continue");
            // The parser keeps what it needs for the body in its own state; the header can move.
            Request req(std::move(parser.get().base()), remote);
            auto match = router_->resolve(req.method(), req.path());
            req.set_params(std::move(match.params));
            ConnectionBody body(*c, parser, match.body_limit, expect_continue);
            req.attach_body(&body, match.body_limit);

            Response res;
            std::optional<std::string> failure;
            try {
                res = co_await (*match.handler)(req);
            } catch (const boost::system::system_error& e) {
                if (e.code() == asio::error::operation_aborted) throw;
                failure = e.what();
            } catch (const std::exception& e) {
                failure = e.what();
            } catch (...) {
                failure = "unknown exception";
            }
            if (failure) {
                std::string what = text::is_valid_utf8(*failure) ? *failure : "(not UTF-8)";
                logging::error("korvane::platform::http", "handler failed",
                               {{"method", std::string(req.method_string())}, {"path", std::string(req.path())},
                                {"error", std::move(what)}});
                res = error_response(ErrorReply{status::internal_server_error, "internal", "internal error", std::nullopt});
            }

            if (draining_) keep_alive = false;
            if (!body.complete()) {
                if (body.failed() || body.awaiting_continue()) {
                    keep_alive = false;
                } else if (keep_alive) {
                    keep_alive = co_await body.skip_rest();
                }
            }
            bool reusable = co_await write_response(*c, res, version, head, keep_alive);
            if (!reusable) break;
        }
    } catch (const std::exception&) {
        // Cancelled by a forced close, or the peer vanished mid-write.
    }
    c->done = true;
    c->timer.cancel();
    c->socket.shutdown(tcp::socket::shutdown_send, ec);
    c->socket.close(ec);
}

asio::awaitable<DrainOutcome> Server::shutdown(std::optional<async::Clock::duration> deadline) {
    draining_ = true;
    asio::post(accept_strand_, [self = shared_from_this()] {
        boost::system::error_code ec;
        self->acceptor_.close(ec);
    });
    std::vector<std::shared_ptr<Connection>> conns;
    {
        std::lock_guard lk(mu_);
        conns.assign(conns_.begin(), conns_.end());
        if (conns_.empty()) all_closed_.set();
    }
    for (auto& c : conns) {
        asio::post(c->ex, [c] {
            if (c->idle) {
                boost::system::error_code ec;
                c->socket.cancel(ec);
            }
        });
    }
    auto outcome = DrainOutcome::drained;
    bool done = deadline ? co_await async::timeout(*deadline, all_closed_.wait()) : (co_await all_closed_.wait(), true);
    if (!done) {
        outcome = DrainOutcome::deadline_elapsed;
        {
            std::lock_guard lk(mu_);
            conns.assign(conns_.begin(), conns_.end());
        }
        for (auto& c : conns) {
            asio::post(c->ex, [c] {
                c->signal.emit(asio::cancellation_type::all);
                boost::system::error_code ec;
                c->socket.close(ec);
            });
        }
        co_await all_closed_.wait();
    }
    stopped_.set();
    co_return outcome;
}

asio::awaitable<void> Server::wait() { co_await stopped_.wait(); }

}  // namespace korvane::platform::http
