#include "generated/generated.hpp"

#include <gtest/gtest.h>

namespace korvane::generated {
namespace {

namespace rec = platform::records;

template <class T>
std::string read(std::string_view text) {
    auto r = rec::read_json_record<T>(text);
    return r ? rec::write_json_record(*r) : r.error().message();
}

TEST(RequestRecords, EdgeCases) {
    EXPECT_EQ(read<ValidateRequest>("{}"), R"({"spec":null,"spec_path":null,"format":null})");
    EXPECT_EQ(read<ValidateRequest>(R"({"spec":"a","spec":"b"})"), "duplicate field `spec` at line 1 column 18");

    EXPECT_EQ(read<CreateColumnDictionaryFromValuesReq>(R"({"null_policy":"keep"})"), "missing field `name` at line 1 column 22");
    EXPECT_EQ(read<CreateColumnDictionaryFromValuesReq>(R"({"name":"a","name":"a"})"), "duplicate field `name` at line 1 column 18");
    EXPECT_EQ(read<CreateColumnDictionaryFromValuesReq>(R"({"name":"a","unknown":[1,{"x":null}]})"),
              R"({"name":"a","null_policy":null,"display_mode":null,"list_duplicates":null})");

    EXPECT_EQ(read<MarketplaceRequest>(R"({"api_key":"k","token":"t"})"),
              "token: unknown field `token`, expected `api_key` or `date_from` at line 1 column 22");
    EXPECT_EQ(read<MarketplaceRequest>(R"({"date_from":"2024-01-01"})"), "missing field `api_key` at line 1 column 26");
    EXPECT_EQ(read<MarketplaceRequest>(R"({"api_key":"k"})"), R"({"api_key":"k","date_from":null})");

    EXPECT_EQ(read<MergeRepinReq>(R"({"path":"p","dataset_id":null,"join_id":"j"})"), R"({"path":"p","dataset_id":null,"join_id":"j"})");
    EXPECT_EQ(read<MergeRepinReq>(R"({"path":"p","dataset_id":-4})"), "missing field `join_id` at line 1 column 28");

    auto update = rec::read_json_record<UpdateReq>("{}");
    ASSERT_TRUE(update.has_value());
    EXPECT_FALSE(update->check_only);
    EXPECT_FALSE(update->allow_downgrade);
    EXPECT_FALSE(update->channel || update->url || update->executor);
    EXPECT_EQ(read<UpdateReq>(R"({"check_only":null})"), "check_only: invalid type: null, expected a boolean at line 1 column 18");
}

TEST(ResearchRecords, AggregationPolicy) {
    EXPECT_EQ(read<AggregationPolicy>(R"({"function":{"mean":null},"axis":"time"})"), R"({"function":"mean","axis":"time"})");
    EXPECT_EQ(read<AggregationPolicy>(R"({"function":"median","axis":"time"})"),
              "function.median: unknown variant `median`, expected one of `sum`, `mean`, `min`, `max`, `last`, `count` at line 1 column 20");
    EXPECT_EQ(read<AggregationPolicy>(R"({"function":null,"axis":"time"})"), "function: expected value at line 1 column 13");
    EXPECT_EQ(read<AggregationPolicy>(R"({"function":"sum"})"), "missing field `axis` at line 1 column 18");
    // From an already parsed value the wrong kinds are type failures.
    auto v = platform::json::parse(R"({"function":true,"axis":"time"})");
    EXPECT_EQ(rec::read_value_record<AggregationPolicy>(*v).error().message(), "invalid type: boolean `true`, expected string or map");
}

TEST(ResearchRecords, UnitDimension) {
    EXPECT_EQ(read<UnitDimension>(R"({"kind":"dimensionless"})"), R"({"kind":"dimensionless"})");
    EXPECT_EQ(read<UnitDimension>(R"({"factors":{"money":1,"day":-1},"kind":"factors"})"), R"({"kind":"factors","factors":{"day":-1,"money":1}})");
    EXPECT_EQ(read<UnitDimension>(R"({"kind":"scalar"})"),
              "kind: unknown variant `scalar`, expected one of `unknown`, `dimensionless`, `factors` at line 1 column 16");
    EXPECT_EQ(read<UnitDimension>(R"({"factors":{}})"), "missing field `kind` at line 1 column 14");
    EXPECT_EQ(read<UnitDimension>(R"({"kind":"factors","factors":{"m":40000}})"),
              "invalid value: integer `40000`, expected i16 at line 1 column 40");
}

TEST(KeySets, DuplicatesRefusedOthersSkipped) {
    EXPECT_EQ(read<McpFileConfigKeySet>(R"({"no_auth":true,"no_auth":false})"), "duplicate field `no_auth` at line 1 column 25");
    auto mcp = rec::read_json_record<McpFileConfigKeySet>(R"({"server":{"bind":"127.0.0.1:1"},"other":1})");
    ASSERT_TRUE(mcp.has_value());
    EXPECT_EQ(mcp->server->at("bind"), "127.0.0.1:1");
    EXPECT_EQ(read<RunEntryKeySet>(R"({"status":"running","status":"done"})"), "duplicate field `status` at line 1 column 28");
    EXPECT_TRUE(rec::read_json_record<RunEntryKeySet>(R"({"status":"done","job":"x"})").has_value());
}

TEST(SchemaIds, OnlyStringIdsOfObjects) {
    std::set<std::string> ids;
    collect_schema_ids(ids, {3, nlohmann::json::object(), {{"id", 7}}});
    EXPECT_TRUE(ids.empty());
    collect_schema_ids(ids, {{{"id", "orders.v1"}, {"fields", nlohmann::json::array()}}, "id", {{"id", "a"}}});
    EXPECT_EQ(ids, (std::set<std::string>{"a", "orders.v1"}));
}

CellStylePatch style(std::string_view text) {
    auto c = rec::parse_content(text);
    EXPECT_TRUE(c.has_value());
    auto r = CellStylePatch::deserialize(*c);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(CellStylePatch{});
}

std::string style_error(std::string_view text) {
    auto c = rec::parse_content(text);
    EXPECT_TRUE(c.has_value());
    auto r = CellStylePatch::deserialize(*c);
    return r ? "read" : r.error().message();
}

TEST(CellStyle, BufferedReader) {
    CellStylePatch empty = style("{}");
    EXPECT_FALSE(empty.bg || empty.fg || empty.bold || empty.italic || empty.align);

    CellStylePatch bold = style(R"({"bold":true,"shadow":{"x":1}})");
    EXPECT_EQ(bold.bold, true);
    EXPECT_FALSE(bold.bg);

    CellStylePatch pair = style(R"(["#fff","#000"])");
    EXPECT_EQ(pair.bg, "#fff");
    EXPECT_EQ(pair.fg, "#000");
    EXPECT_FALSE(pair.bold || pair.italic || pair.align);

    EXPECT_EQ(style(R"({"align":{"right":null},"italic":null})").align, CellAlign::right);
    EXPECT_EQ(style_error(R"({"align":"Center"})"), "unknown variant `Center`, expected one of `left`, `center`, `right`");
    EXPECT_EQ(style_error(R"({"fg":"a","fg":"b"})"), "duplicate field `fg`");
    EXPECT_EQ(style_error(R"({"bold":1})"), "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(style_error(R"(["a","b",true,false,"left",1])"), "invalid length 6, expected 5 elements in sequence");
    EXPECT_EQ(style_error(R"("red")"), "invalid type: string \"red\", expected struct CellStylePatch");
    EXPECT_EQ(style_error("3"), "invalid type: integer `3`, expected struct CellStylePatch");
    // Writing leaves nothing out: empty fields are null.
    EXPECT_EQ(rec::write_json_record(pair), R"({"bg":"#fff","fg":"#000","bold":null,"italic":null,"align":null})");
}

}  // namespace
}  // namespace korvane::generated
