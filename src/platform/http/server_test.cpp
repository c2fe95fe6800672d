#include "platform/http/test_support.hpp"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace korvane::http_test_records {
struct Item {
    std::string name;
    std::uint32_t qty = 0;
};
KORVANE_RECORD(Item, "Item", refuse_unknown, field("name", &Item::name), field("qty", &Item::qty, default_value(1)))
}  // namespace korvane::http_test_records

namespace korvane::platform::http::testing {
using http_test_records::Item;

namespace {

Handler text(std::string body) {
    return [body](Request&) -> Task<Response> { co_return Response::text(status::ok, body); };
}

TEST(Router, RoutesByMethodAndPathWithParamsNestingAndMerging) {
    Router items;
    items.get("/items/{id}", [](Request& r) -> Task<Response> {
        co_return Response::text(status::ok, "item " + std::string(*r.param("id")));
    });
    items.get("/items/special", text("special"));
    items.post("/items", text("created"));
    Router other;
    other.get("/health", text("ok"));
    Router api;
    api.nest("/api/v1", std::move(items));
    api.merge(std::move(other));
    api.get("/", text("root"));
    TestServer srv(api);

    struct Case {
        verb method;
        std::string target;
        unsigned status;
        std::string body;
        std::string allow;
    };
    std::vector<Case> cases = {
        {verb::get, "/api/v1/items/42", 200, "item 42", ""},
        {verb::get, "/api/v1/items/a%20b?x=1", 200, "item a b", ""},
        {verb::get, "/api/v1/items/special", 200, "special", ""},  // literal beats parameter
        {verb::post, "/api/v1/items", 200, "created", ""},
        {verb::get, "/health", 200, "ok", ""},
        {verb::get, "/", 200, "root", ""},
        {verb::get, "/api/v1/items/", 404, "", ""},  // a parameter never matches an empty segment
        {verb::get, "/api/v1/items/1/more", 404, "", ""},
        {verb::get, "/nope", 404, "", ""},
        {verb::delete_, "/api/v1/items/42", 405, "", "GET,HEAD"},
        {verb::get, "/api/v1/items", 405, "", "POST"},
    };
    RawClient c(srv.port);  // one keep-alive connection for every case
    for (const auto& k : cases) {
        auto r = c.request(k.method, k.target);
        EXPECT_EQ(r.status, k.status) << k.target;
        EXPECT_EQ(r.body, k.body) << k.target;
        EXPECT_EQ(r.header(field::allow), k.allow) << k.target;
    }

    auto head = c.request(verb::head, "/api/v1/items/42");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header(field::content_length), "7");
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(c.request(verb::get, "/health").body, "ok");  // the connection survived the HEAD

    EXPECT_THROW(Router().get("/a/{x}", text("")).get("/a/{y}", text("")), std::logic_error);
    EXPECT_THROW(Router().get("/a", text("")).get("/a", text("")), std::logic_error);
}

TEST(Router, LayersWrapRoutesFallbackAndMethodNotAllowed) {
    Router r;
    r.get("/x", text("x"));
    r.layer([](Request& req, Next next) -> Task<Response> {
        auto res = co_await next(req);
        res.set("x-layer", "1");
        co_return res;
    });
    r.get("/after", text("after"));  // added after the layer: not wrapped
    TestServer srv(r);
    RawClient c(srv.port);
    auto get = [&](verb m, const char* t) {
        auto res = c.request(m, t);
        return std::pair(res.status, std::string(res.headers["x-layer"]));
    };
    EXPECT_EQ(get(verb::get, "/x"), std::pair(200u, std::string("1")));
    EXPECT_EQ(get(verb::get, "/missing"), std::pair(404u, std::string("1")));
    EXPECT_EQ(get(verb::post, "/x"), std::pair(405u, std::string("1")));
    EXPECT_EQ(get(verb::get, "/after"), std::pair(200u, std::string("")));
}

Router json_router() {
    Router r;
    r.post("/items", [](Request& req) -> Task<Response> {
        auto item = co_await json_record<Item>(req);
        if (!item) co_return std::move(item.error());
        co_return Response::text(status::ok, item->name + "x" + std::to_string(item->qty));
    });
    r.body_limit(64);
    r.get("/list", [](Request& req) -> Task<Response> {
        auto q = query<std::pair<std::uint64_t, std::string>>(req, [](const QueryFields& f)
                                                                 -> std::expected<std::pair<std::uint64_t, std::string>, std::string> {
            auto limit = f.u64("limit");
            if (!limit) return std::unexpected(limit.error());
            auto name = f.str("name");
            if (!name) return std::unexpected(name.error());
            return std::pair(limit->value_or(10), name->value_or("-"));
        });
        if (!q) co_return std::move(q.error());
        co_return Response::text(status::ok, std::to_string(q->first) + " " + q->second);
    });
    return r;
}

TEST(Extractors, JsonBodyRejectionsCarryTheirStatusAndText) {
    TestServer srv(json_router());
    const auto json = fields({{"content-type", "application/json"}});
    struct Case {
        bhttp::fields headers;
        std::string body;
        unsigned status;
        std::string text;
    };
    std::vector<Case> cases = {
        {json, R"({"name":"a","qty":2})", 200, "ax2"},
        {json, R"({"name":"a"} trailing text is not examined)", 200, "ax1"},
        {fields({{"content-type", "application/vnd.x+json; charset=utf-8"}}), R"({"name":"b"})", 200, "bx1"},
        {{}, R"({"name":"a"})", 415, "Expected request with `Content-Type: application/json`"},
        {fields({{"content-type", "text/plain"}}), R"({"name":"a"})", 415,
         "Expected request with `Content-Type: application/json`"},
        {json, "", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
        {json, R"({"name":)", 400, "Failed to parse the request body as JSON: name: EOF while parsing a value at line 1 column 8"},
        {json, R"({"name":"a","qty":-1})", 422,
         "Failed to deserialize the JSON body into the target type: qty: invalid value: integer `-1`, expected u32 at line 1 column 20"},
        {json, R"({"qty":1})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `name` at line 1 column 9"},
        {json, R"({"name":"a","extra":1})", 422,
         "Failed to deserialize the JSON body into the target type: extra: unknown field `extra`, expected `name` or `qty` at line 1 column 19"},
        {json, R"({"name":")" + std::string(80, 'x') + "\"}", 413, "Failed to buffer the request body: length limit exceeded"},
    };
    for (const auto& k : cases) {
        auto r = fetch(srv.port, verb::post, "/items", k.body, k.headers);
        EXPECT_EQ(r.status, k.status) << k.body;
        EXPECT_EQ(r.body, k.text) << k.body;
        if (k.status != 200) EXPECT_EQ(r.header(field::content_type), "text/plain; charset=utf-8");
    }

    // A chunked body without a length is cut off at the limit too.
    RawClient c(srv.port);
    c.send_raw("POST /items HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
               "40\r\n" + std::string(64, ' ') + "\r\n" + "10\r\n" + std::string(16, ' ') + "\r\n0\r\n\r\n");
    auto r = c.read_reply();
    EXPECT_EQ(r.status, 413u);
    EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
}

TEST(Extractors, QueryStringFailuresAre400AndUnknownParametersIgnored) {
    TestServer srv(json_router());
    struct Case {
        std::string target;
        unsigned status;
        std::string text;
    };
    std::vector<Case> cases = {
        {"/list", 200, "10 -"},
        {"/list?limit=5&name=a+b%21&other=zzz", 200, "5 a b!"},
        {"/list?limit=abc", 400, "Failed to deserialize query string: invalid digit found in string"},
        {"/list?limit=-1", 400, "Failed to deserialize query string: invalid digit found in string"},
        {"/list?limit=1&limit=2", 400, "Failed to deserialize query string: duplicate field `limit`"},
    };
    for (const auto& k : cases) {
        auto r = fetch(srv.port, verb::get, k.target);
        EXPECT_EQ(r.status, k.status) << k.target;
        EXPECT_EQ(r.body, k.text) << k.target;
    }
}

std::string inflate_any(std::string_view in, Encoding e) {
    std::string out;
    if (e == Encoding::gzip || e == Encoding::deflate) {
        z_stream z{};
        inflateInit2(&z, e == Encoding::gzip ? 15 + 16 : 15);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        char buf[4096];
        int rc;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            rc = inflate(&z, Z_NO_FLUSH);
            out.append(buf, sizeof buf - z.avail_out);
        } while (rc == Z_OK);
        inflateEnd(&z);
        if (rc != Z_STREAM_END) return "<corrupt>";
    } else if (e == Encoding::br) {
        auto* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        size_t avail_in = in.size();
        auto* next_in = reinterpret_cast<const uint8_t*>(in.data());
        BrotliDecoderResult rc;
        do {
            uint8_t buf[4096];
            size_t avail_out = sizeof buf;
            uint8_t* next_out = buf;
            rc = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
            out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
        } while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
        BrotliDecoderDestroyInstance(s);
        if (rc != BROTLI_DECODER_RESULT_SUCCESS) return "<corrupt>";
    } else {
        auto* d = ZSTD_createDCtx();
        ZSTD_inBuffer input{in.data(), in.size(), 0};
        size_t rc = 1;
        while (input.pos < input.size) {
            char buf[4096];
            ZSTD_outBuffer output{buf, sizeof buf, 0};
            rc = ZSTD_decompressStream(d, &output, &input);
            if (ZSTD_isError(rc)) break;
            out.append(buf, output.pos);
        }
        ZSTD_freeDCtx(d);
        if (rc != 0) return "<corrupt>";
    }
    return out;
}

TEST(Compression, ChoosesFromAcceptEncoding) {
    struct Case {
        std::string header;
        std::optional<Encoding> want;
    };
    std::vector<Case> cases = {
        {"gzip", Encoding::gzip},
        {"gzip, deflate, br", Encoding::br},
        {"gzip, deflate, br, zstd", Encoding::zstd},
        {"br;q=0.5, gzip;q=0.9", Encoding::gzip},
        {"gzip;q=0, deflate", Encoding::deflate},
        {"identity", std::nullopt},
        {"gzip;q=0", std::nullopt},
        {"", std::nullopt},
        {" ZSTD ; q=1 , GZIP;q=0.1", Encoding::zstd},
    };
    for (const auto& k : cases) EXPECT_EQ(choose_encoding(k.header), k.want) << k.header;
}

TEST(Compression, CompressesOnlyWhatQualifiesAndRoundTrips) {
    const std::string big(200, 'a');
    Router r;
    auto with_type = [&](std::string body, std::string type) {
        return [body, type](Request&) -> Task<Response> {
            Response res(status::ok);
            res.set(field::content_type, type);
            res.body = body;
            co_return res;
        };
    };
    r.get("/big", with_type(big, "application/json"));
    r.get("/exact", with_type(std::string(32, 'b'), "text/plain"));
    r.get("/small", with_type(std::string(31, 'c'), "text/plain"));
    r.get("/png", with_type(big, "image/png"));
    r.get("/svg", with_type(big, "image/svg+xml"));
    r.get("/grpc", with_type(big, "application/grpc"));
    r.get("/events", [](Request&) -> Task<Response> {
        co_return sse_response(
            [](SseSender tx) -> Task<> {
                SseEvent ev{.data = std::string(100, 'e')};
                co_await tx.send(std::move(ev));
            },
            std::nullopt);
    });
    r.get("/stream", [](Request&) -> Task<Response> {
        co_return sse_response([](SseSender) -> Task<> { co_return; }, std::nullopt);
    });
    r.layer(compression());
    TestServer srv(r);

    for (auto e : {Encoding::gzip, Encoding::deflate, Encoding::br, Encoding::zstd}) {
        auto res = fetch(srv.port, verb::get, "/big", {}, fields({{"accept-encoding", std::string(encoding_name(e))}}));
        EXPECT_EQ(res.header(field::content_encoding), encoding_name(e));
        EXPECT_EQ(res.header(field::vary), "accept-encoding");
        EXPECT_EQ(inflate_any(res.body, e), big) << encoding_name(e);
    }
    struct Case {
        std::string path;
        bool compressed;
    };
    for (const auto& k : std::vector<Case>{{"/exact", true}, {"/small", false}, {"/png", false}, {"/svg", true},
                                           {"/grpc", false}, {"/events", false}}) {
        auto res = fetch(srv.port, verb::get, k.path, {}, fields({{"accept-encoding", "gzip"}}));
        EXPECT_EQ(res.header(field::content_encoding) == "gzip", k.compressed) << k.path;
    }
    auto plain = fetch(srv.port, verb::get, "/big");
    EXPECT_EQ(plain.body, big);
    EXPECT_EQ(plain.header(field::content_encoding), "");
}

TEST(Sse, SendsEventsAndKeepAliveComments) {
    Router r;
    r.get("/events", [](Request&) -> Task<Response> {
        co_return sse_response(
            [](SseSender tx) -> Task<> {
                SseEvent ev{.data = "one\ntwo", .event = "greet", .id = "1"};
                co_await tx.send(std::move(ev));
                co_await async::sleep(1h);
            },
            SseKeepAlive{.interval = 30ms, .text = ""});
    });
    TestServer srv(r);
    RawClient c(srv.port);
    c.send_raw("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    auto got = c.read_until("\n:\n\n");
    EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
    EXPECT_NE(got.find("event: greet\ndata: one\ndata: two\nid: 1\n\n"), std::string::npos) << got;
    EXPECT_NE(got.find(":\n\n"), std::string::npos) << got;
}

TEST(Sse, ClientDisconnectMidStreamStopsTheProducer) {
    auto stopped = std::make_shared<async::Event>();
    auto sent = std::make_shared<std::atomic<int>>(0);
    Router r;
    r.get("/events", [stopped, sent](Request&) -> Task<Response> {
        co_return sse_response(
            [stopped, sent](SseSender tx) -> Task<> {
                struct OnExit {
                    std::shared_ptr<async::Event> e;
                    ~OnExit() { e->set(); }
                } guard{stopped};
                for (;;) {
                    SseEvent ev{.data = "tick"};
                    if (!co_await tx.send(std::move(ev))) co_return;
                    ++*sent;
                    co_await async::sleep(5ms);
                }
            },
            std::nullopt);
    });
    TestServer srv(r);
    {
        RawClient c(srv.port);
        c.send_raw("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
        c.read_until("data: tick\n\n");
        c.close();
    }
    EXPECT_TRUE(rt().block_on(async::timeout(5s, stopped->wait())));
    int at_stop = *sent;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(*sent, at_stop);
    EXPECT_EQ(srv.server->connection_count(), 0u);
}

TEST(Drain, FinishesRequestsInFlightAndClosesStreamsAtTheDeadline) {
    auto entered = std::make_shared<async::Event>();
    Router r;
    r.get("/slow", [entered](Request&) -> Task<Response> {
        entered->set();
        co_await async::sleep(100ms);
        co_return Response::text(status::ok, "done");
    });
    r.get("/events", [](Request&) -> Task<Response> {
        co_return sse_response([](SseSender tx) -> Task<> {
            SseEvent ev{.data = "open"};
            co_await tx.send(std::move(ev));
            co_await async::sleep(1h);
        });
    });
    r.get("/fast", text("fast"));

    {
        TestServer srv(r);
        RawClient idle(srv.port);
        EXPECT_EQ(idle.request(verb::get, "/fast").body, "fast");
        RawClient slow(srv.port);
        slow.send_raw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
        rt().block_on(entered->wait());
        EXPECT_EQ(srv.stop(5s), DrainOutcome::drained);
        auto reply = slow.read_reply();
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, "done");
        EXPECT_EQ(reply.header(field::connection), "close");
        EXPECT_EQ(idle.read_to_end(), "");  // the idle keep-alive connection was closed
        EXPECT_THROW(RawClient late(srv.port), boost::system::system_error);
    }
    {
        TestServer srv(r);
        RawClient stream(srv.port);
        stream.send_raw("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
        stream.read_until("data: open\n\n");
        auto t0 = async::Clock::now();
        EXPECT_EQ(srv.stop(100ms), DrainOutcome::deadline_elapsed);
        EXPECT_GE(async::Clock::now() - t0, 100ms);
        stream.read_to_end();  // returns because the server closed the stream
        EXPECT_EQ(srv.server->connection_count(), 0u);
    }
}

TEST(Multipart, StreamsFieldsInPieces) {
    Router r;
    r.post("/upload", [](Request& req) -> Task<Response> {
        auto mp = Multipart::from(req);
        if (!mp) co_return mp.error().response();
        std::string out;
        for (;;) {
            auto f = co_await mp->next_field();
            if (!f) co_return f.error().response();
            if (!*f) break;
            std::size_t pieces = 0, bytes = 0;
            std::string head;
            for (;;) {
                auto c = co_await mp->chunk();
                if (!c) co_return c.error().response();
                if (!*c) break;
                ++pieces;
                bytes += (*c)->size();
                if (head.size() < 8) head += (*c)->substr(0, 8 - head.size());
            }
            out += (*f)->name + "|" + (*f)->filename.value_or("-") + "|" + (*f)->content_type.value_or("-") + "|" +
                   std::to_string(bytes) + "|" + head + "|" + (pieces > 1 ? "many" : "one") + "\n";
        }
        co_return Response::text(status::ok, out);
    });
    r.body_limit(8 * 1024 * 1024);
    TestServer srv(r);
    std::string big(3 * 1024 * 1024, 'z');
    big.replace(0, 8, "BIGSTART");
    std::string body = "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nhello\r\n"
                       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".bin\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n" +
                       big + "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n--XyZ--\r\n";
    auto res = fetch(srv.port, verb::post, "/upload", body, fields({{"content-type", "multipart/form-data; boundary=XyZ"}}));
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, "title|-|-|5|hello|one\n"
                        "file|a \"b\".bin|application/octet-stream|3145728|BIGSTART|many\n"
                        "empty|-|-|0||one\n");

    auto truncated = fetch(srv.port, verb::post, "/upload", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc",
                           fields({{"content-type", "multipart/form-data; boundary=XyZ"}}));
    EXPECT_EQ(truncated.status, 400u);
    EXPECT_EQ(truncated.body, "Error parsing `multipart/form-data` request");
    auto no_boundary = fetch(srv.port, verb::post, "/upload", "x", fields({{"content-type", "multipart/form-data"}}));
    EXPECT_EQ(no_boundary.status, 400u);
}

TEST(Server, ManyKeepAliveConnectionsAreServedConcurrently) {
    Router r;
    r.get("/ping", text("pong"));
    TestServer srv(r);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 500; ++i) clients.push_back(std::make_unique<RawClient>(srv.port));
    for (int round = 0; round < 2; ++round) {
        for (auto& c : clients) EXPECT_EQ(c->request(verb::get, "/ping").body, "pong");
    }
    EXPECT_EQ(srv.server->connection_count(), 500u);
}

TEST(Server, ServesAndDrainsOnAnExecutorOutsideTheRuntime) {
    // Connections then take strands of that executor instead of the runtime's per-worker contexts.
    asio::io_context io(2);
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
    {
        Router r;
        r.get("/ping", text("pong"));
        auto s = Server::bind(io.get_executor(), "127.0.0.1:0", r);
        ASSERT_TRUE(s);
        (*s)->start();
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < 20; ++i) clients.push_back(std::make_unique<RawClient>((*s)->local_endpoint().port()));
        for (int round = 0; round < 2; ++round) {
            for (auto& c : clients) EXPECT_EQ(c->request(verb::get, "/ping").body, "pong");
        }
        EXPECT_EQ((*s)->connection_count(), 20u);
        EXPECT_EQ(rt().block_on((*s)->shutdown(std::chrono::seconds(2))), DrainOutcome::drained);
        EXPECT_EQ((*s)->connection_count(), 0u);
    }
    guard.reset();
    for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace korvane::platform::http::testing
