// `csv-to-parquet` through the real binary: CSV dialect cases, inferred types read back from the
// Parquet file, header reshaping, grouped numbers, IP range columns, discovery, and bad input that
// fails with the file and line and leaves nothing behind.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/sql/sql.hpp"
#include "run_process.hpp"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;
using platform::sql::Value;

const RunOptions kClean{.env = {{"KORVANE_LOG", std::nullopt}, {"KORVANE_CONFIG", std::nullopt}}, .cwd = {}, .stdin_text = {}};

struct Parquet {
    std::vector<std::string> names, types;
    std::vector<std::vector<std::string>> rows;  // cells as text, "NULL" for null
};

std::string text_of(const Value& v) {
    if (std::holds_alternative<std::monostate>(v)) return "NULL";
    if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
    if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
    return std::get<std::string>(v);
}

Parquet read_back(const std::string& path) {
    platform::sql::DatabaseConfig cfg;
    cfg.temp_directory = fs::temp_directory_path() / "korvane-e2e-csv-spill";
    auto db = platform::sql::Database::open(cfg).value();
    auto conn = platform::sql::Connection::open(db).value();
    Parquet p;
    auto result = conn.query("DESCRIBE SELECT * FROM read_parquet('" + path + "')");
    if (!result) {
        ADD_FAILURE() << result.error().message();
        return p;
    }
    auto described = result->rows().value();
    for (const auto& r : described) {
        p.names.push_back(std::get<std::string>(r[0]));
        p.types.push_back(std::get<std::string>(r[1]));
    }
    std::string select;
    for (std::size_t i = 0; i < p.names.size(); ++i) select += fmt::format("{}CAST(#{} AS VARCHAR)", i ? ", " : "", i + 1);
    auto data = conn.query("SELECT " + select + " FROM read_parquet('" + path + "')");
    if (!data) {
        ADD_FAILURE() << data.error().message();
        return p;
    }
    auto rows = data->rows().value();
    for (const auto& r : rows) {
        std::vector<std::string> row;
        for (const auto& v : r) row.push_back(text_of(v));
        p.rows.push_back(std::move(row));
    }
    return p;
}

std::string kv_value(const std::string& path, const std::string& key) {
    platform::sql::DatabaseConfig cfg;
    cfg.temp_directory = fs::temp_directory_path() / "korvane-e2e-csv-spill";
    auto db = platform::sql::Database::open(cfg).value();
    auto conn = platform::sql::Connection::open(db).value();
    auto result = conn.query("SELECT decode(value) FROM parquet_kv_metadata('" + path + "') WHERE decode(key) = '" + key + "'");
    if (!result) return "";
    auto rows = result->rows().value();
    return rows.empty() ? "" : std::get<std::string>(rows[0][0]);
}

// No file of the directory is a leftover temporary or a partial output.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(CsvToParquet, InfersExactTypesAndReadsThemBack) {
    TempDir dir;
    std::string in = dir.write("in.csv",
                               "id,name,price,when,at,flag,big,wide,zip,mixed,empty\n"
                               "1,alice,1.5,2024-01-01,2024-01-01T10:00:00+02:00,true,9223372036854775808,12345678901234567890.5,007,1,\n"
                               "-2,\"bob, jr\",2.25,2024-02-29,2024-01-01 00:00:00.25,FALSE,1,1.25,010,x,\n"
                               "3,,,,,,,,,,\n");
    auto r = run_korvane({"csv-to-parquet", in, dir.path() + "/out/t.parquet"}, kClean);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Converted 3 rows (from 3 input rows, 1 batches, 11 columns) from " + in + " to " + dir.path() +
                         "/out/t.parquet using zstd compression.\n");
    Parquet p = read_back(dir.path() + "/out/t.parquet");
    EXPECT_EQ(p.names, (std::vector<std::string>{"id", "name", "price", "when", "at", "flag", "big", "wide", "zip", "mixed", "empty"}));
    // Integers beyond 64 bits stay text; a decimal a double cannot hold keeps every digit; leading zeros are integers.
    EXPECT_EQ(p.types, (std::vector<std::string>{"BIGINT", "VARCHAR", "DOUBLE", "DATE", "TIMESTAMP", "BOOLEAN", "VARCHAR",
                                                 "DECIMAL(22,2)", "BIGINT", "VARCHAR", "VARCHAR"}));
    ASSERT_EQ(p.rows.size(), 3u);
    EXPECT_EQ(p.rows[0], (std::vector<std::string>{"1", "alice", "1.5", "2024-01-01", "2024-01-01 08:00:00", "true",
                                                   "9223372036854775808", "12345678901234567890.50", "7", "1", "NULL"}));
    EXPECT_EQ(p.rows[1][1], "bob, jr");
    EXPECT_EQ(p.rows[1][4], "2024-01-01 00:00:00.25");
    EXPECT_EQ(p.rows[2], (std::vector<std::string>{"3", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL"}));
}

TEST(CsvToParquet, DialectCases) {
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> first_row;  // empty: the run must fail
        std::string error;                   // part of standard error
    };
    const Case cases[] = {
        {"bom", "\xEF\xBB\xBF" "a,b\n1,2\n", {"1", "2"}, ""},
        {"crlf", "a,b\r\n1,2\r\n", {"1", "2"}, ""},
        {"mixed endings", "a,b\r\n1,2\n3,4\r5,6\n", {"1", "2"}, ""},
        {"quoted line break", "a,b\n\"x\ny\",\"say \"\"hi\"\"\"\n", {"x\ny", "say \"hi\""}, ""},
        {"ragged", "a,b\n1,2\n3,4,5\n", {}, "in.csv: line 3: expected 2 fields, found 3"},
        {"unclosed quote", "a,b\n1,\"2\n3,4\n", {}, "in.csv: line 2: a quoted field is never closed"},
        {"invalid utf-8", "a,b\n1,\xff\xfe\n", {}, "in.csv: line 2: the text is not valid UTF-8"},
        {"empty file", "", {}, "in.csv: the file is empty"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::string in = dir.write("in.csv", c.content);
        auto r = run_korvane({"csv-to-parquet", in, dir.path() + "/out/t.parquet"}, kClean);
        if (c.first_row.empty()) {
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << ": " << r.err;
            EXPECT_EQ(entries(dir.path() + "/out"), std::vector<std::string>{}) << c.name;
            continue;
        }
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        Parquet p = read_back(dir.path() + "/out/t.parquet");
        EXPECT_EQ(p.names, (std::vector<std::string>{"a", "b"})) << c.name;
        ASSERT_FALSE(p.rows.empty()) << c.name;
        EXPECT_EQ(p.rows[0], c.first_row) << c.name;
    }
}

TEST(CsvToParquet, HeaderOnlyAndMillionByteCell) {
    TempDir dir;
    auto r = run_korvane({"csv-to-parquet", dir.write("h.csv", "a,b\n"), dir.path() + "/h.parquet"}, kClean);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Converted 0 rows (from 0 input rows, 0 batches, 2 columns)"), std::string::npos);
    EXPECT_TRUE(read_back(dir.path() + "/h.parquet").rows.empty());

    std::string cell(1'000'000, 'x');
    r = run_korvane({"csv-to-parquet", dir.write("big.csv", "a,b\n1," + cell + "\n"), dir.path() + "/big.parquet"}, kClean);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_back(dir.path() + "/big.parquet").rows[0][1].size(), cell.size());
}

TEST(CsvToParquet, ALaterCellThatDoesNotFitNamesBatchLineAndValue) {
    TempDir dir;
    std::string csv = "n\n";
    for (int i = 0; i < 3000; ++i) csv += std::to_string(i) + "\n";
    csv += "2.5\n";
    std::string in = dir.write("late.csv", csv);
    auto r = run_korvane({"csv-to-parquet", "--schema-max-records", "100", "--batch-size", "1000", in, dir.path() + "/o.parquet"}, kClean);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("failed to parse CSV batch 3"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("late.csv: line 3002: column 'n': cannot read '2.5' as Int64"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir.path() + "/o.parquet"));
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"late.csv"});

    // Read whole, the same file is a float column.
    r = run_korvane({"csv-to-parquet", "--schema-max-records", "0", in, dir.path() + "/o.parquet"}, kClean);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_back(dir.path() + "/o.parquet").types, std::vector<std::string>{"DOUBLE"});
}

TEST(CsvToParquet, NamesReshapedHeadersAndGroupedNumbers) {
    TempDir dir;
    std::string in = dir.write("rep.csv",
                               "Quarterly report\n"
                               ",Q1,,Q2\n"
                               "Region, Sales ,Cost,Sales\n"
                               "N,\"1 234\",\"5 678,5\",\"1,234\"\n"
                               "S,17,,\"12,345,678\"\n");
    auto r = run_korvane({"csv-to-parquet", "--header-row", "2", "--header-rows", "2", in, dir.path() + "/r.parquet"}, kClean);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Type inference: promoted 3 text column(s) to a numeric type.\n"), std::string::npos) << r.out;
    Parquet p = read_back(dir.path() + "/r.parquet");
    EXPECT_EQ(p.names, (std::vector<std::string>{"Region", "Q1 · Sales", "Q1 · Cost", "Q2 · Sales"}));
    EXPECT_EQ(p.types, (std::vector<std::string>{"VARCHAR", "BIGINT", "DOUBLE", "BIGINT"}));
    EXPECT_EQ(p.rows[0], (std::vector<std::string>{"N", "1234", "5678.5", "1234"}));
    EXPECT_EQ(p.rows[1], (std::vector<std::string>{"S", "17", "NULL", "12345678"}));

    // Same names, an empty name, names differing only in case; ambiguous grouping stays text.
    in = dir.write("names.csv", " Amount ,,Amount,amount,g\n1,2,3,4,\"1,234\"\n");
    r = run_korvane({"csv-to-parquet", in, dir.path() + "/n.parquet", "--no-infer-types"}, kClean);
    ASSERT_EQ(r.status, 0) << r.err;
    p = read_back(dir.path() + "/n.parquet");
    EXPECT_EQ(p.names, (std::vector<std::string>{"Amount", "column_2", "Amount_2", "amount_3", "g"}));
    EXPECT_EQ(p.types.back(), "VARCHAR");

    r = run_korvane({"csv-to-parquet", "--no-header", dir.write("nh.csv", "1,x\n2,y\n"), dir.path() + "/nh.parquet"}, kClean);
    ASSERT_EQ(r.status, 0) << r.err;
    p = read_back(dir.path() + "/nh.parquet");
    EXPECT_EQ(p.names, (std::vector<std::string>{"column_1", "column_2"}));
    EXPECT_EQ(p.rows.size(), 2u);
}

TEST(CsvToParquet, IpRangeColumns) {
    TempDir dir;
    std::string in = dir.write("ip.csv", "net,v6\n10.1.2.3/24,2001:db8::/32\nbad,::1/128\n192.168.0.10/32,2001:db8::1/128\n");
    auto r = run_korvane({"csv-to-parquet", in, dir.path() + "/ip.parquet", "--ip4-cidr-column-name", "net",
                          "--ip4-skip-invalid-rows", "--ip6-cidr-column-name", "v6", "--ip6-output-prefix", " net6 "},
                         kClean);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Converted 2 rows (from 3 input rows, 1 batches, 13 columns)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Generated IPv4 columns: ip4_startIp, ip4_endIp, ip4_prefixLen, ip4_rangeSize\n"), std::string::npos);
    EXPECT_NE(r.out.find("Generated IPv6 columns: net6_startIp_hi, net6_startIp_lo, net6_endIp_hi, net6_endIp_lo, "
                         "net6_prefixLen, net6_rangeSize_hi, net6_rangeSize_lo\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("Skipped 1 rows due to invalid IPv4 values/ranges.\n"), std::string::npos);
    Parquet p = read_back(dir.path() + "/ip.parquet");
    EXPECT_EQ(p.types[2], "BIGINT");
    EXPECT_EQ(p.types[6], "UBIGINT");
    EXPECT_EQ(p.rows[0], (std::vector<std::string>{"10.1.2.3/24", "2001:db8::/32", "167838208", "167838463", "24", "256",
                                                   "2306139568115548160", "0", "2306139572410515455",
                                                   "18446744073709551615", "32", "4294967296", "0"}));
    EXPECT_EQ(p.rows[1][5], "1");

    struct Bad {
        std::vector<std::string> args;
        std::string csv, error;
    };
    const Bad bad[] = {
        {{"--ip4-range-start-column-name", "a"}, "a,b\n1,2\n", "--ip4-range-end-column-name is required when IPv4 mode is enabled"},
        {{"--ip4-cidr-column-name", "a", "--ip4-address-column-name", "b"}, "a,b\n1,2\n", "configure only one IPv4 source mode"},
        {{"--ip4-cidr-column-name", "a", "--ip4-output-prefix", "  "}, "a\n1\n", "--ip4-output-prefix must not be empty"},
        {{"--ip4-cidr-column-name", "a"}, "a,ip4_startIp\n1,2\n", "generated column 'ip4_startIp' would collide with an existing CSV column"},
        {{"--ip4-cidr-column-name", "zz"}, "a\n1\n", "missing --ip4-cidr-column-name 'zz' in CSV header"},
        {{"--ip4-address-column-name", "a", "--ip4-address-subnet-column-name", "m"}, "a,m\n192.168.0.10,255.0.255.0\n",
         "row 1 has non-contiguous subnet mask '255.0.255.0' in ip4 subnet"},
        {{"--ip4-range-start-column-name", "a", "--ip4-range-end-column-name", "b"}, "a,b\n10.0.0.5,10.0.0.1\n",
         "row 1 has invalid IPv4 range: end < start (10.0.0.1 < 10.0.0.5)"},
        {{"--ip4-cidr-column-name", "a"}, "a\n010.0.0.1/8\n", "row 1 has invalid ip4 cidr value '010.0.0.1'"},
        {{"--ip6-cidr-column-name", "a"}, "a\n::/0\n", "IPv6 range size overflowed u128"},
    };
    for (const auto& b : bad) {
        TempDir d;
        std::vector<std::string> args{"csv-to-parquet", d.write("in.csv", b.csv), d.path() + "/o.parquet"};
        args.insert(args.end(), b.args.begin(), b.args.end());
        auto br = run_korvane(args, kClean);
        EXPECT_EQ(br.status, 1) << b.error;
        EXPECT_NE(br.err.find(b.error), std::string::npos) << br.err;
        EXPECT_FALSE(fs::exists(d.path() + "/o.parquet")) << b.error;
    }
}

TEST(CsvToParquet, PathsOverwriteAndOptionChecks) {
    TempDir dir;
    std::string in = dir.write("a.csv", "a\n1\n");
    std::string out = dir.path() + "/a.parquet";
    struct Bad {
        std::vector<std::string> args;
        std::string error;
    };
    const Bad bad[] = {
        {{in, "--input-path", in, out}, "use either positional <INPUT_CSV> or --input-path, not both"},
        {{in}, "missing output path: provide <OUTPUT_PARQUET> or --output-path"},
        {{dir.path() + "/nope.csv", out}, "input CSV does not exist: " + dir.path() + "/nope.csv"},
        {{"--delimiter", "§", in, out}, "--delimiter must be an ASCII character"},
        {{"--max-row-group-size", "0", in, out}, "Cannot have a 0 max row group row count"},
    };
    for (const auto& b : bad) {
        std::vector<std::string> args{"csv-to-parquet"};
        args.insert(args.end(), b.args.begin(), b.args.end());
        auto r = run_korvane(args, kClean);
        EXPECT_EQ(r.status, 1) << b.error;
        EXPECT_NE(r.err.find(b.error), std::string::npos) << r.err;
    }
    EXPECT_EQ(run_korvane({"csv-to-parquet", in, out}, kClean).status, 0);
    auto r = run_korvane({"csv2parquet", "--silent", dir.write("a.csv", "a\nx\n"), out}, kClean);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("output Parquet already exists: " + out + " (pass --overwrite to replace it)"), std::string::npos);
    EXPECT_EQ(read_back(out).rows[0][0], "1");
    r = run_korvane({"csv2parquet", "--silent", "--overwrite", "--delimiter", "\t", in, out}, kClean);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_back(out).rows[0][0], "x");
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"a.csv", "a.parquet"}));
}

TEST(CsvToParquet, DiscoveryPrintsTheProfileAndWritesNothing) {
    TempDir dir;
    std::string in = dir.write("p.csv", "x,y\n7,NULL\n8,n/a\nabc,2024-01-01\n");
    auto r = run_korvane({"csv-to-parquet", "--discover", in, dir.path() + "/never.parquet"}, kClean);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "╭─ Data Discovery Report ─────────────────────────────────────╮\n"
              "│ File: " + in + " (32 B, 3 rows, 2 columns)\n"
              "│\n"
              "│ Column               Type                 Nulls  Empty   Status\n"
              "│ ──────────────────── ──────────────────── ────── ────── ──────────\n"
              "│ x                    MIXED (Int64 + 1 vio      0      0 ⚠ 1 issues\n"
              "│ y                    Date32 (ISO-8601)         1      1 ✓\n"
              "│\n"
              "│ ⚠ 1 type violations found:\n"
              "│   row 3, column 'x': expected Int64 but got 'abc'\n"
              "│\n"
              "│ ℹ 1 columns have null/empty values: y\n"
              "│ ⚠ 1 columns have mixed types: x\n"
              "╰─────────────────────────────────────────────────────────────╯\n");
    r = run_korvane({"csv-to-parquet", "--discover", "--silent", in}, kClean);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"issue_count\": 1,\n  \"rows\": 3,"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir.path() + "/never.parquet"));
}

}  // namespace
}  // namespace korvane::e2e
