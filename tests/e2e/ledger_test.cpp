// The ledger service through the real executable: ingest on its three routes, flush and restart,
// the stored tables read back with the SQL engine over the files the Delta log names, bad input,
// the service token, the API document, crashes at random moments, and the event log delivering to it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sql/sql.hpp"
#include "run_process.hpp"
#include "server_process.hpp"

namespace korvane::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

constexpr std::string_view kSchemas = R"(
[ledger.flush]
tick_secs = 3600
max_age_secs = 3600

[ledger.compaction]
enabled = false

[[ledger.schemas]]
id = "events"
timestamp_field = "ts"
required_fields = ["user"]
bucket_key = "user"
partition_layouts = [[], ["user"]]

[[ledger.schemas]]
id = "service_logs"
timestamp_field = "ts"
)";

struct Ledger {
    TempDir dir;
    int port = free_port();
    std::string root = dir.path() + "/data";
    std::string config;
    std::vector<std::string> extra_args;

    explicit Ledger(std::string extra_toml = "") {
        config = dir.write("korvane.toml", std::string(extra_toml) + std::string(kSchemas));
    }

    std::unique_ptr<ServerProcess> start(std::map<std::string, std::optional<std::string>> env = {}) {
        std::vector<std::string> args{"ledger", "--bind", "127.0.0.1:" + std::to_string(port), "--data-root", root,
                                      "--max-body-bytes", "4096"};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        env["KORVANE_CONFIG"] = config;
        env["KORVANE_LOG"] = "warn,korvane::services::ledger=info";
        auto p = std::make_unique<ServerProcess>(args, RunOptions{.env = env});
        EXPECT_TRUE(p->wait_for("korvane ledger listening")) << p->err();
        return p;
    }
    HttpReply get(const std::string& t, std::vector<std::pair<std::string, std::string>> h = {}) const {
        return http_request(port, "GET", t, h);
    }
    HttpReply post(const std::string& t, const std::string& body = "",
                   std::vector<std::pair<std::string, std::string>> h = {}) const {
        return http_request(port, "POST", t, h, body);
    }
    json stats() const { return json::parse(get("/api/v1/ledger/stats").body); }

    // Every row of the table that the Delta log names as active, read with the SQL engine.
    std::vector<json> stored_rows(const std::string& schema, const std::string& layout) const {
        fs::path table = fs::path(root) / "parquet" / ("schema=" + schema) / layout;
        fs::path log = table / "_delta_log";
        std::set<std::string> active;
        if (!fs::exists(log)) return {};
        std::vector<fs::path> commits;
        for (const auto& e : fs::directory_iterator(log))
            if (e.path().extension() == ".json") commits.push_back(e.path());
        std::sort(commits.begin(), commits.end());
        for (const auto& c : commits) {
            std::istringstream in(read_text_file(c.string()));
            std::string line;
            while (std::getline(in, line)) {
                if (line.empty()) continue;
                json a = json::parse(line);
                if (a.contains("add")) active.insert(a["add"]["path"].get<std::string>());
                if (a.contains("remove")) active.erase(a["remove"]["path"].get<std::string>());
            }
        }
        if (active.empty()) return {};
        std::string files;
        for (const auto& p : active) {
            std::string decoded;
            for (std::size_t i = 0; i < p.size(); ++i) {
                if (p[i] == '%' && i + 2 < p.size()) {
                    decoded += static_cast<char>(std::stoi(p.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    decoded += p[i];
                }
            }
            EXPECT_TRUE(fs::exists(table / decoded)) << decoded;
            files += (files.empty() ? "'" : ", '") + (table / decoded).string() + "'";
        }
        platform::sql::DatabaseConfig cfg;
        cfg.temp_directory = dir.path() + "/duck";
        auto db = platform::sql::Database::open(cfg);
        if (!db) throw std::runtime_error(db.error().chain_text());
        auto conn = platform::sql::Connection::open(*db);
        if (!conn) throw std::runtime_error(conn.error().chain_text());
        auto res = conn->query("SELECT COLUMNS(*)::VARCHAR FROM read_parquet([" + files + "], union_by_name = true)");
        if (!res) throw std::runtime_error(res.error().chain_text());
        const auto columns = res->columns();
        auto rows = res->rows();
        if (!rows) throw std::runtime_error(rows.error().chain_text());
        std::vector<json> out;
        for (const auto& row : *rows) {
            json o = json::object();
            for (std::size_t i = 0; i < columns.size(); ++i) {
                std::visit(
                    [&](const auto& v) {
                        if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) o[columns[i].name] = v;
                    },
                    row[i]);
            }
            out.push_back(std::move(o));
        }
        return out;
    }
};

std::string ndjson(int from, int to, const std::string& user) {
    std::string out;
    for (int i = from; i < to; ++i)
        out += json{{"id", i}, {"user", user}, {"ts", 1700000000000 + i}}.dump() + "\n";
    return out;
}

TEST(LedgerE2e, IngestFlushRestartAndReadBackTheStoredTables) {
    Ledger f;
    {
        auto p = f.start();
        auto one = f.post("/api/v1/ledger/events/ingest", R"({"id": 1, "user": "ann", "ts": 1700000000001})");
        EXPECT_EQ(one.status, 202) << one.body;
        EXPECT_EQ(one.body, R"({"accepted":1,"rejected":0})");
        auto batch = f.post("/api/v1/ledger/events/ingest/batch",
                            R"([{"id": 2, "user": "bob", "ts": 1700000000002}, 42, {"id": 3, "ts": 3}])");
        EXPECT_EQ(batch.status, 202);
        EXPECT_EQ(batch.body, R"({"accepted":1,"rejected":2})");
        auto lines = f.post("/api/v1/ledger/events/ingest/jsonl",
                            "{\"id\":4,\"user\":\"cy\",\"ts\":4}\r\n\n{not json\n  {\"id\":5,\"user\":\"cy\",\"ts\":5}  ");
        EXPECT_EQ(lines.status, 202);
        EXPECT_EQ(lines.body, R"({"accepted":2,"rejected":1})");

        json s = f.stats();
        EXPECT_EQ(s["processed"], 7);
        EXPECT_EQ(s["accepted"], 4);
        EXPECT_EQ(s["rejected"], 3);
        EXPECT_EQ(s["buffer"]["rows"], 8);  // two layouts
        EXPECT_EQ(s["version"]["service"], "ledger");

        auto flushed = f.post("/api/v1/ledger/flush");
        EXPECT_EQ(flushed.status, 200);
        json fr = json::parse(flushed.body);
        EXPECT_EQ(fr["flushed_rows"], 8);
        EXPECT_GE(fr["flushed_files"].get<int>(), 2);
        EXPECT_EQ(f.post("/api/v1/ledger/flush").body, R"({"flushed_rows":0,"flushed_files":0})");
        json health = json::parse(f.get("/api/v1/ledger/health").body);
        EXPECT_EQ(health["status"], "ok");
        EXPECT_NE(health["tasks"]["flush"]["last_ok_ms"], 0);

        // Rows still buffered at the interrupt are written by the final flush.
        EXPECT_EQ(f.post("/api/v1/ledger/events/ingest", R"({"id": 6, "user": "dee", "ts": 6})").status, 202);
        p->signal(SIGINT);
        EXPECT_EQ(p->wait_exit(), 0) << p->err();
    }
    {
        auto p = f.start();
        json s = f.stats();
        EXPECT_EQ(s["processed"], 0);
        // Boot recovery opened both tables.
        ASSERT_EQ(s["delta_tables"].size(), 2u) << s.dump();
        EXPECT_EQ(f.post("/api/v1/ledger/events/ingest/batch", R"([{"id": 7, "user": "eve", "ts": 7}])").status, 202);
        p->signal(SIGINT);
        EXPECT_EQ(p->wait_exit(), 0) << p->err();
    }
    for (const std::string layout : {"all", "user"}) {
        std::multiset<int> ids;
        for (const auto& row : f.stored_rows("events", layout)) {
            ids.insert(std::stoi(row["id"].get<std::string>()));
            EXPECT_TRUE(row.contains("date") && row.contains("bucket")) << row.dump();
        }
        EXPECT_EQ(ids, (std::multiset<int>{1, 2, 4, 5, 6, 7})) << layout;
    }
    // The bad line and the rejected events are in the quarantine, newest first.
    auto p = f.start();
    auto q = f.get("/api/v1/ledger/events/quarantine?limit=10");
    ASSERT_EQ(q.status, 200) << q.body;
    json qr = json::parse(q.body);
    EXPECT_EQ(qr["schema"], "events");
    ASSERT_EQ(qr["count"], 3);
    EXPECT_EQ(qr["records"][0]["reason"], "json_parse_error");
    EXPECT_EQ(qr["records"][0]["raw"], "{not json");
    EXPECT_EQ(qr["records"][1]["reason"], "missing_required_fields");
    EXPECT_EQ(json::parse(f.get("/api/v1/ledger/events/quarantine?limit=0").body)["count"], 1);
}

TEST(LedgerE2e, RoutesAnswerBadInputWithoutLosingWhatWasAccepted) {
    Ledger f;
    auto p = f.start();
    ASSERT_EQ(f.post("/api/v1/ledger/events/ingest", R"({"id":1,"user":"a","ts":1})").status, 202);
    const std::string at_limit = R"({"id":2,"user":")" + std::string(4096 - 25, 'x') + R"(","ts":2})";
    ASSERT_EQ(at_limit.size(), 4096u);
    struct Case {
        std::string method, target, body;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string body_prefix;
    };
    const std::vector<Case> cases = {
        {"POST", "/api/v1/ledger/nope/ingest", "{not json", {}, 404,
         R"({"error":"unknown schema: nope","code":"not_found"})"},
        {"POST", "/api/v1/ledger/Events/ingest/batch", "[]", {}, 404, R"({"error":"unknown schema: Events")"},
        {"POST", "/api/v1/ledger/events/ingest", "", {}, 400, R"({"error":"invalid JSON body: )"},
        {"POST", "/api/v1/ledger/events/ingest", R"({"a":1} {"b":2})", {}, 400, R"({"error":"invalid JSON body: )"},
        {"POST", "/api/v1/ledger/events/ingest", "\xEF\xBB\xBF{}", {}, 400, R"({"error":"invalid JSON body: )"},
        {"POST", "/api/v1/ledger/events/ingest/jsonl", "{\"a\":\"\xff\"}", {}, 400, R"({"error":"body not valid UTF-8: )"},
        {"POST", "/api/v1/ledger/events/ingest/batch", R"({"a":1})", {}, 400,
         R"({"error":"body must be a JSON array","code":"bad_request"})"},
        {"POST", "/api/v1/ledger/events/ingest", "null", {}, 202, R"({"accepted":0,"rejected":1})"},
        {"POST", "/api/v1/ledger/events/ingest/batch", "[]", {}, 202, R"({"accepted":0,"rejected":0})"},
        {"POST", "/api/v1/ledger/events/ingest/jsonl", "\n \n", {}, 202, R"({"accepted":0,"rejected":0})"},
        {"POST", "/api/v1/ledger/events/ingest", at_limit, {}, 202, R"({"accepted":1,"rejected":0})"},
        {"POST", "/api/v1/ledger/events/ingest", at_limit + " ", {}, 413, "Failed to buffer the request body"},
        {"GET", "/api/v1/ledger/events/quarantine?limit=-1", "", {}, 400, "Failed to deserialize query string: "},
        {"GET", "/api/v1/ledger/nope/quarantine", "", {}, 404, R"({"error":"unknown schema: nope","code":"not_found"})"},
        {"GET", "/api/v1/ledger/service_logs/quarantine", "", {}, 200, R"({"schema":"service_logs","records":[],"count":0})"},
        {"POST", "/api/v1/ledger/health", "", {}, 405, ""},
        {"GET", "/api/v1/ledger/stats/", "", {}, 404, ""},
        {"POST", "/api/v1/ledger/vacuum", R"({"retention_secs":59})", {{"Content-Type", "application/json"}}, 400,
         R"({"error":"retention_secs 59 is below the 60s floor)"},
        {"POST", "/api/v1/ledger/vacuum", "{}", {}, 415, "Expected request with `Content-Type: application/json`"},
        {"POST", "/api/v1/ledger/ttl", R"({"dry_run":"yes"})", {{"Content-Type", "application/json"}}, 422,
         "Failed to deserialize the JSON body into the target type: "},
        {"GET", "/api/v1/ledger/nope/rows", "", {}, 404, R"({"error":"unknown schema: nope","code":"not_found"})"},
        {"GET", "/api/v1/ledger/events/rows", "", {}, 400,
         R"({"error":"schema 'events' has multiple indexes; specify ?index=<name>, valid: [all, user]")"},
        {"GET", "/api/v1/ledger/events/rows?index=users", "", {}, 400,
         R"({"error":"unknown index 'users' for schema 'events'; valid: [all, user]")"},
        {"GET", "/api/v1/ledger/events/rows?index=all&filter=user", "", {}, 400, R"({"error":"invalid filter: )"},
        {"GET", "/api/v1/ledger/events/rows?index=all&limit=-1", "", {}, 400, "Failed to deserialize query string: "},
        {"GET", "/api/v1/ledger/nope/scan-estimate", "", {}, 404, R"({"error":"unknown schema: nope")"},
        {"GET", "/api/v1/ledger/events/scan-estimate?index=all&filter=a:zz:1", "", {}, 400,
         R"({"error":"invalid filter: )"},
        {"GET", "/api/v1/ledger/service_logs/rows", "", {}, 200, R"({"schema":"service_logs","layout":"all",)"},
    };
    for (const auto& c : cases) {
        auto r = http_request(f.port, c.method, c.target, c.headers, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
        EXPECT_TRUE(r.body.starts_with(c.body_prefix)) << c.target << ": " << r.body;
    }
    EXPECT_EQ(f.post("/api/v1/ledger/health").headers["allow"], "GET,HEAD");
    EXPECT_EQ(f.get("/api/v1/ledger/compact").headers["allow"], "POST");
    auto head = http_request(f.port, "HEAD", "/api/v1/ledger/stats");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());

    // Everything acknowledged before the refusals is still there.
    json fr = json::parse(f.post("/api/v1/ledger/flush").body);
    EXPECT_EQ(fr["flushed_rows"], 4);  // two events, two layouts
    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(), 0);
    EXPECT_EQ(f.stored_rows("events", "all").size(), 2u);
}

// An id of a returned row, whichever side of the plan (file or buffer) it came from.
int row_id(const json& row) {
    const json& v = row.at("id");
    return v.is_string() ? std::stoi(v.get<std::string>()) : v.get<int>();
}

TEST(LedgerE2e, RowsQueryFiltersAndPagesOverFilesAndTheBuffer) {
    Ledger f;
    auto events = [](int from, int to) {
        json batch = json::array();
        for (int i = from; i < to; ++i)
            batch.push_back({{"id", i}, {"user", "u" + std::to_string(i % 3)}, {"ts", 1700000000000 + i}});
        return batch.dump();
    };
    // Every page of a query, `limit` rows at a time, until a short page.
    auto all_pages = [&](const std::string& target, int limit) {
        std::vector<int> ids;
        for (int offset = 0;; offset += limit) {
            auto r = f.get(target + "&limit=" + std::to_string(limit) + "&offset=" + std::to_string(offset));
            EXPECT_EQ(r.status, 200) << target << ": " << r.body;
            if (r.status != 200) break;
            json page = json::parse(r.body);
            EXPECT_EQ(page["rows_returned"], page["rows"].size());
            for (const auto& row : page["rows"]) ids.push_back(row_id(row));
            if (page["rows"].size() < static_cast<std::size_t>(limit)) break;
        }
        return ids;
    };
    std::vector<int> u1, window;
    for (int i = 1; i < 30; i += 3) u1.push_back(i);
    for (int i = 10; i < 20; ++i) window.push_back(i);
    {
        auto p = f.start();
        ASSERT_EQ(f.post("/api/v1/ledger/events/ingest/batch", events(0, 20)).status, 202);
        ASSERT_EQ(f.post("/api/v1/ledger/flush").status, 200);
        ASSERT_EQ(f.post("/api/v1/ledger/events/ingest/batch", events(20, 30)).status, 202);

        // Pages in timestamp order across the flushed files and the still-buffered rows, no row twice.
        for (const std::string index : {"all", "user"}) {
            EXPECT_EQ(all_pages("/api/v1/ledger/events/rows?index=" + index + "&filter=user:eq:u1", 3), u1) << index;
        }
        EXPECT_EQ(all_pages("/api/v1/ledger/events/rows?index=all&filter=ts:gte:1700000000010,ts:lt:1700000000020", 4),
                  window);
        json mixed = json::parse(f.get("/api/v1/ledger/events/rows?index=all&filter=user:eq:u1&limit=100").body);
        EXPECT_EQ(mixed["rows_returned"], 10);
        EXPECT_EQ(mixed["from_disk"], 7);
        EXPECT_EQ(mixed["from_buffer"], 3);
        EXPECT_EQ(mixed["schema"], "events");
        EXPECT_EQ(mixed["layout"], "all");
        json none = json::parse(f.get("/api/v1/ledger/events/rows?index=all&filter=user:eq:nobody&limit=5").body);
        EXPECT_EQ(none["rows_returned"], 0);

        auto est = f.get("/api/v1/ledger/events/scan-estimate?index=all");
        ASSERT_EQ(est.status, 200) << est.body;
        json e = json::parse(est.body);
        EXPECT_EQ(e["scanned_rows"], 30);  // twenty in files, ten buffered
        EXPECT_GE(e["scanned_files"].get<int>(), 1);
        EXPECT_GT(e["scanned_bytes"].get<int>(), 0);
        EXPECT_EQ(e["exceeds_limit"], false);
        p->signal(SIGINT);
        EXPECT_EQ(p->wait_exit(), 0) << p->err();
    }
    // After a restart every row is on disk and the same queries answer the same rows.
    auto p = f.start();
    EXPECT_EQ(all_pages("/api/v1/ledger/events/rows?index=user&filter=user:eq:u1", 4), u1);
    EXPECT_EQ(all_pages("/api/v1/ledger/events/rows?index=all&filter=ts:gte:1700000000010,ts:lt:1700000000020", 3),
              window);
    json e = json::parse(f.get("/api/v1/ledger/events/scan-estimate?index=all").body);
    EXPECT_EQ(e["scanned_rows"], 30);
    // The served document describes the parameters the routes read.
    json doc = json::parse(f.get("/api-docs/openapi.json").body);
    for (const std::string route : {"rows", "scan-estimate"}) {
        std::set<std::string> names;
        for (const auto& param : doc["paths"]["/api/v1/ledger/{schema}/" + route]["get"]["parameters"])
            names.insert(param["name"].get<std::string>());
        EXPECT_TRUE(names.contains("schema") && names.contains("index") && names.contains("filter")) << route;
        EXPECT_EQ(names.contains("limit") && names.contains("offset"), route == "rows") << route;
    }
}

TEST(LedgerE2e, ServiceTokenGuardsEveryRouteAndThePages) {
    Ledger f("[ledger]\nsvc_token = \"s3cret\"\n");
    auto p = f.start();
    const std::vector<std::pair<std::string, std::string>> good{{"Authorization", "Bearer s3cret"}};
    for (const std::string bad : {"", "bearer s3cret", "Bearer  s3cret", "Bearer s3cretx", "Bearer other"}) {
        std::vector<std::pair<std::string, std::string>> h;
        if (!bad.empty()) h.push_back({"Authorization", bad});
        auto r = f.get("/api/v1/ledger/health", h);
        EXPECT_EQ(r.status, 401) << bad;
        EXPECT_EQ(r.body, "missing or invalid service token");
    }
    EXPECT_EQ(f.get("/api/v1/ledger/health", good).status, 200);
    for (const std::string page : {"/docs/", "/api-docs/openapi.json", "/rapidoc"}) {
        EXPECT_EQ(f.get(page).status, 401) << page;
        EXPECT_EQ(f.get(page, good).status, 200) << page;
    }
    EXPECT_EQ(f.get("/api/v1/ledger/nope").status, 401);
    EXPECT_EQ(f.get("/api/v1/ledger/nope", good).status, 404);
    EXPECT_EQ(p->err().find("s3cret"), std::string::npos);
}

TEST(LedgerE2e, ApiDocumentIsServedWithServersAndWrittenWithout) {
    Ledger f;
    {
        auto p = f.start();
        auto r = f.get("/api-docs/openapi.json");
        ASSERT_EQ(r.status, 200);
        json doc = json::parse(r.body);
        ASSERT_EQ(doc["servers"].size(), 2u);
        EXPECT_EQ(doc["servers"][1]["url"], "http://127.0.0.1:" + std::to_string(f.port));
        EXPECT_EQ(r.body.rfind(R"({"openapi":"3.1.0","info":{"title":"Korvane Ledger",)", 0), 0u) << r.body.substr(0, 80);
        EXPECT_EQ(f.get("/docs").status, 308);
        auto page = f.get("/docs/");
        EXPECT_NE(page.body.find("Korvane Ledger API"), std::string::npos);
        auto rapidoc = f.get("/rapidoc");
        EXPECT_EQ(rapidoc.headers["content-type"], "text/html; charset=utf-8");
        EXPECT_NE(rapidoc.body.find(R"(<rapi-doc spec-url="../api-docs/openapi.json"></rapi-doc>)"), std::string::npos);
    }
    TempDir cwd;
    auto w = run_korvane({"ledger", "--data-root", cwd.path() + "/never"},
                         {.env = {{"KORVANE_LEDGER_GENERATE_OPENAPI", ""}}, .cwd = cwd.path()});
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.out, "OpenAPI specification written to api-docs/ledger-openapi.json\n");
    EXPECT_FALSE(fs::exists(cwd.path() + "/never"));
    json doc = json::parse(read_text_file(cwd.path() + "/api-docs/ledger-openapi.json"));
    EXPECT_FALSE(doc.contains("servers"));
    EXPECT_EQ(doc["paths"].size(), 13u);
    EXPECT_EQ(doc["components"]["schemas"].size(), 21u);
    for (const auto& [path, item] : doc["paths"].items()) {
        ASSERT_EQ(item.size(), 1u) << path;
        EXPECT_EQ(item.begin().value()["tags"], json::array({"ledger"})) << path;
    }
    const auto& info = doc["components"]["schemas"]["SchemaInfo"];
    EXPECT_EQ(info["required"][0], "id");
    EXPECT_EQ(info["properties"]["max_event_bytes"], (json{{"type", "integer"}, {"minimum", 0}}));
    const auto& stats = doc["components"]["schemas"]["StatsSnapshot"];
    EXPECT_EQ(stats["required"].front(), "processed");
    EXPECT_EQ(stats["required"].back(), "quarantine_dropped");
    EXPECT_EQ(stats["properties"]["buffer"]["oneOf"][0], (json{{"type", "null"}}));
    EXPECT_EQ(doc["components"]["schemas"]["DeltaTableGauge"]["properties"]["version"],
              (json{{"type", "integer"}, {"format", "int64"}}));
}

TEST(LedgerE2e, SecondWriterIsRefusedBeforeItBinds) {
    Ledger f;
    auto p = f.start();
    Ledger other;
    other.root = f.root;
    auto r = run_korvane({"ledger", "--bind", "127.0.0.1:" + std::to_string(other.port), "--data-root", f.root},
                         {.env = {{"KORVANE_CONFIG", f.config}}});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("another ledger process holds the writer lock"), std::string::npos) << r.err;
    EXPECT_EQ(f.get("/api/v1/ledger/health").status, 200);
}

// Kill -9 at random moments while batches are ingested and flushed: after each restart the tables
// open, and every event that a completed flush acknowledged is stored exactly once.
TEST(LedgerE2e, CrashesNeverLoseOrDuplicateFlushedEvents) {
    Ledger f;
    std::mt19937 rng(20261218);
    std::set<int> durable;
    int next_id = 0;
    constexpr int kRounds = 30;
    for (int round = 0; round < kRounds; ++round) {
        auto p = f.start();
        const int requests = std::uniform_int_distribution<int>(1, 6)(rng);
        for (int i = 0; i < requests; ++i) {
            const int from = next_id;
            next_id += 50;
            auto in = f.post("/api/v1/ledger/events/ingest/jsonl", ndjson(from, next_id, "u" + std::to_string(i % 3)));
            ASSERT_EQ(in.status, 202) << in.body;
            auto fl = f.post("/api/v1/ledger/flush");
            ASSERT_EQ(fl.status, 200) << fl.body;
            for (int id = from; id < next_id; ++id) durable.insert(id);
        }
        // The last batch is in flight when the process dies: mid-ingest, mid-flush or just after.
        const int from = next_id;
        next_id += 50;
        std::thread client([&f, from, to = next_id] {
            try {
                (void)f.post("/api/v1/ledger/events/ingest/jsonl", ndjson(from, to, "late"));
                (void)f.post("/api/v1/ledger/flush");
            } catch (const std::exception&) {
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(rng)));
        p->signal(SIGKILL);
        EXPECT_EQ(p->wait_exit(), 128 + SIGKILL);
        client.join();
    }
    auto p = f.start();
    EXPECT_EQ(json::parse(f.get("/api/v1/ledger/health").body)["status"], "ok");
    p->signal(SIGINT);
    ASSERT_EQ(p->wait_exit(), 0) << p->err();
    for (const std::string layout : {"all", "user"}) {
        std::map<int, int> seen;
        for (const auto& row : f.stored_rows("events", layout)) ++seen[std::stoi(row["id"].get<std::string>())];
        for (const auto& [id, n] : seen) ASSERT_EQ(n, 1) << "id " << id << " stored " << n << " times in " << layout;
        for (int id : durable) ASSERT_TRUE(seen.contains(id)) << "flushed id " << id << " lost in " << layout;
    }
}

// `korvane help` with the event log pointed at the real ledger: its completion event is stored.
TEST(LedgerE2e, EventLogDeliversCommandDoneToTheLedger) {
    Ledger f;
    auto p = f.start();
    auto r = run_korvane({"help"}, {.env = {{"KORVANE_EVENT_LOG_LEDGER_URL", "http://127.0.0.1:" + std::to_string(f.port)}}});
    ASSERT_EQ(r.status, 0) << r.err;
    json s = json::parse(f.post("/api/v1/ledger/flush").body);
    EXPECT_GE(s["flushed_rows"].get<int>(), 1);
    p->signal(SIGINT);
    ASSERT_EQ(p->wait_exit(), 0);
    bool found = false;
    for (const auto& row : f.stored_rows("service_logs", "all")) found = found || row["event"] == "command.done";
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace korvane::e2e
