#include <gtest/gtest.h>

#include "services/api/identity/admin_test_support.hpp"

namespace korvane::api::identity {
namespace {

using namespace std::chrono_literals;
using testing::AdminStoreTest;

TEST(AuditSchema, FirstSegmentPicksTheLedgerSchema) {
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"auth.login.failed", "auth_event"}, {"user.role_assign", "auth_event"}, {"users", "auth_event"},
        {"session.x", "auth_event"},         {"password.reset", "auth_event"},   {"pat.create", "auth_event"},
        {"dataset.rename", "dataset_event"}, {"workspace.share.grant", "dataset_event"},
        {"grid.edit", "grid_event"},         {"tools.run", "tool_run_event"},    {"tool", "tool_run_event"},
        {"mail.outbox.retried", "service_event"}, {"services.x", "service_event"},
        {"role.create", std::nullopt},       {"workspaces.x", std::nullopt},     {"Dataset.rename", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [action, schema] : cases) EXPECT_EQ(audit_event_schema(action), schema) << action;
}

TEST(AuditSchema, MirroredEventCarriesTheEntry) {
    auto e = audit_ledger_event(AuditEntry::make(7, "dataset.rename", "dataset:42").with_detail({{"to", "b"}}), 5);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->level, event_log::EventLevel::Info);
    EXPECT_EQ(e->event, "dataset.rename");
    EXPECT_EQ(e->message, "dataset.rename dataset:42");
    EXPECT_EQ(e->dataset_id, 42);
    EXPECT_EQ(e->actor_user_id, 7);
    EXPECT_EQ(e->resource, "dataset:42");
    EXPECT_EQ(e->target_schema, "dataset_event");
    ASSERT_TRUE(e->detail);
    EXPECT_EQ(nlohmann::json::parse(*e->detail), (nlohmann::json{{"audit_id", 5}, {"audit_detail", {{"to", "b"}}}}));

    auto letters = audit_ledger_event(AuditEntry::make(7, "dataset.rename", "dataset:abc"), 6);
    ASSERT_TRUE(letters);
    EXPECT_FALSE(letters->dataset_id);
    auto denied = audit_ledger_event(AuditEntry{std::nullopt, "auth.login.denied", std::nullopt, std::nullopt}, 7);
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->level, event_log::EventLevel::Warn);
    EXPECT_EQ(denied->message, "auth.login.denied");
    EXPECT_FALSE(audit_ledger_event(AuditEntry::make(7, "role.create", "role:1"), 8));
}

class AuditTest : public AdminStoreTest {};

TEST_F(AuditTest, ListingIsNewestFirstFilteredByPrefix) {
    for (const char* action : {"dataset.rename", "user.role_assign", "dataset.share.grant", "datasets.other"}) {
        ASSERT_TRUE(db_.insert_audit(AuditEntry::make(1, action, "dataset:1")));
    }
    auto actions = [&](std::optional<std::string> prefix, std::int64_t limit) {
        std::vector<std::string> out;
        auto rows = db_.list_audit(prefix, limit);
        EXPECT_TRUE(rows);
        for (const auto& e : *rows) out.push_back(e.action);
        return out;
    };
    EXPECT_EQ(actions(std::string("dataset."), 10), (std::vector<std::string>{"dataset.share.grant", "dataset.rename"}));
    EXPECT_EQ(actions(std::string("DATASET."), 10), (std::vector<std::string>{"dataset.share.grant", "dataset.rename"}));
    EXPECT_EQ(actions(std::nullopt, 10).size(), 4u);
    EXPECT_EQ(actions(std::nullopt, 0), std::vector<std::string>{"datasets.other"});
    EXPECT_EQ(actions(std::nullopt, -5), std::vector<std::string>{"datasets.other"});
}

TEST_F(AuditTest, StoredRowsReadBackLeniently) {
    auto id = db_.insert_audit(AuditEntry{std::nullopt, "auth.logout", std::nullopt, nlohmann::json{{"a", 1}}});
    ASSERT_TRUE(id);
    ASSERT_TRUE(db_.insert_audit(AuditEntry::make(3, "grid.edit", "dataset:9")));
    exec("UPDATE audit_log SET detail_json='{not json' WHERE id=2");
    auto rows = db_.list_audit(std::nullopt, 10);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(platform::records::write_json_record((*rows)[0]),
              R"({"id":2,"ts":"2030-01-01T00:00:00Z","actor_user_id":3,"action":"grid.edit","resource":"dataset:9"})");
    EXPECT_EQ(platform::records::write_json_record((*rows)[1]),
              R"({"id":1,"ts":"2030-01-01T00:00:00Z","action":"auth.logout","detail":{"a":1}})");
}

TEST_F(AuditTest, PurgeDeletesEntriesOlderThanTheRetention) {
    ASSERT_TRUE(db_.insert_audit(AuditEntry::make(1, "a.old", "x")));
    advance(std::chrono::days(20));
    ASSERT_TRUE(db_.insert_audit(AuditEntry::make(1, "a.mid", "x")));
    advance(std::chrono::days(9) + 23h);
    ASSERT_TRUE(db_.insert_audit(AuditEntry::make(1, "a.new", "x")));
    EXPECT_EQ(*db_.purge_audit_older_than(30), 0u);  // the oldest is 29 days 23 hours old
    advance(1h + 1us);
    EXPECT_EQ(*db_.purge_audit_older_than(30), 1u);
    // Retention 0 counts as one day.
    EXPECT_EQ(*db_.purge_audit_older_than(0), 1u);
    EXPECT_EQ(text("SELECT group_concat(action) FROM audit_log"), "a.new");
    for (std::int64_t days : {std::int64_t{1'000'000}, std::numeric_limits<std::int64_t>::max()}) {
        EXPECT_EQ(*db_.purge_audit_older_than(days), 0u) << days;
    }
}

}  // namespace
}  // namespace korvane::api::identity
