// The ledger application: its routes under /api/v1, the API document and its two pages, and the
// layers every route passes through.
#include <fmt/format.h>

#include "platform/http/compression.hpp"
#include "platform/http/layers.hpp"
#include "platform/http/openapi_servers.hpp"
#include "platform/http/server.hpp"
#include "platform/logging/logging.hpp"
#include "services/ledger/service.hpp"

namespace korvane::ledger {

namespace http = platform::http;
namespace json = platform::json;
using http::Request;
using http::Response;
using platform::async::Task;

std::string ledger_openapi_text(const json::Value& doc, bool pretty) {
    // Nested objects keep their ascending key order; only the top level and `info` are fixed.
    using Ordered = nlohmann::ordered_json;
    auto copy = [](const json::Value& v) { return Ordered::parse(v.dump()); };
    Ordered out = Ordered::object();
    for (const char* key : {"openapi", "info", "servers", "paths", "components", "tags"}) {
        auto it = doc.find(key);
        if (it == doc.end()) continue;
        if (std::string_view(key) == "info") {
            Ordered info = Ordered::object();
            for (const char* k : {"title", "description", "license", "version"})
                if (it->contains(k)) info[k] = copy((*it)[k]);
            out[key] = std::move(info);
        } else {
            out[key] = copy(*it);
        }
    }
    return pretty ? out.dump(2) : out.dump();
}

namespace {

Response html(std::string body) {
    Response r(http::status::ok);
    r.body = std::move(body);
    r.set(http::field::content_type, "text/html; charset=utf-8");
    return r;
}

// The interactive page: a document list of one entry, rendered without any script from elsewhere.
std::string docs_page() {
    return R"(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>Korvane Ledger API</title>
<style>body{font-family:sans-serif;margin:2em}pre{background:#f4f4f4;padding:1em;overflow:auto}</style>
</head>
<body>
<h1>Korvane Ledger API</h1>
<select id="urls"></select>
<div id="ops"></div>
<script>
const config = {"urls":[{"name":"Korvane Ledger API","url":"../api-docs/openapi.json","primary":true}]};
const select = document.getElementById('urls');
for (const u of config.urls) {
  const o = document.createElement('option');
  o.value = u.url; o.textContent = u.name; o.selected = !!u.primary;
  select.appendChild(o);
}
function show(url) {
  fetch(url).then(r => r.json()).then(doc => {
    const ops = document.getElementById('ops');
    ops.textContent = '';
    for (const [path, item] of Object.entries(doc.paths || {})) {
      for (const [method, op] of Object.entries(item)) {
        const h = document.createElement('h3');
        h.textContent = method.toUpperCase() + ' ' + path;
        const pre = document.createElement('pre');
        pre.textContent = JSON.stringify(op, null, 2);
        ops.appendChild(h); ops.appendChild(pre);
      }
    }
  });
}
select.onchange = () => show(select.value);
show(select.value);
</script>
</body>
</html>
)";
}

// The RapiDoc page shape; the viewer script is not fetched from elsewhere, a small local one shows
// the document the element names.
std::string rapidoc_page(std::string_view spec_url) {
    return fmt::format(R"(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<script type="module">
customElements.define('rapi-doc', class extends HTMLElement {{
  connectedCallback() {{
    const pre = document.createElement('pre');
    this.appendChild(pre);
    fetch(this.getAttribute('spec-url')).then(r => r.json()).then(d => {{ pre.textContent = JSON.stringify(d, null, 2); }});
  }}
}});
</script>
</head>
<body>
<rapi-doc spec-url="{}"></rapi-doc>
</body>
</html>
)",
                       spec_url);
}

http::Router docs_router(std::shared_ptr<const std::string> document) {
    http::Router r;
    r.get("/api-docs/openapi.json", [document](Request&) -> Task<Response> { co_return Response::json(*document); });
    r.get("/docs", [](Request&) -> Task<Response> {
        Response res(http::status::permanent_redirect);
        res.set(http::field::location, "/docs/");
        co_return res;
    });
    auto page = std::make_shared<const std::string>(docs_page());
    auto serve_page = [page](Request&) -> Task<Response> { co_return html(*page); };
    r.get("/docs/", serve_page);
    r.get("/docs/{*rest}", serve_page);
    auto rapidoc = std::make_shared<const std::string>(rapidoc_page("../api-docs/openapi.json"));
    r.get("/rapidoc", [rapidoc](Request&) -> Task<Response> { co_return html(*rapidoc); });
    return r;
}

}  // namespace

http::Router ledger_router(std::shared_ptr<AppState> state, const TokenGuard& token_guard) {
    const LedgerSettings& cfg = state->settings();
    json::Value doc = http::openapi_add_service_servers(ledger_openapi(), cfg.bind);
    auto document = std::make_shared<const std::string>(ledger_openapi_text(doc, false));

    http::Router app;
    app.nest("/api/v1", ledger_routes(state));
    app.merge(docs_router(std::move(document)));
    app.body_limit(static_cast<std::size_t>(std::min<std::uint64_t>(cfg.max_body_bytes, SIZE_MAX)));
    app.layer(http::refuse_declared_oversize());
    if (cfg.svc_token) {
        app.layer(token_guard(cfg.svc_token));
    } else if (!is_loopback_bind(cfg.bind)) {
        // Without a token nothing but loopback may reach event data and the destructive routes.
        app.layer(http::loopback_only());
    }
    app.layer(http::compression());
    app.layer(http::request_log());
    return app;
}

}  // namespace korvane::ledger
