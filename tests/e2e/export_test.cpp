// `korvane export` through the built executable: every layout and mode against local directories and a
// local S3-compatible server, outputs read back with the engine, buckets checked against our own XXH3.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <xxhash.h>

#include "platform/objstore/s3.hpp"
#include "platform/objstore/test_support.hpp"
#include "platform/sql/context.hpp"
#include "platform/sql/parquet_footer.hpp"
#include "run_process.hpp"
#include "s3_bucket.hpp"

namespace korvane::e2e {
namespace {

namespace stdfs = std::filesystem;
using platform::sql::QueryContext;

void sql(const std::string& text) {
    auto ctx = QueryContext::open();
    ASSERT_TRUE(ctx) << ctx.error().message();
    auto s = ctx->connection().execute(text);
    ASSERT_TRUE(s) << s.error().message();
}

// Sorted "v|v|..." lines of the rows of a Parquet file or of every Parquet file under a directory.
std::string dump(const std::string& path, const std::string& columns = "*") {
    std::string target = stdfs::is_directory(path) ? path + "/**/*.parquet" : path;
    auto ctx = QueryContext::open();
    auto r = ctx->connection().query("SELECT CAST(COLUMNS(" + columns + ") AS VARCHAR) FROM read_parquet('" + target +
                                     "', hive_partitioning = false) ORDER BY ALL NULLS FIRST");
    if (!r) return "ERR " + r.error().message();
    auto rows = r->rows();
    if (!rows) return "ERR " + rows.error().message();
    std::string out;
    for (const auto& row : *rows) {
        for (std::size_t c = 0; c < row.size(); ++c)
            out += (c ? "|" : "") + (std::holds_alternative<std::string>(row[c]) ? std::get<std::string>(row[c]) : "NULL");
        out += "\n";
    }
    return out;
}

// Parquet files under `dir`, relative, sorted.
std::vector<std::string> parquet_files(const std::string& dir) {
    std::vector<std::string> out;
    if (!stdfs::exists(dir)) return out;
    for (const auto& e : stdfs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(stdfs::relative(e.path(), dir).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

// Every entry of a directory, hidden ones included.
std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// The bucket the export must give a key text: XXH3-64 read as signed, Euclidean remainder.
std::int64_t expected_bucket(const std::string& key, std::int64_t n) {
    auto h = static_cast<std::int64_t>(XXH3_64bits(key.data(), key.size()));
    return ((h % n) + n) % n;
}

const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

class ExportE2E : public ::testing::Test {
protected:
    void SetUp() override {
        in_ = tmp_.path() + "/in";
        out_ = tmp_.path() + "/out";
        stdfs::create_directories(in_ + "/day=2");
        sql("COPY (SELECT * FROM (VALUES (1, 'Paris', ['a','b']), (2, 'Rome', NULL), (3, 'Paris', ['c'])) "
            "t(id, city, tags)) TO '" + in_ + "/a.parquet' (FORMAT PARQUET)");
        sql("COPY (SELECT * FROM (VALUES (4, 'Oslo', ['a']), (5, NULL, ['d'])) t(id, city, tags)) TO '" + in_ +
            "/day=2/b.parquet' (FORMAT PARQUET)");
    }
    ProcessResult run(std::vector<std::string> extra, bool silent = true) {
        std::vector<std::string> args = {"export", "--input-path", in_};
        if (silent) args.push_back("--silent");
        args.insert(args.end(), extra.begin(), extra.end());
        return run_korvane(args);
    }
    TempDir tmp_;
    std::string in_, out_;
};

TEST_F(ExportE2E, GlobalLayoutsWriteEveryRowOnce) {
    struct Case {
        std::vector<std::string> opts;
        std::string rows;  // id|city of everything written
    };
    std::vector<Case> cases = {
        {{}, "1|Paris\n2|Rome\n3|Paris\n4|Oslo\n5|NULL\n"},
        {{"--where-expr", "id <> 2", "--select", "city,id"}, "NULL|5\nOslo|4\nParis|1\nParis|3\n"},
        {{"--select", "id", "--select", "upper(city) AS c", "--where-expr", "city IS NOT NULL", "--limit", "10"},
         "1|PARIS\n2|ROME\n3|PARIS\n4|OSLO\n"},
        {{"--split-into", "3"}, "1|Paris\n2|Rome\n3|Paris\n4|Oslo\n5|NULL\n"},
        {{"--split-into", "0"}, "1|Paris\n2|Rome\n3|Paris\n4|Oslo\n5|NULL\n"},
        {{"--hash-buckets", "1", "--hash-partition-on", "city"}, "1|Paris\n2|Rome\n3|Paris\n4|Oslo\n5|NULL\n"},
        {{"--limit", "0"}, ""},
    };
    for (const auto& c : cases) {
        stdfs::remove_all(out_);
        std::vector<std::string> opts = {"--output-path", out_};
        opts.insert(opts.end(), c.opts.begin(), c.opts.end());
        auto r = run(opts);
        ASSERT_EQ(r.status, 0) << c.opts.size() << r.err;
        std::string cols = c.opts.size() > 1 && c.opts[0] != "--split-into" && c.opts[0] != "--hash-buckets" &&
                                   c.opts[0] != "--limit"
                               ? "*"
                               : "['id', 'city']";
        EXPECT_EQ(dump(out_, cols), c.rows) << testing::PrintToString(c.opts);
    }
    // Round robin: three files for three partitions.
    stdfs::remove_all(out_);
    ASSERT_EQ(run({"--output-path", out_, "--split-into", "3"}).status, 0);
    EXPECT_EQ(parquet_files(out_).size(), 3u);
    // A .parquet output name is that one file.
    ASSERT_EQ(run({"--output-path", out_ + "/one.parquet", "--where-expr", "id = 4"}).status, 0);
    EXPECT_EQ(dump(out_ + "/one.parquet", "['id', 'city']"), "4|Oslo\n");
}

TEST_F(ExportE2E, PartitionDirectoriesFollowTheColumns) {
    auto r = run({"--output-path", out_ + "/", "--partition-by", "city", "--where-expr", "city IS NOT NULL"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> dirs;
    for (const auto& f : parquet_files(out_)) dirs.insert(f.substr(0, f.find('/')));
    EXPECT_EQ(dirs, (std::set<std::string>{"city=Oslo", "city=Paris", "city=Rome"}));
    EXPECT_EQ(dump(out_ + "/city=Paris", "['id']"), "1\n3\n");
}

TEST_F(ExportE2E, HashBucketsMatchAnIndependentHash) {
    struct Case {
        std::vector<std::string> keys;
        std::uint32_t n;
    };
    for (const Case& c : {Case{{"city"}, 4}, Case{{"id", "city"}, 3}, Case{{"ID"}, 16}}) {
        stdfs::remove_all(out_);
        std::string keys;
        for (const auto& k : c.keys) keys += (keys.empty() ? "" : ",") + k;
        auto r = run({"--output-path", out_ + "//", "--hash-buckets", std::to_string(c.n), "--hash-partition-on", keys,
                      "--concurrency", "2"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::set<std::string> dirs;
        for (const auto& e : stdfs::directory_iterator(out_)) dirs.insert(e.path().filename().string());
        std::set<std::string> want;
        for (std::uint32_t i = 0; i < c.n; ++i) want.insert(fmt::format("bucket={:04}", i));
        EXPECT_EQ(dirs, want);
        std::string all;
        for (std::uint32_t i = 0; i < c.n; ++i) {
            std::string dir = out_ + fmt::format("/bucket={:04}", i);
            if (parquet_files(dir).empty()) continue;
            std::string rows = dump(dir, "['id', 'city']");
            all += rows;
            std::istringstream lines(rows);
            for (std::string line; std::getline(lines, line);) {
                std::string id = line.substr(0, line.find('|'));
                std::string city = line.substr(line.find('|') + 1);
                std::string key = c.keys.size() == 1 ? (c.keys[0] == "city" ? city : id)
                                                     : (city == "NULL" ? id : id + "|" + city);
                EXPECT_EQ(expected_bucket(key, c.n), i) << line;
            }
        }
        std::vector<std::string> sorted_rows;
        std::istringstream lines(all);
        for (std::string line; std::getline(lines, line);) sorted_rows.push_back(line);
        std::sort(sorted_rows.begin(), sorted_rows.end());
        // A single NULL key has no bucket: that row is written nowhere.
        std::size_t expected = c.keys == std::vector<std::string>{"city"} ? 4u : 5u;
        EXPECT_EQ(sorted_rows.size(), expected) << all;
    }
}

TEST_F(ExportE2E, Xxhash64IsTheSignedXxh3OfTheText) {
    auto r = run({"--output-path", out_ + "/h.parquet", "--select", "id", "--select", "xxhash64(city) AS h",
                  "--select", "xxhash64(id) AS hi", "--select", "xxhash64('') AS e"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want;
    std::map<int, std::string> city = {{1, "Paris"}, {2, "Rome"}, {3, "Paris"}, {4, "Oslo"}};
    for (int id = 1; id <= 5; ++id) {
        std::string h = city.count(id) ? std::to_string(static_cast<std::int64_t>(
                                             XXH3_64bits(city[id].data(), city[id].size())))
                                       : "NULL";
        std::string idt = std::to_string(id);
        want += fmt::format("{}|{}|{}|3244421341483603138\n", id, h,
                            static_cast<std::int64_t>(XXH3_64bits(idt.data(), idt.size())));
    }
    EXPECT_EQ(dump(out_ + "/h.parquet"), want);
    // File-by-file contexts do not have the function.
    r = run({"--output-path", out_ + "/fbf", "--mode", "file-by-file", "--select", "xxhash64(city)"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("xxhash64"), std::string::npos) << r.err;
}

TEST_F(ExportE2E, FileByFileNamesAndChunks) {
    auto r = run({"--output-path", out_ + "///", "--mode", "file-by-file", "--concurrency", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto files = parquet_files(out_);
    ASSERT_EQ(files.size(), 2u);
    for (const auto& f : files) EXPECT_TRUE(std::regex_match(f, std::regex("[0-9a-f-]{36}\\.parquet"))) << f;
    EXPECT_EQ(dump(out_, "['id']"), "1\n2\n3\n4\n5\n");

    stdfs::remove_all(out_);
    r = run({"--output-path", out_, "--mode", "file-by-file", "--preserve-input-dirs", "--where-expr", "id > 1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parquet_files(out_), (std::vector<std::string>{"a.parquet", "day=2/b.parquet"}));
    EXPECT_EQ(dump(out_ + "/a.parquet", "['id']"), "2\n3\n");

    // Row chunks: 3 rows by 2 give 2 + 1, 2 rows by 2 give one chunk.
    stdfs::remove_all(out_);
    r = run({"--output-path", out_ + "/", "--mode", "file-by-file", "--max-rows-per-file", "2", "--concurrency", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    files = parquet_files(out_);
    ASSERT_EQ(files.size(), 3u);
    std::map<std::string, std::string> by_prefix;
    for (const auto& f : files) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(f, m, std::regex("(a|b)-part-(\\d{6})-[0-9a-f-]{36}\\.parquet"))) << f;
        by_prefix[m[1].str() + m[2].str()] = dump(out_ + "/" + f, "['id']");
    }
    EXPECT_EQ(by_prefix["a000001"], "1\n2\n");
    EXPECT_EQ(by_prefix["a000002"], "3\n");
    EXPECT_EQ(by_prefix["b000001"], "4\n5\n");

    // One byte per chunk puts every row in a chunk of its own; preserved chunks go below the input's path.
    stdfs::remove_all(out_);
    r = run({"--output-path", out_, "--mode", "file-by-file", "--max-bytes-per-file", "1", "--preserve-input-dirs"});
    ASSERT_EQ(r.status, 0) << r.err;
    files = parquet_files(out_);
    ASSERT_EQ(files.size(), 5u);
    EXPECT_EQ(std::count_if(files.begin(), files.end(), [](const auto& f) { return f.starts_with("day=2/b/part-"); }), 2);
    EXPECT_EQ(dump(out_, "['id']"), "1\n2\n3\n4\n5\n");

    // A limit of 0 in chunk mode writes nothing.
    stdfs::remove_all(out_);
    r = run({"--output-path", out_, "--mode", "file-by-file", "--max-rows-per-file", "5", "--limit", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(parquet_files(out_).empty());
}

TEST_F(ExportE2E, ProgressLines) {
    auto r = run({"--output-path", out_, "--hash-buckets", "2", "--hash-partition-on", "id", "--select", "id,city",
                  "--concurrency", "2"},
                 false);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string log = r.out + r.err;
    for (std::string line : std::vector<std::string>{"🚀 Starting unload in Global mode...", "  -> Registering dataset: " + in_,
                             "  -> Applying select: [\"id\", \"city\"]",
                             "  -> Writing output partitioned by hash (2 buckets)",
                             "  -> Starting parallel hash partition with concurrency: 2...",
                             "✅ Unload completed successfully. Total time: "})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(ExportE2E, OptionChecksAndBadInputWriteNothing) {
    struct Case {
        std::vector<std::string> opts;
        std::string message;
    };
    std::vector<Case> cases = {
        {{"--preserve-input-dirs"}, "Error during planning: --preserve-input-dirs is only supported in file_by_file mode"},
        {{"--split-into", "2", "--mode", "file-by-file"}, "--split-into is only supported in global mode"},
        {{"--max-rows-per-file", "0"},
         "--max-rows-per-file and --max-bytes-per-file are only supported in file_by_file mode"},
        {{"--max-rows-per-file", "0", "--mode", "file-by-file"}, "--max-rows-per-file must be greater than 0"},
        {{"--max-bytes-per-file", "0", "--mode", "file-by-file"}, "--max-bytes-per-file must be greater than 0"},
        {{"--select", "nosuch"}, "nosuch"},
        {{"--where-expr", "1) UNION SELECT 1 --"}, "expected one expression"},
        {{"--select", "(SELECT 1) AS x"}, "expected one expression"},
        {{"--hash-buckets", "4", "--hash-partition-on", "nosuch"}, "nosuch"},
        {{"--mode", "file-by-file", "--where-expr", "nosuch = 1", "--concurrency", "1"}, "nosuch"},
        {{"--filter-by-file-contents", "city"},
         "Execution error: --filter-by-file-contents expects col:path or col:path1;path2 (optionally prefixed with "
         "include: or exclude:), got city"},
        {{"--filter-by-file-contents", "nosuch:" + tmp_.write("p.txt", "x\n")},
         "column 'nosuch' not found for --filter-by-file-contents"},
    };
    stdfs::create_directories(out_);
    std::ofstream(out_ + "/keep.txt") << "mine";
    for (const auto& c : cases) {
        std::vector<std::string> opts = {"--output-path", out_};
        opts.insert(opts.end(), c.opts.begin(), c.opts.end());
        auto r = run(opts);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(c.opts);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(entries(out_), (std::set<std::string>{"keep.txt"})) << testing::PrintToString(c.opts);
        EXPECT_EQ(entries(tmp_.path()), (std::set<std::string>{"in", "out", "p.txt"}));
    }
    // A successful run next to existing files keeps them.
    ASSERT_EQ(run({"--output-path", out_}).status, 0);
    EXPECT_EQ(read_text_file(out_ + "/keep.txt"), "mine");
    EXPECT_EQ(entries(tmp_.path()), (std::set<std::string>{"in", "out", "p.txt"}));
}

// A file that fails stops the run: files already finished stay whole, nothing half-written is left.
TEST_F(ExportE2E, FailingFileStopsTheRunAndLeavesNoPartialFile) {
    std::ofstream(in_ + "/zzz.parquet") << "not parquet at all";
    auto r = run({"--output-path", out_, "--mode", "file-by-file", "--concurrency", "1", "--preserve-input-dirs"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("zzz.parquet"), std::string::npos) << r.err;
    EXPECT_EQ(parquet_files(out_), (std::vector<std::string>{"a.parquet", "day=2/b.parquet"}));
    EXPECT_EQ(dump(out_, "['id']"), "1\n2\n3\n4\n5\n");
    // An input without Parquet files is no failure.
    stdfs::create_directories(tmp_.path() + "/empty");
    r = run_korvane({"export", "--input-path", tmp_.path() + "/empty", "--output-path", out_ + "2", "--mode",
                     "file-by-file", "--concurrency", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE((r.out + r.err).find("Found 0 Parquet files. Processing with concurrency of 0."), std::string::npos);
}

// Source columns whose names differ only in case come out under their own names.
TEST_F(ExportE2E, CaseCollidingColumnNamesSurvive) {
    std::string dir = tmp_.path() + "/cased";
    stdfs::create_directories(dir);
    std::string file = dir + "/c.parquet";
    sql("COPY (SELECT * FROM (VALUES (1, 100), (2, 200)) v(p0, p1)) TO '" + file + "' (FORMAT PARQUET)");
    ASSERT_TRUE(platform::sql::rename_parquet_file_columns(file, {"Amount", "amount"}));
    auto names_of = [](const std::string& path) {
        auto footer = platform::sql::read_parquet_footer(path);
        return footer ? platform::sql::parquet_column_names(footer->metadata) : std::vector<std::string>{"ERR"};
    };
    for (std::vector<std::string> mode : {std::vector<std::string>{"--output-path", out_ + "/g.parquet"},
                                          std::vector<std::string>{"--output-path", out_ + "/f", "--mode", "file-by-file",
                                                                   "--preserve-input-dirs"}}) {
        std::vector<std::string> args = {"export", "--silent", "--input-path", dir};
        args.insert(args.end(), mode.begin(), mode.end());
        auto r = run_korvane(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(names_of(out_ + "/g.parquet"), (std::vector<std::string>{"Amount", "amount"}));
    EXPECT_EQ(names_of(out_ + "/f/c.parquet"), (std::vector<std::string>{"Amount", "amount"}));
    EXPECT_EQ(dump(out_ + "/f/c.parquet"), "1|100\n2|200\n");
}

TEST_F(ExportE2E, FiltersByFileContents) {
    std::string patterns = tmp_.write("cities.txt", "  Par\r\n\nOsl\n");
    std::string exact = tmp_.write("exact.txt", "Rome\n");
    struct Case {
        std::vector<std::string> opts;
        std::string ids;
    };
    std::vector<Case> cases = {
        {{"--filter-by-file-contents", "city:" + patterns}, "2\n5\n"},
        {{"--filter-by-file-contents", "include:city:" + patterns}, "1\n3\n4\n"},
        {{"--filter-by-file-contents", "city:" + patterns + ";" + exact, "--filter-action", "include"}, "1\n2\n3\n4\n"},
        {{"--filter-by-file-contents", "city:" + exact, "--filter-match", "exact", "--filter-action", "include"}, "2\n"},
        {{"--filter-by-file-contents", "tags:" + tmp_.write("t.txt", "a\n"), "--filter-action", "include"}, "1\n4\n"},
        {{"--filter-by-file-contents", "city:" + patterns + ",tags:" + tmp_.write("d.txt", "d\n")}, "2\n"},
    };
    for (const auto& c : cases) {
        for (std::string mode : {"global", "file-by-file"}) {
            stdfs::remove_all(out_);
            std::vector<std::string> opts = {"--output-path", out_, "--mode", mode};
            opts.insert(opts.end(), c.opts.begin(), c.opts.end());
            auto r = run(opts);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(dump(out_, "['id']"), c.ids) << mode << testing::PrintToString(c.opts);
        }
    }
}

TEST_F(ExportE2E, MultiTaskRunsEveryTaskOnEveryFile) {
    std::string tasks = tmp_.write("tasks.json", R"([
        {"task_id": "big", "where_expr": "id > 1", "select_exprs": ["city", "id"], "other": 1},
        ["none", "id > 100"],
        {"task_id": "broken", "where_expr": ""},
        {"task_id": "hashed", "where_expr": "city IS NOT NULL", "select_exprs": ["id", "xxhash64(city) % 2 AS b"]},
        {"task_id": "../escape", "where_expr": "true"}
    ])");
    auto r = run({"--output-path", out_ + "/", "--multi-task-json", tasks, "--concurrency", "0", "--where-expr", "nosuch",
                  "--preserve-input-dirs"},
                 false);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string log = r.out + r.err;
    EXPECT_NE(log.find("Task 'broken' parse error in where_expr on file file://"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to prepare"), std::string::npos) << log;
    EXPECT_NE(log.find("-> Successfully processed file: file://" + in_ + "/a.parquet"), std::string::npos) << log;
    auto files = parquet_files(out_);
    ASSERT_EQ(files.size(), 4u) << testing::PrintToString(files);
    for (const auto& f : files) EXPECT_TRUE(f.starts_with("big/") || f.starts_with("hashed/")) << f;
    EXPECT_EQ(dump(out_ + "/big", "['city', 'id']"), "NULL|5\nOslo|4\nParis|3\nRome|2\n");
    EXPECT_FALSE(stdfs::exists(tmp_.path() + "/escape"));

    // An empty list succeeds without listing; a malformed one fails.
    r = run({"--output-path", out_, "--multi-task-json", tmp_.write("empty.json", " [ ] \n")}, false);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE((r.out + r.err).find("No tasks found in"), std::string::npos);
    for (std::string bad : {R"({"task_id": "x", "where_expr": "true"})", R"([{"task_id": "x"}])", "[] x",
                            R"([{"task_id": "x", "task_id": "y", "where_expr": "true"}])"}) {
        r = run({"--output-path", out_, "--multi-task-json", tmp_.write("bad.json", bad)});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_NE(r.err.find("Execution error: Failed to parse tasks JSON: "), std::string::npos) << r.err;
    }
    r = run({"--output-path", out_, "--multi-task-json", tmp_.path() + "/missing.json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed to read tasks file: "), std::string::npos) << r.err;
}

// Outputs to a bucket appear only as complete objects; inputs from a bucket read as local ones.
TEST_F(ExportE2E, BucketInputsAndOutputs) {
    namespace objs = platform::objstore;
    namespace ts = objs::testing_support;
    ts::S3Server server;
    KORVANE_S3_SERVER_OR_SKIP(server);
    ASSERT_TRUE(ts::create_bucket(server, "exp", s3_test_key, s3_test_key));
    auto store = objs::make_s3_store(s3_test_config(server, "exp")).value();
    ASSERT_TRUE(ts::rt().block_on(store->put_file("in/a.parquet", in_ + "/a.parquet")));
    ASSERT_TRUE(ts::rt().block_on(store->put_file("in/day=2/b.parquet", in_ + "/day=2/b.parquet")));

    RunOptions env;
    point_at_s3_server(env, server);

    // Hash buckets into the bucket, then fetched back and checked.
    auto r = run_korvane({"export", "--silent", "--input-path", "s3://exp/in/", "--output-path", "s3://exp/out/",
                          "--hash-buckets", "3", "--hash-partition-on", "city"},
                         env);
    ASSERT_EQ(r.status, 0) << r.err;
    auto listed = ts::rt().block_on(store->list("out", true));
    ASSERT_TRUE(listed) << listed.error().message();
    std::size_t rows = 0;
    for (const auto& o : *listed) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(o.location, m, std::regex("out/bucket=(\\d{4})/data_.*\\.parquet"))) << o.location;
        std::string local = tmp_.path() + "/fetched.parquet";
        ASSERT_TRUE(ts::rt().block_on(store->get_to_file(o.location, local)));
        std::istringstream lines(dump(local, "['city']"));
        for (std::string city; std::getline(lines, city); ++rows) EXPECT_EQ(expected_bucket(city, 3), std::stoi(m[1]));
    }
    EXPECT_EQ(rows, 4u);

    // File by file from the bucket into the bucket, in row chunks.
    r = run_korvane({"export", "--silent", "--input-path", "s3://exp/in", "--output-path", "s3://exp/fbf",
                     "--mode", "file-by-file", "--max-rows-per-file", "2", "--preserve-input-dirs"},
                    env);
    ASSERT_EQ(r.status, 0) << r.err;
    listed = ts::rt().block_on(store->list("fbf", true));
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (const auto& o : *listed) names.push_back(std::regex_replace(o.location, kUuid, "U"));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"fbf/a/part-000001-U.parquet", "fbf/a/part-000002-U.parquet",
                                               "fbf/day=2/b/part-000001-U.parquet"}));

    // Task outputs go to one object per task and input file.
    std::string tasks = tmp_.write("tasks.json", R"([["ids", "id > 1", ["id"]], ["empty", "false"]])");
    r = run_korvane({"export", "--silent", "--input-path", "s3://exp/in/", "--output-path", "s3://exp/tasks",
                     "--multi-task-json", tasks},
                    env);
    ASSERT_EQ(r.status, 0) << r.err;
    listed = ts::rt().block_on(store->list("tasks", true));
    ASSERT_TRUE(listed);
    names.clear();
    for (const auto& o : *listed) names.push_back(std::regex_replace(o.location, kUuid, "U"));
    EXPECT_EQ(names, (std::vector<std::string>{"tasks/ids/U.parquet", "tasks/ids/U.parquet"}));

    // A failing query uploads nothing.
    r = run_korvane({"export", "--silent", "--input-path", "s3://exp/in/", "--output-path", "s3://exp/bad/",
                     "--select", "nosuch"},
                    env);
    EXPECT_EQ(r.status, 1);
    listed = ts::rt().block_on(store->list("bad", true));
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace korvane::e2e
