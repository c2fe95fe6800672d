// Window requests, pages and resolved merges through the shared codec; the cell-metadata filter test.
#include <gtest/gtest.h>

#include "services/browse/core/join_spec.hpp"
#include "services/browse/core/page_record.hpp"
#include "services/browse/core/records_test_support.hpp"
#include "services/browse/core/window.hpp"

namespace korvane::browse {
namespace {

using testing::run;
namespace rec = platform::records;

TEST(WindowRecords, Window) {
    run<Window>({
        {R"({"limit":50})", R"({"at":"head","offset":0,"limit":50,"sort":[],"filter":[],"search":null})"},
        {R"({"at":null,"limit":1})", R"({"at":"head","offset":0,"limit":1,"sort":[],"filter":[],"search":null})"},
        {R"({"at":7,"limit":1})", R"({"at":{"at":7},"offset":0,"limit":1,"sort":[],"filter":[],"search":null})"},
        {R"({"at":{"at":7},"limit":1,"search":"x","sort":[{"field":"A"},{"field":"b","desc":true}]})",
         R"({"at":{"at":7},"offset":0,"limit":1,"sort":[{"field":"A","desc":false},{"field":"b","desc":true}],"filter":[],"search":"x"})"},
        {R"({"at":"tail","limit":1})", "at: unknown variant `tail`, expected `head` or `at`"},
        {R"({"at":-1,"limit":1})", "at: invalid value: integer `-1`, expected u64"},
        {R"({"at":{},"limit":1})", "at: missing field `at`"},
        {R"({"at":[1],"limit":1})", "at: invalid type: sequence, expected enum VersionRef"},
        {R"({"at":true,"limit":1})", "at: invalid type: boolean `true`, expected enum VersionRef"},
        {R"({"offset":3})", "missing field `limit`"},
        {R"({"limit":1,"sort":[{"desc":true}]})", "sort[0]: missing field `field`"},
        {R"({"limit":1,"filter":[{"field":"a"}]})", "filter[0]: missing field `op`"},
        {R"({"limit":1,"limit":2})", "duplicate field `limit`"},
        {R"(["head",2,10])", "invalid length 5, expected struct Window with 6 elements"},
        {R"(["head",2,10,[],[],null])", R"({"at":"head","offset":2,"limit":10,"sort":[],"filter":[],"search":null})"},
    });
    run<Filter>({
        {R"({"field":"","op":"and","value":null,"filters":[]})", R"({"op":"and","value":null})"},
        {R"({"op":"eq","field":"a","value":[1,"x"]})", R"({"field":"a","op":"eq","value":[1,"x"]})"},
        {R"({"op":" OR ","filters":[{"op":"AND","filters":[{"field":"a","op":"bold"}]}]})",
         R"({"op":" OR ","value":null,"filters":[{"op":"AND","value":null,"filters":[{"field":"a","op":"bold","value":null}]}]})"},
    });
    EXPECT_EQ(rec::write_json_record(RowPosition::after), R"("after")");
    run<CellAlign>({
        {R"("center")", R"("center")"},
        {R"({"center":null})", R"("center")"},
        {R"("Center")", "Center: unknown variant `Center`, expected one of `left`, `center`, `right`"},
        {R"({"center":1})", "center: invalid type: integer `1`, expected unit"},
        {"null", "expected value"},
    });
}

TEST(WindowRecords, CellmetaFilters) {
    const auto leaf = [](std::string op) { return Filter{.field = "a", .op = std::move(op)}; };
    const auto group = [](std::string op, std::vector<Filter> children) { return Filter{.op = std::move(op), .filters = std::move(children)}; };
    struct Case {
        Filter f;
        bool group, cellmeta;
    } cases[] = {
        {leaf(" AND "), true, false},
        {leaf("Or"), true, false},
        {leaf("and"), true, false},
        {leaf("andx"), false, false},
        {leaf("contains"), false, false},
        {leaf("  Has_Tag "), false, true},
        {group("and", {leaf("eq"), group("or", {group("AND", {leaf("eq"), leaf("comment_contains")})})}), true, true},
        {group("or", {leaf("eq"), group("and", {leaf("contains")})}), true, false},
        // a group's own operator is never a metadata test, and a leaf's children are not looked at
        {Filter{.field = "a", .op = "eq", .filters = {leaf("bold")}}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.f.is_group(), c.group) << rec::write_json_record(c.f);
        EXPECT_EQ(c.f.uses_cellmeta_op(), c.cellmeta) << rec::write_json_record(c.f);
    }
    for (std::string op : {"bold", "italic", "tag_is", "no_tag", "fill_is", "has_tag", "no_comment", "formula_is", "has_comment", "row_has_tag",
                           "row_has_fill", "text_color_is", "row_has_comment", "comment_contains"})
        EXPECT_TRUE(is_cellmeta_filter_op(op)) << op;
    EXPECT_FALSE(is_cellmeta_filter_op("has_formula"));
}

TEST(WindowRecords, Page) {
    run<Page>({
        {R"({"rows":[],"total":0,"schema":[],"version":3})",
         R"({"rows":[],"total":0,"schema":[],"version":3,"presentation_revision":0,"compactable_layers":0,"cell_formula_layers":0})"},
        {R"({"rows":[{"b":1,"__kr_rid":-2,"a":"x"}],"total":5,"unfiltered_total":9,"count_pending":true,)"
         R"("schema":[{"name":"a","dtype":"Utf8","presentation":{"wrap_text":true},"formula":null},{"dtype":"Int64","name":"b","column_id":"col_1"}],)"
         R"("version":3,"presentation_revision":2,"attrs":{"-2":{"a":{"style":{"bold":true}}}},"compactable_layers":4,)"
         R"("compaction":{"from_seq":1,"to_seq":2,"squashed_versions":2,"value_layers":1},"cell_formula_layers":1,)"
         R"("duplicate_column":"a","duplicate_rids":[-2,9223372036854775807],"formula_calculation":{"availability":"ready"},"zzz":[1,{"a":2}]})",
         R"({"rows":[{"__kr_rid":-2,"a":"x","b":1}],"total":5,"unfiltered_total":9,"count_pending":true,)"
         R"("schema":[{"name":"a","dtype":"Utf8","presentation":{"wrap_text":true}},{"name":"b","dtype":"Int64","column_id":"col_1"}],)"
         R"("version":3,"presentation_revision":2,"attrs":{"-2":{"a":{"style":{"bold":true}}}},"compactable_layers":4,)"
         R"("compaction":{"from_seq":1,"to_seq":2,"squashed_versions":2,"value_layers":1,"history_retained":false},"cell_formula_layers":1,)"
         R"("duplicate_column":"a","duplicate_rids":[-2,9223372036854775807],"formula_calculation":{"availability":"ready"}})"},
        {R"({"rows":[],"total":0,"schema":[],"unfiltered_total":null,"count_pending":false,"attrs":{},"duplicate_rids":[],"version":1})",
         R"({"rows":[],"total":0,"schema":[],"version":1,"presentation_revision":0,"compactable_layers":0,"cell_formula_layers":0})"},
        {R"({"rows":[],"total":0,"schema":[]})", "missing field `version`"},
        {R"({"total":0,"schema":[]})", "missing field `rows`"},
        {R"({"rows":[],"rows":[],"total":0,"schema":[],"version":1})", "duplicate field `rows`"},
        {R"({"rows":[],"total":0,"schema":[{"name":"a"}],"version":1})", "schema[0]: missing field `dtype`"},
        {R"([[],0])", "invalid length 4, expected struct Page with 14 elements"},
        {R"([[],0,null,false,[]])", "invalid length 5, expected struct Page with 14 elements"},
        {R"([[],0,null,false,[],7])",
         R"({"rows":[],"total":0,"schema":[],"version":7,"presentation_revision":0,"compactable_layers":0,"cell_formula_layers":0})"},
        {R"([[],0,null,false,[],7,0,{},0,null,0,null,[],null,1])", "trailing characters"},
        {R"("page")", R"(invalid type: string "page", expected struct Page)"},
    });
    run<WidgetCalculation>({
        {R"({"results":[1,"a",null],"schema":[{"name":"n","dtype":"Int64"}]})", R"({"schema":[{"name":"n","dtype":"Int64"}],"results":[1,"a",null]})"},
        {R"({"schema":[]})", "missing field `results`"},
        {R"([[]])", "invalid length 1, expected struct WidgetCalculation with 2 elements"},
    });
}

TEST(WindowRecords, ResolvedMerges) {
    run<JoinResolved>({
        {R"({"join_id":"j","source_dataset_id":-4,"source_at":2,"on_local":"k","on_source":"id",)"
         R"("brings":[{"source_col":"v","target":"V"}]})",
         R"({"join_id":"j","source_dataset_id":-4,"source_at":2,"on_local":"k","on_source":"id","additional_on":[],"source_filter":[],)"
         R"("target_filter":[],"match_strategy":{"mode":"unique"},"brings":[{"source_col":"v","target":"V","if_not_found":null,)"
         R"("value_filter":[],"aggregate":"only_unique","composition":[]}]})"},
        {R"({"join_id":"j","source_dataset_id":1,"source_at":2,"on_local":"k","on_source":"id","match_strategy":{"mode":"pick_row","order_by":"d"},"brings":[]})",
         "match_strategy: missing field `descending`"},
        {R"({"join_id":"j","source_dataset_id":1,"source_at":2,"on_local":"k","on_source":"id"})", "missing field `brings`"},
        {R"(["j",1,2,"k","id"])", "invalid length 9, expected struct JoinResolved with 10 elements"},
    });
    run<JoinBringResolved>({
        {R"({"source_col":"v","target":"V","aggregate":{"sum":null},"if_not_found":"-"})",
         R"({"source_col":"v","target":"V","if_not_found":"-","value_filter":[],"aggregate":"sum","composition":[]})"},
        {R"(["v","V"])", "invalid length 2, expected struct JoinBringResolved with 6 elements"},
        {R"(["v","V",null])", R"({"source_col":"v","target":"V","if_not_found":null,"value_filter":[],"aggregate":"only_unique","composition":[]})"},
        {R"({"source_col":"v","target":"V","aggregate":"median"})",
         "aggregate.median: unknown variant `median`, expected one of `only_unique`, `sum`, `avg`, `min`, `max`, `count`, `count_distinct`, "
         "`p25`, `p50`, `p75`, `p90`, `p95`, `concat_distinct`, `any`, `all`"},
    });
    // A resolved merge written as a value tree reads back equal.
    auto r = rec::read_json_record<JoinResolved>(
        R"({"join_id":"j","source_dataset_id":1,"source_at":2,"on_local":"k","on_source":"id","additional_on":[{"local":"a","source":"b"}],)"
        R"("target_filter":[{"field":"x","op":"eq","value":1}],"match_strategy":{"mode":"aggregate"},"brings":[]})");
    ASSERT_TRUE(r) << r.error().message();
    auto back = rec::read_value_record<JoinResolved>(rec::record_to_value(*r));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, *r);
}

}  // namespace
}  // namespace korvane::browse
