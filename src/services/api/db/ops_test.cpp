#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "services/api/db/db.hpp"

namespace korvane::api::db {
namespace {

namespace fs = std::filesystem;

// The library's tables as its store lays them out, for the folder source of access.
constexpr std::string_view kLibraryTables = R"sql(
CREATE TABLE workspace_folders (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    workspace_id INTEGER NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,
    parent_id INTEGER,
    name TEXT NOT NULL DEFAULT '',
    UNIQUE (workspace_id, id),
    FOREIGN KEY (workspace_id, parent_id) REFERENCES workspace_folders (workspace_id, id) ON DELETE RESTRICT
);
CREATE TABLE workspace_object_locations (
    workspace_id INTEGER NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,
    object_kind TEXT NOT NULL,
    object_id TEXT NOT NULL,
    origin_service_id INTEGER NOT NULL DEFAULT 0,
    folder_id INTEGER,
    FOREIGN KEY (workspace_id, folder_id) REFERENCES workspace_folders (workspace_id, id) ON DELETE RESTRICT
);
CREATE TABLE folder_grants (
    folder_id INTEGER NOT NULL,
    grantee_user_id INTEGER NOT NULL,
    role TEXT NOT NULL,
    can_export INTEGER NOT NULL DEFAULT 0
);
)sql";

class StoreOps : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kv_metaops_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = dir_ / "korvane.db";
        auto opened = Db::open(path_);
        ASSERT_TRUE(opened) << opened.error().chain_text();
        db_ = *opened;
    }
    void TearDown() override { fs::remove_all(dir_); }

    void exec(std::string_view sql) {
        auto st = db_.with([&](Connection& c) { return c.exec_batch(sql); });
        ASSERT_TRUE(st) << st.error().chain_text() << "\n" << sql;
    }
    std::int64_t count(const std::string& sql) {
        return db_.with([&](Connection& c) { return c.query_value<std::int64_t>(sql); }).value().value_or(-1);
    }
    std::int64_t workspace(std::int64_t owner, const std::string& name) {
        auto w = db_.create_workspace(owner, NewWorkspace{name, std::nullopt});
        EXPECT_TRUE(w) << w.error().chain_text();
        return w ? w->id : -1;
    }
    std::int64_t dataset(std::int64_t owner, std::int64_t ws, const std::string& name) {
        auto d = db_.insert(owner, NewDataset{name, "/data/" + name + ".parquet", "", std::nullopt, ws});
        EXPECT_TRUE(d) << d.error().chain_text();
        return d ? d->id : -1;
    }

    fs::path dir_;
    fs::path path_;
    Db db_;
};

std::vector<std::string> caps_of(const Result<std::optional<DatasetAccess>>& a) {
    EXPECT_TRUE(a) << a.error().chain_text();
    if (!a || !*a) return {"<absent>"};
    return (*a)->caps;
}

const std::vector<std::string> kViewer = {"datasets.view", "browse.read"};
const std::vector<std::string> kViewerExport = {"datasets.view", "browse.read", "datasets.export"};
const std::vector<std::string> kEditorExport = {"datasets.view", "browse.read", "datasets.export", "datasets.edit",
                                                "browse.write"};
const std::vector<std::string> kAdmin = {"datasets.view", "browse.read",    "datasets.export",    "datasets.edit",
                                         "browse.write",  "datasets.share", "datasets.administer"};

TEST_F(StoreOps, DatasetAccessCombinesOwnerGrantMembershipAndFolder) {
    exec(kLibraryTables);
    const std::int64_t ws = workspace(1, "Sales");
    const std::int64_t d = dataset(1, ws, "orders");
    auto access = [&](std::int64_t user) { return db_.dataset_access(user, d); };

    // Owner: the admin list plus delete, even with a grant row of its own.
    exec("INSERT INTO dataset_grants VALUES (" + std::to_string(d) + ", 1, 'viewer', 0, 1, 'x')");
    auto owner = access(1);
    auto owner_caps = kAdmin;
    owner_caps.push_back("datasets.delete");
    EXPECT_EQ(caps_of(owner), owner_caps);
    EXPECT_TRUE((*owner)->is_owner);

    struct Case {
        std::string grant, member, folder;
        std::vector<std::string> caps;
    };
    // A grant, a membership and a folder grant each on their own, then combined (strongest role,
    // export when any source has it); unknown role texts count as no source.
    const std::vector<Case> cases = {
        {"", "", "", {"<absent>"}},
        {"'viewer', 0", "", "", kViewer},
        {"'exporter', 1", "", "", kViewerExport},
        {"'Editor', 1", "", "", {"<absent>"}},
        {"'admin', 0", "", "", kAdmin},
        {"", "'viewer', 1", "", kViewerExport},
        {"", "", "'editor', 1", kEditorExport},
        {"'viewer', 1", "'editor', 0", "", kEditorExport},
        {"'owner', 1", "'viewer', 0", "", kViewer},
    };
    exec("INSERT INTO workspace_folders (id, workspace_id, parent_id) VALUES (10, " + std::to_string(ws) +
         ", NULL), (11, " + std::to_string(ws) + ", 10)");
    exec("INSERT INTO workspace_object_locations (workspace_id, object_kind, object_id, folder_id) VALUES (" +
         std::to_string(ws) + ", 'dataset', '" + std::to_string(d) + "', 11)");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        exec("DELETE FROM dataset_grants WHERE grantee_user_id = 2; DELETE FROM workspace_members; DELETE FROM folder_grants");
        if (!c.grant.empty()) {
            exec("INSERT INTO dataset_grants VALUES (" + std::to_string(d) + ", 2, " + c.grant + ", 1, 't')");
        }
        if (!c.member.empty()) {
            exec("INSERT INTO workspace_members VALUES (" + std::to_string(ws) + ", 2, " + c.member + ", 1, 't')");
        }
        // The folder grant sits on the parent folder: ancestors count.
        if (!c.folder.empty()) exec("INSERT INTO folder_grants VALUES (10, 2, " + c.folder + ")");
        EXPECT_EQ(caps_of(access(2)), c.caps) << "case " << i;
    }
}

TEST_F(StoreOps, DatasetAccessEdgeSources) {
    const std::int64_t ws = workspace(1, "Sales");
    const std::int64_t d = dataset(1, ws, "orders");
    exec("INSERT INTO dataset_grants VALUES (" + std::to_string(d) + ", 2, 'editor', 0, 1, 't')");

    // A dataset without an owner is visible to nobody, its grantees included.
    exec("UPDATE datasets SET owner_user_id = NULL");
    EXPECT_EQ(caps_of(db_.dataset_access(2, d)), std::vector<std::string>{"<absent>"});
    EXPECT_EQ(caps_of(db_.dataset_access(1, d)), std::vector<std::string>{"<absent>"});
    exec("UPDATE datasets SET owner_user_id = 1");

    // A dataset without a workspace: the membership cannot match, the grant still does.
    exec("INSERT INTO workspace_members VALUES (" + std::to_string(ws) + ", 3, 'admin', 1, 1, 't')");
    exec("UPDATE datasets SET workspace_id = NULL");
    EXPECT_EQ(caps_of(db_.dataset_access(3, d)), std::vector<std::string>{"<absent>"});
    EXPECT_EQ(caps_of(db_.dataset_access(2, d)), (std::vector<std::string>{"datasets.view", "browse.read", "datasets.edit",
                                                                           "browse.write"}));
    exec("UPDATE datasets SET workspace_id = " + std::to_string(ws));

    // A marketplace connector's source table: owners and editors lose browse.write.
    exec("CREATE TABLE wb_modules (service_id INTEGER, dataset_id INTEGER UNIQUE); INSERT INTO wb_modules VALUES (7, " +
         std::to_string(d) + ")");
    EXPECT_EQ(caps_of(db_.dataset_access(1, d)),
              (std::vector<std::string>{"datasets.view", "browse.read", "datasets.export", "datasets.edit",
                                        "datasets.share", "datasets.delete"}));
    EXPECT_EQ(caps_of(db_.dataset_access(2, d)), (std::vector<std::string>{"datasets.view", "browse.read", "datasets.edit"}));

    // Limits narrow a viewer or editor, never an admin.
    UserLimitsWrite limits;
    limits.hidden_column_ids = {"c2"};
    limits.scoped = true;
    limits.mask_rules = {DatasetMaskRule{"r1", DatasetMaskRuleMode::Rows, {4}, {}}};
    ASSERT_TRUE(db_.replace_user_limits(d, 2, limits)->saved);
    auto editor = db_.dataset_access(2, d).value();
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->hidden_column_ids, std::vector<std::string>{"c2"});
    ASSERT_TRUE(editor->edit_scope);
    EXPECT_TRUE(editor->edit_scope->row_ids.empty());
    ASSERT_TRUE(editor->display_mask);
    EXPECT_EQ(editor->display_mask->rules.size(), 1u);
    exec("UPDATE dataset_grants SET role = 'admin'");
    auto admin = db_.dataset_access(2, d).value();
    EXPECT_TRUE(admin->hidden_column_ids.empty());
    EXPECT_FALSE(admin->edit_scope);
    EXPECT_FALSE(admin->display_mask);
}

TEST_F(StoreOps, WorkspaceRoleAndVisibility) {
    const std::int64_t ws = workspace(1, "Sales");
    exec("INSERT INTO workspace_members VALUES (" + std::to_string(ws) + ", 2, 'admin', 0, 1, 't'), (" +
         std::to_string(ws) + ", 3, 'viewer', 1, 1, 't'), (" + std::to_string(ws) + ", 4, 'owner', 1, 1, 't')");
    auto role = [&](std::int64_t user) {
        return db_.with([&](Connection& c) { return workspace_role_of(c, user, ws); }).value();
    };
    EXPECT_TRUE(role(1)->can_edit && role(1)->can_export);
    EXPECT_TRUE(role(2)->can_edit && role(2)->can_export);  // admin exports whatever the row says
    EXPECT_FALSE(role(3)->can_edit);
    EXPECT_TRUE(role(3)->can_export);
    EXPECT_EQ(role(2)->owner_user_id, 1);
    EXPECT_FALSE(role(4));
    EXPECT_FALSE(role(5));
    EXPECT_TRUE(db_.workspace_visible_to(3, ws).value());
    EXPECT_FALSE(db_.workspace_visible_to(4, ws).value());

    // Archived: nobody, the owner included.
    exec("UPDATE workspaces SET archived_at = '2024-01-01T00:00:00+00:00'");
    EXPECT_FALSE(role(1));
    EXPECT_FALSE(role(2));
    EXPECT_FALSE(db_.workspace_visible_to(1, ws).value());
}

TEST_F(StoreOps, LimitsCompareAndSwapHasOneWinnerAcrossConnections) {
    const std::int64_t ws = workspace(1, "Sales");
    const std::int64_t d = dataset(1, ws, "orders");
    auto other = Db::open(path_);
    ASSERT_TRUE(other);
    // Two handles on one file stand for two processes; both read revision 0 and write at once.
    for (int round = 0; round < 5; ++round) {
        const std::int64_t expected = db_.user_limits_revision(d, 2).value();
        std::atomic<int> saved{0}, stale{0}, failed{0};
        std::atomic<bool> go{false};
        auto writer = [&](const Db& handle, std::string column) {
            while (!go.load()) std::this_thread::yield();
            UserLimitsWrite w;
            w.expected_revision = expected;
            w.hidden_column_ids = {column};
            auto r = handle.replace_user_limits(d, 2, w);
            if (!r) {
                ++failed;
            } else if (r->saved) {
                ++saved;
            } else {
                ++stale;
                EXPECT_EQ(r->limits.revision, expected + 1);
            }
        };
        std::thread a(writer, db_, "a"), b(writer, *other, "b");
        go = true;
        a.join();
        b.join();
        EXPECT_EQ(saved.load(), 1) << "round " << round;
        EXPECT_EQ(stale.load(), 1) << "round " << round;
        EXPECT_EQ(failed.load(), 0);
        EXPECT_EQ(db_.user_limits_revision(d, 2).value(), expected + 1);
    }
}

TEST_F(StoreOps, LimitsWriteNormalisesAndFailsWhole) {
    const std::int64_t ws = workspace(1, "Sales");
    const std::int64_t d = dataset(1, ws, "orders");
    UserLimitsWrite w;
    w.hidden_column_ids = {"z", "a", "z"};
    w.scoped = true;
    w.edit_row_ids = {5, -1, 5, 3};
    w.mask_dataset_generation = "g1";
    auto first = db_.replace_user_limits(d, 2, w).value();
    ASSERT_TRUE(first.saved);
    EXPECT_EQ(first.limits.revision, 1);
    EXPECT_EQ(first.limits.hidden_column_ids, (std::vector<std::string>{"a", "z"}));
    EXPECT_EQ(first.limits.edit_row_ids, (std::vector<std::int64_t>{-1, 3, 5}));
    EXPECT_FALSE(first.limits.mask_dataset_generation);  // no rules, no mask generation
    EXPECT_EQ(db_.dataset_user_limits(d, 2).value(), first.limits);

    // A stale write changes nothing and returns the stored state.
    auto stale = db_.replace_user_limits(d, 2, UserLimitsWrite{}).value();
    EXPECT_FALSE(stale.saved);
    EXPECT_EQ(stale.limits, first.limits);

    // Two rules with one id fail the write; the previous limits stay whole.
    UserLimitsWrite dup;
    dup.expected_revision = 1;
    dup.mask_rules = {DatasetMaskRule{"r", DatasetMaskRuleMode::Rows, {1}, {}},
                      DatasetMaskRule{"r", DatasetMaskRuleMode::Rectangle, {2}, {"c"}}};
    EXPECT_FALSE(db_.replace_user_limits(d, 2, dup));
    EXPECT_EQ(db_.dataset_user_limits(d, 2).value(), first.limits);

    // Unknown rule modes are skipped on read; rules come back by (order, id).
    exec("INSERT INTO dataset_user_mask_rules VALUES (" + std::to_string(d) + ", 2, 'b', 2, 'rows'), (" + std::to_string(d) +
         ", 2, 'c', 1, 'rows'), (" + std::to_string(d) + ", 2, 'a', 1, 'rows'), (" + std::to_string(d) +
         ", 2, 'x', 0, 'Rows')");
    auto read = db_.dataset_user_limits(d, 2).value();
    ASSERT_EQ(read.mask_rules.size(), 3u);
    EXPECT_EQ(read.mask_rules[0].id, "a");
    EXPECT_EQ(read.mask_rules[1].id, "c");
    EXPECT_EQ(read.mask_rules[2].id, "b");
    EXPECT_EQ(db_.hidden_columns_of_dataset(d).value(), (std::vector<std::string>{"a", "z"}));
    EXPECT_TRUE(db_.dataset_has_hidden_columns(d).value());
}

TEST_F(StoreOps, NamesClashAfterNfkc) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"  Sales \t  Q1 ", "Sales Q1"},
        {"\xEF\xBC\xB3\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x85\xEF\xBD\x93", "Sales"},  // full-width letters
        {"Sales\xC2\xA0Q1", "Sales Q1"},                                            // no-break space
        {"Sales\xE3\x80\x80Q1", "Sales Q1"},                                        // ideographic space
        {"sales", "sales"},                                                         // case kept
        {" \t ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_display_name(c.in), c.out) << c.in;

    const std::int64_t ws = workspace(1, "Sales");
    dataset(1, ws, "Sales  Q1");
    dataset(1, ws, "Sales");
    auto full_width = db_.insert(1, NewDataset{"\xEF\xBC\xB3\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x85\xEF\xBD\x93", "/p", "",
                                               std::nullopt, ws});
    ASSERT_FALSE(full_width);
    EXPECT_EQ(full_width.error().code(), kDatasetNameTakenCode);
    EXPECT_EQ(full_width.error().message(), "a dataset with this name already exists");
    EXPECT_TRUE(db_.dataset_name_taken(1, "Sales\xC2\xA0Q1").value());
    EXPECT_FALSE(db_.dataset_name_taken(1, "sales").value());
    EXPECT_FALSE(db_.dataset_name_taken(2, "Sales").value());  // names are per owner

    EXPECT_EQ(name_key("  \xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2 "), "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
}

TEST_F(StoreOps, RenameOutcomes) {
    using Kind = RenameDatasetOutcome::Kind;
    const std::int64_t ws = workspace(1, "Sales");
    const std::int64_t d = dataset(1, ws, "Sales");
    dataset(1, ws, "Sales  Q2");
    struct Case {
        std::string expected, next;
        Kind kind;
        std::string name_after;
    };
    const std::vector<Case> cases = {
        {"sales", "Sales Q1", Kind::NameChanged, "Sales"},
        {"Sales", "Sales", Kind::Unchanged, "Sales"},
        {"Sales", " Sales Q2", Kind::NameTaken, "Sales"},
        {"Sales", "Sales Q1", Kind::Renamed, "Sales Q1"},
    };
    for (const auto& c : cases) {
        auto r = db_.rename_dataset(1, d, c.expected, c.next).value();
        EXPECT_EQ(r.kind, c.kind) << c.next;
        EXPECT_EQ(db_.dataset_for_owner(1, d).value()->name, c.name_after);
    }
    EXPECT_EQ(db_.rename_dataset(2, d, "Sales Q1", "x").value().kind, Kind::NotFound);
}

TEST_F(StoreOps, DatasetListingPagingAndRegistration) {
    const std::int64_t ws = workspace(1, "Sales");
    for (int i = 0; i < 45; ++i) dataset(1, ws, "d" + std::to_string(i));
    exec("UPDATE datasets SET created_at = '2024-01-01T00:00:00.000000+00:00'");  // ties break by id
    auto page = db_.datasets_page(1, ws, 20, 40).value();
    EXPECT_EQ(page.total, 45);
    ASSERT_EQ(page.items.size(), 5u);
    EXPECT_EQ(page.items.front().name, "d4");
    EXPECT_EQ(db_.datasets_page(1, std::nullopt, 0, 7).value().items.size(), 45u);
    EXPECT_EQ(db_.datasets_page(1, ws, 10, -5).value().items.front().name, "d44");
    EXPECT_EQ(db_.workspace_datasets(ws, 2, -3).value().items.size(), 2u);

    auto no_ws = db_.insert(1, NewDataset{"x", "/x", "", std::nullopt, std::nullopt});
    EXPECT_EQ(no_ws.error().message(), "workspace_id is required");
    const std::int64_t other_ws = workspace(2, "Theirs");
    EXPECT_EQ(db_.insert(1, NewDataset{"x", "/x", "", std::nullopt, other_ws}).error().message(),
              "workspace " + std::to_string(other_ws) + " is not owned by the caller");

    // A SQL result takes the first free suffix; the same path again updates the one dataset.
    dataset(1, ws, "Revenue");
    dataset(1, ws, "Revenue (2)");
    auto first = db_.register_sql_result("Revenue", "/out/r.parquet", 1, ws).value();
    EXPECT_EQ(first.name, "Revenue (3)");
    EXPECT_EQ(first.notes, "Materialized from a Vaza Ridiza SQL cell");
    auto again = db_.register_dataset_path(1, "/out/r.parquet", "Renamed", "n2", ws);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, first.id);
    EXPECT_EQ(again->name, "Renamed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM datasets WHERE path = '/out/r.parquet'"), 1);

    exec("UPDATE datasets SET created_at = '2024-02-30T00:00:00Z', origin_json = '{bad' WHERE id = " +
         std::to_string(first.id));
    auto odd = db_.dataset_by_id(first.id).value();
    ASSERT_TRUE(odd);
    EXPECT_FALSE(odd->dataset.origin_json);
    EXPECT_EQ(odd->owner_user_id, 1);
}

TEST_F(StoreOps, SourceImportPublicationNamesAndRollsBack) {
    const std::int64_t ws = workspace(1, "Sales");
    auto job = [&](const std::string& id, const std::string& status) {
        exec("INSERT INTO source_import_jobs (id, batch_id, owner_user_id, workspace_id, profile_id, relation_oid, "
             "schema_name, relation_name, relation_kind, schema_fingerprint, columns_json, dataset_name, status, out_path, "
             "created_at) VALUES ('" + id + "', 'b', 1, " + std::to_string(ws) + ", 1, 1, 's', 'r', 'table', 'f', '[]', "
             "'orders', '" + status + "', '/o', 't')");
    };
    dataset(1, ws, "orders");
    dataset(1, ws, "orders_2");
    job("j1", "running");
    auto published = db_.publish_source_import(SourceImportPublication{"j1", 1, ws, " orders ", "/o/j1", std::nullopt},
                                               nlohmann::json{{"kind", "pg"}});
    ASSERT_TRUE(published) << published.error().chain_text();
    EXPECT_EQ(published->name, "orders_3");
    EXPECT_EQ(count("SELECT COUNT(*) FROM source_import_jobs WHERE status = 'succeeded' AND dataset_id = " +
                    std::to_string(published->id)),
              1);

    // A job no longer running leaves no dataset behind.
    job("j2", "canceled");
    auto late = db_.publish_source_import(SourceImportPublication{"j2", 1, ws, "", "/o/j2", std::nullopt}, {});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "source import job is no longer running");
    EXPECT_EQ(count("SELECT COUNT(*) FROM datasets WHERE name = 'postgres_snapshot'"), 0);
}

TEST_F(StoreOps, LineageRootWalkCyclesAndDepth) {
    const std::int64_t ws = workspace(1, "Sales");
    std::vector<std::int64_t> ids;
    for (int i = 0; i <= 65; ++i) ids.push_back(dataset(1, ws, "v" + std::to_string(i)));
    // ids[i]'s parent is ids[i-1]: ids[64] is 64 links below ids[0], ids[65] is 65.
    for (int i = 1; i <= 65; ++i) ASSERT_TRUE(db_.set_dataset_parent(1, ids[i], ids[i - 1]));
    EXPECT_EQ(db_.dataset_lineage(1, ids[0]).value()->id, ids[0]);
    EXPECT_EQ(db_.dataset_lineage(1, ids[64]).value()->id, ids[0]);
    auto too_deep = db_.dataset_lineage(1, ids[65]);
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().message(), "dataset lineage exceeds 64 ancestors");

    // A deleted ancestor ends the family at the last dataset still there.
    ASSERT_TRUE(db_.delete_dataset(1, ids[0], false).value().deleted);
    EXPECT_EQ(db_.dataset_lineage(1, ids[64]).value()->id, ids[1]);

    // Cycles: two datasets naming each other, and one naming itself.
    const std::int64_t x = dataset(1, ws, "x"), y = dataset(1, ws, "y");
    ASSERT_TRUE(db_.set_dataset_parent(1, x, y));
    ASSERT_TRUE(db_.set_dataset_parent(1, y, x));
    EXPECT_EQ(db_.dataset_lineage(1, x).error().message(), "dataset lineage cycle at " + std::to_string(x));
    ASSERT_TRUE(db_.set_dataset_parent(1, x, x));
    EXPECT_EQ(db_.dataset_lineage(1, x).error().message(), "dataset lineage cycle at " + std::to_string(x));
    EXPECT_FALSE(db_.dataset_lineage(2, x).value());  // another owner sees nothing
}

TEST_F(StoreOps, LineageEdgesViewAndParentMap) {
    const std::int64_t ws = workspace(1, "Sales");
    const std::int64_t a = dataset(1, ws, "a"), b = dataset(1, ws, "b");
    auto combined = db_.register_produced_dataset(1, "/out/c.parquet", "c", std::nullopt, ws, a, R"({"job":"j1"})",
                                                  {{"primary", a, 3}, {"source", b, 7}});
    ASSERT_TRUE(combined) << combined.error().chain_text();
    EXPECT_EQ(combined->parent_dataset_id, a);
    ASSERT_TRUE(db_.replace_lineage_edges(1, combined->id, {{"primary", a, 4}, {"source", b, 8}}));
    auto edges = db_.lineage_edges_for_child(1, combined->id).value();
    ASSERT_EQ(edges.size(), 2u);
    EXPECT_EQ(edges[0].pinned_seq, 4);
    EXPECT_EQ(edges[0].created_at, edges[1].created_at);

    EXPECT_EQ(db_.replace_lineage_edges(2, combined->id, {}).error().message(),
              "dataset " + std::to_string(combined->id) + " is not owned");
    EXPECT_EQ(db_.lineage_edges_for_child(1, combined->id).value().size(), 2u);

    ASSERT_TRUE(db_.delete_dataset(1, b, false).value().deleted);
    auto view = db_.dataset_lineage_view(1, combined->id).value();
    ASSERT_TRUE(view);
    ASSERT_EQ(view->parents.size(), 2u);
    EXPECT_EQ(view->parents[0].name, "a");
    EXPECT_FALSE(view->parents[1].name);  // deleted input keeps its edge, loses its name
    EXPECT_EQ(db_.dataset_lineage_view(1, a).value()->children.size(), 1u);

    // The parent map holds what the user reaches: own, granted, or in a member workspace.
    const std::int64_t ws2 = workspace(2, "Theirs");
    const std::int64_t t1 = dataset(2, ws2, "t1"), t2 = dataset(2, ws2, "t2"), t3 = dataset(2, workspace(2, "Other"), "t3");
    exec("INSERT INTO dataset_grants VALUES (" + std::to_string(t3) + ", 1, 'viewer', 0, 2, 't')");
    EXPECT_EQ(db_.dataset_parent_map(1).value().size(), 3u);  // a, c (b is deleted), t3; none of ws2
    exec("INSERT INTO workspace_members VALUES (" + std::to_string(ws2) + ", 1, 'viewer', 0, 2, 't')");
    auto map = db_.dataset_parent_map(1).value();
    EXPECT_EQ(map.size(), 5u);
    EXPECT_TRUE(map.contains(t1) && map.contains(t2));
    EXPECT_EQ(map.at(combined->id), a);
}

TEST_F(StoreOps, DeletionCascadeIsAllOrNothing) {
    const std::int64_t ws = workspace(1, "Sales");
    const std::int64_t a = dataset(1, ws, "a"), b = dataset(1, ws, "b"), dict = dataset(1, ws, "dict");
    exec("INSERT INTO dataset_grants VALUES (" + std::to_string(a) + ", 2, 'viewer', 0, 1, 't')");
    exec("INSERT INTO insights (name, dataset_id, workspace_id, owner_user_id, created_at, updated_at) VALUES ('i1', " +
         std::to_string(b) + ", " + std::to_string(ws) + ", 1, 't', '2024-01-01'), ('i2', " + std::to_string(b) + ", " +
         std::to_string(ws) + ", 1, 't', '2024-02-01')");
    ASSERT_TRUE(db_.insert_reference_catalog(
        NewReferenceCatalog{ws, dict, "Codes", "k", "l", std::nullopt, "  ", ReferenceCatalogKeyKind::Text, false, 1}));
    ASSERT_TRUE(db_.upsert_reference_binding(1, a, "col", 1, 1, "b1"));

    // Without force, b's insights block the whole batch: nothing goes, not even a.
    auto dry = db_.delete_datasets(1, {a, b, a, 99}, false).value();
    EXPECT_TRUE(dry.deleted.empty());
    ASSERT_EQ(dry.blocked.size(), 1u);
    EXPECT_EQ(dry.blocked[0].insights[0].name, "i2");  // newest first
    EXPECT_EQ(dry.not_found, std::vector<std::int64_t>{99});
    EXPECT_EQ(count("SELECT COUNT(*) FROM datasets"), 3);

    // A dictionary's dataset fails the batch even when forced; nothing is deleted.
    auto guarded = db_.delete_datasets(1, {a, dict}, true);
    ASSERT_FALSE(guarded);
    EXPECT_NE(guarded.error().message().find("backs dictionary 'Codes'"), std::string::npos);
    EXPECT_EQ(count("SELECT COUNT(*) FROM datasets"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM dataset_grants"), 1);

    // A failure inside the deletes (a restricting reference) rolls back the rows already removed.
    exec("CREATE TABLE research_publications (id INTEGER PRIMARY KEY, dataset_id INTEGER REFERENCES datasets (id) ON "
         "DELETE RESTRICT); INSERT INTO research_publications VALUES (1, " +
         std::to_string(b) + ")");
    EXPECT_FALSE(db_.delete_datasets(1, {a, b}, true));
    EXPECT_EQ(count("SELECT COUNT(*) FROM datasets"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM reference_bindings_index"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM insights"), 2);
    exec("DELETE FROM research_publications");

    auto single = db_.delete_dataset(1, b, false).value();
    EXPECT_TRUE(single.blocked);
    EXPECT_EQ(single.blockers.size(), 2u);
    EXPECT_FALSE(db_.delete_dataset(2, a, true).value().deleted);  // another owner's
    auto forced = db_.delete_datasets(1, {a, b}, true).value();
    EXPECT_EQ(forced.deleted, (std::vector<std::int64_t>{a, b}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM insights"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM dataset_grants"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM reference_bindings_index"), 0);
}

TEST_F(StoreOps, WorkspaceCreateRenameAndDelete) {
    struct Case {
        std::string in, name, slug;
    };
    const std::vector<Case> cases = {
        {"  Q3 Sales / Budget  ", "Q3 Sales / Budget", "q3-sales-budget"},
        {"\xD0\x9F\xD1\x80\xD0\xBE", "\xD0\x9F\xD1\x80\xD0\xBE", "workspace"},
        {"\xD0\x94\xD0\xB0", "\xD0\x94\xD0\xB0", "workspace-2"},
        {"(Budget) Plan: 2025!", "(Budget) Plan: 2025!", "budget-plan-2025"},
        {"Sales", "Sales", "sales"},
        {"sales", "sales", "sales-2"},
    };
    for (const auto& c : cases) {
        auto w = db_.create_workspace(1, NewWorkspace{c.in, std::nullopt});
        ASSERT_TRUE(w) << w.error().chain_text();
        EXPECT_EQ(w->name, c.name);
        EXPECT_EQ(w->slug, c.slug);
        EXPECT_EQ(w->storage_subdir, c.slug);
    }
    EXPECT_EQ(db_.create_workspace(1, NewWorkspace{"Sales", std::nullopt}).error().message(),
              "you already have a workspace named 'Sales' — pick a different name");
    EXPECT_EQ(db_.create_workspace(1, NewWorkspace{" \t", std::nullopt}).error().message(), "name is required");

    const std::int64_t ws = workspace(1, "Alpha");
    auto renamed = db_.update_workspace(1, ws, WorkspacePatch{"Beta", ""}).value();
    EXPECT_EQ(renamed->name, "Beta");
    EXPECT_EQ(renamed->slug, "alpha");
    EXPECT_EQ(renamed->description, "");
    EXPECT_EQ(db_.update_workspace(1, ws, WorkspacePatch{"Sales", std::nullopt}).error().kind(), ErrorKind::Conflict);
    EXPECT_FALSE(db_.update_workspace(2, ws, WorkspacePatch{"x", std::nullopt}).value());

    // Not empty: refused, nothing removed.
    exec(kLibraryTables);
    const std::int64_t d = dataset(1, ws, "kept");
    auto refused = db_.delete_workspace(1, ws);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "workspace_not_empty");
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces WHERE id = " + std::to_string(ws)), 1);
    ASSERT_TRUE(db_.delete_dataset(1, d, false).value().deleted);

    // A folder chain 40 deep, with an object placed in the deepest folder, goes with the workspace.
    std::string parent = "NULL";
    for (int i = 1; i <= 40; ++i) {
        exec("INSERT INTO workspace_folders (id, workspace_id, parent_id) VALUES (" + std::to_string(100 + i) + ", " +
             std::to_string(ws) + ", " + parent + ")");
        parent = std::to_string(100 + i);
    }
    exec("INSERT INTO workspace_object_locations (workspace_id, object_kind, object_id, folder_id) VALUES (" +
         std::to_string(ws) + ", 'file', 'f', 140)");
    exec("INSERT INTO workspace_members VALUES (" + std::to_string(ws) + ", 2, 'viewer', 0, 1, 't')");
    EXPECT_FALSE(db_.delete_workspace(2, ws).value());
    EXPECT_TRUE(db_.delete_workspace(1, ws).value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_folders"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_members"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_object_locations"), 0);
}

TEST_F(StoreOps, SharingChecksTheGranterInTheWrite) {
    const std::int64_t ws = workspace(1, "Sales");
    const std::int64_t d = dataset(1, ws, "orders");
    struct Case {
        Granter granter;
        ShareWrite dataset, member;
    };
    // Owner, system admin, workspace admin may share; a viewer member and a stranger may not.
    exec("INSERT INTO workspace_members VALUES (" + std::to_string(ws) + ", 5, 'admin', 0, 1, 't'), (" +
         std::to_string(ws) + ", 6, 'viewer', 1, 1, 't')");
    const std::vector<Case> cases = {
        {{1, false}, ShareWrite::Written, ShareWrite::Written},
        {{9, true}, ShareWrite::Written, ShareWrite::Written},
        {{5, false}, ShareWrite::Written, ShareWrite::Written},
        {{6, false}, ShareWrite::NotPermitted, ShareWrite::NotPermitted},
        {{7, false}, ShareWrite::NotPermitted, ShareWrite::NotPermitted},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db_.upsert_dataset_grant(d, 20, ObjectRole::Editor, true, c.granter).value(), c.dataset)
            << c.granter.user_id;
        EXPECT_EQ(db_.upsert_workspace_member(ws, 21, ObjectRole::Viewer, false, c.granter).value(), c.member)
            << c.granter.user_id;
    }
    EXPECT_EQ(db_.upsert_dataset_grant(999, 20, ObjectRole::Viewer, false, {1, true}).value(), ShareWrite::NotFound);
    EXPECT_EQ(db_.upsert_workspace_member(999, 20, ObjectRole::Viewer, false, {1, true}).value(), ShareWrite::NotFound);

    // The last write wins whole and records its granter.
    auto grants = db_.dataset_grants(d).value();
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].granted_by, 5);
    EXPECT_EQ(db_.dataset_grant_for(d, 20).value(), (RoleGrant{ObjectRole::Editor, true}));
    ASSERT_EQ(db_.upsert_dataset_grant(d, 20, ObjectRole::Viewer, false, {1, false}).value(), ShareWrite::Written);
    EXPECT_EQ(db_.dataset_grant_for(d, 20).value(), (RoleGrant{ObjectRole::Viewer, false}));

    exec("INSERT INTO dataset_grants VALUES (" + std::to_string(d) + ", 3, 'exporter', 1, NULL, 'yesterday'), (" +
         std::to_string(d) + ", 4, 'Admin', 1, 1, 't')");
    grants = db_.dataset_grants(d).value();
    ASSERT_EQ(grants.size(), 2u);  // the unknown role text is left out
    EXPECT_EQ(grants[0].grantee_user_id, 3);
    EXPECT_EQ(grants[0].role, ObjectRole::Viewer);
    EXPECT_FALSE(grants[0].granted_by);
    EXPECT_FALSE(db_.dataset_grant_for(d, 4).value());

    auto summary = db_.shared_summary(20).value();
    EXPECT_EQ(summary.datasets, 1);
    EXPECT_EQ(summary.workspaces, 0);
    EXPECT_TRUE(summary.latest_granted_at);
    EXPECT_EQ(db_.shared_summary(21).value().workspaces, 1);
    EXPECT_TRUE(db_.revoke_dataset_grant(d, 20).value());
    EXPECT_FALSE(db_.revoke_dataset_grant(d, 20).value());
    EXPECT_EQ(db_.shared_summary(20).value().latest_granted_at, std::nullopt);
}

TEST_F(StoreOps, VisibleInsightsFilterByReach) {
    const std::int64_t ws = workspace(1, "Sales"), ws2 = workspace(2, "Theirs");
    const std::int64_t d = dataset(1, ws, "orders");
    auto insight = [&](const std::string& name, std::int64_t owner, std::int64_t in_ws, std::string dataset_id) {
        exec("INSERT INTO insights (name, dataset_id, workspace_id, owner_user_id, created_at, updated_at) VALUES ('" + name +
             "', " + dataset_id + ", " + std::to_string(in_ws) + ", " + std::to_string(owner) + ", 't', 't')");
    };
    insight("mine", 1, ws, std::to_string(d));
    insight("plain", 1, ws, "NULL");
    insight("theirs", 2, ws2, "NULL");
    EXPECT_EQ(db_.visible_insights(1, std::nullopt, std::nullopt).value().size(), 2u);
    EXPECT_EQ(db_.visible_insights(3, std::nullopt, std::nullopt).value().size(), 0u);
    // Membership opens the workspace's insights and, through it, their dataset; a dataset filter narrows.
    exec("INSERT INTO workspace_members VALUES (" + std::to_string(ws) + ", 3, 'viewer', 0, 1, 't')");
    auto member = db_.visible_insights(3, std::nullopt, std::nullopt).value();
    EXPECT_EQ(member.size(), 2u);
    EXPECT_EQ(db_.visible_insights(3, d, std::nullopt).value().size(), 1u);
    exec("UPDATE workspaces SET archived_at = 'x' WHERE id = " + std::to_string(ws));
    EXPECT_EQ(db_.visible_insights(1, std::nullopt, std::nullopt).value().size(), 0u);
}

TEST_F(StoreOps, CataloguesPresetsSettingsAndListing) {
    const std::int64_t ws = workspace(1, "Sales");
    const std::int64_t d = dataset(1, ws, "codes");
    EXPECT_EQ(db_.insert_reference_catalog(NewReferenceCatalog{ws, d, " ", "k", "l"}).error().message(),
              "catalog name, key column and label column are required");
    EXPECT_EQ(db_.insert_reference_catalog(NewReferenceCatalog{ws + 1, d, "n", "k", "l"}).error().message(),
              "catalog dataset " + std::to_string(d) + " does not belong to workspace " + std::to_string(ws + 1));
    auto cat = db_.insert_reference_catalog(NewReferenceCatalog{ws, d, " Codes ", "k", "l", std::nullopt, " ",
                                                                ReferenceCatalogKeyKind::WholeNumber, true, 1});
    ASSERT_TRUE(cat);
    EXPECT_EQ(cat->name, "Codes");
    EXPECT_FALSE(cat->order_column);
    EXPECT_TRUE(db_.archive_reference_catalog_and_reload(cat->id).value().archived_at);
    EXPECT_EQ(db_.archive_reference_catalog_and_reload(cat->id).error().message(), "dictionary was already archived");
    EXPECT_EQ(db_.reference_catalogs_for_workspace(ws, false).value().size(), 0u);
    EXPECT_EQ(db_.reference_catalogs_for_workspace(ws, true).value().size(), 1u);
    exec("UPDATE reference_catalogs SET key_kind = 'Number'");
    EXPECT_EQ(db_.reference_catalog_by_id(cat->id).error().message(), "unknown reference catalog key kind 'Number'");

    auto p1 = db_.upsert_combine_preset(1, CombinePresetInput{"Daily merge", std::nullopt, std::nullopt, "{}"}).value();
    auto p2 = db_.upsert_combine_preset(1, CombinePresetInput{" daily MERGE  ", d, std::nullopt, "[]"}).value();
    EXPECT_EQ(p1.id, p2.id);
    EXPECT_EQ(p2.name, "daily MERGE");
    EXPECT_EQ(p2.created_at, p1.created_at);
    EXPECT_EQ(db_.upsert_combine_preset(1, CombinePresetInput{" \t"}).error().message(), "preset name must not be empty");
    EXPECT_FALSE(db_.delete_combine_preset(2, p1.id).value());
    ASSERT_TRUE(db_.touch_combine_preset(1, p1.id));
    EXPECT_TRUE(db_.combine_preset(1, p1.id).value()->last_used_at);

    exec("INSERT INTO runtime_settings VALUES ('query_memory_mb', -5, 't'); INSERT INTO update_settings VALUES "
         "('update_url', '  https://u  ', 't'), ('update_channel', '   ', 't'); INSERT INTO tool_settings (tool, "
         "required_caps_json, budget_json, updated_at) VALUES ('t1', 'nope', '{bad', 'now')");
    auto tuning = db_.runtime_tuning().value();
    EXPECT_EQ(tuning.query_memory_mb, 0u);
    EXPECT_FALSE(tuning.v3_read_concurrency);
    auto update = db_.update_settings().value();
    EXPECT_EQ(update.url, "https://u");
    EXPECT_FALSE(update.channel);
    auto tool = db_.tool_setting("t1").value();
    ASSERT_TRUE(tool);
    EXPECT_TRUE(tool->required_caps.empty());
    EXPECT_FALSE(tool->budget);
    EXPECT_FALSE(db_.tool_setting("t2").value());

    EXPECT_EQ(validate_implementation_plan(" ", "", "[]").error().message(), "plan title must not be empty");
    EXPECT_EQ(validate_implementation_plan("t", "c", "").error().message(), "steps_json is not valid JSON");
    EXPECT_EQ(validate_implementation_plan("t", "c", "{}").error().message(), "steps_json must contain a JSON array");
    EXPECT_TRUE(validate_implementation_plan("t", "c", "[]"));

    // A table whose name needs quoting is described and counted, not spliced into SQL.
    exec("CREATE TABLE \"odd]name'); DROP TABLE datasets; --\" (a INTEGER, b, c TEXT DEFAULT 'viewer', PRIMARY KEY (a, b))");
    exec("INSERT INTO \"odd]name'); DROP TABLE datasets; --\" VALUES (1, 2, 'x')");
    auto tables = db_.sqlite_schema_tables().value();
    auto odd = std::find_if(tables.begin(), tables.end(), [](const SchemaTable& t) { return t.name.starts_with("odd]"); });
    ASSERT_NE(odd, tables.end());
    EXPECT_EQ(odd->row_count, 1);
    ASSERT_EQ(odd->columns.size(), 3u);
    EXPECT_TRUE(odd->columns[1].primary_key);
    EXPECT_EQ(odd->columns[1].data_type, "");
    EXPECT_EQ(odd->columns[2].default_value, "'viewer'");
    EXPECT_EQ(odd->indexes.size(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM datasets"), 1);
    EXPECT_TRUE(std::none_of(tables.begin(), tables.end(), [](const SchemaTable& t) { return t.name == "sqlite_sequence"; }));
}

}  // namespace
}  // namespace korvane::api::db
