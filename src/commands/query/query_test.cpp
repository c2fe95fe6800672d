#include "commands/query/query.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/logging/logging.hpp"
#include "platform/objstore/s3.hpp"
#include "platform/objstore/test_support.hpp"
#include "platform/sql/parquet_footer.hpp"
#include "platform/logging/setup.hpp"

namespace korvane::commands::query {

using shared::ProcessingMode;
namespace {

namespace stdfs = std::filesystem;
using commands::query::OutputFormat;
using commands::shared::ProcessingMode;
using commands::query::QueryArgs;
using commands::query::QueryKind;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace ts = platform::objstore::testing_support;

Status run_to_end(const QueryArgs& a) { return ts::rt().block_on(run_query(a)); }

// Writes every format, then uploads, as a run does.
Status write_query_outputs(QueryContext& ctx, RunStores& stores, const Frame& frame, std::string base,
                           const std::vector<OutputFormat>& formats) {
    auto written = write_local_outputs(ctx, stores, frame, base, formats);
    if (!written) return std::unexpected(std::move(written.error()));
    return ts::rt().block_on(upload_outputs(stores, std::move(*written)));
}

class QueryRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = stdfs::temp_directory_path() /
               fmt::format("kv-query-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
        stdfs::remove_all(dir_);
        stdfs::create_directories(dir_ / "in" / "day=1");
        stdfs::create_directories(dir_ / "in" / "sub");
        stdfs::create_directories(dir_ / "out");
        sql("COPY (SELECT id, city, tags, amount::DOUBLE AS amount FROM (VALUES (1, 'Paris', ['a','b'], 10.5), "
            "(2, 'Rome', NULL, 20.0), (3, 'Oslo', ['c'], 30.25)) t(id, city, tags, amount)) TO '" +
            in("a.parquet") + "' (FORMAT PARQUET)");
        sql("COPY (SELECT id, city, tags, amount::DOUBLE AS amount FROM (VALUES (4, 'Paris', ['a'], 5.0), "
            "(5, NULL, [], 1.0)) t(id, city, tags, amount)) TO '" +
            in("day=1/b.parquet") + "' (FORMAT PARQUET)");
        // Below a plain sub-directory: not part of the global input table.
        sql("COPY (SELECT 99 AS id, 'Nowhere' AS city, ['z'] AS tags, 0.0::DOUBLE AS amount) TO '" + in("sub/c.parquet") +
            "' (FORMAT PARQUET)");
    }
    void TearDown() override { stdfs::remove_all(dir_); }

    std::string in(const std::string& rel) const { return (dir_ / "in" / rel).string(); }
    std::string out(const std::string& rel) const { return (dir_ / "out" / rel).string(); }

    void sql(const std::string& text) {
        auto ctx = QueryContext::open();
        ASSERT_TRUE(ctx) << ctx.error().message();
        auto s = ctx->connection().execute(text);
        ASSERT_TRUE(s) << s.error().message();
    }

    // Rows of a written file as "col=value,..." lines, sorted, every value as text.
    std::string dump(const std::string& path) {
        std::string reader = path.ends_with(".parquet") ? "read_parquet"
                             : path.ends_with(".csv")   ? "read_csv"
                                                        : "read_json";
        auto ctx = QueryContext::open();
        if (!ctx) return "ERR " + ctx.error().message();
        auto r = ctx->connection().query(fmt::format("SELECT CAST(COLUMNS(*) AS VARCHAR) FROM {}('{}', hive_partitioning = false)", reader, path));
        if (!r) return "ERR " + r.error().message();
        auto rows = r->rows();
        if (!rows) return "ERR " + rows.error().message();
        std::vector<std::string> lines;
        for (const auto& row : *rows) {
            std::string line;
            for (std::size_t c = 0; c < row.size(); ++c) {
                if (c) line += ",";
                line += r->columns()[c].name + "=";
                line += std::holds_alternative<std::string>(row[c]) ? std::get<std::string>(row[c]) : "NULL";
            }
            lines.push_back(line);
        }
        std::sort(lines.begin(), lines.end());
        std::string outp;
        for (const auto& l : lines) outp += l + "\n";
        return outp;
    }

    QueryArgs args(const std::string& output = "result") {
        QueryArgs a;
        a.common.input_path = (dir_ / "in").string();
        a.common.output_path = out(output);
        a.common.silent = true;
        return a;
    }

    std::vector<std::string> files_in(const stdfs::path& d) {
        std::vector<std::string> names;
        for (const auto& e : stdfs::recursive_directory_iterator(d))
            if (e.is_regular_file()) names.push_back(stdfs::relative(e.path(), d).string());
        std::sort(names.begin(), names.end());
        return names;
    }

    stdfs::path dir_;
};

TEST_F(QueryRunTest, EveryKindInEveryFormatGlobal) {
    struct Case {
        const char* name;
        std::function<void(QueryArgs&)> set;
        std::string expected;
    };
    std::vector<Case> cases = {
        {"count", [](QueryArgs& a) { a.query_kind = QueryKind::Count; }, "cnt=5\n"},
        {"count_with_distinct_flag_is_distinct",
         [](QueryArgs& a) {
             a.query_kind = QueryKind::Count;
             a.distinct = true;
             a.columns = {{"city"}};
         },
         "city=NULL\ncity=Oslo\ncity=Paris\ncity=Rome\n"},
        {"count_distinct", [](QueryArgs& a) {
             a.query_kind = QueryKind::CountDistinct;
             a.columns = {{"city"}};
         }, "cnt=4\n"},
        {"distinct_expression", [](QueryArgs& a) {
             a.query_kind = QueryKind::Distinct;
             a.columns = {{"lower(city) AS c"}};
         }, "c=NULL\nc=oslo\nc=paris\nc=rome\n"},
        {"aggregate", [](QueryArgs& a) {
             a.query_kind = QueryKind::Aggregate;
             a.group_by = {{"city"}};
             a.aggregates = "n=count(*); total=sum(amount)";
             a.common.where_expr = "city IS NOT NULL";
         }, "city=Oslo,n=1,total=30.25\ncity=Paris,n=2,total=15.5\ncity=Rome,n=1,total=20.0\n"},
        {"rows_select", [](QueryArgs& a) {
             a.query_kind = QueryKind::Rows;
             a.common.select = {"id", "upper(city) AS city"};
             a.common.where_expr = "id < 3";
         }, "id=1,city=PARIS\nid=2,city=ROME\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueryArgs a = args(std::string(c.name) + ".parquet");
        a.output_formats = {OutputFormat::Parquet, OutputFormat::Csv, OutputFormat::Json};
        c.set(a);
        auto s = run_to_end(a);
        ASSERT_TRUE(s) << s.error().chain_text();
        for (const char* ext : {".parquet", ".csv", ".json"}) {
            SCOPED_TRACE(ext);
            std::string got = dump(out(std::string(c.name) + ext));
            EXPECT_EQ(got, c.expected);
        }
    }
}

TEST_F(QueryRunTest, FileByFileWritesOneResultPerInput) {
    std::vector<std::string> lines;
    std::mutex m;
    // The run sets logging up once per process; do it first so the capture below stays in place.
    ASSERT_TRUE(logging::init_logging({}, std::nullopt, true));
    logging::set_sink(
        [&](const logging::Record& r) {
            std::lock_guard lock(m);
            lines.emplace_back(r.message);
        },
        logging::Level::Info);
    for (bool preserve : {false, true}) {
        SCOPED_TRACE(preserve);
        stdfs::remove_all(dir_ / "out");
        QueryArgs a = args("");
        a.common.output_path = out("") + "/";
        a.common.mode = ProcessingMode::FileByFile;
        a.common.preserve_input_dirs = preserve;
        a.common.concurrency = 2;
        a.query_kind = QueryKind::Count;
        a.output_formats = {OutputFormat::Csv};
        auto s = run_to_end(a);
        ASSERT_TRUE(s) << s.error().chain_text();
        if (preserve) {
            EXPECT_EQ(files_in(dir_ / "out"), (std::vector<std::string>{"a.csv", "day=1/b.csv", "sub/c.csv"}));
            EXPECT_EQ(dump(out("day=1/b.csv")), "cnt=2\n");
        } else {
            EXPECT_EQ(files_in(dir_ / "out"), (std::vector<std::string>{"a.csv", "b.csv", "c.csv"}));
            EXPECT_EQ(dump(out("a.csv")), "cnt=3\n");
        }
    }
    bool processed = false;
    for (const auto& l : lines) processed = processed || (l.starts_with("✅  processed 3 files in ") && l.ends_with("s (0 errors)"));
    EXPECT_TRUE(processed);

    // The general road and SQL mode, per file.
    stdfs::remove_all(dir_ / "out");
    QueryArgs a = args("");
    a.common.mode = ProcessingMode::FileByFile;
    a.non_recursive = true;
    a.sql = "SELECT count(*) AS n, max(id) AS m FROM @INPUT";
    a.output_formats = {OutputFormat::Json};
    ASSERT_TRUE(run_to_end(a));
    EXPECT_EQ(files_in(dir_ / "out"), (std::vector<std::string>{"a.json"}));
    EXPECT_EQ(dump(out("a.json")), "n=3,m=3\n");
    logging::set_sink([](const logging::Record&) {}, logging::Level::Error);
}

TEST_F(QueryRunTest, FooterCountTableDeclaresCntRequired) {
    QueryArgs a = args("");
    a.common.mode = ProcessingMode::FileByFile;
    a.non_recursive = true;
    a.query_kind = QueryKind::Count;
    a.output_formats = {OutputFormat::Parquet, OutputFormat::Csv};
    auto s = run_to_end(a);
    ASSERT_TRUE(s) << s.error().chain_text();
    EXPECT_EQ(files_in(dir_ / "out"), (std::vector<std::string>{"a.csv", "a.parquet"}));
    EXPECT_EQ(dump(out("a.parquet")), "cnt=3\n");
    EXPECT_EQ(dump(out("a.csv")), "cnt=3\n");
    auto ctx = QueryContext::open();
    ASSERT_TRUE(ctx);
    auto r = ctx->connection().query(fmt::format(
        "SELECT name || ':' || type || ':' || repetition_type FROM parquet_schema('{}') WHERE name = 'cnt'", out("a.parquet")));
    ASSERT_TRUE(r) << r.error().chain_text();
    auto rows = r->rows();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(std::get<std::string>((*rows)[0][0]), "cnt:INT64:REQUIRED");
}

TEST_F(QueryRunTest, SqlModeReadsTheInputTable) {
    QueryArgs a = args("sql.parquet");
    a.sql = "SELECT city, count(*) AS c FROM @INPUT WHERE city = 'Paris' GROUP BY city;";
    ASSERT_TRUE(run_to_end(a));
    EXPECT_EQ(dump(out("sql.parquet")), "city=Paris,c=2\n");

    a.sql = "SELECT count(*) AS c FROM other_table";
    auto s = run_to_end(a);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), StartsWith("Catalog Error"));
}

TEST_F(QueryRunTest, ExplodeKeepsNullListsAndNamesTheAlias) {
    QueryArgs a = args("ex.parquet");
    a.query_kind = QueryKind::Aggregate;
    a.explode = {{"tags"}};
    a.group_by = {{"tags_item"}};
    a.aggregates = "n=count(*)";
    ASSERT_TRUE(run_to_end(a)) << run_to_end(a).error().message();
    EXPECT_EQ(dump(out("ex.parquet")), "tags_item=NULL,n=1\ntags_item=a,n=2\ntags_item=b,n=1\ntags_item=c,n=1\n");

    a.query_kind = QueryKind::Distinct;
    a.group_by.reset();
    a.aggregates.reset();
    auto s = run_to_end(a);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "Error during planning: --explode requires explicit alias when query kind is distinct");

    // With the list column among --columns the whole list stays beside its elements.
    a.explode = {{" tags = tag "}};
    a.columns = {{"tags", "tag"}};
    a.common.where_expr = "id = 1";
    ASSERT_TRUE(run_to_end(a));
    EXPECT_EQ(dump(out("ex.parquet")), "tags=[a, b],tag=a\ntags=[a, b],tag=b\n");
}

TEST_F(QueryRunTest, TwoStageAggregate) {
    QueryArgs a = args("two.csv");
    a.query_kind = QueryKind::Aggregate;
    a.inner_group_by = "city;id % 2";
    a.inner_aggregates = "cnt=count(*)";
    a.group_by = {{"city"}};
    a.aggregates = "groups=count(*);";
    a.common.where_expr = "city IS NOT NULL";
    a.output_formats = {OutputFormat::Csv};
    ASSERT_TRUE(run_to_end(a));
    EXPECT_EQ(dump(out("two.csv")), "city=Oslo,groups=1\ncity=Paris,groups=2\ncity=Rome,groups=1\n");

    a.aggregates = "count(*)";
    auto s = run_to_end(a);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "Error during planning: Outer aggregate references column not produced by inner aggregation: Use ';' to "
              "separate aggregate items");

    a.inner_aggregates.reset();
    s = run_to_end(a);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "Error during planning: both --inner-group-by and --inner-aggregates are required");
}

TEST_F(QueryRunTest, FileContentFilters) {
    std::ofstream(dir_ / "cities.txt") << "  Paris \r\n\nRo\n";
    std::ofstream(dir_ / "empty.txt") << "\n \n";
    std::ofstream(dir_ / "tags.txt") << "b\n";
    struct Case {
        std::vector<std::string> values;
        std::string match;
        std::string action;
        std::string expected;
    };
    std::string c = (dir_ / "cities.txt").string(), e = (dir_ / "empty.txt").string(), t = (dir_ / "tags.txt").string();
    std::vector<Case> cases = {
        // Substring: "Ro" matches Rome; NULL city stays under exclude.
        {{"city:" + c}, "substring", "exclude", "id=3\nid=5\n"},
        {{"include:city:" + c}, "substring", "exclude", "id=1\nid=2\nid=4\n"},
        {{"city:" + c}, "EXACT", "include", "id=1\nid=4\n"},
        // Numbers are matched through their text.
        {{"id:" + t + ";" + c}, "substring", "include", "\n"},
        {{"tags:" + t}, "substring", "exclude", "id=2\nid=3\nid=4\nid=5\n"},
        {{"city:" + e}, "substring", "exclude", "id=1\nid=2\nid=3\nid=4\nid=5\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.values[0]);
        QueryArgs a = args("f.csv");
        a.common.select = {"id"};
        a.common.filter_by_file_contents = k.values;
        a.common.filter_match = k.match;
        a.common.filter_action = k.action;
        a.output_formats = {OutputFormat::Csv};
        auto s = run_to_end(a);
        ASSERT_TRUE(s) << s.error().message();
        std::string got = dump(out("f.csv"));
        EXPECT_EQ(got.empty() ? "\n" : got, k.expected);
    }
    // In SQL mode the view is filtered before the statement sees it.
    QueryArgs a = args("fs.csv");
    a.sql = "SELECT count(*) AS n FROM input";
    a.common.filter_by_file_contents = {"include:city:" + c};
    a.output_formats = {OutputFormat::Csv};
    ASSERT_TRUE(run_to_end(a));
    EXPECT_EQ(dump(out("fs.csv")), "n=3\n");
}

TEST_F(QueryRunTest, BadInputFailsClearlyAndLeavesNoOutput) {
    stdfs::create_directories(dir_ / "empty");
    std::ofstream(dir_ / "bad" / "x.parquet") << "";
    stdfs::create_directories(dir_ / "bad");
    std::ofstream(dir_ / "bad" / "x.parquet") << "this is not parquet at all";
    stdfs::create_directories(dir_ / "trunc");
    {
        std::ifstream src(in("a.parquet"), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(src)), {});
        std::ofstream(dir_ / "trunc" / "t.parquet", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    struct Case {
        std::string name;
        std::function<void(QueryArgs&)> set;
        std::string prefix;
    };
    std::string d = dir_.string();
    std::vector<Case> cases = {
        {"missing path", [&](QueryArgs& a) { a.common.input_path = d + "/nope/"; },
         "Error during planning: No parquet files found under file://" + d + "/nope"},
        {"empty dir non-recursive", [&](QueryArgs& a) {
             a.common.input_path = d + "/empty//";
             a.non_recursive = true;
             a.sql = "this is not SQL";
         }, "Error during planning: No parquet files found under " + d + "/empty"},
        {"not parquet", [&](QueryArgs& a) { a.common.input_path = d + "/bad"; }, "Invalid Input Error"},
        {"truncated", [&](QueryArgs& a) { a.common.input_path = d + "/trunc"; }, "Invalid Input Error"},
        {"bad sql", [&](QueryArgs& a) { a.sql = "SELEC 1"; }, "Parser Error"},
        {"missing column", [&](QueryArgs& a) { a.common.select = {"nosuch"}; }, "Binder Error"},
        {"missing filter column", [&](QueryArgs& a) { a.common.filter_by_file_contents = {"nosuch :" + d + "/x"}; },
         "Execution error: Could not read"},
        {"bad filter spec", [&](QueryArgs& a) { a.common.filter_by_file_contents = {"city: ;"}; },
         "Error during planning: Invalid filter spec 'city: ;'"},
        {"aggregate without =", [&](QueryArgs& a) {
             a.query_kind = QueryKind::Aggregate;
             a.aggregates = "count(*)";
         }, "Error during planning: Use ';' to separate aggregate items"},
        {"preserve in global", [&](QueryArgs& a) { a.common.preserve_input_dirs = true; },
         "Error during planning: --preserve-input-dirs is only supported in file_by_file mode"},
        {"s3 without host", [&](QueryArgs& a) { a.common.input_path = "s3:bucket/x"; },
         "Execution error: Invalid S3 URL: s3:bucket/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueryArgs a = args("r");
        a.output_formats = {OutputFormat::Parquet, OutputFormat::Csv};
        c.set(a);
        auto s = run_to_end(a);
        ASSERT_FALSE(s);
        EXPECT_THAT(s.error().message(), StartsWith(c.prefix));
        EXPECT_EQ(files_in(dir_ / "out"), std::vector<std::string>{});
    }
    // A filter naming a column the input lacks.
    std::ofstream(dir_ / "p.txt") << "x\n";
    QueryArgs a = args("r");
    a.common.filter_by_file_contents = {"nosuch :" + d + "/p.txt"};
    auto s = run_to_end(a);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "Error during planning: column 'nosuch ' not found for --filter-by-file-contents");
}

TEST_F(QueryRunTest, SchemasMergeByNameAndRefuseConflicts) {
    stdfs::create_directories(dir_ / "m");
    sql("COPY (SELECT 1 AS a, 'x' AS b) TO '" + (dir_ / "m/1.parquet").string() + "' (FORMAT PARQUET)");
    sql("COPY (SELECT 'y' AS b, 2.5 AS c) TO '" + (dir_ / "m/2.parquet").string() + "' (FORMAT PARQUET)");
    QueryArgs a = args("m.csv");
    a.common.input_path = (dir_ / "m").string();
    a.output_formats = {OutputFormat::Csv};
    ASSERT_TRUE(run_to_end(a));
    EXPECT_EQ(dump(out("m.csv")), "a=1,b=x,c=NULL\na=NULL,b=y,c=2.5\n");

    sql("COPY (SELECT 'text' AS a) TO '" + (dir_ / "m/3.parquet").string() + "' (FORMAT PARQUET)");
    auto s = run_to_end(a);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), StartsWith("Execution error: Failed to merge schemas: "));
}

TEST(QueryPieces, OutputNames) {
    const std::pair<const char*, const char*> strip[] = {
        {"./query/counts.parquet", "./query/counts"}, {"./query/counts.csv", "./query/counts"},
        {"out.json", "out"}, {"out.PARQUET", "out.PARQUET"}, {"out", "out"}, {"x.csv.parquet", "x.csv"},
        {".parquet", ""}};
    for (auto [in, want] : strip) EXPECT_EQ(strip_output_extension(in), want) << in;
    EXPECT_EQ(*output_path_for_input("out/", "/day=1/part-0.parquet", true), "out/day=1/part-0.parquet");
    EXPECT_EQ(*output_path_for_input("out/", "/day=1/part-0.parquet", false), "out/part-0.parquet");
    EXPECT_EQ(output_path_for_input("out", "", false).error().message(), "missing filename");
}

TEST(QueryPieces, FilterValuesAndPatterns) {
    struct Case {
        const char* value;
        const char* action;
        const char* rest;
    };
    const Case cases[] = {
        {"EXCLUDE:city:blocked.txt", "exclude", "city:blocked.txt"},
        {"include:tags:lists/a.txt", "include", "tags:lists/a.txt"},
        {"include:/data/words.txt", "dflt", "include:/data/words.txt"},
        {"include:", "dflt", "include:"},
        {"city:s3://bucket/list.txt", "dflt", "city:s3://bucket/list.txt"},
        {"short", "dflt", "short"},
        {"includ\xd0\xb6\xd0\xb6:x", "dflt", "includ\xd0\xb6\xd0\xb6:x"},
        {" include:a:b", "dflt", " include:a:b"},
    };
    for (const auto& c : cases) {
        auto [action, rest] = parse_filter_by_file_contents(c.value, "dflt");
        EXPECT_EQ(action, c.action) << c.value;
        EXPECT_EQ(rest, c.rest) << c.value;
    }
    EXPECT_EQ(split_patterns("  Paris \r\n\n\xe3\x80\x80Rome\xc2\xa0\nlast"),
              (std::vector<std::string>{"Paris", "Rome", "last"}));

    SubstringMatcher m({"he", "she", "hers", "his"});
    for (auto [text, want] : std::initializer_list<std::pair<const char*, bool>>{
             {"ushers", true}, {"ahishers", true}, {"h", false}, {"", false}, {"HE", false}, {"xxhixs", false}})
        EXPECT_EQ(m.matches(text), want) << text;
    EXPECT_FALSE(SubstringMatcher({}).matches("anything"));
}

}  // namespace
}  // namespace korvane::commands::query

namespace korvane::commands::query {
namespace {

namespace objs = platform::objstore;

// The run against a real S3-compatible server: inputs listed and staged, outputs uploaded, pattern
// files fetched, credentials from the environment or from a profile file.
class S3QueryTest : public QueryRunTest {
protected:
    void SetUp() override {
        QueryRunTest::SetUp();
        server_ = std::make_unique<ts::S3Server>();
        KORVANE_S3_SERVER_OR_SKIP(*server_);
        for (const char* k : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_REGION",
                              "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE"})
            env_.set(k, std::nullopt);
        env_.set("AWS_ENDPOINT", server_->endpoint());
        env_.set("AWS_ALLOW_HTTP", "true");
        std::ofstream(dir_ / "credentials") << "[tests]\naws_access_key_id = S3RVER\naws_secret_access_key = S3RVER\n";
        ASSERT_TRUE(ts::create_bucket(*server_, "qbkt", "S3RVER", "S3RVER"));
        auto cfg = objs::s3_config_from_env();
        cfg.bucket = "qbkt";
        cfg.access_key_id = "S3RVER";
        cfg.secret_access_key = "S3RVER";
        store_ = objs::make_s3_store(cfg).value();
        put("in/a.parquet", in("a.parquet"));
        put("in/day=1/b.parquet", in("day=1/b.parquet"));
        put("in/sub/c.parquet", in("sub/c.parquet"));
        std::ofstream(dir_ / "p.txt") << "Paris\nOslo\n";
        put("lists/p.txt", (dir_ / "p.txt").string());
    }
    void use_env_credentials() {
        env_.set("AWS_ACCESS_KEY_ID", "S3RVER");
        env_.set("AWS_SECRET_ACCESS_KEY", "S3RVER");
    }
    void put(const std::string& key, const std::string& path) {
        ASSERT_TRUE(ts::rt().block_on(store_->put_file(key, path)));
    }
    // Downloads an object into the local "got" directory; empty when it is missing.
    std::string fetch(const std::string& key) {
        auto dest = dir_ / "got" / key;
        stdfs::create_directories(dest.parent_path());
        if (!ts::rt().block_on(store_->get_to_file(key, dest))) return {};
        return dest.string();
    }
    bool exists(const std::string& key) { return bool(ts::rt().block_on(store_->head(key))); }

    std::unique_ptr<ts::S3Server> server_;
    ts::EnvGuard env_;
    std::shared_ptr<objs::ObjectStore> store_;
};

TEST_F(S3QueryTest, AggregateOverBucketToLocalAndBucketOutputs) {
    const std::string want = "city=NULL,n=1,total=1.0\ncity=Oslo,n=1,total=30.25\ncity=Paris,n=2,total=15.5\n"
                             "city=Rome,n=1,total=20.0\n";
    struct Case {
        std::string name;
        bool profile;
        std::string output;
    };
    const Case cases[] = {{"env credentials, local output", false, out("agg.parquet")},
                          {"profile credentials, bucket output", true, "s3://qbkt/out/agg.parquet"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ts::EnvGuard creds;
        QueryArgs a = args();
        if (c.profile) {
            creds.set("AWS_SHARED_CREDENTIALS_FILE", (dir_ / "credentials").string());
            a.common.aws_profile = "tests";
        } else {
            creds.set("AWS_ACCESS_KEY_ID", "S3RVER");
            creds.set("AWS_SECRET_ACCESS_KEY", "S3RVER");
        }
        a.common.input_path = "s3://qbkt/in/";
        a.common.output_path = c.output;
        a.query_kind = QueryKind::Aggregate;
        a.group_by = std::vector<std::string>{"city"};
        a.aggregates = "n=count(*);total=sum(amount)";
        a.output_formats = {OutputFormat::Parquet, OutputFormat::Csv};
        auto s = run_to_end(a);
        ASSERT_TRUE(s) << s.error().chain_text();
        if (c.output.starts_with("s3://")) {
            EXPECT_EQ(dump(fetch("out/agg.parquet")), want);
            EXPECT_EQ(dump(fetch("out/agg.csv")), want);
        } else {
            EXPECT_EQ(dump(out("agg.parquet")), want);
            EXPECT_EQ(dump(out("agg.csv")), want);
        }
    }
}

TEST_F(S3QueryTest, FileByFileAndPatternFilesFromTheBucket) {
    use_env_credentials();
    QueryArgs a = args();
    a.common.input_path = "s3://qbkt/in";
    a.common.output_path = "s3://qbkt/fbf/";
    a.common.mode = ProcessingMode::FileByFile;
    a.common.preserve_input_dirs = true;
    a.common.select = {"id", "city"};
    a.common.filter_by_file_contents = {"include:city:s3://qbkt/lists/p.txt"};
    a.output_formats = {OutputFormat::Csv};
    auto s = run_to_end(a);
    ASSERT_TRUE(s) << s.error().chain_text();
    EXPECT_EQ(dump(fetch("fbf/a.csv")), "id=1,city=Paris\nid=3,city=Oslo\n");
    EXPECT_EQ(dump(fetch("fbf/day=1/b.csv")), "id=4,city=Paris\n");
    EXPECT_EQ(dump(fetch("fbf/sub/c.csv")), "");
}

TEST_F(S3QueryTest, StoreFailuresEndTheRunWithoutOutput) {
    use_env_credentials();
    struct Case {
        std::string name;
        std::function<void(QueryArgs&)> set;
        std::string prefix;
        std::string contains;
    };
    const Case cases[] = {
        {"missing object", [](QueryArgs& a) { a.common.input_path = "s3://qbkt/in/none.parquet"; },
         "Object Store error: Object at location in/none.parquet not found", ""},
        {"missing bucket", [](QueryArgs& a) { a.common.input_path = "s3://no-such-bucket/in"; },
         "Object Store error: ", "NoSuchBucket"},
        {"missing profile", [](QueryArgs& a) { a.common.aws_profile = "nobody"; },
         "Execution error: aws profile load failed: credential error: ", ""},
        {"missing pattern object", [](QueryArgs& a) { a.common.filter_by_file_contents = {"city:s3://qbkt/lists/none"}; },
         "Execution error: Could not read s3://qbkt/lists/none: ", ""},
        {"output bucket missing", [](QueryArgs& a) { a.common.output_path = "s3://no-such-bucket/out/r"; },
         "Object Store error: ", "NoSuchBucket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueryArgs a = args();
        a.common.input_path = "s3://qbkt/in/";
        a.common.output_path = "s3://qbkt/failed/r";
        a.output_formats = {OutputFormat::Parquet, OutputFormat::Csv};
        c.set(a);
        auto s = run_to_end(a);
        ASSERT_FALSE(s);
        EXPECT_THAT(s.error().message(), StartsWith(c.prefix));
        EXPECT_THAT(s.error().message(), HasSubstr(c.contains));
        EXPECT_FALSE(exists("failed/r.parquet"));
        EXPECT_FALSE(exists("failed/r.csv"));
    }
    EXPECT_EQ(files_in(dir_ / "out"), std::vector<std::string>{});
}

TEST_F(S3QueryTest, CaseCollidingSourceNamesComeBackForBucketInputs) {
    use_env_credentials();
    std::string file = (dir_ / "case.parquet").string();
    sql("COPY (SELECT * FROM (VALUES (1, 100, 'x'), (2, 200, 'y')) v(p0, p1, p2)) TO '" + file + "' (FORMAT PARQUET)");
    ASSERT_TRUE(platform::sql::rename_parquet_file_columns(file, {"Amount", "amount", "city"}));
    put("case/a.parquet", file);
    struct Case {
        std::string name;
        std::function<void(QueryArgs&)> set;
    };
    const Case cases[] = {
        {"rows", [](QueryArgs& a) { a.common.where_expr = "city = 'x'"; }},
        {"sql", [](QueryArgs& a) { a.sql = "SELECT * FROM @INPUT WHERE city = 'x'"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueryArgs a = args(c.name + ".csv");
        a.common.input_path = "s3://qbkt/case/";
        a.output_formats = {OutputFormat::Csv};
        c.set(a);
        auto s = run_to_end(a);
        ASSERT_TRUE(s) << s.error().chain_text();
        std::ifstream got(out(c.name + ".csv"));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), "Amount,amount,city\n1,100,x\n");
    }
}

// The real bucket behind a store whose uploads of one kind of file fail.
class FailingUploads final : public objs::ObjectStore {
public:
    FailingUploads(std::shared_ptr<objs::ObjectStore> inner, std::string failing_suffix)
        : inner_(std::move(inner)), suffix_(std::move(failing_suffix)) {}
    std::string_view scheme() const override { return inner_->scheme(); }
    objs::Task<Result<objs::ObjectMeta>> head(std::string l) override { return inner_->head(std::move(l)); }
    objs::Task<Result<std::vector<objs::ObjectMeta>>> list(std::string p, bool r) override {
        return inner_->list(std::move(p), r);
    }
    objs::Task<Status> get_to_file(std::string l, stdfs::path d) override {
        return inner_->get_to_file(std::move(l), std::move(d));
    }
    objs::Task<Status> put_file(std::string l, stdfs::path src) override {
        if (l.ends_with(suffix_)) co_return fail("injected upload failure");
        co_return co_await inner_->put_file(std::move(l), std::move(src));
    }
    objs::Task<Status> remove(std::string l) override { return inner_->remove(std::move(l)); }

private:
    std::shared_ptr<objs::ObjectStore> inner_;
    std::string suffix_;
};

TEST_F(S3QueryTest, FailedUploadTakesTheEarlierFormatsBackOut) {
    put("partial/keep.csv", in("a.parquet"));
    auto ctx = QueryContext::open();
    ASSERT_TRUE(ctx);
    auto frame = make_frame(*ctx, "SELECT 1 AS id, 'x' AS city");
    ASSERT_TRUE(frame);
    const std::vector<OutputFormat> formats = {OutputFormat::Parquet, OutputFormat::Json, OutputFormat::Csv};
    for (const char* failing : {".parquet", ".json", ".csv"}) {
        SCOPED_TRACE(failing);
        auto stores = RunStores::create().value();
        stores->registry.register_store("s3://qbkt", std::make_shared<FailingUploads>(store_, failing));
        auto s = write_query_outputs(*ctx, *stores, *frame, "s3://qbkt/partial/r", formats);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), "Object Store error: injected upload failure");
        for (const char* key : {"partial/r.parquet", "partial/r.json", "partial/r.csv"}) EXPECT_FALSE(exists(key)) << key;
        EXPECT_TRUE(exists("partial/keep.csv"));
        EXPECT_TRUE(stdfs::is_empty(stores->stager->dir()));
    }
    auto stores = RunStores::create().value();
    stores->registry.register_store("s3://qbkt", store_);
    ASSERT_TRUE(write_query_outputs(*ctx, *stores, *frame, "s3://qbkt/partial/r", formats));
    EXPECT_EQ(dump(fetch("partial/r.csv")), "id=1,city=x\n");
}

}  // namespace
}  // namespace korvane::commands::query
