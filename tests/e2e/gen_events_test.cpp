// `gen-events` through the real binary: deterministic output per seed, pools, time windows and the
// option checks that fail before anything is written.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "run_process.hpp"

namespace korvane::e2e {
namespace {

const RunOptions kClean{.env = {{"KORVANE_LOG", std::nullopt}, {"KORVANE_CONFIG", std::nullopt}}, .cwd = {}, .stdin_text = {}};

const char* kConfig = R"([ledger]
[[ledger.schemas]]
id = "clicks"
timestamp_field = "ts"
required_fields = ["user", "event_type"]
bucket_key = "user"
partition_layouts = [["region"]]
partition_period = "1h"
)";

std::vector<nlohmann::json> lines(const std::string& out) {
    std::vector<nlohmann::json> v;
    std::size_t start = 0;
    while (start < out.size()) {
        auto end = out.find('\n', start);
        v.push_back(nlohmann::json::parse(out.substr(start, end - start)));
        start = end + 1;
    }
    return v;
}

TEST(GenEvents, SameSeedSameBytesAndFieldsFromTheSchema) {
    TempDir dir;
    std::string cfg = dir.write("k.toml", kConfig);
    std::vector<std::string> args{"gen-events", "--config", cfg, "--seed", "7", "--count", "50", "--cardinality", "3",
                                  "--start", "1000", "--end", "2000", "--field", "event_type= click ,,view", "--field", "extra=x"};
    auto a = run_korvane(args, kClean), b = run_korvane(args, kClean);
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, b.out);
    auto events = lines(a.out);
    ASSERT_EQ(events.size(), 50u);
    std::set<std::string> users;
    for (const auto& e : events) {
        std::vector<std::string> keys;
        for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"event_type", "extra", "region", "ts", "user"}));
        EXPECT_TRUE(e["event_type"] == "click" || e["event_type"] == "view");
        EXPECT_EQ(e["extra"], "x");
        EXPECT_GE(e["ts"].get<std::int64_t>(), 1000);
        EXPECT_LT(e["ts"].get<std::int64_t>(), 2000);
        users.insert(e["user"].get<std::string>());
    }
    EXPECT_LE(users.size(), 3u);
    EXPECT_TRUE(users.contains("user_0000") || users.contains("user_0001") || users.contains("user_0002"));
    // Lines start in ascending key order, as compact JSON.
    EXPECT_EQ(a.out.substr(0, 15), "{\"event_type\":\"");

    auto batch = run_korvane({"gen-events", "--config", cfg, "--seed", "7", "--count", "2", "--format", "batch",
                              "--start", "1000", "--end", "1001"}, kClean);
    ASSERT_EQ(batch.status, 0) << batch.err;
    EXPECT_EQ(batch.out.front(), '[');
    EXPECT_EQ(batch.out.substr(batch.out.size() - 2), "]\n");
    for (const auto& e : nlohmann::json::parse(batch.out)) EXPECT_EQ(e["ts"], 1000);
}

TEST(GenEvents, OptionChecks) {
    TempDir dir;
    std::string cfg = dir.write("k.toml", kConfig);
    std::string two = dir.write("two.toml", std::string(kConfig) + "[[ledger.schemas]]\nid = \"b\"\ntimestamp_field = \"ts\"\n");
    std::string none = dir.write("none.toml", "[api]\n");
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"--config", cfg, "--count", "0"}, "--count must be > 0"},
        {{"--config", cfg, "--format", "json"}, "--format=json requires --count=1"},
        {{"--config", cfg, "--field", "region="}, "--field region has no values"},
        {{"--config", cfg, "--field", "region"}, "--field expects NAME=v1,v2,..., got `region`"},
        {{"--config", cfg, "--start", "5", "--end", "5"}, "--end (5) must be greater than --start (5)"},
        {{"--config", cfg, "--start", "yesterday"}, "invalid time `yesterday` (expected RFC3339 or epoch millis)"},
        {{"--config", two}, "config has 2 schemas; pass --schema-id to pick one"},
        {{"--config", two, "--schema-id", "zz"}, "no schema with id=zz in " + two},
        {{"--config", none}, "config " + none + " is missing a [ledger] section"},
        {{"--config", dir.path() + "/missing.toml"}, "reading config file " + dir.path() + "/missing.toml"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"gen-events"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_korvane(args, kClean);
        EXPECT_EQ(r.status, 1) << c.error;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.error;
    }
    auto ok = run_korvane({"gen-events", "--config", two, "--schema-id", "b", "--count", "1", "--format", "json",
                           "--start", "2024-01-01T00:00:00Z", "--end", "2024-01-01T00:00:00.001Z"}, kClean);
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "{\"ts\":1704067200000}\n");
}

}  // namespace
}  // namespace korvane::e2e
