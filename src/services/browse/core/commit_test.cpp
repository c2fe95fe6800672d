// Batch commits on real Parquet files read back through the engine: each case is a batch, the table
// it leaves, or the refusal it gets with the store left byte for byte as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

#include "services/browse/core/store_fixture_test.hpp"

namespace korvane::browse {
namespace {

using fixture::Store;
namespace sql = platform::sql;
namespace rec = platform::records;

const std::string kBase =
    "0|n0|0|0.50\n"
    "1|n1|10|1.50\n"
    "2|n2|20|2.50\n"
    "3|n3|30|3.50\n"
    "4|n4|40|4.50\n";

TEST(GridCommit, BatchesLeaveTheTableTheyDescribe) {
    struct Case {
        std::string name;
        std::vector<std::string> batches;
        std::string table;
        std::vector<std::int64_t> minted;  // of the last batch
    };
    const std::vector<Case> cases = {
        {"set cells, the last write of a cell wins",
         {R"([{"op":"set_cell","rid":1,"col":"Qty","value":99},{"op":"set_cell","rid":1,"col":"Name","value":"x"},
              {"op":"set_cell","rid":1,"col":"Name","value":"y"},{"op":"set_cell","rid":3,"col":"Price","value":"7.25"}])"},
         "0|n0|0|0.50\n1|y|99|1.50\n2|n2|20|2.50\n3|n3|30|7.25\n4|n4|40|4.50\n", {}},
        {"clearing a cell",
         {R"([{"op":"set_cell","rid":0,"col":"Qty","value":null},{"op":"set_cell","rid":0,"col":"Name","value":null}])"},
         "0|-|-|0.50\n1|n1|10|1.50\n2|n2|20|2.50\n3|n3|30|3.50\n4|n4|40|4.50\n", {}},
        {"later commits overlay earlier ones",
         {R"([{"op":"set_cell","rid":2,"col":"Qty","value":1}])", R"([{"op":"set_cell","rid":2,"col":"Qty","value":2}])"},
         "0|n0|0|0.50\n1|n1|10|1.50\n2|n2|2|2.50\n3|n3|30|3.50\n4|n4|40|4.50\n", {}},
        {"append then insert: appended rows are minted first",
         {R"([{"op":"insert_row","anchor_rid":1,"position":"after","values":{"Name":"ins"}},
              {"op":"append_row","values":{"Name":"app","Qty":7}}])"},
         "0|n0|0|0.50\n1|n1|10|1.50\n6|ins|-|-\n2|n2|20|2.50\n3|n3|30|3.50\n4|n4|40|4.50\n5|app|7|-\n", {5, 6}},
        {"insert before the first row and next to a row appended in the same batch",
         {R"([{"op":"append_row","values":{"Name":"a"}},{"op":"insert_row","anchor_rid":0,"position":"before","values":{}},
              {"op":"insert_row","anchor_rid":5,"position":"before","values":{"Name":"b"}}])"},
         "6|-|-|-\n0|n0|0|0.50\n1|n1|10|1.50\n2|n2|20|2.50\n3|n3|30|3.50\n4|n4|40|4.50\n7|b|-|-\n5|a|-|-\n", {5, 6, 7}},
        {"moves, one row twice",
         {R"([{"op":"move_row","rid":4,"anchor_rid":0,"position":"before"},{"op":"move_row","rid":2,"anchor_rid":3,"position":"after"},
              {"op":"move_row","rid":2,"anchor_rid":4,"position":"after"}])"},
         "4|n4|40|4.50\n2|n2|20|2.50\n0|n0|0|0.50\n1|n1|10|1.50\n3|n3|30|3.50\n", {}},
        {"deletes, and ids are never reused",
         {R"([{"op":"append_row","values":{"Name":"a"}}])", R"([{"op":"delete_row","rid":5},{"op":"delete_row","rid":2}])",
          R"([{"op":"append_row","values":{"Name":"b"}}])"},
         "0|n0|0|0.50\n1|n1|10|1.50\n3|n3|30|3.50\n4|n4|40|4.50\n6|b|-|-\n", {6}},
        {"an added column is null until set",
         {R"([{"op":"add_column","col":"Net","dtype":"whole number"},{"op":"set_cell","rid":1,"col":"Net","value":5}])"},
         "0|n0|0|0.50|-\n1|n1|10|1.50|5\n2|n2|20|2.50|-\n3|n3|30|3.50|-\n4|n4|40|4.50|-\n", {}},
        {"a renamed column stores its cells under its first name",
         {R"([{"op":"rename","from":"Qty","to":"Amount"}])", R"([{"op":"set_cell","rid":4,"col":"Amount","value":44}])"},
         "0|n0|0|0.50\n1|n1|10|1.50\n2|n2|20|2.50\n3|n3|30|3.50\n4|n4|44|4.50\n", {}},
        {"a retyped column takes values of its new type",
         {R"([{"op":"retype","col":"Qty","dtype":"text"},{"op":"set_cell","rid":0,"col":"Qty","value":"zero"}])"},
         "0|n0|zero|0.50\n1|n1|10|1.50\n2|n2|20|2.50\n3|n3|30|3.50\n4|n4|40|4.50\n", {}},
        {"style, comment, tag, format and reorder leave the values alone",
         {R"([{"op":"set_style","rid":1,"col":"Qty","style":{"bold":true}},{"op":"set_comment","rid":1,"col":"Qty","comment":"c"},
              {"op":"set_cell_tag","rid":2,"col":"Name","tag":"star"},{"op":"set_format","col":"Price","format":"0.00"},
              {"op":"reorder","order":["Price","Name","Qty"]}])"},
         kBase, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store s;
        std::expected<BatchResult, ApplyError> last;
        for (const auto& b : c.batches) {
            last = s.apply(b);
            ASSERT_TRUE(last) << last.error().display();
        }
        EXPECT_EQ(last->version, (Version{c.batches.size(), 1}));
        EXPECT_EQ(last->minted_rids, c.minted);
        EXPECT_EQ(s.table(), c.table);
        EXPECT_EQ(s.manifest().head_seq, c.batches.size());
    }
}

TEST(GridCommit, CommitRecordsWhatTheBatchChanged) {
    Store s;
    ASSERT_TRUE(s.apply(R"([{"op":"rename","from":"Qty","to":"Amount"},{"op":"add_column","col":"Net","dtype":"number"}])"));
    auto r = s.apply(R"([{"op":"set_style","rid":1,"col":"Amount","style":{"bold":true}},{"op":"set_cell_tag","rid":5,"col":"Name","tag":null},
                         {"op":"set_cell_tag","rid":2,"col":"Name","tag":"star"},{"op":"set_format","col":"Amount","format":"0"},
                         {"op":"reorder","order":["Net","Amount","Name","Price"]},{"op":"append_row","values":{"Net":1.5}}])");
    ASSERT_TRUE(r) << r.error().display();
    auto m = s.manifest();
    ASSERT_EQ(m.versions.size(), 2u);
    const auto& first = m.versions[0];
    EXPECT_EQ(first.renames, (std::vector<TextPair>{{"Qty", "Amount"}}));
    EXPECT_EQ(first.added, (std::vector<TextPair>{{"Net", "DOUBLE"}}));
    EXPECT_EQ(m.formula_epoch, 2u);  // add_column, then append_row
    const auto& c = m.versions[1];
    std::vector<std::string> kinds;
    for (const auto& l : c.layers) kinds.push_back(rec::enum_name(l.kind) + "=" + l.file);
    EXPECT_EQ(kinds, (std::vector<std::string>{"append=v2.append.parquet", "value=v2.value.parquet", "style=v2.style.parquet",
                                               "tag=v2.tag.parquet"}));
    EXPECT_EQ(c.touched_cols, (std::vector<std::string>{"Amount", "Name"}));
    EXPECT_EQ(c.formats, (std::vector<TextPair>{{"Amount", "0"}}));
    EXPECT_EQ(c.format_overrides, (std::vector<std::string>{"Qty"}));
    EXPECT_EQ(c.reorder, (std::vector<std::string>{"Net", "Amount", "Name", "Price"}));
    EXPECT_EQ(c.minted_rids, (std::vector<std::int64_t>{5}));
    EXPECT_EQ(m.next_rid, 6);
    // Cells in layers carry stored names; tag rows in (row, column) order, a removal as null.
    auto rows = s.conn().query(fmt::format("SELECT __kr_rid, col, tag, __kr_seq FROM read_parquet({})",
                                           *sql::quote_literal((s.dir() / "v2.tag.parquet").string())));
    ASSERT_TRUE(rows);
    auto got = rows->rows();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ(std::get<std::int64_t>((*got)[0][0]), 2);
    EXPECT_EQ(std::get<std::string>((*got)[0][2]), "star");
    EXPECT_TRUE(std::holds_alternative<std::monostate>((*got)[1][2]));
    auto style = s.conn().query(fmt::format("SELECT col, style FROM read_parquet({})", *sql::quote_literal((s.dir() / "v2.style.parquet").string())));
    ASSERT_TRUE(style);
    auto srows = style->rows();
    ASSERT_TRUE(srows);
    EXPECT_EQ(std::get<std::string>((*srows)[0][0]), "Qty");
    EXPECT_EQ(std::get<std::string>((*srows)[0][1]), R"({"bold":true})");
    // Columns got stable ids; a new column a random one.
    ASSERT_TRUE(recorded_column_id(m, "Net"));
    EXPECT_EQ(recorded_column_id(m, "Net")->size(), 36u);
    EXPECT_EQ(recorded_column_id(m, "Name"), derived_column_id(s.dir(), "Name"));
}

TEST(GridCommit, RefusalsWriteNothing) {
    struct Case {
        std::string mods;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"([{"op":"set_cell","rid":99,"col":"Qty","value":1}])", "row 99 no longer exists (or was never created)"},
        {R"([{"op":"set_cell","rid":1,"col":"Qty","value":"abc"}])", R"(value "abc" does not fit column 'Qty' of type Int64)"},
        {R"([{"op":"set_cell","rid":1,"col":"Qty","value":2.5}])", "value 2.5 does not fit column 'Qty' of type Int64"},
        {R"([{"op":"set_cell","rid":1,"col":"Price","value":1.234}])", "value 1.234 does not fit column 'Price' of type Decimal128(11, 2)"},
        {R"([{"op":"set_cell","rid":1,"col":"Qty","value":[1]}])", "column 'Qty' holds a single value — use a list column for multiple values"},
        {R"([{"op":"set_cell","rid":1,"col":"__kr_rid","value":1}])", "column '__kr_rid' is internal and not editable"},
        {R"([{"op":"set_cell","rid":1,"col":"Nope","value":1}])", "unknown column 'Nope' (derived/computed columns are not editable)"},
        {R"([{"op":"append_row","values":{"Qty":"x"}}])", R"(value "x" does not fit column 'Qty' of type Int64)"},
        {R"([{"op":"delete_row","rid":7}])", "row 7 no longer exists (or was never created)"},
        {R"([{"op":"move_row","rid":2,"anchor_rid":2,"position":"after"}])", "cannot move a row relative to itself"},
        {R"([{"op":"move_row","rid":9,"anchor_rid":2,"position":"after"}])", "cannot move: the row no longer exists (it may have been deleted)"},
        {R"([{"op":"move_row","rid":2,"anchor_rid":9,"position":"after"}])", "cannot move: the anchor row no longer exists (it may have been deleted)"},
        {R"([{"op":"insert_row","anchor_rid":9,"position":"after","values":{}}])", "cannot insert: the anchor row no longer exists (it may have been deleted)"},
        {R"([{"op":"rename","from":"Qty","to":"name"}])", "a column named 'name' already exists"},
        {R"([{"op":"rename","from":"Qty","to":" __kr_x"}])", "'__kr_x' is not a valid column name"},
        {R"([{"op":"rename","from":"Nope","to":"X"}])", "unknown column 'Nope'"},
        {R"([{"op":"add_column","col":"QTY","dtype":"text"}])", "a column named 'QTY' already exists"},
        {R"([{"op":"add_column","col":"Net","dtype":"money"}])", "unsupported column type 'money'"},
        {R"([{"op":"retype","col":"Qty","dtype":"money"}])",
         R"(Can't change a column to "money". Supported types: whole number, number, text, yes/no, date, list of text, list of numbers.)"},
        {R"([{"op":"drop_column","col":"Nope"}])", "unknown column 'Nope'"},
        {R"([{"op":"set_cell_tag","rid":1,"col":"Qty","tag":"urgent"}])",
         "unknown cell tag 'urgent' for column 'Qty' (supported: attention, question, checked, important, star)"},
        // A valid edit before the fault: nothing of it is written either.
        {R"([{"op":"set_cell","rid":1,"col":"Qty","value":5},{"op":"set_cell","rid":2,"col":"Qty","value":"5x"}])",
         R"(value "5x" does not fit column 'Qty' of type Int64)"},
        {R"([{"op":"set_join","join_id":"j","spec":null}])", "operation 'set_join' is not available yet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mods);
        Store s;
        auto before = s.snapshot();
        auto r = s.apply(c.mods);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<ApplyError::Invalid>());
        EXPECT_EQ(r.error().display(), c.error);
        EXPECT_EQ(s.snapshot(), before);
    }
}

TEST(GridCommit, ReplayAnswersFromTheRecordAndWritesNothing) {
    Store s;
    const std::string mods = R"([{"op":"append_row","values":{"Name":"a"}}])";
    auto first = s.apply(mods, 0, "same");
    ASSERT_TRUE(first) << first.error().display();
    auto before = s.snapshot();
    auto again = s.apply(mods, 0, "same");
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(s.snapshot(), before);

    auto other = s.apply(R"([{"op":"append_row","values":{"Name":"b"}}])", 0, "same");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().display(), "batch 'same' was already committed (seq 1) with different edits");
    EXPECT_EQ(s.snapshot(), before);
}

TEST(GridCommit, StaleBasesRebaseOrConflict) {
    Store s;
    ASSERT_TRUE(s.apply(R"([{"op":"set_cell","rid":1,"col":"Qty","value":11}])"));  // seq 1
    ASSERT_TRUE(s.apply(R"([{"op":"set_cell","rid":2,"col":"Qty","value":22},{"op":"set_comment","rid":3,"col":"Name","comment":"c"}])"));

    // Other cells than the later commits wrote: committed on the head.
    auto ok = s.apply(R"([{"op":"set_cell","rid":4,"col":"Qty","value":44}])", 0);
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->version.seq, 3u);
    EXPECT_EQ(s.manifest().versions.back().base_seq, 0u);

    // Cells a later commit also wrote, whatever layer wrote them.
    auto cell = s.apply(R"([{"op":"set_cell","rid":3,"col":"Name","value":"x"},{"op":"set_style","rid":1,"col":"Qty","style":{"bold":true}},
                            {"op":"set_cell","rid":0,"col":"Qty","value":1}])",
                        0);
    ASSERT_FALSE(cell);
    ASSERT_TRUE(cell.error().is<ApplyError::StaleBase>());
    const auto& conflict = std::get<ApplyError::StaleBase>(cell.error().v).conflict;
    EXPECT_EQ(conflict.kind, ConflictKind::cell);
    EXPECT_EQ(conflict.your_base_seq, 0u);
    EXPECT_EQ(conflict.head_seq, 3u);
    ASSERT_EQ(conflict.cells.size(), 2u);
    EXPECT_EQ(conflict.cells[0].rid, 1);
    EXPECT_EQ(conflict.cells[0].column, "Qty");
    EXPECT_EQ(conflict.cells[0].server_seq, 1u);
    EXPECT_EQ(conflict.cells[0].column_id, derived_column_id(s.dir(), "Qty"));
    EXPECT_EQ(conflict.cells[1].rid, 3);
    EXPECT_EQ(conflict.cells[1].server_seq, 2u);
    EXPECT_EQ(cell.error().display(), "dataset changed underneath you: your base is seq 0, head is 3");

    // Anything but cell edits when stale, or a base ahead of the head: a version conflict.
    for (auto [mods, base] : std::vector<std::pair<std::string, std::uint64_t>>{
             {R"([{"op":"delete_row","rid":4}])", 1}, {R"([{"op":"set_cell","rid":4,"col":"Qty","value":1}])", 9}, {"[]", 2}}) {
        auto r = s.apply(mods, base);
        ASSERT_FALSE(r) << mods;
        ASSERT_TRUE(r.error().is<ApplyError::StaleBase>());
        EXPECT_EQ(std::get<ApplyError::StaleBase>(r.error().v).conflict, (Conflict{base, 3, ConflictKind::version, {}, false}));
    }
}

TEST(GridCommit, JournalHoldsTheCommitAndOldValues) {
    Store s;
    ASSERT_TRUE(s.apply(R"([{"op":"set_cell","rid":1,"col":"Qty","value":11},{"op":"delete_row","rid":2},
                             {"op":"append_row","values":{"Name":"a"}},{"op":"set_comment","rid":1,"col":"Name","comment":"hi"}])"));
    ASSERT_TRUE(s.apply(R"([{"op":"set_comment","rid":1,"col":"Name","comment":null},{"op":"rename","from":"Qty","to":"Amount"}])"));
    std::vector<std::string> lines;
    for (const auto& e : s.journal()) lines.push_back(journal_line(e));
    ASSERT_EQ(lines.size(), 8u);
    const std::string qty = derived_column_id(s.dir(), "Qty"), name = derived_column_id(s.dir(), "Name");
    EXPECT_TRUE(lines[0].starts_with(R"({"v":1,"seq":1,"idx":0,"kind":"commit","batch_id":"b0","origin":"ui","at":")")) << lines[0];
    auto ids = std::minmax(qty, name);
    EXPECT_TRUE(lines[0].ends_with(fmt::format(R"(","kinds":["cell_value","comment","row_append","row_delete"],"cols":["Qty","Name"],)"
                                               R"("column_ids":["{}","{}"],"events":4,"minted":1}})",
                                               ids.first, ids.second)))
        << lines[0];
    EXPECT_EQ(lines[1], fmt::format(R"({{"v":1,"seq":1,"idx":1,"kind":"cell_value","rid":1,"col":"Qty","column_id":"{}","old":10,"new":11}})", qty));
    EXPECT_EQ(lines[2], fmt::format(R"({{"v":1,"seq":1,"idx":2,"kind":"comment","rid":1,"col":"Name","column_id":"{}","new":"hi"}})", name));
    EXPECT_EQ(lines[3], R"({"v":1,"seq":1,"idx":3,"kind":"row_append","rid":5,"new":{"Name":"a"}})");
    EXPECT_EQ(lines[4], R"({"v":1,"seq":1,"idx":4,"kind":"row_delete","rid":2,"old":{"Name":"n2","Price":2.5,"Qty":20}})");
    EXPECT_EQ(lines[6], fmt::format(R"({{"v":1,"seq":2,"idx":1,"kind":"comment","rid":1,"col":"Name","column_id":"{}","old":"hi"}})", name));
    EXPECT_EQ(lines[7],
              fmt::format(R"({{"v":1,"seq":2,"idx":2,"kind":"rename","col":"Qty","column_id":"{}","col_display":"Amount","old":"Qty","new":"Amount"}})",
                          qty));
}

TEST(GridCommit, OldValuesComeFromTheNewestLayerOrTheBase) {
    Store s;
    ASSERT_TRUE(s.apply(R"([{"op":"set_cell","rid":1,"col":"Price","value":"9.75"},{"op":"append_row","values":{"Qty":3}}])"));
    ASSERT_TRUE(s.apply(R"([{"op":"set_cell","rid":1,"col":"Price","value":"8"},{"op":"set_cell","rid":5,"col":"Qty","value":4},
                             {"op":"set_cell","rid":5,"col":"Name","value":"z"},{"op":"set_cell","rid":2,"col":"Name","value":"q"}])"));
    std::vector<std::string> got;
    for (const auto& e : s.journal())
        if (e.seq == 2 && e.kind == JournalKind::cell_value)
            got.push_back(fmt::format("{}/{}: {} -> {}", *e.rid, *e.col, e.old ? e.old->dump() : "absent", e.new_->dump()));
    EXPECT_EQ(got, (std::vector<std::string>{R"(1/Price: 9.75 -> "8")", R"(2/Name: "n2" -> "q")", R"(5/Name: absent -> "z")",
                                             R"(5/Qty: 3 -> 4)"}));
}

TEST(GridCommit, MissingJournalIsBackfilledFromHistory) {
    Store s;
    ASSERT_TRUE(s.apply(R"([{"op":"append_row","values":{}},{"op":"append_row","values":{}}])"));
    std::filesystem::remove(journal_path(s.dir()));
    ASSERT_TRUE(s.apply(R"([{"op":"set_cell","rid":1,"col":"Qty","value":1}])"));
    auto events = s.journal();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].kind, JournalKind::legacy_commit);
    EXPECT_EQ(events[0].minted, 2u);
    EXPECT_EQ(events[0].kinds, (std::vector<std::string>{"append"}));
    EXPECT_EQ(events[1].kind, JournalKind::row_append);
    EXPECT_EQ(events[2].rid, 6);
    EXPECT_EQ(events[3].kind, JournalKind::commit);
    EXPECT_EQ(events[3].seq, 2u);
}

}  // namespace
}  // namespace korvane::browse
