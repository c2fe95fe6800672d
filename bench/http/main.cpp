// Benchmark server: one trivial JSON route on the shared HTTP framework.
// Usage: http_bench_server [address] [workers]; prints the bound port, serves until SIGINT/SIGTERM.
#include "platform/async/async.hpp"
#include "platform/http/http.hpp"

#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace async = korvane::platform::async;
namespace http = korvane::platform::http;

int main(int argc, char** argv) {
    std::string address = argc > 1 ? argv[1] : "127.0.0.1:0";
    async::Runtime::Options opts;
    if (argc > 2) opts.workers = static_cast<std::size_t>(std::atoi(argv[2]));
    async::Runtime rt(opts);

    http::Router router;
    router.get("/json", [](http::Request&) -> async::Task<http::Response> {
        co_return http::Response::json(R"({"message":"Hello, World!"})");
    });
    router.layer(http::compression());

    auto server = http::Server::bind(rt.executor(), address, router);
    if (!server) {
        std::fprintf(stderr, "error: %s\n", server.error().message().c_str());
        return 1;
    }
    (*server)->start();
    std::printf("%u\n", static_cast<unsigned>((*server)->local_endpoint().port()));
    std::fflush(stdout);

    rt.block_on([](std::shared_ptr<http::Server> s) -> async::Task<> {
        boost::asio::signal_set signals(co_await boost::asio::this_coro::executor, SIGINT, SIGTERM);
        co_await signals.async_wait(boost::asio::use_awaitable);
        co_await s->shutdown(std::chrono::seconds(5));
    }(*server));
    return 0;
}
