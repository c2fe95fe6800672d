// The data plane's answer records through the shared codec, and the small rules that fill them.
#include <gtest/gtest.h>

#include "services/browse/core/answer_records.hpp"
#include "services/browse/core/records_test_support.hpp"

namespace korvane::browse {
namespace {

using testing::run;
namespace rec = platform::records;

TEST(AnswerRecords, ChangeSignalAndRepin) {
    run<ChangeSignal>({
        {R"({"presentation_revision":2,"head_seq":9})",
         R"({"head_seq":9,"presentation_revision":2,"formula_calculation_revision":0,"formula_capability_version":0})"},
        {R"({"head_seq":9})", "missing field `presentation_revision`"},
        {R"({"head_seq":1,"presentation_revision":2,"formula_capability_version":4294967295,"x":[1]})",
         R"({"head_seq":1,"presentation_revision":2,"formula_calculation_revision":0,"formula_capability_version":4294967295})"},
        {R"({"head_seq":1,"presentation_revision":2,"formula_capability_version":4294967296})",
         "formula_capability_version: invalid value: integer `4294967296`, expected u32"},
        {R"({"head_seq":-1,"presentation_revision":2})", "head_seq: invalid value: integer `-1`, expected u64"},
        {R"({"head_seq":1.5,"presentation_revision":2})", "head_seq: invalid type: floating point `1.5`, expected u64"},
        {R"({"head_seq":1,"head_seq":1,"presentation_revision":2})", "duplicate field `head_seq`"},
        {R"({"head_seq":1,"presentation_revision":2,"formula_calculation_revision":null})",
         "formula_calculation_revision: invalid type: null, expected u64"},
        {"[3,4]", R"({"head_seq":3,"presentation_revision":4,"formula_calculation_revision":0,"formula_capability_version":0})"},
        {"[3]", "invalid length 1, expected struct ChangeSignal with 4 elements"},
        {"[3,4,5,6,7]", "trailing characters"},
    });
    run<MergeRepinOutcome>({
        {R"({"repinned":false,"source_at":4,"head_seq":7})", R"({"repinned":false,"source_at":4,"head_seq":7})"},
        {R"({"repinned":0,"source_at":4,"head_seq":7})", "repinned: invalid type: integer `0`, expected a boolean"},
        {R"({"repinned":true,"source_at":4})", "missing field `head_seq`"},
        {"[true,4]", "invalid length 2, expected struct MergeRepinOutcome with 3 elements"},
    });
}

TEST(AnswerRecords, MarkHitFillAndRecalc) {
    run<MarkHit>({
        {R"({"offset":3,"rid":-5,"kind":"comment"})", R"({"offset":3,"rid":-5,"kind":"comment","col":null})"},
        {R"({"offset":3,"rid":5,"kind":"tag","col":"Name"})", R"({"offset":3,"rid":5,"kind":"tag","col":"Name"})"},
        {R"({"offset":-1,"rid":5,"kind":"tag"})", "offset: invalid value: integer `-1`, expected u64"},
        {R"([3,5,"tag"])", "invalid length 3, expected struct MarkHit with 4 elements"},
        {R"([3,5,"tag",null])", R"({"offset":3,"rid":5,"kind":"tag","col":null})"},
    });
    run<std::optional<MarkHit>>({
        {"null", "null"},
        {R"({"offset":0,"rid":0,"kind":"match","col":"a"})", R"({"offset":0,"rid":0,"kind":"match","col":"a"})"},
    });
    run<FillTargetOut>({
        {R"({"rid":1,"col":null,"src":"=1"})", R"({"rid":1,"src":"=1"})"},
        {R"({"src":"=A1","col":"B","rid":2})", R"({"rid":2,"col":"B","src":"=A1"})"},
        {R"({"rid":1,"col":"B"})", "missing field `src`"},
        {R"([1,"=1"])", "invalid length 2, expected struct FillTargetOut with 3 elements"},
    });
    run<FormulaCacheRebuildError>({
        {R"({"rid":1,"col":"B","message":"#DIV/0!"})", R"({"rid":1,"col":"B","message":"#DIV/0!"})"},
        {R"({"rid":1,"col":"B"})", "missing field `message`"},
        {R"([1,"B"])", "invalid length 2, expected struct FormulaCacheRebuildError with 3 elements"},
    });
}

TEST(AnswerRecords, PivotMatrix) {
    const std::string full =
        R"({"rowFields":["r"],"columnFields":["c"],"values":[{"field":"x","agg":"sum","label":"Sum of x"}],)"
        R"("rowKeys":[["a"],[""]],"colHeaders":[["p"],["q"]],"cells":[[1,null],[2.5,3]],"rowTotals":[[1],[5.5]],)"
        R"("colTotals":[[3.5],[3]],"grandTotals":[6.5],"distinctRows":2,"distinctCols":2,"capped":false,"capMessage":null})";
    run<PivotMatrix>({
        {full, full},
        {R"({"rowFields":[],"columnFields":[],"values":[],"rowKeys":[],"colHeaders":[],"cells":[],"rowTotals":[],"colTotals":[],)"
         R"("grandTotals":[],"distinctRows":0,"distinctCols":0,"capped":true,"capMessage":"3 row groups shown as the first 2","extra":{}})",
         R"({"rowFields":[],"columnFields":[],"values":[],"rowKeys":[],"colHeaders":[],"cells":[],"rowTotals":[],"colTotals":[],)"
         R"("grandTotals":[],"distinctRows":0,"distinctCols":0,"capped":true,"capMessage":"3 row groups shown as the first 2"})"},
        {R"({"rowFields":[],"columnFields":[],"values":[],"rowKeys":[],"colHeaders":[],"cells":[],"rowTotals":[],"colTotals":[],)"
         R"("distinctRows":0,"distinctCols":0,"capped":false})",
         "missing field `grandTotals`"},
        {R"({"rowFields":[],"columnFields":[],"values":[],"rowKeys":[],"colHeaders":[],"cells":[],"rowTotals":[],"colTotals":[],)"
         R"("grandTotals":[],"distinctRows":-1,"distinctCols":0,"capped":false})",
         "distinctRows: invalid value: integer `-1`, expected u64"},
        {R"({"rowFields":[],"columnFields":[],"values":[],"rowKeys":[],"colHeaders":[],"cells":[],"rowTotals":[],"colTotals":[],)"
         R"("grandTotals":[],"distinctRows":2.5,"distinctCols":0,"capped":false})",
         "distinctRows: invalid type: floating point `2.5`, expected u64"},
        {R"({"rowFields":[],"columnFields":[],"values":[{"field":"x","agg":"sum"}],"rowKeys":[],"colHeaders":[],"cells":[],)"
         R"("rowTotals":[],"colTotals":[],"grandTotals":[],"distinctRows":0,"distinctCols":0,"capped":false})",
         "values[0]: missing field `label`"},
        {R"([["r"],[],[],[],[],[],[],[],[],1,0,false,null])",
         R"({"rowFields":["r"],"columnFields":[],"values":[],"rowKeys":[],"colHeaders":[],"cells":[],"rowTotals":[],"colTotals":[],)"
         R"("grandTotals":[],"distinctRows":1,"distinctCols":0,"capped":false,"capMessage":null})"},
        {R"([["r"],[],[],[],[],[],[],[],[],1,0,false])", "invalid length 12, expected struct PivotMatrix with 13 elements"},
        {R"([["r"],[],[],[],[],[],[],[],[],1,0])", "invalid length 11, expected struct PivotMatrix with 13 elements"},
    });
    // Without a capMessage key the matrix reads with no message.
    auto m = rec::read_json_record<PivotMatrix>(
        R"({"rowFields":[],"columnFields":[],"values":[],"rowKeys":[],"colHeaders":[],"cells":[],"rowTotals":[],"colTotals":[],)"
        R"("grandTotals":[],"distinctRows":0,"distinctCols":0,"capped":false})");
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_FALSE(m->cap_message);
}

TEST(AnswerRecords, PivotCaps) {
    struct Cap {
        std::uint64_t rows, cols;
        bool has_cols;
        std::uint64_t max_rows, max_cols;
        std::uint64_t kept_rows, kept_cols, distinct_cols;
        std::optional<std::string> message;
    } cases[] = {
        {250, 0, false, 200, 50, 200, 0, 0, "250 row groups shown as the first 200"},
        {200, 0, false, 200, 50, 200, 0, 0, std::nullopt},
        {10, 80, true, 200, 50, 10, 50, 80, "80 columns shown as the first 50"},
        {201, 51, true, 200, 50, 200, 50, 51, "201 row groups shown as the first 200; 51 columns shown as the first 50"},
        {3, 99, false, 200, 50, 3, 0, 0, std::nullopt},  // column keys count only with column fields
    };
    for (const auto& c : cases) {
        auto r = pivot_caps(c.rows, c.cols, c.has_cols, c.max_rows, c.max_cols);
        EXPECT_EQ(r.kept_rows, c.kept_rows) << c.rows;
        EXPECT_EQ(r.kept_cols, c.kept_cols) << c.rows;
        EXPECT_EQ(r.distinct_rows, c.rows);
        EXPECT_EQ(r.distinct_cols, c.distinct_cols) << c.rows;
        EXPECT_EQ(r.cap_message, c.message) << c.rows;
        EXPECT_EQ(r.capped, c.message.has_value()) << c.rows;
    }
}

TEST(AnswerRecords, Marks) {
    run<MarksResult>({
        {R"({"total_rows":10,"total_marks":0,"buckets":[]})", R"({"total_rows":10,"total_marks":0,"buckets":[]})"},
        {R"({"total_rows":10,"total_marks":1,"buckets":[{"kind":"tag","bucket":0,"count":1}],)"
         R"("marks":[{"offset":0,"rid":-3,"kind":"tag","col":null,"note":null,"cells":[],"row_marked":false}]})",
         R"({"total_rows":10,"total_marks":1,"buckets":[{"kind":"tag","bucket":0,"count":1}],"marks":[{"offset":0,"rid":-3,"kind":"tag"}]})"},
        {R"({"total_rows":10,"total_marks":1,"buckets":[],"marks":[{"offset":4,"rid":1,"kind":"comment","col":"A","note":"hi",)"
         R"("cells":[{"col":"A","kind":"comment","note":null},{"col":"B","kind":"style","note":"bold"}],"row_marked":true}]})",
         R"({"total_rows":10,"total_marks":1,"buckets":[],"marks":[{"offset":4,"rid":1,"kind":"comment","col":"A","note":"hi",)"
         R"("cells":[{"col":"A","kind":"comment"},{"col":"B","kind":"style","note":"bold"}],"row_marked":true}]})"},
        {R"({"total_rows":10,"total_marks":0,"buckets":[{"kind":"tag","bucket":0}]})", "buckets[0]: missing field `count`"},
        {R"({"total_rows":10,"total_marks":0,"buckets":[],"marks":[{"offset":-1,"rid":1,"kind":"tag"}]})",
         "marks[0].offset: invalid value: integer `-1`, expected u64"},
        {R"({"total_rows":10,"buckets":[]})", "missing field `total_marks`"},
        {R"([10,0,[]])", R"({"total_rows":10,"total_marks":0,"buckets":[]})"},
        {R"([10,0])", "invalid length 2, expected struct MarksResult with 4 elements"},
    });
    run<MarkEntry>({
        {R"([1,2,"tag"])", R"({"offset":1,"rid":2,"kind":"tag"})"},
        {R"([1,2])", "invalid length 2, expected struct MarkEntry with 7 elements"},
    });

    struct Bucket {
        std::uint64_t offset, buckets, rows, want;
    } buckets[] = {
        {999, 100, 1000, 99}, {10, 100, 1000, 1}, {0, 100, 1000, 0}, {4, 10, 5, 8},
        {0, 7, 1, 0},  // more buckets than rows: one row lands in bucket 0
        {~std::uint64_t{0} - 1, 1000, ~std::uint64_t{0}, 999},  // no wrap of offset × buckets
    };
    for (const auto& b : buckets) EXPECT_EQ(mark_bucket(b.offset, b.buckets, b.rows), b.want) << b.offset << " of " << b.rows;
}

TEST(AnswerRecords, DistinctValuesAndAggregates) {
    run<DistinctValuesPage>({
        {R"({"values":[{"value":"a","count":3}],"truncated":false})",
         R"({"values":[{"value":"a","count":3}],"truncated":false,"blank_count":0,"distinct_total":0,"empty_string_count":0})"},
        {R"({"values":[],"truncated":true,"blank_count":null})", "blank_count: invalid type: null, expected i64"},
        {R"({"values":[],"truncated":true,"distinct_total":-1})",
         R"({"values":[],"truncated":true,"blank_count":0,"distinct_total":-1,"empty_string_count":0})"},
        {R"({"values":[]})", "missing field `truncated`"},
        {R"({"values":[{"value":"a"}],"truncated":false})", "values[0]: missing field `count`"},
        {R"([[],false,4])", R"({"values":[],"truncated":false,"blank_count":4,"distinct_total":0,"empty_string_count":0})"},
        {R"([[]])", "invalid length 1, expected struct DistinctValuesPage with 5 elements"},
    });
    run<ColumnAgg>({
        {R"({"column":"n","count":0,"sum":null,"avg":null,"min":null,"max":null})",
         R"({"column":"n","count":0,"sum":null,"avg":null,"min":null,"max":null})"},
        {R"({"column":"n","count":2,"sum":18446744073709551615,"avg":2.5,"min":-1,"max":"2024-01-01"})",
         R"({"column":"n","count":2,"sum":18446744073709551615,"avg":2.5,"min":-1,"max":"2024-01-01"})"},
        {R"({"column":"n","count":0,"sum":null,"min":null,"max":null})", "missing field `avg`"},
    });
}

TEST(AnswerRecords, MergePreview) {
    run<MergePreviewOutcome>({
        {R"({"source_at":3,"matched":1,"total":2,"sample":[{"b":1,"a":null}],"collisions":[]})",
         R"({"source_at":3,"matched":1,"total":2,"key_matched":0,"source_matched":0,"duplicate_source_keys":0,)"
         R"("multiplicity":{"extra_rows":0,"max_matches":0,"keys_with_2":0,"keys_with_3_to_5":0,"keys_with_6_to_10":0,)"
         R"("keys_with_more_than_10":0},"coverage":[],"composition":[],"sample":[{"a":null,"b":1}],"collisions":[]})"},
        {R"({"source_at":3,"matched":1,"total":2,"sample":[]})", "missing field `collisions`"},
        {R"({"source_at":3,"matched":1,"total":2,"sample":[],"collisions":[],"coverage":null})",
         "coverage: invalid type: null, expected a sequence"},
        {R"({"source_at":3,"matched":1,"total":2,"sample":[],"collisions":[],"multiplicity":{"extra_rows":0,"max_matches":0,)"
         R"("keys_with_3_to_5":0,"keys_with_6_to_10":0,"keys_with_more_than_10":0}})",
         "multiplicity: missing field `keys_with_2`"},
        {R"({"source_at":3,"matched":1,"total":2,"sample":[],"collisions":["x"],"coverage":[{"target":"t","populated":-2}]})",
         "coverage[0].populated: invalid value: integer `-2`, expected u64"},
        {R"({"source_at":3,"matched":1,"total":2,"sample":[],"collisions":[],"composition":[{"target":"t","max_items":9,"exceeds_limit":true}]})",
         R"({"source_at":3,"matched":1,"total":2,"key_matched":0,"source_matched":0,"duplicate_source_keys":0,)"
         R"("multiplicity":{"extra_rows":0,"max_matches":0,"keys_with_2":0,"keys_with_3_to_5":0,"keys_with_6_to_10":0,)"
         R"("keys_with_more_than_10":0},"coverage":[],"composition":[{"target":"t","max_items":9,"exceeds_limit":true}],"sample":[],"collisions":[]})"},
        {R"([3,1,2])", "invalid length 9, expected struct MergePreviewOutcome with 11 elements"},
    });

    using json::Value;
    const std::vector<Value> counts = {2, 3, 5, 6, 10, 11, 40, 1, 0, -4, 2.5, "7", nullptr};
    const MergeMultiplicity m = merge_multiplicity(counts);
    EXPECT_EQ(m, (MergeMultiplicity{.extra_rows = 70, .max_matches = 40, .keys_with_2 = 1, .keys_with_3_to_5 = 2, .keys_with_6_to_10 = 2,
                                    .keys_with_more_than_10 = 2}));
    EXPECT_EQ(merge_multiplicity({1, 1, 1}), (MergeMultiplicity{.max_matches = 1}));
    EXPECT_EQ(merge_multiplicity({}), MergeMultiplicity{});
}

TEST(AnswerRecords, ExportFormulaCell) {
    run<CellFormulaCell>({
        {R"({"row":4294967295,"col":"A","src":"=1","x":{}})", R"({"row":4294967295,"col":"A","src":"=1"})"},
        {R"({"row":4294967296,"col":"A","src":"=1"})", "row: invalid value: integer `4294967296`, expected u32"},
        {R"({"row":-1,"col":"A","src":"=1"})", "row: invalid value: integer `-1`, expected u32"},
        {R"({"row":"1","col":"A","src":"=1"})", R"(row: invalid type: string "1", expected u32)"},
        {R"({"row":1,"col":"A"})", "missing field `src`"},
    });
    run<std::vector<CellFormulaCell>>({{"[]", "[]"}});
}

}  // namespace
}  // namespace korvane::browse
