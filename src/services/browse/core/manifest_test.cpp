// The manifest file and what is in force at a version; the layer row sets of a batch.
#include "services/browse/core/manifest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "services/browse/core/layers.hpp"

namespace korvane::browse {
namespace {

namespace env = platform::env;
namespace rec = platform::records;

struct Dir {
    std::filesystem::path path = std::filesystem::temp_directory_path() / fmt::format("kv-gridmanifest-{}-{}", ::getpid(), n++);
    Dir() {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~Dir() { std::filesystem::remove_all(path); }
    void put(const std::string& name, const std::string& text) { std::ofstream(path / name) << text; }
    static inline int n = 0;
};

TEST(GridManifest, HeadSeqPrefix) {
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {R"({"head_seq":12})", 12},
        {"{ \"head_seq\" : 7 , \"x\"", 7},
        {"{\n  \"head_seq\": 3,\n", 3},
        {R"({"head_seq":12)", std::nullopt},
        {R"({"base_file":"b","head_seq":1})", std::nullopt},
        {R"({"head_seq":18446744073709551616,)", std::nullopt},
        {R"({"head_seq":18446744073709551615,)", 18446744073709551615ull},
        {R"({"head_seq":-1,)", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_head_seq_prefix(text), want) << text;
}

TEST(GridManifest, WrittenPrettyHeadFirstAndReadBack) {
    Dir d;
    V3Manifest m;
    m.head_seq = 9;
    m.base_file = "base.parquet";
    V3Commit c;
    c.seq = 9;
    c.batch_id = "b";
    c.body_hash = "h";
    m.versions.push_back(c);
    ASSERT_TRUE(write_manifest(env::system_env(), d.path, m));
    std::ifstream f(d.path / "manifest.json");
    std::string text((std::istreambuf_iterator<char>(f)), {});
    EXPECT_TRUE(text.starts_with("{\n  \"head_seq\": 9,\n")) << text;
    EXPECT_NE(text.find("\"next_rid\": null"), std::string::npos) << text;
    EXPECT_EQ(text.find("column_presentation"), std::string::npos) << text;
    EXPECT_NE(text.back(), '\n');
    EXPECT_FALSE(std::filesystem::exists(d.path / "manifest.json.tmp"));
    auto back = read_manifest(env::system_env(), d.path);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, m);
    auto head = read_head_seq(env::system_env(), d.path);
    ASSERT_TRUE(head);
    EXPECT_EQ(*head, 9u);
}

TEST(GridManifest, ReadingRules) {
    {
        Dir d;  // nothing there
        auto r = read_manifest(env::system_env(), d.path);
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
    }
    {
        Dir d;  // a directory
        std::filesystem::create_directory(d.path / "manifest.json");
        auto r = read_manifest(env::system_env(), d.path);
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
    }
    {
        Dir d;  // a link is never followed
        d.put("real.json", R"({"head_seq":0,"base_file":"b","versions":[]})");
        std::filesystem::create_symlink(d.path / "real.json", d.path / "manifest.json");
        auto r = read_manifest(env::system_env(), d.path);
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
    }
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    const std::vector<Case> cases = {
        {R"({"head_seq":0,"base_file":"b"})", "parse manifest: missing field `versions` at line 1 column 30"},
        {R"({"head_seq":0,"base_file":"../b","versions":[]})", "parse manifest: unsafe store file name '../b'"},
        {R"({"head_seq":1,"base_file":"b","versions":[{"seq":1,"batch_id":"x","body_hash":"h","layers":[{"kind":"value","file":"/etc/passwd"}]}]})",
         "parse manifest: unsafe store file name '/etc/passwd'"},
        {R"({"head_seq":1,"base_file":"b","versions":[{"seq":1,"batch_id":"x","body_hash":"h","layer_file":"v1.parquet"}]})", ""},
    };
    for (const auto& c : cases) {
        Dir d;
        d.put("manifest.json", c.text);
        auto r = read_manifest(env::system_env(), d.path);
        if (c.error.empty()) {
            ASSERT_TRUE(r && *r) << c.text;
            // A legacy layer file becomes the commit's value layer.
            EXPECT_EQ((*r)->versions[0].layers, (std::vector<LayerRef>{{LayerKind::value, "v1.parquet"}}));
            EXPECT_FALSE((*r)->versions[0].layer_file);
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(GridManifest, CheckpointRule) {
    V3Manifest m;
    m.base_file = "base.parquet";
    for (std::uint64_t s = 1; s <= 9; ++s) {
        V3Commit c;
        c.seq = s;
        c.layers = {{LayerKind::value, fmt::format("v{}.value.parquet", s)}, {LayerKind::style, fmt::format("v{}.style.parquet", s)}};
        if (s == 3 || s == 8) c.base_file = fmt::format("c{}.parquet", s);
        if (s == 5) c.formats = std::vector<TextPair>{};
        if (s == 2) c.formats = std::vector<TextPair>{{"A", "0"}};
        m.versions.push_back(c);
    }
    auto seqs = [&](LayerKind k, std::optional<std::uint64_t> v) {
        std::vector<std::uint64_t> out;
        for (const auto& l : layer_refs_since_checkpoint(m, k, v)) out.push_back(l.seq);
        return out;
    };
    EXPECT_EQ(base_file_at(m, 5).file, "c3.parquet");
    EXPECT_EQ(base_file_at(m, 9).checkpoint_seq, 8u);
    EXPECT_EQ(base_file_at(m, 2).file, "base.parquet");
    EXPECT_EQ(seqs(LayerKind::value, 5), (std::vector<std::uint64_t>{4, 5}));
    EXPECT_EQ(seqs(LayerKind::style, 5), (std::vector<std::uint64_t>{3, 4, 5}));
    EXPECT_EQ(seqs(LayerKind::value, std::nullopt), (std::vector<std::uint64_t>{9}));
    // An empty list is carried; lists before the checkpoint are not in force.
    EXPECT_EQ(formats_at(m, 7), std::vector<TextPair>{});
    EXPECT_EQ(formats_at(m, 2), (std::vector<TextPair>{{"A", "0"}}));
    m.versions[4].formats.reset();
    EXPECT_EQ(formats_at(m, 7), std::vector<TextPair>{});
}

TEST(GridLayers, RowSetsOfABatch) {
    auto mods = rec::read_json_record<std::vector<Mod>>(R"([
        {"op":"set_cell","rid":1,"col":"A","value":1},{"op":"set_style","rid":1,"col":"B","style":{}},
        {"op":"set_cell","rid":2,"col":"A","value":2},{"op":"set_cell_tag","rid":5,"col":"b","tag":"star"},
        {"op":"set_cell_tag","rid":2,"col":"z","tag":"star"},{"op":"set_cell_tag","rid":2,"col":"a","tag":"x"},
        {"op":"set_comment","rid":1,"col":"A","comment":"one"},{"op":"set_comment","rid":1,"col":"A"},
        {"op":"set_formula","attachment":{"column":"C"},"src":"=1"},{"op":"set_formula","attachment":{"cell":[1,"D"]},"src":"=2"}])");
    ASSERT_TRUE(mods) << mods.error().message();
    EXPECT_EQ(collect_tag_changes(*mods), (std::vector<CellMetaRow>{{"a", 2, "x"}, {"z", 2, "star"}, {"b", 5, "star"}}));
    EXPECT_EQ(collect_comment_changes(*mods), (std::vector<CellMetaRow>{{"A", 1, std::nullopt}}));
    EXPECT_EQ(collect_column_formula_changes(*mods), (std::vector<std::pair<std::string, std::optional<std::string>>>{{"C", "=1"}}));
    EXPECT_EQ(batch_touched_columns(*mods), (std::vector<std::string>{"A", "B", "b", "z", "a", "C", "D"}));
    auto appends = rec::read_json_record<std::vector<Mod>>(R"([{"op":"append_row","values":{"A":1}}])");
    EXPECT_EQ(batch_touched_columns(*appends), std::nullopt);
    EXPECT_EQ(json_value_text(platform::json::parse("2.50").value()), "2.5");
    EXPECT_EQ(json_value_text(true), "true");
    EXPECT_EQ(json_value_text("x\"y"), "x\"y");
    EXPECT_EQ(json_value_text(nullptr), std::nullopt);
    EXPECT_EQ(layer_file_name(3, LayerKind::cell_formula), "v3.cellformula.parquet");
}

}  // namespace
}  // namespace korvane::browse
