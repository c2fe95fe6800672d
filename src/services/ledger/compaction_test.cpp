#include "services/ledger/compaction.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/env/env.hpp"
#include "services/ledger/tables.hpp"

namespace korvane::ledger {
namespace {

namespace stdfs = std::filesystem;

TEST(Compaction, PartitionKeyFromPath) {
    struct Case {
        std::string path;
        std::optional<std::pair<std::string, std::string>> key;
    };
    const std::vector<Case> cases = {
        {"/t/all/date=2024-01-02/bucket=0007/p.parquet", std::pair{"2024-01-02", "0007"}},
        {"/t/all/bucket=12345/date=2024-01-02T05/p.parquet", std::pair{"2024-01-02T05", "12345"}},
        {"/t/date=old/all/date=2024-01-02/bucket=0001/p.parquet", std::pair{"2024-01-02", "0001"}},
        {"/t/all/date=/bucket=0001/p.parquet", std::pair{"", "0001"}},
        {"/t/all/date=2024-01-02/p.parquet", std::nullopt},
        {"/t/all/bucket=0001/p.parquet", std::nullopt},
        {"/t/all/p.parquet", std::nullopt},
        {"/t/all/dates=1/buckets=2/p.parquet", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(partition_key_from_path(c.path), c.key) << c.path;
}

// A remove names a file exactly as the add that brought it into the table did, or the file would
// stay active beside the merged output and every row of it would count twice.
TEST(Compaction, RemoveActionsNameTheFilesAsTheirAddsDid) {
    const stdfs::path root = stdfs::temp_directory_path() / fmt::format("kv-compaction-{}", ::getpid());
    stdfs::remove_all(root);
    const stdfs::path table = root / "schema=s" / "all";
    const std::vector<stdfs::path> inputs = {
        table / partition_dir_name("date", "2024-01-02T05:00") / "bucket=0001" / "part a%.parquet",
        root / "elsewhere" / "date=2024-01-02" / "bucket=0001" / "x.parquet",
        table / "date=2024-01-02" / "bucket=0001" / "part-2.parquet",
    };
    for (const auto& p : inputs) {
        stdfs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    }
    auto& env = platform::env::system_env();
    const auto removes = build_remove_actions(table, inputs, 1700000000123);
    ASSERT_EQ(removes.size(), 2u);  // the file outside the table root gets none
    const stdfs::path kept[] = {inputs[0], inputs[2]};
    for (std::size_t i = 0; i < removes.size(); ++i) {
        StagedPart part;
        part.path = kept[i];
        auto add = delta_add_action(env, part, table, false);
        ASSERT_TRUE(add) << add.error().chain_text();
        EXPECT_EQ(removes[i].path, add->path);
        EXPECT_EQ(removes[i].deletion_timestamp, 1700000000123);
        EXPECT_FALSE(removes[i].data_change);
        EXPECT_EQ(removes[i].extended_file_metadata, false);
        EXPECT_FALSE(removes[i].partition_values || removes[i].size);
    }
    EXPECT_EQ(build_remove_actions(table / "", {inputs[2]}, 1).size(), 1u);
    EXPECT_TRUE(build_remove_actions(table, {table}, 1).empty());
    stdfs::remove_all(root);
}

}  // namespace
}  // namespace korvane::ledger
