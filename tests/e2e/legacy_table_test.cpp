// The table schema, rows and stats reads through the real executable, over Parquet files written
// with the engine into the caller's workspace folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "platform/sql/context.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "server_process.hpp"

namespace korvane::e2e {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

void run_sql(const std::string& text) {
    auto ctx = platform::sql::QueryContext::open();
    ASSERT_TRUE(ctx) << ctx.error().message();
    auto s = ctx->connection().execute(text);
    ASSERT_TRUE(s) << s.error().message();
}

// `rows` rows of id, amount, city and a hidden column, ids from `first`.
void write_file(const std::string& path, int first, int rows) {
    stdfs::create_directories(stdfs::path(path).parent_path());
    run_sql("COPY (SELECT i::BIGINT AS id, (i * 10)::DOUBLE AS amount, CASE WHEN i % 2 = 0 THEN 'x' ELSE 'y' END "
            "AS city, i::BIGINT AS __kr_rid FROM range(" + std::to_string(first) + ", " + std::to_string(first + rows) +
            ") t(i)) TO '" + path + "' (FORMAT PARQUET)");
}

std::string encode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

using Params = std::vector<std::pair<std::string, std::string>>;

class LegacyTableE2e : public ::testing::Test {
protected:
    void SetUp() override {
        RunOptions o;
        o.cwd = dir_.path();
        o.env["KORVANE_NO_AUTH"] = std::nullopt;
        o.env["KORVANE_API_BIND"] = std::nullopt;
        o.env["KORVANE_SECRET_KEY_FILE"] = std::nullopt;
        o.env["KORVANE_SECRET_KEY"] = std::string(64, 'a');
        server_ = std::make_unique<ServerProcess>(
            std::vector<std::string>{"api", "--bind", "127.0.0.1:0", "--max-rows-per-page", "4", "--scan-row-budget", "15"},
            o);
        port_ = server_->wait_listening();
        ASSERT_NE(port_, 0) << server_->err();

        auto first = post("/auth/register", {{"email", "owner@example.com"}, {"password", "owner password"}});
        ASSERT_EQ(first.status, 201) << first.body;
        owner_id_ = json::parse(first.body)["user"]["id"];
        auto c = first.headers.at("set-cookie");
        owner_ = {"Cookie", c.substr(0, c.find(';'))};
        ws_ = stdfs::weakly_canonical(stdfs::path(dir_.path()) / "data" / "workspaces" / std::to_string(owner_id_)).string();

        // Three small files (12 rows, under the row budget) and three large ones (30 rows, over it).
        for (int f = 0; f < 3; ++f) write_file(ws_ + "/sales/part-" + std::to_string(f) + ".parquet", f * 4, 4);
        for (int f = 0; f < 3; ++f) write_file(ws_ + "/big/part-" + std::to_string(f) + ".parquet", f * 10, 10);
        stdfs::create_directories(ws_ + "/empty");
    }

    HttpReply post(const std::string& path, const json& body, std::vector<std::pair<std::string, std::string>> h = {}) {
        h.emplace_back("Content-Type", "application/json");
        return http_request(port_, "POST", "/api/v1" + path, h, body.dump());
    }
    HttpReply get(const std::string& endpoint, const Params& params, std::pair<std::string, std::string> who) {
        std::string target = "/api/v1/table/" + endpoint;
        for (std::size_t i = 0; i < params.size(); ++i)
            target += (i ? "&" : "?") + params[i].first + "=" + encode(params[i].second);
        return http_request(port_, "GET", target, {who});
    }
    HttpReply get(const std::string& endpoint, const Params& params) { return get(endpoint, params, owner_); }
    static std::string message(const HttpReply& r) {
        auto j = json::parse(r.body, nullptr, false);
        if (j.is_object() && j.contains("error")) return j["error"].value("message", "");
        return j.is_object() ? j.value("message", "") : "";
    }
    static json body(const HttpReply& r) { return json::parse(r.body); }

    TempDir dir_;
    std::unique_ptr<ServerProcess> server_;
    int port_ = 0;
    std::int64_t owner_id_ = 0;
    std::pair<std::string, std::string> owner_;
    std::string ws_;
};

TEST_F(LegacyTableE2e, StatsSchemaAndRowsOfOwnFiles) {
    // The same folder by absolute path, file:// URI and workspace-relative path.
    for (const std::string& path : {ws_ + "/sales", "file://" + ws_ + "/sales", std::string("sales")}) {
        auto r = get("stats", {{"path", path}});
        ASSERT_EQ(r.status, 200) << path << " " << r.body;
        auto j = body(r);
        EXPECT_EQ(j["files"], 3);
        EXPECT_EQ(j["total_rows"], 12);
        EXPECT_GT(j["total_bytes"].get<std::uint64_t>(), 0u);
        EXPECT_EQ(j["cap_applied"], false);
        EXPECT_EQ(j["row_budget"], 15);
    }

    auto schema = get("schema", {{"path", "sales"}});
    ASSERT_EQ(schema.status, 200) << schema.body << server_->err();
    EXPECT_EQ(body(schema)["columns"], json::parse(R"([{"name":"id","dtype":"Int64","nullable":true},
        {"name":"amount","dtype":"Float64","nullable":true},{"name":"city","dtype":"Utf8","nullable":true}])"));
    EXPECT_EQ(body(schema)["files_considered"], 3);
    EXPECT_EQ(body(schema)["notice"], "Schema inferred from first of 3 files; assumed uniform across the directory.");
    auto single = get("schema", {{"path", "sales/part-0.parquet"}});
    ASSERT_EQ(single.status, 200) << single.body;
    EXPECT_FALSE(body(single).contains("notice"));

    // Projection pieces trimmed with the blank one dropped, ordering descending, a filter.
    auto rows = get("rows", {{"path", "sales"}, {"select", " id , , amount "}, {"where", "city = 'x'"},
                             {"order_by", "amount"}, {"desc", "true"}, {"limit", "3"}, {"offset", "1"}});
    ASSERT_EQ(rows.status, 200) << rows.body;
    EXPECT_EQ(body(rows), json::parse(R"({"headers":["id","amount"],"columns":[[8,6,4],[80.0,60.0,40.0]],"next_offset":4})"));

    // Every column without a projection, hidden ones included; the last page still counts on.
    auto all = get("rows", {{"path", "sales"}, {"order_by", "id"}, {"offset", "10"}});
    ASSERT_EQ(all.status, 200) << all.body;
    auto a = body(all);
    EXPECT_EQ(a["headers"], json::parse(R"(["id","amount","city","__kr_rid"])"));
    EXPECT_EQ(a["columns"][0], json::parse("[10, 11]"));
    EXPECT_EQ(a["next_offset"], 12);
    // 200 asked by default, over the page cap of 4.
    EXPECT_EQ(a["notice"], "Limit was capped server-side at 4 rows per page.");
    EXPECT_FALSE(a.contains("scan_info"));

    // A blank ordering adds no clause whatever desc says; a limit of 0 reads one row.
    auto one = get("rows", {{"path", "sales"}, {"order_by", "  "}, {"desc", "true"}, {"limit", "0"}});
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(body(one)["columns"][0].size(), 1u);
    EXPECT_FALSE(body(one).contains("notice"));

    // An empty folder: counted as nothing, and nothing to read.
    auto es = get("stats", {{"path", "empty"}});
    ASSERT_EQ(es.status, 200) << es.body;
    EXPECT_EQ(body(es), json::parse(R"({"files":0,"total_rows":0,"total_bytes":0,"cap_applied":false,"row_budget":15})"));
    for (const char* ep : {"schema", "rows"}) {
        auto r = get(ep, {{"path", "empty"}});
        EXPECT_EQ(r.status, 404) << ep;
        EXPECT_EQ(message(r), "no .parquet files found under empty") << ep;
    }
}

TEST_F(LegacyTableE2e, BudgetsAreReported) {
    auto stats = get("stats", {{"path", "big"}});
    ASSERT_EQ(stats.status, 200) << stats.body;
    EXPECT_EQ(body(stats)["cap_applied"], true);
    EXPECT_EQ(body(stats)["files"], 2);

    auto schema = get("schema", {{"path", "big"}});
    ASSERT_EQ(schema.status, 200) << schema.body << server_->err();
    EXPECT_EQ(body(schema)["notice"], "Schema inferred from first of 2 files (scan was capped by budget).");

    auto rows = get("rows", {{"path", "big"}, {"limit", "50"}});
    ASSERT_EQ(rows.status, 200) << rows.body;
    auto j = body(rows);
    EXPECT_EQ(j["columns"][0].size(), 4u);
    EXPECT_EQ(j["notice"], "Capped scan at ~15 rows across 2 files (of a larger dataset). Results are a bounded slice. "
                           "Limit was capped server-side at 4 rows per page.");
    EXPECT_EQ(j["scan_info"], json::parse(R"({"files_considered":2,"row_budget":15,"cap_applied":true})"));
}

TEST_F(LegacyTableE2e, RefusalsLeaveNothingBehind) {
    // Historical reads are refused on all three, even for a plain path.
    for (const char* ep : {"stats", "schema", "rows"}) {
        auto r = get(ep, {{"path", "sales"}, {"at_seq", "5"}});
        EXPECT_EQ(r.status, 400) << ep;
        EXPECT_EQ(message(r), "historical (at_seq) reads are not available on this endpoint") << ep;
    }

    // The caller's SQL texts are one expression each: nothing that reads another file or adds a statement.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"where", "EXISTS (SELECT * FROM read_csv('/etc/passwd'))"},
        {"where", "id IN (SELECT 1)"},
        {"where", "true) UNION ALL SELECT * FROM read_csv('/etc/passwd') --"},
        {"where", "true; SELECT 1"},
        {"select", "(SELECT count(*) FROM read_text('/etc/passwd'))"},
        {"select", "* FROM read_csv('/etc/passwd') --"},
        {"order_by", "(SELECT 1 FROM read_parquet('/etc/passwd'))"},
        {"order_by", "id; DROP TABLE x"},
    };
    for (const auto& [key, text] : bad) {
        auto r = get("rows", {{"path", "sales"}, {key, text}});
        EXPECT_EQ(r.status, 400) << key << ": " << text << " " << r.body;
        EXPECT_TRUE(message(r).starts_with("sql plan error: ")) << key << ": " << text << " " << r.body;
        EXPECT_EQ(r.body.find("root:"), std::string::npos) << r.body;
    }
    auto unknown = get("rows", {{"path", "sales"}, {"select", "nope"}});
    EXPECT_EQ(unknown.status, 400);
    EXPECT_TRUE(message(unknown).starts_with("sql plan error: ")) << unknown.body;

    // Paths outside the caller's areas.
    auto outside = get("stats", {{"path", "/etc"}});
    EXPECT_EQ(outside.status, 403);
    EXPECT_EQ(message(outside), "path '/etc' is outside the workspace data folder and is not a registered dataset. "
                                "The agent can only read registered datasets and files under the workspace folder. "
                                "Refusing to read this path.");
    auto dots = get("stats", {{"path", "sales/../../../"}});
    EXPECT_EQ(dots.status, 403);
    EXPECT_EQ(message(dots), "path 'sales/../../../' contains '..' segments and is rejected");
    EXPECT_EQ(get("stats", {{"path", "  "}}).status, 400);
    EXPECT_EQ(get("stats", {}).status, 400);
    EXPECT_EQ(get("rows", {{"path", "sales"}, {"limit", "many"}}).status, 400);
    EXPECT_EQ(get("rows", {{"path", "sales"}, {"desc", "maybe"}}).status, 400);
    EXPECT_EQ(http_request(port_, "GET", "/api/v1/table/stats?path=sales").status, 401);

    // Nothing was written into the folder read.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(ws_ + "/sales")) ++n;
    EXPECT_EQ(n, 3u);
}

TEST_F(LegacyTableE2e, SharedDatasetIsRefused) {
    auto member = post("/auth/register", {{"email", "member@example.com"}, {"password", "member password"}}, {owner_});
    ASSERT_EQ(member.status, 201) << member.body;
    const std::int64_t member_id = json::parse(member.body)["user"]["id"];
    {
        auto c = platform::sqlite::Connection::open(dir_.path() + "/.korvane/korvane.db");
        ASSERT_TRUE(c) << c.error().chain_text();
        ASSERT_TRUE(c->exec("INSERT INTO datasets (id, name, path, format, created_at, owner_user_id) "
                            "VALUES (900, 'sales', ?1, 'parquet', '2026-01-01T00:00:00.000000Z', ?2)",
                            ws_ + "/sales", owner_id_));
        ASSERT_TRUE(c->exec("INSERT INTO dataset_grants (dataset_id, grantee_user_id, role, can_export, granted_at) "
                            "VALUES (900, ?1, 'viewer', 1, '2026-01-01T00:00:00.000000Z')",
                            member_id));
    }
    auto login = post("/auth/login", {{"email", "member@example.com"}, {"password", "member password"}});
    ASSERT_EQ(login.status, 200) << login.body;
    auto c = login.headers.at("set-cookie");
    std::pair<std::string, std::string> who{"Cookie", c.substr(0, c.find(';'))};

    for (const char* ep : {"stats", "schema", "rows"}) {
        auto r = get(ep, {{"path", ws_ + "/sales"}}, who);
        EXPECT_EQ(r.status, 403) << ep << " " << r.body;
        EXPECT_EQ(message(r), "shared datasets are available only through the Grid API") << ep;
    }
    // The owner's unregistered folder is not the member's to read at all.
    auto other = get("stats", {{"path", ws_ + "/big"}}, who);
    EXPECT_EQ(other.status, 403);
    EXPECT_TRUE(message(other).find("is outside the workspace data folder") != std::string::npos) << other.body;
    // The owner reads the same registration as usual.
    EXPECT_EQ(get("stats", {{"path", ws_ + "/sales"}}).status, 200);
}

}  // namespace
}  // namespace korvane::e2e
