// `fetch` / `inspect` through the real binary: the report lines, the sample table and the failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "platform/sql/sql.hpp"
#include "run_process.hpp"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;

void write_parquet(const std::string& path, const std::string& select) {
    platform::sql::DatabaseConfig cfg;
    cfg.temp_directory = fs::temp_directory_path() / "korvane-e2e-fetch-spill";
    auto db = platform::sql::Database::open(cfg).value();
    auto conn = platform::sql::Connection::open(db).value();
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(conn.execute("COPY (" + select + ") TO '" + path + "' (FORMAT PARQUET)"));
}

// The messages of the JSON log lines under `dir`, worker prefixes and the elapsed time made fixed.
std::vector<std::string> log_messages(const std::string& dir) {
    static const std::regex prefix(R"(^\d\d:\d\d:\d\d\.\d{3}  P)");
    static const std::regex elapsed(R"(completed in \d+\.\d\ds$)");
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            auto j = nlohmann::json::parse(line);
            if (j.value("target", "") != "korvane::commands::fetch") continue;
            std::string m = j["fields"]["message"].get<std::string>();
            m = std::regex_replace(m, prefix, "T  P");
            m = std::regex_replace(m, elapsed, "completed in X.XXs");
            out.push_back((j.value("level", "") == "ERROR" ? "ERROR " : "") + m);
        }
    }
    return out;
}

const RunOptions kClean{.env = {{"KORVANE_LOG", std::nullopt}, {"KORVANE_CONFIG", std::nullopt}}, .cwd = {}, .stdin_text = {}};

class Fetch : public ::testing::Test {
protected:
    void SetUp() override {
        write_parquet(dir.path() + "/data/a.parquet",
                      "SELECT * FROM (VALUES (1, 'CA', 'x'), (2, 'NY', NULL), (3, 'CA', 'y')) t(id, state, tag)");
        write_parquet(dir.path() + "/data/sub/b.parquet", "SELECT * FROM (VALUES (4, 'TX', 'x'), (5, 'CA', 'z')) t(id, state, tag)");
        dir.write("data/notes.csv", "not parquet");
    }
    TempDir dir;
};

TEST_F(Fetch, ReportAndSampleAreExact) {
    std::string data = dir.path() + "/data";
    std::string logs = dir.path() + "/logs";
    for (const char* word : {"fetch", "inspect"}) {
        fs::remove_all(logs);
        auto r = run_korvane({word, "--input-path", data, "--concurrency", "1", "--sample-limit", "2", "--filter",
                              "state=CA,NY", "--distinct", "tag", "--log-file", logs},
                             kClean);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out,
                  "+----+-------+-----+\n"
                  "| id | state | tag |\n"
                  "+----+-------+-----+\n"
                  "| 1  | CA    | x   |\n"
                  "| 2  | NY    |     |\n"
                  "+----+-------+-----+\n");
        std::string fa = "file://" + data + "/a.parquet", fb = "file://" + data + "/sub/b.parquet";
        EXPECT_EQ(log_messages(logs), (std::vector<std::string>{
                                          "🔍 Discovering Parquet files in " + data + "...",
                                          "📂 Found 2 files. Distributing across 1 workers.",
                                          "\n--- 📝 Schema & Sample (from " + fa + ") ---",
                                          "  - id: Int32",
                                          "  - state: Utf8",
                                          "  - tag: Utf8",
                                          "\nSample Rows:",
                                          "-------------------------------------------------",
                                          "T  P01 start - 2 files",
                                          "T  P01 [1/2] processing " + fa,
                                          "T  P01 [1/2] 3 rows",
                                          "T  P01 [2/2] processing " + fb,
                                          "T  P01 [2/2] 2 rows",
                                          "T  P01 done - processed 5 rows",
                                          "\n--- 📊 Final Report ---",
                                          "Total Rows Processed: 5",
                                          "\nFilter Counts:",
                                          "  Column 'state':",
                                          "    - 'CA': 3",
                                          "    - 'NY': 1",
                                          "\nExact Distinct Counts:",
                                          "  - 'tag': 3",
                                          "\n✅ Fetch completed in X.XXs",
                                      }))
            << word;
    }
}

TEST_F(Fetch, SilentKeepsOnlyTheTable) {
    auto r = run_korvane({"fetch", "--input-path", dir.path() + "/data/a.parquet", "--silent", "--sample-limit", "1"}, kClean);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "+----+-------+-----+\n| id | state | tag |\n+----+-------+-----+\n| 1  | CA    | x   |\n+----+-------+-----+\n");
}

TEST_F(Fetch, FailuresEndWithStatusOne) {
    dir.write("bad/x.parquet", "this is not a parquet file");
    std::string bytes = read_text_file(dir.path() + "/data/a.parquet");
    dir.write("trunc/t.parquet", bytes.substr(0, bytes.size() / 2));
    struct Case {
        std::vector<std::string> args;
        std::string err_prefix;
    };
    const std::vector<Case> cases = {
        {{"--input-path", dir.path() + "/missing.parquet"},
         "error: Object Store error: Object at location " + dir.path() + "/missing.parquet not found"},
        {{"--input-path", dir.path() + "/bad/x.parquet"}, "error: Invalid Input Error: "},
        {{"--input-path", dir.path() + "/trunc"}, "error: Invalid Input Error: "},
        {{"--input-path", "s3:nobucket"}, "error: Execution error: Invalid S3 URL: s3:nobucket\n"},
        {{"--input-path", dir.path() + "/data", "--filter", "state"},
         "error: Execution error: bad --filter 'state', expected format 'COL=v1,v2'\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"fetch", "--silent"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_korvane(args, kClean);
        EXPECT_EQ(r.status, 1) << c.args[1];
        EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
    }
}

}  // namespace
}  // namespace korvane::e2e
