#include "services/api/presence/presence.hpp"

#include <gtest/gtest.h>

#include "platform/env/fault_env.hpp"

namespace korvane::api::presence {
namespace {

using namespace std::chrono_literals;
namespace rec = platform::records;

EditTarget cell(std::int64_t rid, std::string col = "c1") { return CellTarget{rid, std::move(col)}; }

struct Registry : ::testing::Test {
    platform::env::FaultEnv clock;
    std::shared_ptr<EditPresence> p;
    PresenceKey ds{"ws1/sales"};
    Registry() {
        clock.set_now(std::chrono::system_clock::time_point{});
        p = EditPresence::create(clock);
    }
    EditingSnapshot set(std::int64_t user, std::string editor, EditTarget t, std::string label = "L") {
        auto r = p->set(ds, user, std::move(label), std::move(editor), std::move(t));
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : EditingSnapshot{};
    }
};

TEST(EditTargetRules, ValidateEachKind) {
    RangeActionTarget range{.action = EditRangeAction::fill, .column_ids = {"a"}, .row_count = 3};
    auto with = [&](auto f) {
        RangeActionTarget r = range;
        f(r);
        return EditTarget(r);
    };
    const std::string cell_bad = "cell edit target is invalid";
    const std::string formula_bad = "formula edit target is invalid";
    const std::string range_bad = "range edit target exceeds its bounds";
    struct Case {
        std::string name;
        EditTarget t;
        std::string refusal;  // empty: valid
    } cases[] = {
        {"cell", cell(0), ""},
        {"cell negative rid", cell(-1), cell_bad},
        {"cell empty column", cell(1, ""), cell_bad},
        {"cell 257-byte column", cell(1, std::string(257, 'c')), cell_bad},
        {"formula empty template", FormulaTarget{"c", std::nullopt, ""}, ""},
        {"formula empty column", FormulaTarget{"", 1, std::nullopt}, formula_bad},
        {"formula negative rid", FormulaTarget{"c", -2, std::nullopt}, formula_bad},
        {"formula long template", FormulaTarget{"c", std::nullopt, std::string(257, 't')}, formula_bad},
        {"range", range, ""},
        {"range 64 columns", with([](auto& r) { r.column_ids.assign(64, "c"); }), ""},
        {"range 65 columns", with([](auto& r) { r.column_ids.assign(65, "c"); }), range_bad},
        {"range no columns", with([](auto& r) { r.column_ids.clear(); }), range_bad},
        {"range 257-byte column", with([](auto& r) { r.column_ids = {std::string(257, 'c')}; }), range_bad},
        {"range 257 rids", with([](auto& r) { r.exact_rids = std::vector<std::int64_t>(257, 1); }), range_bad},
        {"range negative rid", with([](auto& r) { r.exact_rids = std::vector<std::int64_t>{-1}; }), range_bad},
        {"range zero rows", with([](auto& r) { r.row_count = 0; }), range_bad},
    };
    for (const auto& c : cases) {
        auto r = validate_edit_target(c.t);
        if (c.refusal.empty()) EXPECT_TRUE(r) << c.name;
        else EXPECT_EQ(r ? "" : r.error().message(), c.refusal) << c.name;
    }
}

TEST(EditTargetRules, JsonFormIsTaggedByKind) {
    EditorPresence e{.editor_id = "e1", .user_id = 2, .label = "Ann",
                     .target = FormulaTarget{"col", std::nullopt, "tpl"}};
    EXPECT_EQ(rec::write_json_record(e),
              R"({"editor_id":"e1","user_id":2,"label":"Ann","target":{"kind":"formula_target","column_id":"col","template_id":"tpl"}})");
    auto t = rec::read_json_record<EditTarget>(
        R"({"kind":"range_action","action":"paste","column_ids":["a"],"row_count":2,"truncated":false})");
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(std::get<RangeActionTarget>(*t).action, EditRangeAction::paste);
}

TEST_F(Registry, RevisionMovesOnlyOnVisibleChanges) {
    auto a = set(1, "e", cell(1));
    EXPECT_GE(a.revision, 1u);
    EXPECT_EQ(set(1, "e", cell(1)).revision, a.revision) << "same target and label: a plain renewal";
    auto b = set(1, "e", cell(1), "new label");
    EXPECT_GT(b.revision, a.revision);
    auto c = set(1, "e", cell(2), "new label");
    EXPECT_GT(c.revision, b.revision);
    EXPECT_EQ(c.total, 1u);
    EXPECT_FALSE(c.truncated);

    EXPECT_FALSE(p->clear(ds, 1, "nope"));
    EXPECT_TRUE(p->clear(ds, 1, "e"));
    auto d = p->expire_leases(ds);
    EXPECT_GT(d.revision, c.revision);
    EXPECT_EQ(d.total, 0u);

    auto unseen = p->expire_leases(PresenceKey{"never"});
    EXPECT_EQ(unseen.revision, 0u);
    EXPECT_EQ(unseen.total, 0u);
}

TEST_F(Registry, LeasesExpireAtTwentySecondsAndTouchRevivesThem) {
    set(1, "old", cell(1));
    clock.advance(100ms);
    set(2, "young", cell(2));
    clock.advance(19900ms);  // old: exactly 20 s; young: 19.9 s
    auto before = p->expire_leases(PresenceKey{"other"});
    (void)before;
    auto s = p->expire_leases(ds);
    ASSERT_EQ(s.editors.size(), 1u);
    EXPECT_EQ(s.editors[0].editor_id, "young");

    clock.advance(1h);
    EXPECT_TRUE(p->touch(ds, 2, "young")) << "touch runs no expiry and revives a stale lease";
    EXPECT_EQ(p->expire_leases(ds).total, 1u);
    EXPECT_FALSE(p->touch(ds, 2, "gone"));
}

TEST_F(Registry, SetThatExpiresOthersButOnlyRenewsKeepsTheRevision) {
    set(1, "mine", cell(1));
    clock.advance(5s);
    auto r = set(2, "theirs", cell(2)).revision;
    clock.advance(10s);
    EXPECT_EQ(set(1, "mine", cell(1)).revision, r);
    clock.advance(10s);  // theirs is 20 s old now, mine 10 s
    auto s = set(1, "mine", cell(1));
    EXPECT_EQ(s.revision, r) << "expiry inside set gives no new revision by itself";
    EXPECT_EQ(s.total, 1u);
    EXPECT_GT(p->clear(ds, 1, "mine") ? p->expire_leases(ds).revision : 0u, r);
}

TEST_F(Registry, CapsRefuseNewLeasesButNeverRenewals) {
    for (int i = 0; i < 16; ++i) set(7, "e" + std::to_string(i), cell(i));
    auto refused = p->set(ds, 7, "L", "e16", cell(99));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), user_cap_code);
    EXPECT_TRUE(p->set(ds, 7, "L", "e3", cell(1000))) << "retargeting an existing lease";

    clock.advance(20s);
    EXPECT_TRUE(p->set(ds, 7, "L", "e16", cell(99))) << "expired leases make room";

    auto other = PresenceKey{"big"};
    for (int u = 0; u < 16; ++u) {
        for (int e = 0; e < 16; ++e) ASSERT_TRUE(p->set(other, 100 + u, "L", std::to_string(e), cell(e)));
    }
    auto full = p->set(other, 1, "L", "x", cell(1));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().code(), dataset_cap_code);

    auto bad = p->set(ds, 7, "L", std::string(129, 'e'), cell(1));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "editor_id must contain 1..128 bytes");
    EXPECT_FALSE(p->set(ds, 7, "L", "", cell(1)));
    auto badt = p->set(ds, 7, "L", "e", cell(-1));
    ASSERT_FALSE(badt);
    EXPECT_EQ(badt.error().message(), "cell edit target is invalid");
}

TEST_F(Registry, SnapshotOrdersByUserThenEditorBytes) {
    set(10, "a", cell(1));
    set(2, "z", cell(1));
    set(2, "b", cell(1));
    set(2, "B", cell(1));
    auto s = p->expire_leases(ds);
    std::vector<std::pair<std::int64_t, std::string>> order;
    for (const auto& e : s.editors) order.emplace_back(e.user_id, e.editor_id);
    EXPECT_EQ(order, (std::vector<std::pair<std::int64_t, std::string>>{{2, "B"}, {2, "b"}, {2, "z"}, {10, "a"}}));
    EXPECT_EQ(p->clear_user(ds, 2), 3u);
    EXPECT_EQ(p->clear_user(ds, 2), 0u);
}

TEST_F(Registry, ViewersCountRegistrationsAndExpireAtFortyFiveSeconds) {
    auto g1 = p->register_viewer(ds, 5, "Eve");
    auto g2 = p->register_viewer(ds, 5, "Other label");
    auto g3 = p->register_viewer(ds, 3, "Bob");
    EXPECT_EQ(p->touch_viewers(ds, 5), (std::vector<PresenceViewer>{{3, "Bob"}, {5, "Eve"}}));
    g1.release();
    EXPECT_EQ(p->touch_viewers(ds, 5).size(), 2u);
    g2.release();
    EXPECT_EQ(p->touch_viewers(ds, 3), (std::vector<PresenceViewer>{{3, "Bob"}}));

    clock.advance(45s);
    EXPECT_TRUE(p->touch_viewers(ds, 99).empty()) << "stale even while its guard is held";
    // A new registration after expiry is not undone by the stale guard.
    auto g4 = p->register_viewer(ds, 3, "Bob again");
    g3.release();
    EXPECT_EQ(p->touch_viewers(ds, 3), (std::vector<PresenceViewer>{{3, "Bob again"}}));
    {
        ViewerGuard moved = std::move(g4);
    }
    EXPECT_TRUE(p->touch_viewers(ds, 3).empty());
}

}  // namespace
}  // namespace korvane::api::presence
