#include "services/api/shared_records.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace korvane::api {
namespace {

namespace records = platform::records;

struct Condition {
    Operator op = Operator::eq;
};
KORVANE_RECORD(Condition, "Condition", skip_unknown, field("operator", &Condition::op))

TEST(SharedRecords, SnapshotBudgetTakesWholeWritesOnly) {
    SnapshotByteBudget budget(10);
    ASSERT_TRUE(budget.take(4));
    auto over = budget.take(7);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "snapshot file byte limit exceeded");
    EXPECT_EQ(budget.left(), 6u);  // the refused write took nothing
    ASSERT_TRUE(budget.take(6));
    EXPECT_EQ(budget.left(), 0u);
    EXPECT_TRUE(budget.take(0));
    EXPECT_FALSE(budget.take(1));
    EXPECT_EQ(snapshot_error(Error("disk full")).message(), "snapshot: disk full");
    EXPECT_EQ(formula_calculation_state_text("c7", "Running"), "formula calculation c7 is Running");
}

TEST(SharedRecords, HeatmapBodyWritesNonFiniteAsNull) {
    HeatmapResult r{{{"r1", "Row 1"}}, {{"c1", "A"}, {"c2", "B"}, {"c3", "C"}},
                    {{1.5, std::nullopt, std::numeric_limits<double>::quiet_NaN()}}, true};
    EXPECT_EQ(heatmap_json(r).dump(),
              R"({"rows":[{"id":"r1","label":"Row 1"}],"columns":[{"id":"c1","label":"A"},{"id":"c2","label":"B"},)"
              R"({"id":"c3","label":"C"}],"cells":[[1.5,null,null]],"truncated":true})");
}

TEST(SharedRecords, SharingBodiesAndOperators) {
    auto ok = records::read_json_record<CreateGrantReq>(R"({"email":"a@b.c","role":"viewer","extra":1})");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_FALSE(ok->can_export);
    EXPECT_FALSE(records::read_json_record<CreateMemberReq>(R"({"email":"a@b.c"})"));
    EXPECT_FALSE(records::read_json_record<PutFilterPresetShareReq>(R"({"email":"a","email":"b","role":"r"})"));

    auto finite = records::read_json_record<Condition>(R"({"operator":"is_finite"})");
    ASSERT_TRUE(finite);
    EXPECT_EQ(finite->op, Operator::is_finite);
    EXPECT_EQ(records::write_json_record(Condition{Operator::starts_with}), R"({"operator":"starts_with"})");
    EXPECT_FALSE(records::read_json_record<Condition>(R"({"operator":"between"})"));
    EXPECT_EQ(records::write_json_record(AuditListResp{}), R"({"events":[]})");
    EXPECT_EQ(type_family_name(TypeFamily::boolean), "Bool");
    EXPECT_EQ(type_family_name(TypeFamily::temporal), "Temporal");
}

}  // namespace
}  // namespace korvane::api
