#include "services/api/db/db.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "services/api/db/schema.hpp"

namespace korvane::api::db {
namespace {

namespace fs = std::filesystem;

class DbTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kv_metastore_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Builds a file with the sqlite3 command-line tool, as an older program would have left it.
    fs::path sqlite3_fixture(const std::string& name, const std::string& sql_text) {
        const fs::path sql = dir_ / (name + ".sql");
        std::ofstream(sql) << sql_text;
        const fs::path db = dir_ / name;
        const std::string cmd = "sqlite3 -bail '" + db.string() + "' < '" + sql.string() + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return db;
    }
    static std::string testdata(const std::string& name) {
        std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/src/services/api/db/testdata/" + name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir_;
};

Db open_ok(const fs::path& path) {
    auto db = Db::open(path);
    EXPECT_TRUE(db) << (db ? "" : db.error().chain_text());
    return db ? *db : Db();
}

// Whole-file picture: every schema object and every row of every table, as text.
std::map<std::string, std::string> snapshot(const Db& db) {
    return db
        .with([](Connection& c) -> Result<std::map<std::string, std::string>> {
            std::map<std::string, std::string> out;
            std::vector<std::string> tables;
            {
                KV_TRY(auto st, c.prepare("SELECT type, name, sql FROM sqlite_master ORDER BY type, name"));
                while (*st.step()) {
                    out["schema " + st.text(0) + " " + st.text(1)] = st.text(2);
                    if (st.text(0) == "table") tables.push_back(st.text(1));
                }
            }
            for (const auto& t : tables) {
                KV_TRY(auto st, c.prepare("SELECT * FROM \"" + t + "\" ORDER BY rowid"));
                std::string rows;
                while (*st.step()) {
                    for (int i = 0; i < st.column_count(); ++i) rows += (st.is_null(i) ? "NULL" : st.text(i)) + "|";
                    rows += "\n";
                }
                out["rows " + t] = rows;
            }
            return out;
        })
        .value();
}

std::int64_t count(const Db& db, const std::string& sql) {
    return db.with([&](Connection& c) { return c.query_value<std::int64_t>(sql); }).value().value_or(-1);
}

std::vector<std::string> column_of(const Db& db, const std::string& sql) {
    return db
        .with([&](Connection& c) -> Result<std::vector<std::string>> {
            std::vector<std::string> out;
            KV_TRY(auto st, c.prepare(sql));
            while (*st.step()) {
                std::string row;
                for (int i = 0; i < st.column_count(); ++i) {
                    if (i) row += "|";
                    row += st.is_null(i) ? "NULL" : st.text(i);
                }
                out.push_back(row);
            }
            return out;
        })
        .value();
}

TEST_F(DbTest, FreshOpenCreatesDirectoriesAndWholeSchemaAndReopenChangesNothing) {
    const fs::path path = dir_ / "a" / "b" / "korvane.db";
    Db db = open_ok(path);
    ASSERT_TRUE(db.valid());
    ASSERT_TRUE(db.migrate());
    EXPECT_EQ(count(db, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(db.with([](Connection& c) { return c.query_value<std::string>("PRAGMA journal_mode"); })->value(), "wal");

    for (const char* table :
         {"datasets", "data_source_profiles", "source_import_jobs", "runtime_settings", "update_settings", "services",
          "chats", "chat_messages", "insights", "workspaces", "dataset_grants", "dataset_user_limits",
          "dataset_user_hidden_columns", "dataset_user_edit_rows", "dataset_user_edit_columns", "dataset_user_mask_rows",
          "dataset_user_mask_columns", "dataset_user_mask_rules", "dataset_user_mask_rule_rows",
          "dataset_user_mask_rule_columns", "workspace_members", "reference_catalogs", "reference_bindings_index",
          "grid_filter_presets", "grid_filter_preset_revisions", "grid_filter_preset_acl", "dataset_combine_presets",
          "dataset_lineage_edges", "tool_jobs", "tool_settings", "workspace_import_type_rule_settings",
          "implementation_plans", "implementation_plan_revisions"}) {
        EXPECT_TRUE(db.with([&](Connection& c) { return table_exists(c, table); }).value()) << table;
    }
    for (const char* index :
         {"ix_datasets_owner", "ux_datasets_owner_name", "ix_datasets_workspace_id", "ux_workspaces_owner_slug",
          "ux_workspaces_owner_name", "ix_chats_runspace_id", "ix_insights_workspace_id", "ix_chat_messages_chat",
          "ix_implementation_plan_revisions_plan"}) {
        EXPECT_EQ(count(db, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='") + index +
                                "'"),
                  1)
            << index;
    }
    for (const char* column : {"origin_json", "owner_user_id", "parent_dataset_id", "fork_seq"}) {
        EXPECT_TRUE(db.with([&](Connection& c) { return table_has_column(c, "datasets", column); }).value()) << column;
    }
    // Name uniqueness lives only in the indexes.
    for (const char* table : {"datasets", "workspaces"}) {
        const auto sql = column_of(db, std::string("SELECT sql FROM sqlite_master WHERE name='") + table + "'");
        EXPECT_EQ(sql.at(0).find("UNIQUE"), std::string::npos) << table;
    }
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM datasets"), 0);  // never seeded by the open

    const auto before = snapshot(db);
    db = Db();
    Db again = open_ok(path);
    ASSERT_TRUE(again.migrate());
    EXPECT_EQ(snapshot(again), before);
}

TEST_F(DbTest, OpenErrorsCarryTheirContext) {
    std::ofstream(dir_ / "file") << "x";
    auto under_file = Db::open(dir_ / "file" / "sub" / "korvane.db");
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().message(), "create " + (dir_ / "file" / "sub").string());

    fs::create_directories(dir_ / "a_directory.db");
    auto directory = Db::open(dir_ / "a_directory.db");
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message(), "open sqlite at " + (dir_ / "a_directory.db").string());

    // SQLite opens lazily: a file that is not a database fails at the first schema step.
    std::ofstream(dir_ / "garbage.db") << std::string(4096, 'g');
    auto garbage = Db::open(dir_ / "garbage.db");
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().kind(), ErrorKind::Corruption);
}

TEST_F(DbTest, LegacyGroupFileUpgradesKeepingEveryReferencingRow) {
    const fs::path path = sqlite3_fixture("legacy.db", testdata("legacy_groups.sql"));
    // Rows that hang off datasets and workspaces through cascading foreign keys.
    const std::vector<std::string> kept = {
        "SELECT dataset_id, user_id, revision, mask_mode FROM dataset_user_limits ORDER BY 1, 2",
        "SELECT * FROM dataset_user_hidden_columns ORDER BY 1, 2, 3",
        "SELECT * FROM dataset_user_mask_rows ORDER BY 1, 2, 3",
        "SELECT * FROM dataset_user_mask_columns ORDER BY 1, 2, 3",
        "SELECT * FROM workspace_import_type_rule_settings ORDER BY 1",
        "SELECT id, workspace_id, chat_id, title FROM implementation_plans ORDER BY 1",
        "SELECT plan_id, revision, content_markdown FROM implementation_plan_revisions ORDER BY 1, 2",
        "SELECT * FROM workspace_folders ORDER BY 1",
    };
    std::map<std::string, std::vector<std::string>> original;
    {
        Db raw = Db::wrap(*Connection::open(path.string(), {.foreign_keys = false}));
        for (const auto& q : kept) original[q] = column_of(raw, q);
    }

    Db db = open_ok(path);
    ASSERT_TRUE(db.backfill_owner(1));
    ASSERT_TRUE(db.migrate()) << db.migrate().error().chain_text();

    for (const auto& q : kept) EXPECT_EQ(column_of(db, q), original[q]) << q;
    EXPECT_EQ(count(db, "PRAGMA foreign_keys"), 1);
    EXPECT_TRUE(column_of(db, "PRAGMA foreign_key_check").empty());

    // Both tables rebuilt without their column-level UNIQUE; the group machinery is gone.
    for (const char* table : {"datasets", "workspaces"}) {
        const auto sql = column_of(db, std::string("SELECT sql FROM sqlite_master WHERE name='") + table + "'");
        EXPECT_EQ(sql.at(0).find("UNIQUE"), std::string::npos) << table;
    }
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('workspace_datasets', 'dataset_groups', "
                        "'dataset_group_members', 'workspace_groups', 'datasets_new', 'workspaces_new', "
                        "'ix_datasets_group_name', 'ix_chats_dataset_group')"),
              0);
    for (auto [table, column] : {std::pair{"datasets", "group_name"}, {"chats", "dataset_group"},
                                 {"workspaces", "kind"}, {"workspaces", "is_default"}}) {
        EXPECT_FALSE(db.with([&](Connection& c) { return table_has_column(c, table, column); }).value()) << column;
    }

    // Slugs given at open are unique over all owners; then the groups became workspaces of owner 1.
    EXPECT_EQ(column_of(db, "SELECT id, name, owner_user_id, slug, storage_subdir, description FROM workspaces "
                            "ORDER BY id"),
              (std::vector<std::string>{
                  "10|Sales Team|1|sales-team|sales-team|first",
                  "11|sales team|1|sales-team-2|sales-team-2|NULL",
                  "12|Отчёты|1|workspace|workspace|NULL",
                  "13|SALES!|1|sales|sales|NULL",
                  "21|Sales|1|sales-2|sales-2|Auto-created from dataset group 'Sales'",
                  "22|Default|1|default|default|Auto-created from datasets without a group label",
              }));
    // customers: its link without a time beats its group's link; loose: no group, no link.
    EXPECT_EQ(column_of(db, "SELECT id, name, workspace_id, owner_user_id FROM datasets ORDER BY id"),
              (std::vector<std::string>{"1|orders|21|1", "2|customers|11|1", "3|misc|22|1", "4|loose|NULL|1",
                                        "5|linked|12|1"}));
    EXPECT_EQ(column_of(db, "SELECT id, workspace_id FROM chats ORDER BY id"),
              (std::vector<std::string>{"1|21", "2|22"}));

    // Exporter rows become viewers that may export; the others get the right of their role.
    const std::vector<std::string> normalised = {"2|viewer|0", "3|viewer|1", "4|editor|1", "5|admin|1"};
    EXPECT_EQ(column_of(db, "SELECT grantee_user_id, role, can_export FROM dataset_grants ORDER BY 1"), normalised);
    EXPECT_EQ(column_of(db, "SELECT member_user_id, role, can_export FROM workspace_members ORDER BY 1"),
              std::vector<std::string>(normalised.begin(), normalised.begin() + 3));

    // The single rectangle became rule 'legacy-rectangle' of the masked user only.
    EXPECT_EQ(column_of(db, "SELECT dataset_id, user_id, rule_id, rule_order, mode FROM dataset_user_mask_rules"),
              (std::vector<std::string>{"1|2|legacy-rectangle|0|rectangle"}));
    EXPECT_EQ(column_of(db, "SELECT dataset_id, user_id, rule_id, row_id FROM dataset_user_mask_rule_rows ORDER BY 4"),
              (std::vector<std::string>{"1|2|legacy-rectangle|100", "1|2|legacy-rectangle|101"}));
    EXPECT_EQ(column_of(db, "SELECT column_id FROM dataset_user_mask_rule_columns"),
              (std::vector<std::string>{"c_amount"}));
    EXPECT_EQ(column_of(db, "SELECT edit_mode FROM dataset_user_limits ORDER BY 1"),
              (std::vector<std::string>{"full", "full"}));

    // The insight kept as a workspace row moved with its id and follows its dataset's workspace.
    EXPECT_EQ(column_of(db, "SELECT id, name, is_default, config_json, dataset_id, workspace_id, owner_user_id, "
                            "created_at FROM insights"),
              (std::vector<std::string>{"20|Revenue chart|1|{\"chart\":\"bar\"}|1|21|1|2023-02-01T00:00:00+00:00"}));

    // Per-owner names now: another owner may reuse a name, the same owner may not.
    EXPECT_TRUE(db.with([](Connection& c) {
        return c.exec("INSERT INTO datasets (name, path, created_at, owner_user_id) VALUES ('orders', '/x', 't', 2)");
    }));
    EXPECT_FALSE(db.with([](Connection& c) {
        return c.exec("INSERT INTO datasets (name, path, created_at, owner_user_id) VALUES ('orders', '/x', 't', 1)");
    }));

    // A second start finds nothing to do.
    const auto before = snapshot(db);
    db = Db();
    Db again = open_ok(path);
    ASSERT_TRUE(again.backfill_owner(1));
    ASSERT_TRUE(again.migrate());
    EXPECT_EQ(snapshot(again), before);
}

TEST_F(DbTest, FailedRebuildRollsBackAndTurnsForeignKeysBackOn) {
    const fs::path path = sqlite3_fixture("legacy.db", testdata("legacy_groups.sql"));
    Db db = open_ok(path);
    ASSERT_TRUE(db.backfill_owner(1));
    ASSERT_TRUE(db.migrate_dataset_groups_to_workspaces());
    // A view in the staging table's place makes the rebuild fail half-way.
    ASSERT_TRUE(db.with([](Connection& c) { return c.exec_batch("CREATE VIEW workspaces_new AS SELECT 1"); }));
    const auto before = snapshot(db);

    auto failed = db.drop_dataset_groups();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().chain_text().find("workspaces_new"), std::string::npos);
    EXPECT_EQ(snapshot(db), before);  // group columns and tables too: one transaction
    EXPECT_EQ(count(db, "PRAGMA foreign_keys"), 1);
    EXPECT_TRUE(db.with([](Connection& c) { return c.autocommit(); }));

    ASSERT_TRUE(db.with([](Connection& c) { return c.exec_batch("DROP VIEW workspaces_new"); }));
    ASSERT_TRUE(db.migrate());
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM workspace_folders"), 3);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM implementation_plans"), 2);
}

TEST_F(DbTest, StrandedDatasetsStagingTableIsRecoveredOrDropped) {
    struct Case {
        const char* name;
        const char* staged_rows;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"with_rows", "INSERT INTO datasets_new (id, name, path, created_at) VALUES (7, 'staged', '/s', 't');",
         {"7|staged"}},
        {"empty", "", {"1|live"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Irregular spacing around the old UNIQUE is still the old layout.
        const fs::path path = sqlite3_fixture(std::string(tc.name) + ".db",
                                              std::string("CREATE TABLE datasets (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                                          "name   TEXT\n NOT  NULL\tUNIQUE, path TEXT NOT NULL, "
                                                          "format TEXT NOT NULL DEFAULT 'parquet', notes TEXT, "
                                                          "created_at TEXT NOT NULL);"
                                                          "INSERT INTO datasets (id, name, path, created_at) VALUES "
                                                          "(1, 'live', '/l', 't');"
                                                          "CREATE TABLE datasets_new (id INTEGER PRIMARY KEY, name TEXT, "
                                                          "path TEXT, format TEXT NOT NULL DEFAULT 'parquet', notes TEXT, "
                                                          "workspace_id INTEGER, created_at TEXT, owner_user_id INTEGER, "
                                                          "parent_dataset_id INTEGER, fork_seq INTEGER, origin_json TEXT);") +
                                                  tc.staged_rows);
        Db db = open_ok(path);
        ASSERT_TRUE(db.migrate()) << db.migrate().error().chain_text();
        EXPECT_EQ(column_of(db, "SELECT id, name FROM datasets"), tc.expected);
        EXPECT_FALSE(db.with([](Connection& c) { return table_exists(c, "datasets_new"); }).value());
        const auto sql = column_of(db, "SELECT sql FROM sqlite_master WHERE name='datasets'");
        EXPECT_EQ(sql.at(0).find("UNIQUE"), std::string::npos);
    }
}

TEST_F(DbTest, InsightWorkspacesCopyOnceEvenAfterTheirColumnsWereDropped) {
    // A start that stopped after the ownership step: kind is still there, is_default and config_json not.
    const fs::path path = sqlite3_fixture(
        "half.db",
        "CREATE TABLE workspaces (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, kind TEXT, "
        "dataset_id INTEGER, dataset_path TEXT, description TEXT, owner_user_id INTEGER, slug TEXT, storage_subdir TEXT, "
        "archived_at TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
        "INSERT INTO workspaces (id, name, kind, dataset_path, slug, created_at, updated_at) VALUES "
        "(1, 'Work', 'workspace', NULL, 'work', 'c', 'u'), (2, 'Chart', 'insights', '/p.parquet', 'chart', 'c2', 'u2'), "
        "(3, 'Old', 'insights', NULL, 'old', 'c3', 'u3');"
        "CREATE TABLE insights (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, is_default INTEGER NOT NULL "
        "DEFAULT 0, config_json TEXT NOT NULL DEFAULT '{}', dataset_id INTEGER NULL, dataset_path TEXT NULL, "
        "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, UNIQUE (name));"
        "INSERT INTO insights (id, name, config_json, created_at, updated_at) VALUES (3, 'Old', '{\"k\":1}', 'a', 'b');");
    Db db = open_ok(path);
    EXPECT_EQ(column_of(db, "SELECT id, name, is_default, config_json, dataset_path, created_at FROM insights ORDER BY id"),
              (std::vector<std::string>{"2|Chart|0|{}|/p.parquet|c2", "3|Old|0|{\"k\":1}|NULL|a"}));
    EXPECT_EQ(column_of(db, "SELECT id FROM workspaces"), (std::vector<std::string>{"1"}));
}

TEST_F(DbTest, WorkspaceSlugs) {
    const std::pair<const char*, const char*> cases[] = {
        {"Sales Team", "sales-team"}, {"  --Q3 / 2024 Report!! ", "q3-2024-report"}, {"Отчёты", "workspace"},
        {"Отчёт 2024", "2024"},        {"", "workspace"},                            {"ABC_def", "abc-def"},
        {"Café", "caf"},
    };
    for (const auto& [name, slug] : cases) EXPECT_EQ(workspace_slug(name), slug) << name;
}

TEST_F(DbTest, ColumnChecksAreExactAndMissingTablesHaveNoColumns) {
    Db db = Db::wrap(*Connection::open((dir_ / "c.db").string()));
    ASSERT_TRUE(db.with([](Connection& c) { return c.exec_batch("CREATE TABLE t (Name TEXT); CREATE VIEW v AS SELECT 1 AS x"); }));
    auto has = [&](const char* table, const char* column) {
        return db.with([&](Connection& c) { return table_has_column(c, table, column); }).value();
    };
    EXPECT_TRUE(has("t", "Name"));
    EXPECT_FALSE(has("t", "name"));
    EXPECT_FALSE(has("missing", "Name"));
    EXPECT_TRUE(db.with([](Connection& c) { return table_exists(c, "t"); }).value());
    EXPECT_FALSE(db.with([](Connection& c) { return table_exists(c, "v"); }).value());
}

TEST_F(DbTest, SchemaExportListsObjectsByKindThenName) {
    Db db = open_ok(dir_ / "korvane.db");
    ASSERT_TRUE(db.with([](Connection& c) {
        return c.exec_batch("CREATE VIEW v_names AS SELECT name FROM datasets;\n"
                            "CREATE TRIGGER tr_x AFTER INSERT ON datasets BEGIN SELECT 1; END;   \n");
    }));
    auto text = db.export_schema_sql();
    ASSERT_TRUE(text);
    const std::string header = "-- Korvane SQLite schema export\nPRAGMA foreign_keys = ON;\n\n";
    ASSERT_EQ(text->substr(0, header.size()), header);

    // Split into statements and the blank lines between kinds.
    std::vector<std::string> kinds;
    std::size_t blank_lines = 0;
    std::size_t pos = header.size();
    std::string previous_name;
    while (pos < text->size()) {
        if ((*text)[pos] == '\n') {
            ++blank_lines;
            ++pos;
            continue;
        }
        const std::size_t end = text->find(";\n", pos);
        ASSERT_NE(end, std::string::npos);
        const std::string stmt = text->substr(pos, end - pos);
        const std::string kind = stmt.starts_with("CREATE TABLE")      ? "table"
                                 : stmt.find(" INDEX ") != std::string::npos ? "index"
                                 : stmt.starts_with("CREATE VIEW")       ? "view"
                                                                         : "trigger";
        if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
        EXPECT_EQ(stmt.find("sqlite_autoindex"), std::string::npos);
        EXPECT_FALSE(std::isspace(static_cast<unsigned char>(stmt.back())));
        pos = end + 2;
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"table", "index", "view", "trigger"}));
    EXPECT_EQ(blank_lines, 3u);
    // Tables by name within their group.
    EXPECT_LT(text->find("CREATE TABLE chat_messages"), text->find("CREATE TABLE chats"));
    EXPECT_LT(text->find("CREATE TABLE data_source_profiles"), text->find("CREATE TABLE datasets"));
    EXPECT_NE(text->find("CREATE TRIGGER tr_x AFTER INSERT ON datasets BEGIN SELECT 1; END;\n"), std::string::npos);
}

TEST_F(DbTest, FailingTransactionLeavesNothing) {
    Db db = open_ok(dir_ / "korvane.db");
    auto failed = db.transaction(TxKind::Immediate, [](Connection& c) -> Status {
        KV_TRY_VOID(c.exec("INSERT INTO runtime_settings (key, value, updated_at) VALUES ('a', 1, 't')"));
        KV_TRY_VOID(c.exec("INSERT INTO workspaces (name, created_at, updated_at) VALUES ('w', 't', 't')"));
        return c.exec("INSERT INTO runtime_settings (key, value, updated_at) VALUES ('a', 2, 't')");  // duplicate key
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "sqlite_constraint");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM runtime_settings"), 0);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM workspaces"), 0);
    EXPECT_TRUE(db.with([](Connection& c) { return c.autocommit(); }));
    // The next operation runs on its own.
    ASSERT_TRUE(db.with([](Connection& c) {
        return c.exec("INSERT INTO runtime_settings (key, value, updated_at) VALUES ('b', 1, 't')");
    }));
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM runtime_settings"), 1);
}

TEST_F(DbTest, SeedDefaultDatasetOnlyIntoAnEmptyCatalogueWithTestData) {
    Db db = open_ok(dir_ / "korvane.db");
    ASSERT_TRUE(db.seed_default_dataset(dir_));  // no test-data: nothing, no error
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM datasets"), 0);

    fs::create_directories(dir_ / "test-data" / "datasets" / "parquet");
    ASSERT_TRUE(db.seed_default_dataset(dir_));
    ASSERT_TRUE(db.seed_default_dataset(dir_));
    EXPECT_EQ(column_of(db, "SELECT name, path, format, owner_user_id, workspace_id FROM datasets"),
              (std::vector<std::string>{"Test \xC2\xB7 latin_1000|" + (dir_ / "test-data/datasets/parquet").string() +
                                        "|parquet|NULL|NULL"}));
}

TEST_F(DbTest, OwnerBackfillAndBenchRenameAndExporterNormalisationRepeatHarmlessly) {
    Db db = open_ok(dir_ / "korvane.db");
    ASSERT_TRUE(db.with([](Connection& c) {
        return c.exec_batch(
            "INSERT INTO workspaces (id, name, owner_user_id, created_at, updated_at) VALUES (1, 'a', NULL, 't', 't'), "
            "(2, 'b', 9, 't', 't');"
            "INSERT INTO services (name, kind, parquet_path, bind, created_at) VALUES ('s1', 'ledger_bench', 'p', 'b', "
            "'t'), ('s2', 'ledger-bench', 'p', 'b', 't'), ('s3', 'memtables', 'p', 'b', 't');"
            "INSERT INTO dataset_grants (dataset_id, grantee_user_id, role, granted_at) VALUES (1, 1, 'exporter', 't');");
    }));
    ASSERT_TRUE(db.backfill_owner(4));
    EXPECT_EQ(column_of(db, "SELECT owner_user_id FROM workspaces ORDER BY id"), (std::vector<std::string>{"4", "9"}));
    db = Db();
    Db again = open_ok(dir_ / "korvane.db");
    EXPECT_EQ(column_of(again, "SELECT kind FROM services ORDER BY id"),
              (std::vector<std::string>{"bench", "bench", "memtables"}));
    EXPECT_EQ(column_of(again, "SELECT role, can_export FROM dataset_grants"), (std::vector<std::string>{"viewer|1"}));
}

}  // namespace
}  // namespace korvane::api::db
