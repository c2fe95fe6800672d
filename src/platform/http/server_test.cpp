#include "platform/http/test_support.hpp"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/logging/logging.hpp"

namespace korvane::http_test_records {
// The records and errors of a small typed API, declared once: handlers, rejections and the API
// document all come from these declarations.
struct Item {
    std::string name;
    std::uint32_t qty = 0;
};
KORVANE_RECORD(Item, "Item", refuse_unknown, field("name", &Item::name), field("qty", &Item::qty, default_value(1)))

struct Label {
    std::string label;
};
KORVANE_RECORD(Label, "Label", refuse_unknown, field("label", &Label::label))

struct ItemKey {
    std::uint64_t id = 0;
};
KORVANE_RECORD(ItemKey, "ItemKey", refuse_unknown, field("id", &ItemKey::id))

enum class Order { asc, desc };
KORVANE_ENUM(Order, "Order", "asc", "desc")

struct ListQuery {
    std::optional<std::uint8_t> limit;
    std::optional<std::string> name;
    Order order = Order::asc;
    bool flagged = false;
};
KORVANE_RECORD(ListQuery, "ListQuery", skip_unknown, field("limit", &ListQuery::limit), field("name", &ListQuery::name),
               field("order", &ListQuery::order, defaulted), field("flagged", &ListQuery::flagged, defaulted))

struct ItemList {
    std::vector<Item> items;
    std::map<std::string, std::uint32_t> totals;
};
KORVANE_RECORD(ItemList, "ItemList", refuse_unknown, field("items", &ItemList::items), field("totals", &ItemList::totals))

// A domain error enumeration mapped to the wire in one place.
enum class StoreError { missing, sold_out };
inline platform::http::ErrorReply http_error(StoreError e) {
    using platform::http::status;
    switch (e) {
        case StoreError::missing: return {status::not_found, "not_found", "no such item", std::nullopt};
        case StoreError::sold_out: return {status::conflict, "sold_out", "sold out", platform::json::Value{{"restock_days", 3}}};
    }
    return {};
}
}  // namespace korvane::http_test_records

namespace korvane::platform::http::testing {
using namespace http_test_records;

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

TEST(Router, ColonParamsRestSegmentsAnyMethodAndGuardedMergedMethodNotAllowed) {
    auto echo = [](std::string tag) -> Handler {
        return [tag](Request& r) -> Task<Response> {
            std::string out = tag;
            for (const auto& [k, v] : r.params()) out += " " + k + "=" + v;
            co_return Response::text(status::ok, out);
        };
    };
    Router guarded;
    guarded.get("/datasets/:id", echo("by-id"));
    guarded.get("/datasets/shared", echo("shared"));
    guarded.get("/datasets/:dataset_id/presets", echo("presets"));
    guarded.post("/window", echo("window"));
    guarded.any("/svc/:id", echo("svc"));
    guarded.any("/svc/:id/*rest", echo("svc-rest"));
    guarded.layer([](Request& req, Next next) -> Task<Response> {
        if (!req.header("x-auth")) co_return Response::empty(status::unauthorized);
        co_return co_await next(req);
    });
    Router api;
    api.get("/health", echo("health"));
    api.merge(std::move(guarded));
    Router app;
    app.nest("/api", std::move(api));
    TestServer srv(app);

    struct Case {
        verb method;
        std::string target;
        bool auth;
        unsigned status;
        std::string body;
        std::string allow;
    };
    std::vector<Case> cases = {
        {verb::get, "/api/datasets/7", true, 200, "by-id id=7", ""},
        {verb::get, "/api/datasets/shared", true, 200, "shared", ""},
        {verb::get, "/api/datasets/9/presets", true, 200, "presets dataset_id=9", ""},
        {verb::delete_, "/api/svc/a", true, 200, "svc id=a", ""},
        {verb::patch, "/api/svc/a/b/c%2Fd", true, 200, "svc-rest id=a rest=b/c/d", ""},
        {verb::get, "/api/svc/a/", true, 404, "", ""},  // a rest is never empty
        {verb::put, "/api/window", true, 405, "", "POST"},
        // The merged router's layer answers before its 405, and on its routes only.
        {verb::put, "/api/window", false, 401, "", ""},
        {verb::get, "/api/datasets/7", false, 401, "", ""},
        {verb::get, "/api/health", false, 200, "health", ""},
        {verb::post, "/api/health", false, 405, "", "GET,HEAD"},
    };
    RawClient c(srv.port);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.target);
        auto r = c.request(k.method, k.target, {}, k.auth ? fields({{"x-auth", "1"}}) : bhttp::fields{});
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.body, k.body);
        EXPECT_EQ(r.header(field::allow), k.allow);
    }
    EXPECT_THROW(Router().get("/a/:x", text("")).get("/a/{y}", text("")), std::logic_error);
    EXPECT_THROW(Router().any("/a", text("")).get("/a", text("")), std::logic_error);
    EXPECT_THROW(Router().get("/a/*rest/b", text("")), std::logic_error);
}

TEST(Layers, DeclaredOversizeIsRefusedBeforeTheHandler) {
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto h = [ran](Request&) -> Task<Response> {
        ++*ran;
        co_return Response::text(status::ok, "ran");
    };
    Router r;
    r.route(verb::post, "/small", Route{h, nullptr}.layer(refuse_declared_oversize()), 10);
    r.route(verb::post, "/open", Route{h, nullptr}.layer(refuse_declared_oversize()), SIZE_MAX);
    TestServer srv(r);
    EXPECT_EQ(fetch(srv.port, verb::post, "/small", std::string(10, 'x')).status, 200u);
    EXPECT_EQ(fetch(srv.port, verb::post, "/small", std::string(11, 'x')).status, 413u);
    EXPECT_EQ(fetch(srv.port, verb::post, "/open", std::string(5000, 'x')).status, 200u);
    EXPECT_EQ(ran->load(), 2);
}

// The shared state of the example API.
struct Store {
    std::mutex mu;
    std::map<std::uint64_t, Item> items;
};

// The example every service copies: typed inputs in, a record or an error out.
Router item_router(std::shared_ptr<Store> store) {
    Router r;
    r.post("/items", handle([](Json<Item> item) -> Task<Result<Label>> {
        co_return Label{item->name + "x" + std::to_string(item->qty)};
    }));
    r.body_limit(64);
    r.get("/items", handle(store, [](State<Store> st, Query<ListQuery> q) -> Task<Result<ItemList>> {
        ItemList out;
        std::lock_guard lk(st->mu);
        for (const auto& [id, item] : st->items) {
            if (q->name && item.name != *q->name) continue;
            out.items.push_back(item);
            out.totals[item.name] += item.qty;
        }
        if (q->order == Order::desc) std::reverse(out.items.begin(), out.items.end());
        if (q->limit && out.items.size() > *q->limit) out.items.resize(*q->limit);
        co_return out;
    }));
    r.get("/items/{id}", handle(store, [](State<Store> st, Path<ItemKey> key) -> Task<std::expected<Item, StoreError>> {
        std::lock_guard lk(st->mu);
        auto it = st->items.find(key->id);
        if (it == st->items.end()) co_return std::unexpected(StoreError::missing);
        if (it->second.qty == 0) co_return std::unexpected(StoreError::sold_out);
        co_return it->second;
    }));
    r.put("/items/{id}", handle(store, [](Json<Item> item, Path<ItemKey> key, State<Store> st) -> Task<Result<Reply<Item>>> {
        std::lock_guard lk(st->mu);
        bool fresh = st->items.insert_or_assign(key->id, *item).second;
        Reply<Item> out{.code = fresh ? status::created : status::ok, .body = *item};
        out.headers.set(field::location, "/items/" + std::to_string(key->id));
        co_return out;
    }));
    r.del("/items/{id}", handle([](Path<ItemKey> key) -> Task<Result<Item>> {
        co_return std::unexpected(Error("remove item " + std::to_string(key->id), Error("disk /var/x unreadable")));
    }));
    return r;
}

TEST(Typed, HandlersReadTheirInputsAndAnswerRecordsOrErrors) {
    auto store = std::make_shared<Store>();
    store->items[1] = Item{"pen", 3};
    store->items[2] = Item{"ink", 0};
    store->items[3] = Item{"pen", 2};
    TestServer srv(item_router(store));
    const auto json = fields({{"content-type", "application/json"}});
    struct Case {
        verb method;
        std::string target;
        std::string body;
        unsigned status;
        std::string reply;
    };
    std::vector<Case> cases = {
        {verb::get, "/items/1", "", 200, R"({"name":"pen","qty":3})"},
        {verb::get, "/items/9", "", 404, R"({"error":{"code":"not_found","message":"no such item"}})"},
        {verb::get, "/items/2", "", 409, R"({"error":{"code":"sold_out","message":"sold out","details":{"restock_days":3}}})"},
        {verb::get, "/items/x", "", 400, "Failed to deserialize path parameters: invalid digit found in string"},
        {verb::get, "/items/99999999999999999999", "", 400,
         "Failed to deserialize path parameters: number too large to fit in target type"},
        // Only the outermost message of a server-side failure reaches the client.
        {verb::delete_, "/items/7", "", 500, R"({"error":{"code":"internal","message":"remove item 7"}})"},
        {verb::put, "/items/4", R"({"name":"cap"})", 201, R"({"name":"cap","qty":1})"},
        {verb::put, "/items/4", R"({"name":"cap","qty":5})", 200, R"({"name":"cap","qty":5})"},
        {verb::put, "/items/4", R"({"name":1})", 422,
         "Failed to deserialize the JSON body into the target type: name: invalid type: integer `1`, expected a string at line 1 column 9"},
        {verb::put, "/items/x", R"({"name":1})", 400, "Failed to deserialize path parameters: invalid digit found in string"},
        {verb::get, "/items", "", 200,
         R"({"items":[{"name":"pen","qty":3},{"name":"ink","qty":0},{"name":"pen","qty":2},{"name":"cap","qty":5}],"totals":{"cap":5,"ink":0,"pen":5}})"},
        {verb::get, "/items?name=pen&order=desc&limit=1&other=zzz", "", 200,
         R"({"items":[{"name":"pen","qty":2}],"totals":{"pen":5}})"},
        {verb::get, "/items?name=a+b%21", "", 200, R"({"items":[],"totals":{}})"},
    };
    RawClient c(srv.port);  // one keep-alive connection for every case
    for (const auto& k : cases) {
        auto r = c.request(k.method, k.target, k.body, k.body.empty() ? bhttp::fields{} : json);
        EXPECT_EQ(r.status, k.status) << k.target;
        EXPECT_EQ(r.body, k.reply) << k.target;
        EXPECT_EQ(r.header(field::content_type), k.reply.starts_with("{") ? "application/json" : "text/plain; charset=utf-8")
            << k.target;
        if (k.status == 201) EXPECT_EQ(r.header(field::location), "/items/4");
    }
}

TEST(Extractors, JsonBodyRejectionsCarryTheirStatusAndText) {
    TestServer srv(item_router(std::make_shared<Store>()));
    const auto json = fields({{"content-type", "application/json"}});
    struct Case {
        bhttp::fields headers;
        std::string body;
        unsigned status;
        std::string text;
    };
    std::vector<Case> cases = {
        {json, R"({"name":"a","qty":2})", 200, R"({"label":"ax2"})"},
        {json, R"({"name":"a"} trailing text is not examined)", 200, R"({"label":"ax1"})"},
        {fields({{"content-type", "application/vnd.x+json; charset=utf-8"}}), R"({"name":"b"})", 200, R"({"label":"bx1"})"},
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
    TestServer srv(item_router(std::make_shared<Store>()));
    const std::string prefix = "Failed to deserialize query string: ";
    struct Case {
        std::string query;
        unsigned status;
        std::string text;
    };
    std::vector<Case> cases = {
        {"limit=5&name=a+b%21&other=zzz&flagged=true", 200, ""},
        {"limit=abc", 400, prefix + "invalid digit found in string"},
        {"limit=-1", 400, prefix + "invalid digit found in string"},
        {"limit=", 400, prefix + "cannot parse integer from empty string"},
        {"limit=256", 400, prefix + "number too large to fit in target type"},  // a u8 field
        {"limit=1&limit=2", 400, prefix + "duplicate field `limit`"},
        {"flagged=yes", 400, prefix + "provided string was not `true` or `false`"},
        {"order=up", 400, prefix + "unknown variant `up`, expected `asc` or `desc`"},
    };
    for (const auto& k : cases) {
        auto r = fetch(srv.port, verb::get, "/items?" + k.query);
        EXPECT_EQ(r.status, k.status) << k.query;
        if (k.status != 200) EXPECT_EQ(r.body, k.text) << k.query;
    }
    // A record that a query string cannot carry is refused when the route is built.
    EXPECT_THROW(handle([](Query<ItemList>) -> Task<Result<Label>> { co_return Label{}; }), std::logic_error);
}

TEST(Typed, ApiDocumentIsGeneratedFromRoutesAndRecords) {
    Router api;
    api.nest("/api/v1", item_router(std::make_shared<Store>()));
    api.get("/health", text("ok"));  // a plain handler has no description and is left out
    auto doc = openapi_document(api, ApiInfo{"Example API", "1.0.0"});
    ASSERT_TRUE(doc) << doc.error().message();
    std::string got = json::to_pretty_text(*doc) + "\n";
    std::string path = std::string(KORVANE_SOURCE_DIR) + "/src/platform/http/testdata/openapi.json";
    std::ifstream in(path);
    std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (want.empty() && std::getenv("KORVANE_WRITE_GOLDEN")) std::ofstream(path) << got;
    EXPECT_EQ(got, want);
}

TEST(Errors, KindsAndDomainErrorsBecomeTheErrorBody) {
    struct Case {
        Response res;
        unsigned status;
        std::string body;
    };
    std::vector<Case> cases = {
        // Server-side kinds show the outermost message only; the others the whole chain.
        {error_response(Error("outer", Error("inner secret"))), 500, R"({"error":{"code":"internal","message":"outer"}})"},
        {error_response(Error("read manifest", Error::io("disk /var/x"))), 500,
         R"({"error":{"code":"internal","message":"read manifest"}})"},
        {error_response(Error::object_store("bucket unreachable").context("load")), 502,
         R"({"error":{"code":"bad_gateway","message":"load"}})"},
        {error_response(Error::not_found("item 7").context("load")), 404,
         R"({"error":{"code":"not_found","message":"load: item 7"}})"},
        {error_response(Error::invalid_input("bad limit")), 400, R"({"error":{"code":"invalid_argument","message":"bad limit"}})"},
        {error_response(Error::planning("no column x")), 400, R"({"error":{"code":"invalid_argument","message":"no column x"}})"},
        {error_response(Error::conflict("revision 3 is stale")), 409, R"({"error":{"code":"conflict","message":"revision 3 is stale"}})"},
        {error_response(Error::already_exists("name taken")), 409, R"({"error":{"code":"conflict","message":"name taken"}})"},
        {error_response(Error::permission_denied("no")), 403, R"({"error":{"code":"forbidden","message":"no"}})"},
        {error_response(Error::unauthenticated("sign in")), 401, R"({"error":{"code":"unauthenticated","message":"sign in"}})"},
        {error_response(Error::unavailable("down")), 503, R"({"error":{"code":"unavailable","message":"down"}})"},
        {error_response(Error::timeout("slow")), 503, R"({"error":{"code":"unavailable","message":"slow"}})"},
        {error_response(Error::unsupported("later")), 501, R"({"error":{"code":"not_implemented","message":"later"}})"},
        {error_response(Error::resource_exhausted("quota")), 429, R"({"error":{"code":"too_many_requests","message":"quota"}})"},
        {error_response(Error::execution("division by zero")), 422,
         R"({"error":{"code":"unprocessable_entity","message":"division by zero"}})"},
        // An error's own code replaces the kind's.
        {error_response(Error::conflict("stale").with_code("stale_base")), 409, R"({"error":{"code":"stale_base","message":"stale"}})"},
        {error_response(StoreError::missing), 404, R"({"error":{"code":"not_found","message":"no such item"}})"},
        {error_response(ErrorReply{status::accepted, "calculation_pending", "wait", json::Value()}), 202,
         R"({"error":{"code":"calculation_pending","message":"wait","details":null}})"},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(static_cast<unsigned>(k.res.code), k.status) << k.body;
        EXPECT_EQ(k.res.body, k.body);
        EXPECT_EQ(k.res.content_type(), "application/json");
    }
}

TEST(Server, HandlerExceptionsAnswer500AndKeepTheConnection) {
    Router r;
    r.get("/boom", [](Request&) -> Task<Response> {
        throw std::runtime_error("exploded");
        co_return Response{};
    });
    r.get("/ok", text("ok"));
    std::vector<std::string> logged;
    std::mutex mu;
    logging::set_sink(
        [&](const logging::Record& rec) {
            std::lock_guard lk(mu);
            logged.push_back(logging::compact_line(rec));
        },
        logging::Level::Error);
    TestServer srv(r);
    RawClient c(srv.port);
    auto res = c.request(verb::get, "/boom");
    EXPECT_EQ(res.status, 500u);
    EXPECT_EQ(res.body, R"({"error":{"code":"internal","message":"internal error"}})");
    EXPECT_EQ(c.request(verb::get, "/ok").body, "ok");
    logging::set_sink(nullptr, logging::Level::Error);
    std::lock_guard lk(mu);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("exploded"), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find("/boom"), std::string::npos) << logged[0];
}

TEST(Layers, RequestLogGivesEveryRequestAnIdAndEchoesIt) {
    Router r;
    r.get("/id", [](Request& req) -> Task<Response> {
        const RequestId* id = req.extension<RequestId>();
        // The logging context holds the same id before and after the task is suspended and resumed.
        auto before = logging::current_request_id();
        auto job = [] { return 0; };
        co_await async::blocking(std::move(job));
        auto after = logging::current_request_id();
        if (before != after) co_return Response::text(status::internal_server_error, "context lost");
        co_return Response::text(status::ok, id && after == id->value ? id->value : "none");
    });
    r.layer(request_log(RequestLogOptions{.generate = [] { return std::string("generated-id"); }}));
    TestServer srv(r);
    struct Case {
        std::optional<std::string> sent;
        std::string id;
    };
    std::vector<Case> cases = {
        {"abcDEF12-_x", "abcDEF12-_x"},
        {std::nullopt, "generated-id"},
        {"short", "generated-id"},
        {std::string(65, 'a'), "generated-id"},
        {"has space in it", "generated-id"},
        {"semi;colon12", "generated-id"},
    };
    RawClient c(srv.port);
    for (const auto& k : cases) {
        auto res = c.request(verb::get, "/id", {}, k.sent ? fields({{"x-request-id", *k.sent}}) : bhttp::fields{});
        EXPECT_EQ(res.body, k.id) << k.sent.value_or("-");
        EXPECT_EQ(res.headers["x-request-id"], k.id);
    }
    EXPECT_EQ(logging::current_request_id(), std::nullopt);  // outside a request
    auto a = random_request_id(), b = random_request_id();
    EXPECT_NE(a, b);
    EXPECT_TRUE(accept_request_id(a));
}

TEST(Layers, PerRouteLayersWrapOnlyTheirRoute) {
    auto mark = [](std::string v) -> Layer {
        return [v](Request& req, Next next) -> Task<Response> {
            auto res = co_await next(req);
            res.set("x-mark", std::string(res.headers["x-mark"]) + v);
            co_return res;
        };
    };
    Router sub;
    sub.get("/a", text("a"));
    sub.layer(mark("n"));
    Router r;
    r.get("/plain", text("p"));
    r.get("/one", layered(text("1"), mark("r")));
    r.get("/typed", handle([]() -> Task<Result<Label>> { co_return Label{"t"}; }).layer(mark("t")));
    r.nest("/sub", std::move(sub));
    TestServer srv(r);
    RawClient c(srv.port);
    for (auto [path, want] : std::vector<std::pair<std::string, std::string>>{
             {"/plain", ""}, {"/one", "r"}, {"/typed", "t"}, {"/sub/a", "n"}}) {
        auto res = c.request(verb::get, path);
        EXPECT_EQ(res.status, 200u) << path;
        EXPECT_EQ(res.headers["x-mark"], want) << path;
    }
}

TEST(Layers, LoopbackOnlyRefusesOtherPeers) {
    struct Case {
        std::string address;
        bool loopback;
    };
    std::vector<Case> cases = {{"127.0.0.1", true},    {"127.8.9.10", true},  {"::1", true}, {"::ffff:127.0.0.1", true},
                               {"10.0.0.1", false},    {"192.168.1.2", false}, {"::ffff:10.0.0.1", false},
                               {"2001:db8::1", false}, {"0.0.0.0", false}};
    auto layer = loopback_only();
    auto inner = std::make_shared<const Handler>(text("inside"));
    for (const auto& k : cases) {
        auto addr = asio::ip::make_address(k.address);
        EXPECT_EQ(is_loopback_peer(addr), k.loopback) << k.address;
        Request req(bhttp::request_header<>{}, tcp::endpoint(addr, 40000));
        Response res = rt().block_on(layer(req, Next(inner)));
        EXPECT_EQ(static_cast<unsigned>(res.code), k.loopback ? 200u : 403u) << k.address;
        if (!k.loopback) {
            EXPECT_EQ(res.body,
                      R"({"error":{"code":"forbidden","message":"this service has no token configured and only answers clients on this machine"}})");
        }
    }
    Router r;
    r.get("/x", text("x"));
    r.layer(loopback_only());
    TestServer srv(r);
    EXPECT_EQ(fetch(srv.port, verb::get, "/x").body, "x");  // through a real loopback connection
}

TEST(Server, SlowAndIdleClientsAreDisconnected) {
    Router r;
    r.get("/ping", text("pong"));
    r.get("/slow", [](Request&) -> Task<Response> {
        co_await async::sleep(300ms);  // longer than the request time-out: work after the body is not cut
        co_return Response::text(status::ok, "done");
    });
    r.post("/upload", [](Request& req) -> Task<Response> {
        auto body = co_await req.body();
        co_return Response::text(status::ok, body ? "got" : body.error().reason);
    });
    ServerOptions o;
    o.header_timeout = 100ms;
    o.idle_timeout = 150ms;
    o.request_timeout = 200ms;
    TestServer srv(r, o);
    struct Case {
        std::string name;
        std::string send;  // what the client sends before it stalls
        std::string reply_starts;  // what arrives before the server closes
        std::chrono::milliseconds at_least;
    };
    std::vector<Case> cases = {
        {"silent new connection", "", "", o.header_timeout},
        {"half a header", "GET /ping HTTP/1.1\r\nHost:", "", o.header_timeout},
        {"idle after a request", "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", o.idle_timeout},
        {"slow body", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789", "", o.request_timeout},
        {"long handler", "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", o.idle_timeout},
    };
    for (const auto& k : cases) {
        // Taken before connecting: the server's timers start at its accept, which may come first.
        auto t0 = async::Clock::now();
        RawClient c(srv.port);
        if (!k.send.empty()) c.send_raw(k.send);
        std::string got = c.read_to_end();  // returns at the server's close (EOF)
        EXPECT_GE(async::Clock::now() - t0, k.at_least) << k.name;
        EXPECT_LT(async::Clock::now() - t0, 10s) << k.name;
        EXPECT_TRUE(got.starts_with(k.reply_starts)) << k.name << ": " << got;
        if (k.reply_starts.empty()) EXPECT_EQ(got.find("200 OK"), std::string::npos) << k.name;
        if (k.name == "long handler") EXPECT_NE(got.find("done"), std::string::npos);
    }
}

TEST(Server, ConnectionsOverTheCapAreClosedAtOnce) {
    Router r;
    r.get("/ping", text("pong"));
    ServerOptions o;
    o.max_connections = 2;
    TestServer srv(r, o);
    RawClient a(srv.port), b(srv.port);
    EXPECT_EQ(a.request(verb::get, "/ping").body, "pong");
    EXPECT_EQ(b.request(verb::get, "/ping").body, "pong");
    RawClient over(srv.port);
    auto t0 = async::Clock::now();
    EXPECT_EQ(over.read_to_end(), "");
    EXPECT_LT(async::Clock::now() - t0, 5s);
    EXPECT_EQ(a.request(verb::get, "/ping").body, "pong");  // those within the cap are unaffected
    EXPECT_EQ(srv.server->connection_count(), 2u);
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
    // The producer has returned (its exit guard set `stopped`); the connection goes right after it.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (srv.server->connection_count() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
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
