// The batch and answer records through the shared codec: text in, compact text or error out.
#include <gtest/gtest.h>

#include "services/browse/core/batch_records.hpp"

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

struct Case {
    std::string in;
    std::string want;
};

template <class T>
void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(round_trip<T>(c.in), c.want) << c.in;
}

TEST(BatchRecords, ApplyReq) {
    run<ApplyReq>({
        {R"({"mods":[],"batch_id":"b","base_seq":3})", R"({"base_seq":3,"batch_id":"b","mods":[]})"},
        {R"({"base_seq":3,"batch_id":"b","mods":[],"actor_user_id":null,"actor_label":null,"origin":null,"x":{"y":[1]}})",
         R"({"base_seq":3,"batch_id":"b","mods":[]})"},
        {R"({"base_seq":3,"batch_id":"b","mods":[{"op":"delete_row","rid":4}],"actor_user_id":-7,"actor_label":"Ann","origin":"merge_repin"})",
         R"({"base_seq":3,"batch_id":"b","mods":[{"op":"delete_row","rid":4}],"actor_user_id":-7,"actor_label":"Ann","origin":"merge_repin"})"},
        {R"({"base_seq":3,"batch_id":"b"})", "missing field `mods`"},
        {R"({"mods":[]})", "missing field `base_seq`"},
        {R"({"base_seq":3,"base_seq":4,"batch_id":"b","mods":[]})", "duplicate field `base_seq`"},
        {R"({"base_seq":-1,"batch_id":"b","mods":[]})", "base_seq: invalid value: integer `-1`, expected u64"},
        {R"({"base_seq":1.5,"batch_id":"b","mods":[]})", "base_seq: invalid type: floating point `1.5`, expected u64"},
        {R"({"base_seq":1,"batch_id":"b","mods":[],"origin":"paste"})",
         "origin.paste: unknown variant `paste`, expected one of `ui`, `fill`, `recalc`, `import`, `materialize`, `clear_formulas`, "
         "`restore_value`, `replace`, `merge_repin`, `merge_materialize`"},
    });
}

TEST(BatchRecords, VersionAndBatchResult) {
    run<Version>({
        {R"({"seq":5,"base_version":1})", R"({"seq":5,"base_version":1})"},
        {R"([5,4294967295])", R"({"seq":5,"base_version":4294967295})"},
        {R"({"seq":5,"base_version":4294967296})", "base_version: invalid value: integer `4294967296`, expected u32"},
        {R"({"seq":-1,"base_version":1})", "seq: invalid value: integer `-1`, expected u64"},
        {R"({"seq":5})", "missing field `base_version`"},
        {R"([5])", "invalid length 1, expected struct Version with 2 elements"},
    });
    run<BatchResult>({
        {R"({"version":{"seq":2,"base_version":1},"minted_rids":[]})", R"({"version":{"seq":2,"base_version":1},"minted_rids":[]})"},
        {R"([[2,1],[7,8]])", R"({"version":{"seq":2,"base_version":1},"minted_rids":[7,8]})"},
        {R"({"version":{"seq":2,"base_version":1},"minted_rids":[1],"formula_invalidation":{"head_seq":2,"calculation_revision":0,"scope":"all"}})",
         R"({"version":{"seq":2,"base_version":1},"minted_rids":[1],"formula_invalidation":{"head_seq":2,"calculation_revision":0,"scope":"all"}})"},
        {R"({"version":{"seq":2,"base_version":1}})", "missing field `minted_rids`"},
        {R"([[2,1]])", "invalid length 1, expected struct BatchResult with 3 elements"},
    });
}

TEST(BatchRecords, ConflictAndConflictCell) {
    run<Conflict>({
        {R"({"your_base_seq":4,"head_seq":7})", R"({"your_base_seq":4,"head_seq":7,"kind":"version","cells":[],"conflicts_truncated":false})"},
        {R"([4,7,"cell",[[3,"A","col_a",6]],true])",
         R"({"your_base_seq":4,"head_seq":7,"kind":"cell","cells":[{"rid":3,"column":"A","column_id":"col_a","server_seq":6}],"conflicts_truncated":true})"},
        {R"([4])", "invalid length 1, expected struct Conflict with 5 elements"},
        {R"({"your_base_seq":4,"head_seq":7,"kind":"row"})", "kind.row: unknown variant `row`, expected `version` or `cell`"},
    });
    run<ConflictCell>({
        {R"({"rid":3,"column":"A","column_id":"c"})", "missing field `server_seq`"},
        {R"([3,"A","c"])", "invalid length 3, expected struct ConflictCell with 4 elements"},
    });
}

TEST(BatchRecords, ApplyErrorTexts) {
    EXPECT_EQ(ApplyError::stale(Conflict{4, 7}).display(), "dataset changed underneath you: your base is seq 4, head is 7");
    EXPECT_EQ((ApplyError{ApplyError::IdempotencyMismatch{"b1", 3}}).display(), "batch 'b1' was already committed (seq 3) with different edits");
    EXPECT_EQ((ApplyError{ApplyError::MaterializationBusy{{"A", "B"}}}).display(),
              "formula materialization is committing columns A, B; retry shortly");
}

}  // namespace
}  // namespace korvane::browse
