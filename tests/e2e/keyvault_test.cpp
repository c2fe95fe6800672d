// The keyvault service through the real executable: writes, reads before and after flush,
// compaction and restart, overlays, bad input, the service token and the second writer's refusal.
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <array>
#include <atomic>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_process.hpp"

extern char** environ;

namespace korvane::e2e {
namespace {

using nlohmann::json;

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

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    json js() const { return json::parse(body); }
};

// One request per connection, HTTP/1.1 with Connection: close.
HttpReply http(int port, const std::string& method, const std::string& target, const std::string& body = "",
               std::vector<std::string> extra_headers = {}) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        throw std::runtime_error("connect failed");
    }
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& h : extra_headers) req += h + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::size_t off = 0;
    while (off < req.size()) {
        auto n = ::send(s, req.data() + off, req.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may answer (413) before reading everything
        off += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buf[65536];
    for (;;) {
        auto n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(s);
    HttpReply r;
    auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) throw std::runtime_error("no response head: " + raw);
    std::string head = raw.substr(0, head_end);
    r.status = std::stoi(head.substr(9, 3));
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos < head.size()) {
        auto next = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers[name] = value;
        }
        pos = next;
    }
    std::string rest = raw.substr(head_end + 4);
    if (r.headers["transfer-encoding"] == "chunked") {
        std::size_t p = 0;
        for (;;) {
            auto eol = rest.find("\r\n", p);
            std::size_t len = std::stoul(rest.substr(p, eol - p), nullptr, 16);
            if (len == 0) break;
            r.body += rest.substr(eol + 2, len);
            p = eol + 2 + len + 2;
        }
    } else {
        r.body = rest;
    }
    return r;
}

std::string url_decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A running `korvane keyvault`; stopped with the interrupt on destruction.
class KeyVault {
public:
    KeyVault(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        int err_pipe[2];
        if (pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> argv_s{KORVANE_EXE};
        for (auto& a : args) argv_s.push_back(a);
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_s;
        for (char** e = environ; *e; ++e) {
            std::string kv(*e);
            if (kv.starts_with("KORVANE_")) continue;
            env_s.push_back(kv);
        }
        for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
        if (posix_spawn(&pid_, KORVANE_EXE, &fa, nullptr, argv.data(), envp.data()) != 0) throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&fa);
        ::close(err_pipe[1]);
        reader_ = std::thread([this, fd = err_pipe[0]] {
            char buf[4096];
            for (;;) {
                auto n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                std::lock_guard g(mu_);
                err_.append(buf, static_cast<std::size_t>(n));
                cv_.notify_all();
            }
            ::close(fd);
            std::lock_guard g(mu_);
            eof_ = true;
            cv_.notify_all();
        });
    }
    ~KeyVault() {
        if (!stopped_) (void)stop();
        if (reader_.joinable()) reader_.join();
    }
    // True once the listening line was logged; false when the process ended first.
    bool wait_ready() {
        std::unique_lock g(mu_);
        return cv_.wait_for(g, std::chrono::seconds(60), [&] {
            return err_.find("korvane keyvault listening") != std::string::npos || eof_;
        }) && err_.find("korvane keyvault listening") != std::string::npos;
    }
    // Ends the process at once, as a crash would.
    int crash() {
        stopped_ = true;
        ::kill(pid_, SIGKILL);
        return wait_exit();
    }
    // Sends the interrupt and waits for the exit status.
    int stop() {
        stopped_ = true;
        ::kill(pid_, SIGINT);
        return wait_exit();
    }
    int wait_exit() {
        stopped_ = true;
        int st = 0;
        ::waitpid(pid_, &st, 0);
        if (reader_.joinable()) reader_.join();
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::string err() {
        std::lock_guard g(mu_);
        return err_;
    }

private:
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string err_;
    bool eof_ = false;
    bool stopped_ = false;
};

// Background maintenance is switched off so that each test decides when rows move to files.
std::map<std::string, std::string> quiet_env() {
    return {{"KORVANE_KEYVAULT_FLUSH_ENABLED", "false"},
            {"KORVANE_KEYVAULT_COMPACTION_ENABLED", "false"},
            {"KORVANE_KEYVAULT_VACUUM_ENABLED", "false"}};
}

struct Fixture {
    TempDir dir;
    int port = free_port();
    std::string root = dir.path() + "/store";

    std::vector<std::string> args(std::vector<std::string> extra = {}) const {
        std::vector<std::string> a{"keyvault",   "serve", "--bind", "127.0.0.1:" + std::to_string(port),
                                   "--data-root", root,   "--key-column", "id", "--bucket-count", "4"};
        for (auto& e : extra) a.push_back(e);
        return a;
    }
    std::unique_ptr<KeyVault> start(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = quiet_env()) {
        auto kv = std::make_unique<KeyVault>(args(std::move(extra)), std::move(env));
        EXPECT_TRUE(kv->wait_ready()) << kv->err();
        return kv;
    }
    HttpReply get(const std::string& t) const { return http(port, "GET", t); }
    HttpReply post(const std::string& t, const std::string& body = "") const { return http(port, "POST", t, body); }
    json lookup(const std::string& key) const { return get("/api/v1/keyvault/lookup?key=" + key).js(); }
    std::string source(const std::string& key) const {
        auto r = get("/api/v1/keyvault/lookup?key=" + key);
        if (r.status != 200) return std::to_string(r.status) + " " + r.body;
        return r.js()["source"].get<std::string>();
    }
};

TEST(KeyVaultE2e, RowsReadBackBeforeAndAfterFlushCompactionAndRestart) {
    Fixture f;
    {
        auto kv = f.start();
        EXPECT_EQ(f.get("/api/v1/keyvault/health").body, R"({"status":"ok"})");
        auto up = f.post("/api/v1/keyvault/rows", R"({"v":1,"id":"a"})");
        ASSERT_EQ(up.status, 200) << up.body;
        EXPECT_EQ(up.body, R"({"id":"a","v":1})");  // echoed, members by name
        auto batch = f.post("/api/v1/keyvault/batch", R"([{"id":"b","v":2},{"id":"c","v":3},{"v":9}])");
        EXPECT_EQ(batch.body, R"({"accepted":2,"rejected":1,"quarantined":0})");
        auto nd = f.post("/api/v1/keyvault/jsonl", "{\"id\":\"d\",\"v\":4}\r\n\n  \n{\"id\":\"e\",\"v\":5}\n");
        EXPECT_EQ(nd.body, R"({"accepted":2,"rejected":0,"quarantined":0})");

        EXPECT_EQ(f.source("a"), "write_buffer");
        auto hit = f.lookup("%20a%20");
        EXPECT_EQ(hit["key"], " a ");
        EXPECT_EQ(hit["normalized_key"], "a");
        EXPECT_EQ(hit["row"], json::parse(R"({"id":"a","v":1})"));
        EXPECT_EQ(f.get("/api/v1/keyvault/rows?key=b").body, R"({"id":"b","v":2})");

        auto fl = f.post("/api/v1/keyvault/flush");
        ASSERT_EQ(fl.status, 200) << fl.body;
        EXPECT_EQ(fl.js()["flushed_rows"], 5);
        for (auto k : {"a", "b", "c", "d", "e"}) EXPECT_EQ(f.source(k), "store") << k;

        // A newer row in the buffer shadows the stored one; after a second flush and a compaction
        // the newest row is still the one answered.
        f.post("/api/v1/keyvault/rows", R"({"id":"a","v":10})");
        EXPECT_EQ(f.lookup("a")["source"], "write_buffer");
        EXPECT_EQ(f.lookup("a")["row"]["v"], 10);
        f.post("/api/v1/keyvault/flush");
        EXPECT_EQ(f.lookup("a")["row"]["v"], 10);
        auto c = f.post("/api/v1/keyvault/compact?key=a");
        ASSERT_EQ(c.status, 200) << c.body;
        auto after = f.lookup("a");
        EXPECT_EQ(after["source"], "store");
        EXPECT_EQ(after["row"]["v"], 10);

        auto bl = f.post("/api/v1/keyvault/lookup/batch", R"({"keys":["a"," ","zz","e","a"]})");
        // The batch reader needs the JSON content type.
        EXPECT_EQ(bl.status, 415);
        bl = http(f.port, "POST", "/api/v1/keyvault/lookup/batch", R"({"keys":["a"," ","zz","e","a"]})",
                  {"Content-Type: application/json"});
        ASSERT_EQ(bl.status, 200) << bl.body;
        auto res = bl.js()["results"];
        ASSERT_EQ(res.size(), 5u);
        EXPECT_EQ(res[0]["hit"]["row"]["v"], 10);
        EXPECT_EQ(res[1], json::parse(R"({"key":" ","found":false,"masked":false,"error":"key must not be empty"})"));
        EXPECT_EQ(res[2], json::parse(R"({"key":"zz","found":false,"masked":false})"));
        EXPECT_EQ(res[3]["hit"]["row"]["v"], 5);
        EXPECT_EQ(res[4], res[0]);

        // Unflushed at shutdown: the final flush must keep it.
        f.post("/api/v1/keyvault/rows", R"({"id":"late","v":7})");

        // A second writer on the same root is refused while this one runs.
        auto second = run_korvane(f.args(), {.env = {{"KORVANE_KEYVAULT_BIND", std::nullopt}}});
        EXPECT_EQ(second.status, 1);
        EXPECT_NE(second.err.find("keyvault data_root writer lock already exists at " + f.root +
                                  "/.keyvault_writer.lock; refusing dual-writer startup. Remove it only after proving no "
                                  "writer is alive, or set KEYVAULT_WRITER_LOCK_UNSAFE_OVERRIDE=1 for an explicit "
                                  "unsafe override."),
                  std::string::npos)
            << second.err;
        EXPECT_EQ(f.source("a"), "store");  // the refused start touched nothing
        EXPECT_EQ(kv->stop(), 0) << kv->err();
    }
    auto kv = f.start();
    EXPECT_EQ(f.lookup("late")["source"], "store");
    EXPECT_EQ(f.lookup("late")["row"]["v"], 7);
    EXPECT_EQ(f.lookup("a")["row"]["v"], 10);
    EXPECT_EQ(f.lookup("c")["row"]["v"], 3);
    EXPECT_EQ(kv->stop(), 0);
}

TEST(KeyVaultE2e, KeysOfEveryTypeAreFoundByTheirTextUnderEachNormalisation) {
    struct Case {
        std::string norm;
        std::string row_key;  // JSON of the key cell
        std::string lookup;   // the key as looked up (URL-encoded)
        bool found;
    };
    const std::vector<Case> cases = {
        {"trim", "42", "42", true},
        {"trim", "-7", "-7", true},
        {"trim", "2.5", "2.5", true},
        {"trim", "18446744073709551615", "18446744073709551615", true},
        {"trim", "true", "true", true},
        {"trim", "\"  Pad  \"", "Pad", true},
        {"trim", "\"  Pad  \"", "pad", false},
        {"none", "\"  Pad  \"", "%20%20Pad%20%20", true},
        {"none", "\"  Pad  \"", "Pad", false},
        {"lowercase", "\"  Pad  \"", "%20%20pad%20%20", true},
        {"lowercase", "\"MiXed\"", "MIXED", true},
        {"trim_lowercase", "\"  Pad  \"", "PAD", true},
        {"trim_lowercase", "\"\\u00c4B\"", "%C3%84b", true},
    };
    std::map<std::string, std::vector<const Case*>> by_norm;
    for (const auto& c : cases) by_norm[c.norm].push_back(&c);
    for (const auto& [norm, list] : by_norm) {
        Fixture f;
        auto kv = f.start({"--key-normalization", norm});
        std::string rows = "[";
        int i = 0;
        for (const auto* c : list) rows += (i++ ? "," : "") + std::string("{\"id\":") + c->row_key + ",\"n\":" + std::to_string(i) + "}";
        // Mixed integer and float keys in one file: the key column must become text, not Float64.
        rows += ",{\"id\":3,\"n\":100}]";
        ASSERT_EQ(f.post("/api/v1/keyvault/batch", rows).status, 200);
        // Phases: in the write buffer, flushed, compacted (two files merged into one), after a restart.
        for (int phase = 0; phase < 4; ++phase) {
            for (const auto* c : list) {
                auto r = f.get("/api/v1/keyvault/lookup?key=" + c->lookup);
                EXPECT_EQ(r.status, c->found ? 200 : 404) << norm << " " << c->row_key << " as " << c->lookup << " phase " << phase;
                if (c->found && r.status == 200) EXPECT_EQ(r.js()["source"], phase ? "store" : "write_buffer");
                auto b = http(f.port, "POST", "/api/v1/keyvault/lookup/batch", json{{"keys", {url_decode(c->lookup)}}}.dump(),
                              {"Content-Type: application/json"});
                ASSERT_EQ(b.status, 200) << b.body;
                EXPECT_EQ(b.js()["results"][0]["found"], c->found) << norm << " " << c->row_key << " batch phase " << phase;
            }
            EXPECT_EQ(f.lookup("3")["row"]["n"], 100);
            if (phase == 0) {
                ASSERT_EQ(f.post("/api/v1/keyvault/flush").status, 200);
                // A second file in the same buckets, so that compaction has something to merge.
                ASSERT_EQ(f.post("/api/v1/keyvault/batch", R"([{"id":"other","n":0}])").status, 200);
                ASSERT_EQ(f.post("/api/v1/keyvault/flush").status, 200);
            } else if (phase == 1) {
                for (int b = 0; b < 4; ++b) {
                    auto c = f.post("/api/v1/keyvault/compact?bucket=" + std::to_string(b));
                    ASSERT_EQ(c.status, 200) << c.body;
                }
            } else if (phase == 2) {
                EXPECT_EQ(kv->stop(), 0);
                kv = f.start({"--key-normalization", norm});
            }
        }
        EXPECT_EQ(kv->stop(), 0);
    }
}

TEST(KeyVaultE2e, BadInputGetsItsAnswerAndLosesNothingAcknowledged) {
    Fixture f;
    auto kv = f.start();
    ASSERT_EQ(f.post("/api/v1/keyvault/rows", R"({"id":"keep","v":1})").status, 200);
    struct Case {
        std::string method, target, body;
        int status;
        std::string expect;  // exact body, or a prefix when it ends with '*'
    };
    const std::string big(3 * 1024 * 1024, 'x');
    const std::vector<Case> cases = {
        {"POST", "/api/v1/keyvault/rows", "[{\"id\":\"x\"}]", 400, R"({"error":"body must be a JSON object","code":"bad_request"})"},
        {"POST", "/api/v1/keyvault/rows", "", 400, "{\"error\":\"invalid JSON body: *"},
        {"POST", "/api/v1/keyvault/rows", R"({"id":null})", 400,
         R"({"error":"row rejected by keyvault ingest: accepted=0 rejected=1","code":"bad_request"})"},
        {"POST", "/api/v1/keyvault/rows", R"({"id":"   "})", 400,
         R"({"error":"row rejected by keyvault ingest: accepted=0 rejected=1","code":"bad_request"})"},
        {"POST", "/api/v1/keyvault/batch", "{}", 400, R"({"error":"body must be a JSON array","code":"bad_request"})"},
        {"POST", "/api/v1/keyvault/batch", "[1,2", 400, "{\"error\":\"invalid JSON body: *"},
        {"POST", "/api/v1/keyvault/batch", "[{}] x", 400, "{\"error\":\"invalid JSON body: *"},
        {"POST", "/api/v1/keyvault/batch", big, 413, "Failed to buffer the request body: length limit exceeded"},
        {"POST", "/api/v1/keyvault/jsonl", "{\"id\":\"n1\"}\n\n  \n{bad", 400, "{\"error\":\"invalid NDJSON at line 4: *"},
        {"POST", "/api/v1/keyvault/jsonl", "{} {}", 400, "{\"error\":\"invalid NDJSON at line 1: *"},
        {"POST", "/api/v1/keyvault/jsonl", "\v", 400, "{\"error\":\"invalid NDJSON at line 1: *"},
        {"GET", "/api/v1/keyvault/lookup", "", 400, "Failed to deserialize query string: *"},
        {"GET", "/api/v1/keyvault/lookup?key=a&key=b", "", 400, "Failed to deserialize query string: *"},
        {"GET", "/api/v1/keyvault/lookup?key=%20%20", "", 400, R"({"error":"key must not be empty","code":"bad_request"})"},
        {"GET", "/api/v1/keyvault/lookup?key=a&force_bucket=4", "", 400,
         R"({"error":"force_bucket 4 is out of range for 4 buckets","code":"bad_request"})"},
        {"GET", "/api/v1/keyvault/lookup?key=nope", "", 404, R"({"error":"key not found","code":"not_found"})"},
        {"GET", "/api/v1/keyvault/rows?key=nope&foo=1", "", 404, R"({"error":"key not found","code":"not_found"})"},
        {"DELETE", "/api/v1/keyvault/rows", "", 405, ""},
        {"GET", "/api/v1/keyvault/batch", "", 405, ""},
        {"GET", "/api/v1/keyvault/nothing", "", 404, ""},
    };
    for (const auto& c : cases) {
        auto r = http(f.port, c.method, c.target, c.body,
                      c.target.ends_with("lookup/batch") ? std::vector<std::string>{"Content-Type: application/json"}
                                                         : std::vector<std::string>{});
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body.substr(0, 40) << " -> " << r.body;
        if (!c.expect.empty() && c.expect.back() == '*') {
            EXPECT_TRUE(r.body.starts_with(c.expect.substr(0, c.expect.size() - 1))) << c.target << ": " << r.body;
        } else {
            EXPECT_EQ(r.body, c.expect) << c.target;
        }
    }
    auto empty_keys = http(f.port, "POST", "/api/v1/keyvault/lookup/batch", R"({"keys":[]})", {"Content-Type: application/json"});
    EXPECT_EQ(empty_keys.body, R"({"error":"keys must not be empty","code":"bad_request"})");
    auto no_keys = http(f.port, "POST", "/api/v1/keyvault/lookup/batch", R"({})", {"Content-Type: application/json"});
    EXPECT_EQ(no_keys.status, 422);

    // The rejected NDJSON body ingested none of its good lines; the acknowledged row is intact.
    EXPECT_EQ(f.get("/api/v1/keyvault/lookup?key=n1").status, 404);
    EXPECT_EQ(f.lookup("keep")["row"]["v"], 1);
    ASSERT_EQ(f.post("/api/v1/keyvault/flush").status, 200);
    EXPECT_EQ(f.lookup("keep")["row"]["v"], 1);
    auto stats = f.get("/api/v1/keyvault/stats").js();
    EXPECT_EQ(stats["ingest"]["accepted"], 1);
    EXPECT_EQ(kv->stop(), 0);
}

TEST(KeyVaultE2e, MasksHideAndPatchesAnswerBeforeTheStore) {
    Fixture f;
    const std::string patches = f.dir.path() + "/patches", masks = f.dir.path() + "/masks";
    std::filesystem::create_directories(patches);
    std::filesystem::create_directories(masks);
    // Overlay files are written by the keyvault itself: flush a scratch store and take its segments.
    int n = 0;
    {
        Fixture scratch;
        auto kv = scratch.start();
        scratch.post("/api/v1/keyvault/batch", R"([{"id":"p1","v":"patched"},{"id":"both","v":"patched"}])");
        scratch.post("/api/v1/keyvault/flush");
        kv->stop();
        for (auto& e : std::filesystem::recursive_directory_iterator(scratch.root))
            if (e.path().extension() == ".parquet") std::filesystem::copy_file(e.path(), patches + "/p" + std::to_string(n++) + ".parquet");
    }
    {
        Fixture scratch;
        auto kv = scratch.start();
        scratch.post("/api/v1/keyvault/batch", R"([{"id":"hidden"},{"id":"both"}])");
        scratch.post("/api/v1/keyvault/flush");
        kv->stop();
        for (auto& e : std::filesystem::recursive_directory_iterator(scratch.root))
            if (e.path().extension() == ".parquet") std::filesystem::copy_file(e.path(), masks + "/m" + std::to_string(n++) + ".parquet");
    }
    const std::string cfg = f.dir.write("korvane.toml", "[keyvault.patches]\nenabled = true\nuri = \"" + patches +
                                                            "\"\npoll_secs = 1\n[keyvault.masks]\nenabled = true\nuri = \"file://" +
                                                            masks + "\"\n");
    std::vector<std::string> a = f.args();
    a.insert(a.begin(), {"--config", cfg});
    KeyVault kv(a, quiet_env());
    ASSERT_TRUE(kv.wait_ready()) << kv.err();
    f.post("/api/v1/keyvault/batch", R"([{"id":"p1","v":"stored"},{"id":"hidden","v":"stored"},{"id":"plain","v":"stored"}])");
    // The first load runs right after start; wait for both overlays to report it.
    for (int i = 0; i < 600; ++i) {
        auto p = f.get("/api/v1/keyvault/patches/status").js();
        auto m = f.get("/api/v1/keyvault/masks/status").js();
        if (p.value("record_count", 0) == 2 && m.value("record_count", 0) == 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto ps = f.get("/api/v1/keyvault/patches/status").js();
    EXPECT_EQ(ps["enabled"], true);
    EXPECT_GE(ps["file_count"].get<int>(), 1);
    EXPECT_EQ(ps["last_reload_reason"], "manifest_changed");
    EXPECT_EQ(ps["in_memory_bytes"], 32 * 2 + 256 * 2);
    EXPECT_EQ(f.lookup("p1")["source"], "patch");
    EXPECT_EQ(f.lookup("p1")["row"]["v"], "patched");
    EXPECT_EQ(f.get("/api/v1/keyvault/rows?key=hidden").body, R"({"error":"key is masked","code":"masked"})");
    EXPECT_EQ(f.get("/api/v1/keyvault/lookup?key=both").js()["code"], "masked");
    EXPECT_EQ(f.lookup("plain")["source"], "write_buffer");
    EXPECT_EQ(f.get("/api/v1/keyvault/patches/sample?n=0").body, "[]");
    EXPECT_EQ(f.get("/api/v1/keyvault/patches/sample").js().size(), 2u);
    EXPECT_EQ(kv.stop(), 0);
}

TEST(KeyVaultE2e, CacheServesStoredRowsUntilAWriteReplacesThem) {
    Fixture f;
    auto env = quiet_env();
    env["KORVANE_KEYVAULT_CACHE_ENABLED"] = "true";
    auto kv = f.start({}, env);
    f.post("/api/v1/keyvault/rows", R"({"id":"k","v":1})");
    f.post("/api/v1/keyvault/flush");
    // The flush keeps what it wrote warm.
    EXPECT_EQ(f.source("k"), "cache");
    f.post("/api/v1/keyvault/rows", R"({"id":"k","v":2})");
    EXPECT_EQ(f.source("k"), "write_buffer");
    EXPECT_EQ(f.lookup("k")["row"]["v"], 2);
    f.post("/api/v1/keyvault/flush");
    EXPECT_EQ(f.lookup("k")["row"]["v"], 2);
    EXPECT_EQ(kv->stop(), 0);
}

TEST(KeyVaultE2e, ServiceTokenIsRequiredExactly) {
    Fixture f;
    const std::string cfg = f.dir.write("korvane.toml", "[keyvault]\nsvc_token = \"s3cret\"\n");
    std::vector<std::string> a = f.args();
    a.insert(a.begin(), {"--config", cfg});
    KeyVault kv(a, quiet_env());
    ASSERT_TRUE(kv.wait_ready()) << kv.err();
    struct Case {
        std::optional<std::string> header;
        int status;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, 401},
                                           {"Authorization: bearer s3cret", 401},
                                           {"Authorization: Bearer  s3cret", 401},
                                           {"Authorization: Bearer s3creT", 401},
                                           {"Authorization: Bearer s3cret", 200}}) {
        std::vector<std::string> h;
        if (c.header) h.push_back(*c.header);
        auto r = http(f.port, "GET", "/api/v1/keyvault/health", "", h);
        EXPECT_EQ(r.status, c.status) << c.header.value_or("(none)");
        if (c.status == 401) EXPECT_EQ(r.body, "missing or invalid service token");
    }
    EXPECT_EQ(http(f.port, "GET", "/nothing").status, 401);
    EXPECT_EQ(kv.stop(), 0);
}

TEST(KeyVaultE2e, BindErrorsFailTheStart) {
    TempDir d;
    auto r = run_korvane({"keyvault", "--bind", "localhost:8083", "--data-root", d.path() + "/s", "--key-column", "id"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("invalid socket address syntax"), std::string::npos) << r.err;
    auto again = run_korvane({"keyvault", "--bind", "nope", "--data-root", d.path() + "/s", "--key-column", "id"});
    EXPECT_EQ(again.status, 1);
    // The failed start released the writer lock.
    EXPECT_EQ(again.err.find("writer lock already exists"), std::string::npos) << again.err;
}

// An answer fits its schema in the document: required members present, no member it does not declare,
// nested objects checked through their references.
void expect_conforms(const json& value, const nlohmann::ordered_json& schema, const nlohmann::ordered_json& doc,
                     const std::string& where) {
    if (schema.contains("$ref")) {
        const std::string name = schema["$ref"].get<std::string>().substr(21);
        expect_conforms(value, doc["components"]["schemas"][name], doc, where);
        return;
    }
    if (schema.contains("oneOf")) {
        if (!value.is_null()) expect_conforms(value, schema["oneOf"][1], doc, where);
        return;
    }
    if (!schema.contains("type")) return;
    const auto& t = schema["type"];
    const std::string type = t.is_array() ? t[0].get<std::string>() : t.get<std::string>();
    if (value.is_null()) {
        EXPECT_TRUE(t.is_array()) << where << " is null";
        return;
    }
    if (type == "object") {
        ASSERT_TRUE(value.is_object()) << where;
        if (!schema.contains("properties")) return;
        for (const auto& r : schema.value("required", nlohmann::ordered_json::array()))
            EXPECT_TRUE(value.contains(r.get<std::string>())) << where << " lacks " << r;
        for (const auto& [k, v] : value.items()) {
            ASSERT_TRUE(schema["properties"].contains(k)) << where << " has undeclared " << k;
            expect_conforms(v, schema["properties"][k], doc, where + "." + k);
        }
    } else if (type == "array") {
        ASSERT_TRUE(value.is_array()) << where;
        for (const auto& v : value) expect_conforms(v, schema["items"], doc, where + "[]");
    } else if (type == "integer") {
        EXPECT_TRUE(value.is_number_integer()) << where;
        if (schema.contains("minimum")) EXPECT_TRUE(value.is_number_unsigned() || value.get<std::int64_t>() >= 0) << where;
    } else if (type == "number") {
        EXPECT_TRUE(value.is_number()) << where;
    } else if (type == "string") {
        EXPECT_TRUE(value.is_string()) << where;
        if (schema.contains("enum")) EXPECT_NE(std::find(schema["enum"].begin(), schema["enum"].end(), value), schema["enum"].end()) << where;
    } else if (type == "boolean") {
        EXPECT_TRUE(value.is_boolean()) << where;
    }
}

TEST(KeyVaultE2e, ApiDocumentIsServedWrittenAndDescribesEveryAnswer) {
    const std::string golden = read_text_file(std::string(KORVANE_SOURCE_DIR) + "/src/services/keyvault/golden/keyvault_openapi.json");
    const auto doc = nlohmann::ordered_json::parse(golden);
    Fixture f;
    {
        // Written on request instead of serving, indented by two spaces.
        auto r = run_korvane(f.args(), {.env = {{"KORVANE_KEYVAULT_GENERATE_OPENAPI", f.dir.path() + "/out/kv.json"}}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_text_file(f.dir.path() + "/out/kv.json"), golden);
        EXPECT_FALSE(std::filesystem::exists(f.root)) << "generating the document opened the store";
    }
    auto kv = f.start();
    auto served = f.get("/api-docs/openapi.json");
    ASSERT_EQ(served.status, 200);
    // The served copy adds the servers of the bound port; the rest is the document as built.
    auto served_doc = nlohmann::ordered_json::parse(served.body);
    EXPECT_EQ(served_doc["servers"][1]["url"], "http://127.0.0.1:" + std::to_string(f.port));
    EXPECT_EQ(served_doc["servers"][0]["url"], "/api/svc/" + std::to_string(f.port));
    served_doc.erase("servers");
    EXPECT_EQ(served_doc, doc);
    for (const char* page : {"/docs/", "/rapidoc"}) EXPECT_EQ(f.get(page).status, 200) << page;
    auto docs = f.get("/docs");
    EXPECT_EQ(docs.status, 303);
    EXPECT_EQ(docs.headers["location"], "/docs/");

    ASSERT_EQ(f.post("/api/v1/keyvault/batch", R"([{"id":"a","v":1},{"id":"b","v":2}])").status, 200);
    ASSERT_EQ(f.post("/api/v1/keyvault/flush").status, 200);
    ASSERT_EQ(f.post("/api/v1/keyvault/rows", R"({"id":"a","v":3})").status, 200);
    // One request per documented operation: each answers with a documented status and a body that fits it.
    struct Call {
        std::string query, body;
        std::vector<std::string> headers;
    };
    const std::map<std::string, Call> calls = {
        {"get_rows", {"?key=a", "", {}}},
        {"post_rows", {"", R"({"id":"c","v":4})", {}}},
        {"post_batch", {"", R"([{"id":"d"}])", {}}},
        {"post_jsonl", {"", "{\"id\":\"e\"}\n", {}}},
        {"lookup", {"?key=b", "", {}}},
        {"lookup_batch", {"", R"({"keys":["a","b","zz"]})", {"Content-Type: application/json"}}},
        {"debug_lookup", {"?key=b", "", {}}},
        {"debug_bucket", {"?key=b", "", {}}},
        {"flush", {"", "", {}}},
        {"compact", {"?key=a", "", {}}},
        {"vacuum", {"?bucket=0&retention_secs=0", "", {}}},
        {"health", {"", "", {}}},
        {"stats", {"?scheduler_limit=3", "", {}}},
        {"patches_sample", {"", "", {}}},
        {"patches_status", {"", "", {}}},
        {"masks_status", {"", "", {}}},
    };
    std::size_t seen = 0;
    for (const auto& [path, item] : doc["paths"].items()) {
        for (const auto& [method, op] : item.items()) {
            const std::string id = op["operationId"];
            ASSERT_TRUE(calls.contains(id)) << id;
            ++seen;
            const auto& c = calls.at(id);
            std::string m = method;
            for (auto& ch : m) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            auto r = http(f.port, m, path + c.query, c.body, c.headers);
            const std::string status = std::to_string(r.status);
            ASSERT_TRUE(op["responses"].contains(status)) << id << " answered " << r.body;
            const auto& schema = op["responses"][status]["content"]["application/json"]["schema"];
            expect_conforms(json::parse(r.body), schema, doc, id);
            EXPECT_EQ(r.status, 200) << id << " " << r.body;
        }
    }
    EXPECT_EQ(seen, calls.size());
    // The trace names the file that held the key and the layer that answered.
    auto trace = f.get("/api/v1/keyvault/debug/lookup?key=b").js();
    EXPECT_EQ(trace["found"], true);
    EXPECT_EQ(trace["source"], "store");
    EXPECT_EQ(trace["row"]["v"], 2);
    ASSERT_TRUE(trace.contains("matched_file")) << trace.dump();
    EXPECT_TRUE(std::filesystem::exists(trace["bucket_dir"].get<std::string>() + "/" + trace["matched_file"].get<std::string>()));
    EXPECT_EQ(trace["checked_files"].back()["matched"], true);

    auto stats = f.get("/api/v1/keyvault/stats").js();
    EXPECT_EQ(stats["service"], "keyvault");
    EXPECT_EQ(stats["config"]["bucket_count"], 4);
    EXPECT_EQ(stats["ingest"]["accepted"], 6);
    // The errors fit the error schema too.
    for (const auto* target : {"/api/v1/keyvault/lookup?key=nope", "/api/v1/keyvault/lookup?key=%20"}) {
        auto r = f.get(target);
        expect_conforms(r.js(), doc["components"]["schemas"]["ErrorResponse"], doc, target);
    }
    EXPECT_EQ(kv->stop(), 0);
}

// What CURRENT names must be whole: the manifest parses and every file it keeps active is there.
void expect_complete_manifests(const std::string& root) {
    for (const auto& e : std::filesystem::directory_iterator(root)) {
        if (!e.is_directory() || !e.path().filename().string().starts_with("bucket=")) continue;
        const auto current = e.path() / "_kv" / "CURRENT";
        if (!std::filesystem::exists(current)) continue;
        const std::string name = read_text_file(current.string());
        const auto manifest = e.path() / "_kv" / name;
        ASSERT_TRUE(std::filesystem::exists(manifest)) << current << " names missing " << name;
        json m;
        ASSERT_NO_THROW(m = json::parse(read_text_file(manifest.string()))) << manifest;
        for (const auto& f : m["active_files"]) {
            const auto p = e.path() / f["path"].get<std::string>();
            EXPECT_TRUE(std::filesystem::exists(p)) << manifest << " names missing " << p;
        }
    }
}

TEST(KeyVaultE2e, KilledAtAnyMomentItKeepsEveryFlushedKey) {
    Fixture f;
    std::mt19937 rng(std::random_device{}());
    // key -> values written, oldest first; flushed_upto: how many of them a completed flush covered.
    std::map<std::string, std::vector<int>> written;
    std::map<std::string, std::size_t> flushed_upto;
    int next_value = 0;
    auto env = quiet_env();
    env["KORVANE_KEYVAULT_COMPACTION_MAX_ACTIVE_SEGMENTS"] = "2";
    // The killed process leaves its lock file; the override takes it over once no holder is alive.
    env["KORVANE_KEYVAULT_WRITER_LOCK_UNSAFE_OVERRIDE"] = "true";
    for (int round = 0; round < 6; ++round) {
        auto kv = f.start({}, env);
        std::atomic<bool> stop{false};
        // Maintenance on its own thread, so the kill can land inside any of it.
        std::thread maint([&] {
            int i = 0;
            while (!stop) {
                const std::string b = std::to_string(i % 4);
                const std::string op = i++ % 2 ? "/api/v1/keyvault/compact?bucket=" + b
                                               : "/api/v1/keyvault/vacuum?retention_secs=0&bucket=" + b;
                try {
                    (void)http(f.port, "POST", op);
                } catch (...) {
                    return;
                }
            }
        });
        // The kill lands at a random moment, inside whatever ingest, flush, compaction or vacuum runs then.
        const auto delay = std::chrono::milliseconds(100 + rng() % 700);
        std::atomic<int> exit_status{0};
        std::thread killer([&] {
            std::this_thread::sleep_for(delay);
            exit_status = kv->crash();
        });
        // Keys written since the last flush of this round; a crash may lose their newest values.
        std::set<std::string> since_flush;
        for (;;) {
            json rows = json::array();
            std::vector<std::pair<std::string, int>> batch;
            for (int j = 0; j < 50; ++j) {
                const std::string key = "k" + std::to_string(rng() % 300);
                const int v = next_value++;
                rows.push_back({{"id", key}, {"v", v}});
                batch.emplace_back(key, v);
            }
            // Recorded before sending: a write cut off by the kill may still have landed.
            for (auto& [k, v] : batch) written[k].push_back(v), since_flush.insert(k);
            try {
                auto r = f.post("/api/v1/keyvault/batch", rows.dump());
                ASSERT_EQ(r.status, 200) << r.body;
                auto fl = f.post("/api/v1/keyvault/flush");
                ASSERT_EQ(fl.status, 200) << fl.body;
                for (const auto& k : since_flush) flushed_upto[k] = written[k].size();
                since_flush.clear();
            } catch (...) {
                break;  // the process is gone
            }
        }
        killer.join();
        EXPECT_EQ(exit_status.load(), 128 + SIGKILL);
        stop = true;
        maint.join();
        expect_complete_manifests(f.root);
    }
    // After the last crash: every flushed key answers a value written at or after its last flushed one.
    auto kv = f.start({}, env);
    for (const auto& [key, upto] : flushed_upto) {
        if (upto == 0) continue;
        const auto& vals = written[key];
        auto r = f.get("/api/v1/keyvault/lookup?key=" + key);
        ASSERT_EQ(r.status, 200) << key << " " << r.body;
        const int got = r.js()["row"]["v"];
        auto at = std::find(vals.begin(), vals.end(), got);
        ASSERT_NE(at, vals.end()) << key << " answered a value never written: " << got;
        EXPECT_GE(static_cast<std::size_t>(at - vals.begin()) + 1, upto) << key << " went back to an older value";
    }
    // Every active file reads whole: compaction reads each bucket's files to the end.
    for (int b = 0; b < 4; ++b) {
        auto c = f.post("/api/v1/keyvault/compact?bucket=" + std::to_string(b));
        EXPECT_EQ(c.status, 200) << c.body;
    }
    EXPECT_EQ(kv->stop(), 0);
}

TEST(KeyVaultE2e, ReadsNeverSeeAVersionOlderThanAnAcknowledgedWrite) {
    Fixture f;
    auto env = quiet_env();
    env["KORVANE_KEYVAULT_CACHE_ENABLED"] = "true";
    env["KORVANE_KEYVAULT_COMPACTION_MAX_ACTIVE_SEGMENTS"] = "2";
    auto kv = f.start({}, env);
    constexpr int kKeys = 16;
    std::array<std::atomic<int>, kKeys> acked{};
    for (auto& a : acked) a = -1;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0}, reads{0};
    std::mutex msg_mu;
    std::string first_failure;
    auto fail = [&](std::string m) {
        std::lock_guard g(msg_mu);
        if (failures++ == 0) first_failure = std::move(m);
    };
    std::vector<std::thread> threads;
    // Two writers, each owning half of the keys, bump versions one by one.
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
            for (int v = 0; !stop; ++v) {
                for (int k = w; k < kKeys; k += 2) {
                    auto r = f.post("/api/v1/keyvault/rows", json{{"id", "c" + std::to_string(k)}, {"v", v}}.dump());
                    if (r.status != 200) return fail("write refused: " + r.body);
                    acked[k] = v;
                }
            }
        });
    }
    for (int rd = 0; rd < 3; ++rd) {
        threads.emplace_back([&, rd] {
            for (int i = 0; !stop; ++i) {
                const int k = (i * 7 + rd) % kKeys;
                const int floor = acked[k];
                if (floor < 0) continue;
                const bool batch = i % 2;
                json got;
                if (batch) {
                    auto r = http(f.port, "POST", "/api/v1/keyvault/lookup/batch",
                                  json{{"keys", {"c" + std::to_string(k)}}}.dump(), {"Content-Type: application/json"});
                    if (r.status != 200) return fail("batch read failed: " + r.body);
                    got = r.js()["results"][0]["hit"]["row"]["v"];
                } else {
                    auto r = f.get("/api/v1/keyvault/lookup?key=c" + std::to_string(k));
                    if (r.status != 200) return fail("read failed: " + r.body);
                    got = r.js()["row"]["v"];
                }
                reads++;
                if (!got.is_number_integer() || got.get<int>() < floor)
                    return fail("key c" + std::to_string(k) + " read " + got.dump() + " after " + std::to_string(floor) + " was acknowledged");
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            const std::string b = std::to_string(i / 3 % 4);
            const std::string op = i % 3 == 0   ? std::string("/api/v1/keyvault/flush")
                                   : i % 3 == 1 ? "/api/v1/keyvault/compact?bucket=" + b
                                                : "/api/v1/keyvault/vacuum?retention_secs=0&bucket=" + b;
            auto r = f.post(op);
            if (r.status != 200) return fail(op + " failed: " + r.body);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (failures == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << first_failure;
    EXPECT_GT(reads.load(), 100);
    EXPECT_EQ(kv->stop(), 0);
}

}  // namespace
}  // namespace korvane::e2e
