#include "services/api/workspace_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "services/api/state.hpp"

namespace korvane::api {
namespace {

namespace fs = std::filesystem;

TEST(WorkspacePaths, LayoutAndImportNames) {
    auto d = workspace_dir_with_outputs("./data/workspaces", 7, "sales-2024");
    EXPECT_EQ(d.workspace, fs::path("./data/workspaces") / "7" / "sales-2024");
    EXPECT_EQ(d.outputs, d.workspace / "outputs");
    EXPECT_EQ(workspace_dir_with_outputs("r", -3, "s").workspace, fs::path("r") / "-3" / "s");

    auto a = workspace_import_path(d.outputs, "/in/a.csv", "report");
    EXPECT_EQ(a.parent_path(), d.outputs / "imports");
    EXPECT_EQ(a.filename().string().size(), std::string("report-").size() + 12);
    EXPECT_EQ(a, workspace_import_path(d.outputs, "/in/a.csv", "report"));
    EXPECT_NE(a, workspace_import_path(d.outputs, "/in/b.csv", "report"));
    // Not valid UTF-8: replaced before hashing, so these two share a name.
    EXPECT_EQ(workspace_import_path(d.outputs, std::string("/in/\xff.csv"), "r"),
              workspace_import_path(d.outputs, std::string("/in/\xfe.csv"), "r"));
}

TEST(WorkspacePaths, OutputsDirectoryIsCreatedOnceAndABlockingFileFails) {
    auto root = fs::temp_directory_path() / ("kv-ws-" + std::to_string(::getpid()));
    fs::remove_all(root);
    ApiState state;
    state.settings.workspaces_root = root.string();
    auto first = ensure_workspace_outputs_dir(state, 7, "s");
    ASSERT_TRUE(first) << first.error().chain_text();
    EXPECT_TRUE(fs::is_directory(first->outputs));
    auto again = ensure_workspace_outputs_dir(state, 7, "s");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->outputs, first->outputs);

    fs::create_directories(root / "8");
    std::ofstream(root / "8" / "t") << "x";
    auto blocked = ensure_workspace_outputs_dir(state, 8, "t");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "create workspace outputs dir " + (root / "8" / "t" / "outputs").string());
    fs::remove_all(root);
}

}  // namespace
}  // namespace korvane::api
