#include <gtest/gtest.h>

#include <string>

#include "services/browse/core/store_records.hpp"
#include "services/browse/core/store_routines.hpp"

namespace korvane::browse {
namespace {

namespace rec = platform::records;

std::string without_position(std::string m) {
    auto at = m.rfind(" at line ");
    return at == std::string::npos ? m : m.substr(0, at);
}

template <class T>
std::string round_trip(const std::string& text) {
    auto r = rec::read_json_record<T>(text);
    return r ? rec::write_json_record(*r) : without_position(r.error().message());
}

TEST(StoreRecords, ManifestCommitAndLayerRef) {
    struct Case {
        std::string in;
        std::string want;
    };
    const std::string dict = R"({"binding_id":"b","catalog_id":1,"catalog_seq":2,"key_kind":"text","is_list":false,"null_policy":"allow","display_mode":"label","list_duplicates":"reject"})";
    std::vector<Case> manifests = {
        {R"({"head_seq":0,"base_file":"base.parquet","versions":[]})",
         R"({"head_seq":0,"formula_epoch":0,"presentation_revision":0,"base_file":"base.parquet","next_rid":null,"column_ids":[],"versions":[]})"},
        {R"({"head_seq":0,"versions":[]})", "missing field `base_file`"},
        {R"({"head_seq":1,"base_file":"b","versions":[],"column_presentation":{"b":{},"a":{"width_px":80},"b":{"wrap_text":true}},"next_rid":10,"column_ids":[["a","col_1"]],"x":1})",
         R"({"head_seq":1,"formula_epoch":0,"presentation_revision":0,"column_presentation":{"a":{"width_px":80},"b":{"wrap_text":true}},"base_file":"b","next_rid":10,"column_ids":[["a","col_1"]],"versions":[]})"},
        {R"({"head_seq":1,"base_file":"b","versions":[],"column_ids":[["a","b","c"]]})", "column_ids[0]: invalid length 3, expected a tuple of size 2"},
        {R"({"head_seq":1,"base_file":"b","versions":[],"column_ids":[["a"]]})", "column_ids[0]: invalid length 1, expected a tuple of size 2"},
        {R"([1,0,0,{},"b"])", "invalid length 7, expected struct V3Manifest with 9 elements"},
        {R"([1,0,0,{},"b",null,[],[]])", R"({"head_seq":1,"formula_epoch":0,"presentation_revision":0,"base_file":"b","next_rid":null,"column_ids":[],"versions":[]})"},
        {R"({"head_seq":-1,"base_file":"b","versions":[]})", "head_seq: invalid value: integer `-1`, expected u64"},
    };
    for (const auto& c : manifests) EXPECT_EQ(round_trip<V3Manifest>(c.in), c.want) << c.in;

    std::vector<Case> commits = {
        {R"({"seq":3,"batch_id":"b","body_hash":"h"})", R"({"seq":3,"batch_id":"b","base_seq":0,"body_hash":"h","layers":[],"minted_rids":[]})"},
        {R"({"seq":3,"batch_id":"b"})", "missing field `body_hash`"},
        {R"({"seq":3,"batch_id":"b","body_hash":"h","layers":[],"layers":[]})", "duplicate field `layers`"},
        {R"({"seq":3,"batch_id":"b","body_hash":"h","future_list":[1],"renames":[],"retypes":null})",
         R"({"seq":3,"batch_id":"b","base_seq":0,"body_hash":"h","layers":[],"minted_rids":[],"renames":[]})"},
        {R"({"seq":3,"batch_id":"b","body_hash":"h","layers":[{"kind":"cell_formula","file":"v3.cell_formula.parquet"}],"dictionaries":[["c",)" + dict +
             R"(]],"compact":{"from_seq":1,"to_seq":3,"squashed_versions":3,"value_layers":1},"restore":{"from_seq":2}})",
         R"({"seq":3,"batch_id":"b","base_seq":0,"body_hash":"h","layers":[{"kind":"cell_formula","file":"v3.cell_formula.parquet"}],"minted_rids":[],"dictionaries":[["c",)" +
             dict + R"(]],"compact":{"from_seq":1,"to_seq":3,"squashed_versions":3,"value_layers":1,"history_retained":false},"restore":{"from_seq":2}})"},
        {R"({"seq":3,"batch_id":"b","body_hash":"h","layers":[{"kind":"cellformula","file":"f"}]})",
         "layers[0].kind.cellformula: unknown variant `cellformula`, expected one of `value`, `delete`, `append`, `style`, `number_format`, `comment`, `tag`, `formula`, `cell_formula`, `join`, `order`"},
        {R"({"seq":3,"batch_id":"b","body_hash":"h","minted_rids":[1.5]})", "minted_rids[0]: invalid type: floating point `1.5`, expected i64"},
        {R"([3,"b",null,null,null,0])", "invalid length 6, expected struct V3Commit with 21 elements"},
        {R"([3,"b",null,null,null,0,"h"])", R"({"seq":3,"batch_id":"b","base_seq":0,"body_hash":"h","layers":[],"minted_rids":[]})"},
    };
    for (const auto& c : commits) EXPECT_EQ(round_trip<V3Commit>(c.in), c.want) << c.in;

    EXPECT_EQ(round_trip<LayerRef>(R"(["delete","v1.delete.parquet"])"), R"({"kind":"delete","file":"v1.delete.parquet"})");
    EXPECT_EQ(round_trip<LayerRef>(R"(["delete"])"), "invalid length 1, expected struct LayerRef with 2 elements");
    EXPECT_EQ(round_trip<LayerRef>(R"({"file":"f"})"), "missing field `kind`");
}

JoinSpec spec_bringing(std::size_t n) {
    JoinSpec s;
    s.bring.resize(n);
    return s;
}

TEST(StoreRoutines, ActiveJoinsAndMoves) {
    std::map<std::string, ReplayedJoin> replayed;
    replayed["m2"] = {ActiveJoin{"m2", spec_bringing(1)}, 4, true};
    replayed["m10"] = {ActiveJoin{"m10", spec_bringing(2)}, 5, true};
    replayed["empty"] = {ActiveJoin{"empty", spec_bringing(0)}, 1, true};
    replayed["inactive"] = {ActiveJoin{"inactive", spec_bringing(1)}, 1, false};
    replayed["none"] = {std::nullopt, 1, true};
    auto active = collect_active_joins(std::move(replayed));
    ASSERT_EQ(active.size(), 2u);
    EXPECT_EQ(active[0].first, "m10");
    EXPECT_EQ(active[1].first, "m2");

    std::vector<Mod> mods = {MoveRow{1, 2, RowPosition::after}, DeleteRow{3}, MoveRow{4, 4, RowPosition::before}, SetCell{1, "a", 1},
                             MoveRow{5, 6, RowPosition::before}};
    EXPECT_EQ(collect_row_moves(mods), (std::vector<RowMove>{{1, 2, RowPosition::after}, {4, 4, RowPosition::before}, {5, 6, RowPosition::before}}));
    EXPECT_TRUE(collect_row_moves({DeleteRow{1}}).empty());
}

TEST(StoreRoutines, RowIdsAndOrders) {
    const std::int64_t big = (std::int64_t{1} << 53) + 1;
    auto pairs = rid_order_pairs({7, 8, -3, big, 7}, {{8, 2.5}});
    std::vector<std::pair<std::int64_t, double>> want = {{7, 7.0}, {8, 2.5}, {-3, -3.0}, {big, 9007199254740992.0}, {7, 7.0}};
    EXPECT_EQ(pairs, want);
    EXPECT_EQ(first_missing_rid({5, 9, 2}, {5, 7}), 9);
    EXPECT_EQ(first_missing_rid({5, 9, 2}, {}), 5);
    EXPECT_EQ(first_missing_rid({}, {1}), std::nullopt);
    EXPECT_EQ(first_missing_rid({1}, {1}), std::nullopt);
}

TEST(StoreRoutines, ColumnsAndRetypes) {
    std::vector<SchemaField> fields = {{"x", "Int64"}, {"y", "Utf8"}, {"__kr_rid", "Int64"}, {"q\"t", "Boolean"}};
    std::unordered_map<std::string, std::string> renames = {{"x", "z"}, {"y", "z"}, {"__kr_rid", "rid"}, {"q\"t", "a\"b"}};
    auto dtypes = column_dtype_map(fields, renames);
    EXPECT_EQ(dtypes.at("z"), "Utf8");
    EXPECT_EQ(dtypes.at("rid"), "Int64");
    EXPECT_EQ(rename_select_items(fields, renames),
              (std::vector<std::string>{R"(base."x" AS "z")", R"(base."y" AS "z")", R"(base."__kr_rid")", R"(base."q""t" AS "a""b")"}));
    EXPECT_EQ(rename_select_items({{"x", "Int64"}}, {}), std::vector<std::string>{R"(base."x")"});

    auto [lists, scalars] = split_list_retypes({{"a", "VARCHAR[]"}, {"b", "VARCHAR"}, {"c", "VARCHAR[] "}, {"d", "[]"}, {"e", "]"}});
    EXPECT_EQ(lists, (Retypes{{"a", "VARCHAR[]"}, {"d", "[]"}}));
    EXPECT_EQ(scalars, (Retypes{{"b", "VARCHAR"}, {"c", "VARCHAR[] "}, {"e", "]"}}));
}

TEST(StoreRoutines, CompactionCounts) {
    auto commit = [](std::uint64_t seq, std::vector<LayerKind> kinds) {
        V3Commit c;
        c.seq = seq;
        for (auto k : kinds) c.layers.push_back({k, "f"});
        return c;
    };
    std::vector<V3Commit> commits = {commit(8, {LayerKind::value}), commit(3, {LayerKind::value}), commit(4, {LayerKind::value}),
                                     commit(5, {LayerKind::value, LayerKind::order, LayerKind::value, LayerKind::del}), commit(7, {})};
    EXPECT_EQ(count_squashed_versions(commits, 4, 7), 2u);
    EXPECT_EQ(count_squashed_versions(commits, 7, 4), 0u);
    EXPECT_EQ(count_value_layers(commits, 4, 7), 2u);
}

}  // namespace
}  // namespace korvane::browse
