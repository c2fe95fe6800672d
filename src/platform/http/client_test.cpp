#include "platform/http/test_support.hpp"

namespace korvane::platform::http::testing {
namespace {

// Built by a function: a braced temporary inside co_await is miscompiled by g++ 12 (see async.hpp).
ClientRequest at(std::string url) {
    ClientRequest r;
    r.url = std::move(url);
    return r;
}

Router client_router() {
    Router r;
    r.get("/hello", [](Request& req) -> Task<Response> {
        auto res = Response::text(status::ok, "hello " + std::string(req.header(field::host).value_or("?")));
        res.set("x-reply", "yes");
        co_return res;
    });
    r.post("/echo", [](Request& req) -> Task<Response> {
        auto body = co_await req.body();
        co_return Response::text(status::ok, body ? *body : "error");
    });
    r.get("/slow", [](Request&) -> Task<Response> {
        co_await async::sleep(2s);
        co_return Response::text(status::ok, "late");
    });
    r.get("/moved", [](Request&) -> Task<Response> {
        Response res(status::found);
        res.set(field::location, "/hello");
        co_return res;
    });
    r.get("/drip", [](Request&) -> Task<Response> {
        co_return sse_response(
            [](SseSender tx) -> Task<> {
                for (int i = 0; i < 3; ++i) {
                    SseEvent ev{.data = std::to_string(i)};
                    co_await tx.send(std::move(ev));
                    co_await async::sleep(20ms);
                }
            },
            std::nullopt);
    });
    return r;
}

TEST(Client, SendsRequestsAndReadsResponses) {
    TestServer srv(client_router());
    HttpClient client;
    rt().block_on([&]() -> Task<> {
        auto r = co_await client.send(at(srv.url("/hello")));
        EXPECT_TRUE(r.has_value());
        if (!r) co_return;
        EXPECT_EQ(r->status, 200u);
        EXPECT_EQ(r->body, "hello 127.0.0.1:" + std::to_string(srv.port));
        EXPECT_EQ(r->header("X-Reply"), "yes");

        ClientRequest post{.method = "POST", .url = srv.url("/echo"), .headers = {{"content-type", "text/plain"}},
                           .body = std::string(100000, 'p')};
        auto e = co_await client.send(std::move(post));
        EXPECT_TRUE(e && e->body == std::string(100000, 'p'))
            << (e ? std::to_string(e->status) + " " + e->body.substr(0, 100) : e.error().message);

        auto missing = co_await client.send(at(srv.url("/missing")));
        EXPECT_TRUE(missing && missing->status == 404 && missing->body.empty());
    }());
}

TEST(Client, DoesNotFollowRedirectsUnlessAsked) {
    TestServer srv(client_router());
    HttpClient client;
    rt().block_on([&]() -> Task<> {
        auto plain = co_await client.send(at(srv.url("/moved")));
        EXPECT_TRUE(plain && plain->status == 302 && plain->header("location") == "/hello");
        ClientRequest follow{.url = srv.url("/moved"), .follow_redirects = true};
        auto followed = co_await client.send(std::move(follow));
        EXPECT_TRUE(followed && followed->status == 200 && followed->body.starts_with("hello"));
    }());
}

TEST(Client, WholeRequestTimeoutAndConnectFailure) {
    TestServer srv(client_router());
    HttpClient client(ClientOptions{.timeout = 150ms});
    rt().block_on([&]() -> Task<> {
        auto t0 = async::Clock::now();
        auto r = co_await client.send(at(srv.url("/slow")));
        EXPECT_FALSE(r.has_value());
        if (!r) {
            EXPECT_EQ(r.error().kind, ClientError::Kind::timeout) << r.error().message;
        }
        EXPECT_LT(async::Clock::now() - t0, 1500ms);
        // The slow handler is still sleeping. Awaited here: a nested block_on would hold this worker.
        srv.stopped = true;
        co_await srv.server->shutdown(10ms);

        // A port nobody listens on.
        auto closed = Server::bind(rt().executor(), "127.0.0.1:0", Router());
        auto port = (*closed)->local_endpoint().port();
        closed->reset();
        auto refused = co_await client.send(at("http://127.0.0.1:" + std::to_string(port) + "/"));
        EXPECT_FALSE(refused.has_value());
        if (!refused) {
            EXPECT_EQ(refused.error().kind, ClientError::Kind::connect) << refused.error().message;
        }
    }());
}

TEST(Client, PinnedResolutionAndStreamedBodies) {
    TestServer srv(client_router());
    auto port = std::to_string(srv.port);
    HttpClient client(ClientOptions{.resolve = {"korvane.invalid:" + port + ":127.0.0.1"}});
    rt().block_on([&]() -> Task<> {
        auto r = co_await client.send(at("http://korvane.invalid:" + port + "/hello"));
        EXPECT_TRUE(r && r->body == "hello korvane.invalid:" + port);

        auto s = co_await client.send_streaming(at("http://korvane.invalid:" + port + "/drip"));
        EXPECT_TRUE(s.has_value());
        if (!s) co_return;
        EXPECT_EQ(s->status(), 200u);
        EXPECT_EQ(s->header("content-type"), "text/event-stream");
        std::vector<std::string> pieces;
        for (;;) {
            auto c = co_await s->next();
            EXPECT_TRUE(c.has_value());
            if (!c || !*c) break;
            pieces.push_back(**c);
        }
        std::string all;
        for (auto& p : pieces) all += p;
        EXPECT_EQ(all, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
        EXPECT_GE(pieces.size(), 3u);  // they arrived as they were sent
    }());
}

TEST(Client, DroppingAStreamAbortsTheTransfer) {
    TestServer srv(client_router());
    HttpClient client;
    rt().block_on([&]() -> Task<> {
        {
            auto s = co_await client.send_streaming(at(srv.url("/drip")));
            EXPECT_TRUE(s.has_value());
            if (s) co_await s->next();
        }
        auto r = co_await client.send(at(srv.url("/hello")));
        EXPECT_TRUE(r && r->status == 200);
    }());
}

}  // namespace
}  // namespace korvane::platform::http::testing
