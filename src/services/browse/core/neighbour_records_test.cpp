// Records and routines of neighbouring services: their codec rules, the catalog and combine rules,
// display names, and the column lists and explanation columns checked against the real engine.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "services/browse/core/neighbour_records.hpp"
#include "services/browse/core/records_test_support.hpp"

namespace korvane::browse {
namespace {

using testing::run;
namespace rec = platform::records;
namespace sql = platform::sql;
namespace stdfs = std::filesystem;

TEST(NeighbourRecords, Codec) {
    run<ServerConfig>({
        {"{}", R"({"bind":"127.0.0.1:8390","request_timeout_secs":120})"},
        {R"({"bind":"0.0.0.0:9000"})", R"({"bind":"0.0.0.0:9000","request_timeout_secs":120})"},
        {"[]", R"({"bind":"127.0.0.1:8390","request_timeout_secs":120})"},
        {R"(["h:1"])", R"({"bind":"h:1","request_timeout_secs":120})"},
        {R"({"bind":null})", R"(bind: invalid type: null, expected a string)"},
        {R"({"request_timeout_secs":-1})", "request_timeout_secs: invalid value: integer `-1`, expected u64"},
    });
    run<FileSourceRevision>({
        {R"({"file_id":"f","revision":-2})", R"({"file_id":"f","revision":-2})"},
        {R"({"file_id":"f","revision":1,"note":"x"})", "note: unknown field `note`, expected `file_id` or `revision`"},
        {R"({"file_id":"f"})", "missing field `revision`"},
    });
    run<PreparationStep>({
        {R"({"id":"s1","operation":{"kind":"filter"}})", R"({"id":"s1","from":null,"operation":{"kind":"filter"}})"},
        {R"({"id":"s1","from":"in","operation":1})", R"({"id":"s1","from":"in","operation":1})"},
        {R"(["s1"])", "invalid length 1, expected struct PreparationStep with 3 elements"},
        {R"(["s1",null,{}])", R"({"id":"s1","from":null,"operation":{}})"},
        {R"({"id":"s1","operation":{},"to":"x"})", "to: unknown field `to`, expected one of `id`, `from`, `operation`"},
        {R"({"id":"s1"})", "missing field `operation`"},
    });

    EXPECT_EQ(rec::write_json_record(TypeConversion{.column = "c", .to = ConversionTarget::decimal, .formats = {"%d"}}),
              R"({"column":"c","to":"decimal","formats":["%d"]})");
    EXPECT_EQ(rec::write_json_record(TypeConversion{.column = "c", .to = ConversionTarget::decimal, .precision = 38, .scale = 2}),
              R"({"column":"c","to":"decimal","formats":[],"precision":38,"scale":2})");
    const CleanseAnalysis a{.analysis_id = "a1",
                            .total_rows = 3,
                            .incompatible_total = 1,
                            .issues = {CleanseIssue{0, 2, "f.csv", "c", "x", "not a number", "text"}},
                            .issue_limit = 50};
    EXPECT_EQ(rec::write_json_record(a),
              R"({"analysis_id":"a1","total_rows":3,"incompatible_total":1,"conversions":[],"issues":[{"issue_index":0,"row_number":2,)"
              R"("file":"f.csv","column":"c","value":"x","reason":"not a number","classification":"text"}],"issue_offset":0,)"
              R"("issue_limit":50,"next_issue_offset":null})");
}

struct Preset {
    std::string kind;
    std::uint32_t version = 1;
    std::string title = "T";
    std::string description = "D";
    json::Value ui;
};

TEST(NeighbourRecords, WidgetCatalog) {
    const json::Value icon_text = {{"icon", "chart-bar"}, {"color", "red"}};
    EXPECT_EQ(widget_summary_of(Preset{.kind = "bar", .ui = icon_text}).icon, "chart-bar");
    for (const json::Value& ui : {json::Value{{"icon", 7}}, json::Value(), json::Value("chart"), json::Value{{"color", "red"}},
                                  json::Value{{"icon", nullptr}}, json::Value::array({"icon"})})
        EXPECT_FALSE(widget_summary_of(Preset{.kind = "bar", .ui = ui}).icon) << ui.dump();
    EXPECT_EQ(rec::write_json_record(widget_summary_of(Preset{.kind = "kpi", .version = 3})),
              R"({"kind":"kpi","version":3,"title":"T","description":"D"})");

    std::vector<WidgetSummary> rows;
    for (auto [kind, version] : {std::pair{"b", 1u}, {"a", 2u}, {"a", 1u}, {"ab", 1u}})
        rows.push_back(widget_summary_of(Preset{.kind = kind, .version = version}));
    sort_widget_catalog(rows);
    std::vector<std::pair<std::string, std::uint32_t>> order;
    for (const auto& r : rows) order.emplace_back(r.kind, r.version);
    EXPECT_EQ(order, (std::vector<std::pair<std::string, std::uint32_t>>{{"a", 1}, {"a", 2}, {"ab", 1}, {"b", 1}}));
}

struct CombineSource {
    std::vector<std::string> compare;
};
struct KeyQuality {
    std::int64_t source_dataset_id = 0;
    std::uint64_t source_duplicate_rows = 0;
};

TEST(NeighbourRecords, ReconcileSourceKeyIssues) {
    const std::vector<CombineSource> sources = {{{}}, {{"amount"}}, {{"amount"}}, {{"x"}}};
    const std::vector<KeyQuality> quality = {{11, 9}, {12, 0}, {13, 3}};  // the fourth source has no entry
    std::vector<CombineBlockingIssue> issues;
    reconcile_source_key_issues(sources, quality, issues);
    EXPECT_EQ(rec::write_json_record(issues), R"([{"code":"reconcile_source_keys_not_unique","source_dataset_id":13,"count":3}])");
}

TEST(NeighbourRecords, DisplayNames) {
    EXPECT_EQ(fmt::format("original consent `{}` is insufficient", AuthorizationDecision::strong_approval_required),
              "original consent `StrongApprovalRequired` is insufficient");
    EXPECT_EQ(fmt::format("[{:>20}]", AuthorizationDecision::run_as_job), "[RunAsJob]");
    EXPECT_EQ(fmt::format("({:<12})", RiskLevel::write_external), "(write_external)");
    EXPECT_EQ(fmt::format("{} {} {} {}", AuthorizationDecision::auto_run, AuthorizationDecision::approval_required,
                          AuthorizationDecision::deny, RiskLevel::read_only),
              "AutoRun ApprovalRequired Deny read_only");
}

class EngineColumns : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (stdfs::temp_directory_path() / "korvane-neighbour-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        auto db = sql::Database::open({.temp_directory = dir_ / "spill", .memory_limit = "200MB", .threads = 1});
        ASSERT_TRUE(db) << db.error().message();
        db_.emplace(std::move(*db));
        auto conn = sql::Connection::open(*db_);
        ASSERT_TRUE(conn) << conn.error().message();
        conn_.emplace(std::move(*conn));
    }
    void TearDown() override {
        conn_.reset();
        db_.reset();
        stdfs::remove_all(dir_);
    }

    std::vector<sql::Value> row(const std::string& query) {
        auto r = conn_->query(query);
        EXPECT_TRUE(r) << r.error().message() << "\n" << query;
        if (!r) return {};
        auto rows = r->rows();
        EXPECT_TRUE(rows && rows->size() == 1) << query;
        return rows && !rows->empty() ? (*rows)[0] : std::vector<sql::Value>{};
    }

    stdfs::path dir_;
    std::optional<sql::Database> db_;
    std::optional<sql::Connection> conn_;
};

TEST_F(EngineColumns, QuotedNamesReachExactlyTheirColumn) {
    std::vector<std::string> exprs = {"1"};
    ASSERT_TRUE(quoted_column_exprs({"region.code", R"(say "hi")", "Amount"}, exprs));
    ASSERT_TRUE(quoted_column_exprs({}, exprs));
    EXPECT_EQ(exprs, (std::vector<std::string>{"1", R"("region.code")", R"("say ""hi""")", R"("Amount")"}));
    // A dotted name is one column, not the column `code` of a relation `region`.
    const auto got = row("WITH region AS (SELECT 5 AS code) SELECT " + exprs[1] + ", " + exprs[2] + ", " + exprs[3] +
                         R"( FROM (SELECT 1::BIGINT AS "region.code", 'q' AS "say ""hi""", 7::BIGINT AS "Amount") t, region)");
    EXPECT_EQ(got, (std::vector<sql::Value>{std::int64_t{1}, std::string("q"), std::int64_t{7}}));

    std::vector<std::string> cased;
    ASSERT_TRUE(quoted_column_exprs({"Amount", "amount"}, cased));
    EXPECT_NE(cased[0], cased[1]);

    std::vector<std::string> kept = {"x"};
    auto bad = quoted_column_exprs({"ok", std::string("a\0b", 3)}, kept);
    EXPECT_FALSE(bad);
    EXPECT_EQ(kept, std::vector<std::string>{"x"});  // nothing appended from a refused list
}

TEST_F(EngineColumns, ExplanationContributionColumns) {
    const auto columns = [&](const std::string& select) {
        auto r = conn_->query("SELECT " + select);
        EXPECT_TRUE(r) << r.error().message();
        return r ? r->columns() : std::vector<sql::Column>{};
    };
    const std::string head = "1::BIGINT AS rid, 'p' AS part, 0.5::DOUBLE AS bias";
    auto ok = explanation_contribution_columns(columns(head + ", 1.0::DOUBLE AS f1, 2.0::DOUBLE AS f2"), 2);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(*ok, (std::vector<std::size_t>{3, 4}));
    auto none = explanation_contribution_columns(columns(head), 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    for (const std::string first : {"1.0::FLOAT", "1::INTEGER", "1::BIGINT", "'1'"}) {
        auto bad = explanation_contribution_columns(columns(head + ", " + first + " AS f1, 2.0::DOUBLE AS f2"), 2);
        ASSERT_FALSE(bad) << first;
        EXPECT_EQ(bad.error().message(), "explanation contribution column changed");
    }
}

}  // namespace
}  // namespace korvane::browse
