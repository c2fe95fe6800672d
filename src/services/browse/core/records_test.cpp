// The grid records through the shared codec: each family one table of text in, text or error out.
#include <gtest/gtest.h>

#include <string>

#include "services/browse/core/dictionary.hpp"
#include "services/browse/core/edit_mod.hpp"
#include "services/browse/core/join_spec.hpp"
#include "services/browse/core/presentation.hpp"

namespace korvane::browse {
namespace {

namespace rec = platform::records;

struct Case {
    std::string in;
    std::string want;  // the compact form written back, or the error text
};

// Positions are the codec's own business (tested there); the texts here are the records'.
std::string without_position(std::string m) {
    auto at = m.rfind(" at line ");
    return at == std::string::npos ? m : m.substr(0, at);
}

template <class T>
std::string round_trip(const std::string& text) {
    auto r = rec::read_json_record<T>(text);
    return r ? rec::write_json_record(*r) : without_position(r.error().message());
}

template <class T>
void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(round_trip<T>(c.in), c.want) << c.in;
}

const std::string kAllOps =
    "one of `set_cell`, `delete_row`, `append_row`, `insert_row`, `move_row`, `set_style`, `set_format`, `set_comment`, "
    "`set_cell_tag`, `set_formula`, `copy_formula`, `set_formula_template`, `materialize_column`, `materialize_formula_cells`, "
    "`clear_all_formulas`, `rename`, `reorder`, `retype`, `drop_column`, `set_join`, `materialize_join`, `add_column`, `set_dictionary`";

TEST(GridRecords, Mod) {
    run<Mod>({
        // every kind in its canonical compact form reads back byte for byte
        {R"({"op":"set_cell","rid":1,"col":"A","value":{"b":1,"a":[2.5,null]}})", R"({"op":"set_cell","rid":1,"col":"A","value":{"a":[2.5,null],"b":1}})"},
        {R"({"op":"delete_row","rid":-1})", R"({"op":"delete_row","rid":-1})"},
        {R"({"op":"append_row","values":{"b":1,"a":"x","b":2}})", R"({"op":"append_row","values":{"a":"x","b":2}})"},
        {R"({"op":"insert_row","anchor_rid":12,"position":"after","values":{"Notes":10.5,"Name":"x"}})",
         R"({"op":"insert_row","anchor_rid":12,"position":"after","values":{"Name":"x","Notes":10.5}})"},
        {R"({"op":"move_row","rid":1,"anchor_rid":2,"position":{"before":null}})", R"({"op":"move_row","rid":1,"anchor_rid":2,"position":"before"})"},
        {R"({"op":"set_style","rid":1,"col":"A","style":{"bold":true,"bg":"#fff","x":1,"italic":null}})",
         R"({"op":"set_style","rid":1,"col":"A","style":{"bg":"#fff","bold":true}})"},
        {R"({"op":"set_format","col":"A"})", R"({"op":"set_format","col":"A","format":null})"},
        {R"({"op":"set_comment","rid":7,"col":"Notes","comment":null})", R"({"op":"set_comment","rid":7,"col":"Notes","comment":null})"},
        {R"({"op":"set_cell_tag","rid":7,"col":"N","tag":"star"})", R"({"op":"set_cell_tag","rid":7,"col":"N","tag":"star"})"},
        {R"({"op":"set_formula","attachment":{"cell":[4,"B"]},"src":null})", R"({"op":"set_formula","attachment":{"cell":[4,"B"]},"src":null})"},
        {R"({"op":"set_formula","attachment":{"column":"B"},"src":"=1"})", R"({"op":"set_formula","attachment":{"column":"B"},"src":"=1"})"},
        {R"({"op":"copy_formula","source_rid":1,"source_col":"A","target_rid":2,"target_col":"B"})",
         R"({"op":"copy_formula","source_rid":1,"source_col":"A","target_rid":2,"target_col":"B"})"},
        {R"({"op":"set_formula_template","template_id":"t","col":"C","anchor_rid":1,"target_rids":[3,1,3]})",
         R"({"op":"set_formula_template","template_id":"t","col":"C","anchor_rid":1,"target_rids":[3,1,3],"src":null})"},
        {R"({"op":"materialize_column","col":"C"})", R"({"op":"materialize_column","col":"C"})"},
        {R"({"op":"materialize_formula_cells","col":"C","rids":[2,2]})", R"({"op":"materialize_formula_cells","col":"C","rids":[2,2]})"},
        {R"({"op":"clear_all_formulas","scope":"all_columns"})", R"({"op":"clear_all_formulas","scope":"all_columns"})"},
        {R"({"op":"rename","from":"a","to":"b"})", R"({"op":"rename","from":"a","to":"b"})"},
        {R"({"op":"reorder","order":["b","a","b"]})", R"({"op":"reorder","order":["b","a","b"]})"},
        {R"({"op":"retype","col":"a","dtype":"Int64"})", R"({"op":"retype","col":"a","dtype":"Int64"})"},
        {R"({"col":"a","note":"x","op":"drop_column"})", R"({"op":"drop_column","col":"a"})"},
        {R"({"op":"set_join","join_id":"j1","spec":null})", R"({"op":"set_join","join_id":"j1","spec":null})"},
        {R"({"op":"materialize_join","join_id":"j1","column":null})", R"({"op":"materialize_join","join_id":"j1"})"},
        {R"j({"op":"add_column","col":"n","dtype":"Decimal128(38, 2)"})j", R"j({"op":"add_column","col":"n","dtype":"Decimal128(38, 2)"})j"},
        {R"({"op":"set_dictionary","col":"c"})", R"({"op":"set_dictionary","col":"c","binding":null})"},
        {R"({"op":"set_dictionary","col":"c","binding":null,"allowed_keys":["k"]})", R"({"op":"set_dictionary","col":"c","binding":null,"allowed_keys":["k"]})"},
        // strings: tab, quote, solidus and non-ASCII; U+001F as a lower-case escape
        {R"({"op":"rename","from":"a\t\"/é","to":"\u001F"})", R"({"op":"rename","from":"a\t\"/é","to":"\u001f"})"},
        // the tag
        {R"({"op":3,"anchor_rid":1,"position":"before"})", R"({"op":"insert_row","anchor_rid":1,"position":"before","values":{}})"},
        {R"({"op":23,"rid":1})", "op: invalid value: integer `23`, expected variant index 0 <= i < 23"},
        {R"({"op":"Set_cell"})", "op: unknown variant `Set_cell`, expected " + kAllOps + ""},
        {R"({"op":3.0})", "op: invalid type: floating point `3.0`, expected variant identifier"},
        {R"({"op":-1})", "op: invalid type: integer `-1`, expected variant identifier"},
        {R"({"op":null})", "op: invalid type: null, expected variant identifier"},
        {R"({"rid":1})", "missing field `op`"},
        {R"({"op":"delete_row","op":"delete_row","rid":1})", "duplicate field `op`"},
        {R"("delete_row")", R"(invalid type: string "delete_row", expected internally tagged enum Mod)"},
        // fields
        {R"({"op":"copy_formula"})", "missing field `source_rid`"},
        {R"({"op":"copy_formula","source_rid":1,"source_col":"A","target_rid":2})", "missing field `target_col`"},
        {R"({"op":"set_cell","rid":1,"col":"A"})", "missing field `value`"},
        {R"({"op":"set_cell","rid":1,"col":"A","value":null})", R"({"op":"set_cell","rid":1,"col":"A","value":null})"},
        {R"({"op":"insert_row","anchor_rid":1,"position":"after","values":null})",
         "invalid type: null, expected a map"},
        {R"({"op":"append_row"})", "missing field `values`"},
        {R"({"op":"delete_row","rid":1,"rid":2})", "duplicate field `rid`"},
        {R"({"op":"delete_row","rid":1.0})", "invalid type: floating point `1.0`, expected i64"},
        {R"({"op":"delete_row","rid":"1"})", R"(invalid type: string "1", expected i64)"},
        {R"({"op":"delete_row","rid":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"op":"move_row","rid":1,"anchor_rid":2,"position":"middle"})", "unknown variant `middle`, expected `before` or `after`"},
        {R"({"op":"clear_all_formulas","scope":"none"})", "unknown variant `none`, expected one of `all_cells`, `all_columns`, `all`"},
        {R"({"op":"set_formula","attachment":{"cell":[4]}})",
         "invalid length 1, expected tuple variant FormulaAttachment::Cell with 2 elements"},
        {R"({"op":"set_formula","attachment":{"column":"A","cell":[4,"B"]}})", "invalid value: map, expected map with a single key"},
        {R"({"op":"set_formula","attachment":{"row":1}})", "unknown variant `row`, expected `column` or `cell`"},
        {R"({"op":"set_style","rid":1,"col":"A","style":"red"})", R"(invalid type: string "red", expected struct CellStylePatch)"},
        {R"({"op":"set_style","rid":1,"col":"A","style":{"align":"justify"}})", "unknown variant `justify`, expected one of `left`, `center`, `right`"},
        {R"({"op":"set_style","rid":1,"col":"A","style":{"bold":"yes"}})", R"(invalid type: string "yes", expected a boolean)"},
        // array form
        {R"(["delete_row",7])", R"({"op":"delete_row","rid":7})"},
        {R"([1,7])", R"({"op":"delete_row","rid":7})"},
        {R"(["set_format","A"])", "invalid length 1, expected struct variant Mod::SetFormat with 2 elements"},
        {R"(["delete_row"])", "invalid length 0, expected struct variant Mod::DeleteRow with 1 element"},
        {R"(["delete_row",7,8])", "invalid length 2, expected 1 element in sequence"},
        {R"(["insert_row",1,"after"])", R"({"op":"insert_row","anchor_rid":1,"position":"after","values":{}})"},
        {R"([])", "invalid length 0, expected internally tagged enum Mod"},
    });
}

TEST(GridRecords, ModList) {
    auto bad = rec::read_json_record<std::vector<Mod>>(R"([{"op":"delete_row","rid":1},{"op":"delete_row"},{"op":"delete_row","rid":3}])");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(without_position(bad.error().message()), "[1]: missing field `rid`");
    auto ok = rec::read_json_record<std::vector<Mod>>(R"([ {"op":"delete_row", "rid":1} , ["materialize_join","j",null] ])");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(write_mods_compact(*ok), R"([{"op":"delete_row","rid":1},{"op":"materialize_join","join_id":"j"}])");
    EXPECT_EQ(mod_op_name((*ok)[1]), "materialize_join");
}

TEST(GridRecords, JoinSpec) {
    const std::string min = R"("source":{"dataset_id":-2,"at":18446744073709551615},"on":{"local":"k","source":"id"})";
    run<JoinSpec>({
        {"{" + min + R"(,"bring":[{"from":"a","as":"b"}]})",
         "{" + min + R"(,"match_strategy":{"mode":"unique"},"bring":[{"from":"a","as":"b","aggregate":"only_unique"}]})"},
        {"{" + min + R"(,"match_strategy":{"descending":true,"mode":"pick_row","order_by":"d","x":1},"bring":[]})",
         "{" + min + R"(,"match_strategy":{"mode":"pick_row","order_by":"d","descending":true},"bring":[]})"},
        {"{" + min + R"(,"target_filter":[{"op":"and","filters":[{"field":"x","op":"eq","value":1}]}],"bring":[{"from":"a","as":"b","aggregate":{"sum":null},"if_not_found":"-","composition":[["c","d"]]}],"match_strategy":["aggregate"]})",
         "{" + min + R"(,"target_filter":[{"op":"and","value":null,"filters":[{"field":"x","op":"eq","value":1}]}],"match_strategy":{"mode":"aggregate"},"bring":[{"from":"a","as":"b","if_not_found":"-","aggregate":"sum","composition":[{"from":"c","as":"d"}]}]})"},
        {"{" + min + R"(,"match_strategy":{"mode":"pick_row","order_by":"d"},"bring":[]})", "match_strategy: missing field `descending`"},
        {"{" + min + R"(,"match_strategy":{"mode":"first"},"bring":[]})", "match_strategy.mode: unknown variant `first`, expected one of `unique`, `pick_row`, `aggregate`"},
        {"{" + min + R"(,"match_strategy":{},"bring":[]})", "match_strategy: missing field `mode`"},
        {"{" + min + R"(,"bring":[{"from":"a","as":"b","aggregate":"Sum"}]})",
         "bring[0].aggregate.Sum: unknown variant `Sum`, expected one of `only_unique`, `sum`, `avg`, `min`, `max`, `count`, `count_distinct`, `p25`, `p50`, `p75`, `p90`, `p95`, `concat_distinct`, `any`, `all`"},
        {"{" + min + R"(,"on":{"local":"x","source":"y"},"bring":[]})", "duplicate field `on`"},
        {"{" + min + "}", "missing field `bring`"},
        {R"({"source":{"dataset_id":1,"at":-1},"on":{"local":"k","source":"id"},"bring":[]})", "source.at: invalid value: integer `-1`, expected u64"},
        {R"([[1,2],["k","id"],[],[],[],{"mode":"unique"},[]])", R"({"source":{"dataset_id":1,"at":2},"on":{"local":"k","source":"id"},"match_strategy":{"mode":"unique"},"bring":[]})"},
    });
}

TEST(GridRecords, PresentationAndStyle) {
    run<ColumnPresentation>({
        {"{}", "{}"},
        {R"({"wrap_text":false})", "{}"},
        {R"({"wrap_text":true,"align":"center","width_px":65535,"x":1})", R"({"width_px":65535,"align":"center","wrap_text":true})"},
        {R"({"width_px":65536})", "width_px: invalid value: integer `65536`, expected u16"},
        {R"({"align":"Left"})", "align.Left: unknown variant `Left`, expected one of `left`, `center`, `right`"},
        {R"({"wrap_text":null})", "wrap_text: invalid type: null, expected a boolean"},
        {R"([120,"right"])", R"({"width_px":120,"align":"right"})"},
    });
    run<TablePresentation>({
        {"{}", "missing field `revision`"},
        {R"({"columns":{}})", "missing field `revision`"},
        {R"({"revision":0})", R"({"revision":0,"columns":{}})"},
        {R"([5])", R"({"revision":5,"columns":{}})"},
        {R"([])", "invalid length 0, expected struct TablePresentation with 2 elements"},
        {R"({"revision":1,"columns":{"b":{"wrap_text":true},"a":{},"b":{"width_px":60}}})", R"({"revision":1,"columns":{"a":{},"b":{"width_px":60}}})"},
        {R"({"columns":{"c2":{},"c1":{"wrap_text":true}},"revision":3})", R"({"revision":3,"columns":{"c1":{"wrap_text":true},"c2":{}}})"},
        {R"({"revision":1,"revision":2})", "duplicate field `revision`"},
    });
    run<CellStylePatch>({
        {R"({"bg":"","fg":null,"bold":false,"italic":true,"align":"right"})", R"({"bg":"","bold":false,"italic":true,"align":"right"})"},
        {R"(["#000",null,true,null,null])", R"({"bg":"#000","bold":true})"},
        {R"(["#000",null,true])", "invalid length 3, expected struct CellStylePatch with 5 elements"},
        {R"({"bg":1})", "bg: invalid type: integer `1`, expected a string"},
        {"5", "invalid type: integer `5`, expected struct CellStylePatch"},
    });

    CellStyle style{.bg = "#111", .bold = true};
    EXPECT_EQ(rec::write_json_record(style.apply_patch(CellStylePatch{.bg = "", .italic = false})), R"({"bg":"","bold":true,"italic":false})");
    EXPECT_EQ(rec::write_json_record(CellStyle{}.apply_patch(CellStylePatch{})), "{}");
}

TEST(GridRecords, ColumnPresentationRules) {
    const std::set<std::string> ids = {"c1", "c2"};
    TablePresentation t;
    struct Step {
        std::string id;
        ColumnPresentation p;
        std::string want;  // "changed", "same" or the refusal
        std::uint64_t revision;
    } steps[] = {
        {"c9", {}, "unknown column_id for this dataset", 0},
        {"c1", {.width_px = 55}, "column width must be between 56 and 1000 px", 0},
        {"c1", {.width_px = 1001}, "column width must be between 56 and 1000 px", 0},
        {"c1", {}, "same", 0},
        {"c1", {.width_px = 56}, "changed", 1},
        {"c1", {.width_px = 56}, "same", 1},
        {"c2", {.width_px = 1000, .wrap_text = true}, "changed", 2},
        {"c1", {}, "changed", 3},
    };
    for (const auto& s : steps) {
        auto r = apply_column_presentation(t, ids, s.id, s.p);
        EXPECT_EQ(r ? (*r ? "changed" : "same") : r.error().message(), s.want) << s.id;
        EXPECT_EQ(t.revision, s.revision) << s.id;
    }
    EXPECT_EQ(rec::write_json_record(t), R"({"revision":3,"columns":{"c2":{"width_px":1000,"wrap_text":true}}})");
    t.revision = UINT64_MAX;
    ASSERT_TRUE(apply_column_presentation(t, ids, "c1", {.wrap_text = true}).value());
    EXPECT_EQ(t.revision, UINT64_MAX);
}

TEST(GridRecords, DictionaryBinding) {
    const std::string full =
        R"({"binding_id":"b","catalog_id":-1,"catalog_seq":3,"key_kind":"whole_number","is_list":true,"null_policy":"reject","display_mode":"key_and_label","list_duplicates":"allow"})";
    run<DictionaryBinding>({
        {full, full},
        {R"({"binding_id":"b","catalog_id":1,"catalog_seq":3,"key_kind":{"text":null},"is_list":false,"null_policy":"allow","display_mode":"key","list_duplicates":"reject","extra":[1]})",
         R"({"binding_id":"b","catalog_id":1,"catalog_seq":3,"key_kind":"text","is_list":false,"null_policy":"allow","display_mode":"key","list_duplicates":"reject"})"},
        {R"({"binding_id":"b","catalog_id":1,"catalog_seq":3,"key_kind":"text","is_list":false,"null_policy":"allow","display_mode":"key"})",
         "missing field `list_duplicates`"},
        {R"({"display_mode":"Key"})", "display_mode.Key: unknown variant `Key`, expected one of `label`, `key`, `key_and_label`"},
        {R"({"catalog_seq":-3})", "catalog_seq: invalid value: integer `-3`, expected u64"},
        {R"(["b",1,2,"number",false,"allow","label","reject"])",
         R"({"binding_id":"b","catalog_id":1,"catalog_seq":2,"key_kind":"number","is_list":false,"null_policy":"allow","display_mode":"label","list_duplicates":"reject"})"},
        {R"(["b",1,2,"number",false,"allow","label"])", "invalid length 7, expected struct DictionaryBinding with 8 elements"},
    });
}

TEST(GridRecords, DictionaryKeyText) {
    using K = ReferenceCatalogKeyKind;
    struct KeyCase {
        K kind;
        std::string value;  // JSON text
        std::string want;   // token or refusal
    } cases[] = {
        {K::whole_number, "42", "i:42"},
        {K::whole_number, R"(" 42 ")", "i:42"},
        {K::whole_number, R"("-170141183460469231731687303715884105728")", "i:-170141183460469231731687303715884105728"},
        {K::whole_number, R"("170141183460469231731687303715884105728")", "expected a whole-number dictionary key"},
        {K::whole_number, "18446744073709551615", "i:18446744073709551615"},
        {K::whole_number, R"("42.0")", "expected a whole-number dictionary key"},
        {K::whole_number, "1.5", "expected a whole-number dictionary key"},
        {K::number, "1000", "f:408f400000000000"},
        {K::number, R"("1e3")", "f:408f400000000000"},
        {K::number, R"(" 1.0 ")", "f:3ff0000000000000"},
        {K::number, "-0.0", "f:0000000000000000"},
        {K::number, R"("NaN")", "expected a finite numeric dictionary key"},
        {K::number, R"("inf")", "expected a finite numeric dictionary key"},
        {K::number, R"("1e999")", "expected a finite numeric dictionary key"},
        {K::number, "true", "expected a finite numeric dictionary key"},
        {K::text, R"(" a ")", "s: a "},
        {K::text, "42", "expected a text dictionary key"},
    };
    for (const auto& c : cases) {
        auto r = dictionary_key_text(c.kind, *json::parse(c.value));
        EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.value;
    }
}

TEST(GridRecords, JoinSpecChecks) {
    auto spec = [](auto&& edit) {
        JoinSpec s;
        s.on = {"k", "id"};
        s.bring = {JoinBring{.from = "a", .as = "b"}};
        edit(s);
        return std::optional<JoinSpec>(s);
    };
    JoinCheckContext ctx;
    ctx.columns = {"k", "k2", "amount"};
    ctx.formula_columns = {"f"};
    ctx.other_outputs = {"o"};
    ctx.check_local_conditions = [](const std::vector<Filter>&) { return std::optional<std::string>("merge conditions need at least one condition"); };
    auto nop = [](JoinSpec&) {};
    struct Check {
        std::optional<JoinSpec> spec;
        std::string want;
    } checks[] = {
        {std::nullopt, ""},
        {spec(nop), ""},
        {spec([](JoinSpec& s) { s.bring.clear(); }), "merge 'm' brings no columns"},
        {spec([](JoinSpec& s) { s.on.source = " "; }), "merge 'm' needs a join key on both sides"},
        {spec([](JoinSpec& s) { s.additional_on.assign(4, JoinOn{"k2", "x"}); }), "merge 'm': duplicate key 'k2 = x'"},
        {spec([](JoinSpec& s) { s.additional_on.assign(5, JoinOn{"k2", "x"}); }), "merge 'm' supports at most five exact key pairs"},
        {spec([](JoinSpec& s) { s.match_strategy = JoinPickRow{" ", false}; }), "merge 'm' needs an ordering column in pick-row mode"},
        {spec([](JoinSpec& s) { s.additional_on = {{"K2", "x"}}; }), "merge 'm': unknown local key column 'K2'"},
        {spec([](JoinSpec& s) { s.target_filter = {Filter{.op = "and"}}; }),
         "merge 'm' has invalid local conditions: merge conditions need at least one condition"},
        {spec([](JoinSpec& s) { s.bring[0].composition = {{"c", "d"}}; }),
         "merge 'm' output 'b' can expose a calculation composition only in aggregate mode"},
        {spec([](JoinSpec& s) { s.bring[0].as = "__kr_x"; }), "merge 'm': invalid brought-in column name '__kr_x'"},
        {spec([](JoinSpec& s) { s.bring[0].as = "  "; }), "merge 'm': invalid brought-in column name '  '"},
        {spec([](JoinSpec& s) { s.bring[0].from = ""; }), "merge 'm': a brought-in column needs a source column"},
        {spec([](JoinSpec& s) { s.bring[0].as = " amount "; }), "merge 'm': brought-in column 'amount' collides with an existing column"},
        {spec([](JoinSpec& s) { s.bring[0].as = "f"; }),
         "merge 'm': brought-in column 'f' collides with a formula column; rename it or remove the formula"},
        {spec([](JoinSpec& s) { s.bring[0].as = "o"; }),
         "merge 'm': brought-in column 'o' is already brought in by another merge; rename it or remove the other merge"},
        {spec([](JoinSpec& s) { s.bring.push_back(JoinBring{.from = "z", .as = "b "}); }), "merge 'm': duplicate brought-in column 'b'"},
        {spec([](JoinSpec& s) {
             s.match_strategy = JoinAggregateMode{};
             s.bring[0].composition = {{"c", "b"}};
         }),
         "merge 'm': duplicate brought-in or composition column 'b'"},
        {spec([](JoinSpec& s) {
             s.match_strategy = JoinAggregateMode{};
             s.bring[0].composition = {{"c", "__kr_c"}};
         }),
         "merge 'm': invalid composition column name '__kr_c'"},
    };
    for (const auto& c : checks) {
        auto r = check_join_spec("m", c.spec, ctx);
        EXPECT_EQ(r ? "" : r.error().message(), c.want);
    }
    EXPECT_EQ(aggregate_family_refusal(JoinAggregate::sum, type_family_of("Utf8")), "merge aggregation 'Sum' is not supported for Text values");
    EXPECT_EQ(aggregate_family_refusal(JoinAggregate::min, type_family_of("Timestamp(Second, None)")), std::nullopt);
    EXPECT_EQ(display_name(type_family_of("Binary")), "Unknown");
}

}  // namespace
}  // namespace korvane::browse
