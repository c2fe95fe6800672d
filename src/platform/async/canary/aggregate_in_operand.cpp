// The miscompiled form: a temporary aggregate inside a co_await operand is destroyed twice by g++ 12.2.
// Built only with the sanitizer, which must report it; if this ever runs clean, the compiler was fixed
// and the rule in async.hpp can go.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <string>

namespace asio = boost::asio;

struct Args {
    std::string text;
    int n = 0;
};

asio::awaitable<std::size_t> consume(Args a) { co_return a.text.size() + static_cast<std::size_t>(a.n); }

asio::awaitable<void> bad() {
    auto n = co_await consume(Args{std::string(100, 'x'), 1});
    std::printf("%zu\n", n);
}

int main() {
    asio::io_context io;
    asio::co_spawn(io, bad(), asio::detached);
    io.run();
    return 0;
}
