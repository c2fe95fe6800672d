#include <gtest/gtest.h>

#include "services/api/handlers/workspaces/discovery.hpp"

namespace korvane::api::handlers::workspaces {
namespace {

db::Dataset row(std::int64_t id, std::string name, std::optional<std::int64_t> parent = std::nullopt) {
    db::Dataset d;
    d.id = id;
    d.name = std::move(name);
    d.format = "parquet";
    d.parent_dataset_id = parent;
    return d;
}

std::vector<std::int64_t> ids(const DiscoveryCatalogResp& page) {
    std::vector<std::int64_t> out;
    for (const auto& e : page.datasets) out.push_back(e.id);
    return out;
}

TEST(CatalogPage, PagesByIdWithTheNextOffsetUntilTheEnd) {
    std::vector<db::Dataset> rows;
    for (std::int64_t id = 25; id >= 1; --id) rows.push_back(row(id, "d" + std::to_string(id)));
    auto first = catalog_page(rows, 0, 20);
    EXPECT_EQ(first.total, 25u);
    ASSERT_EQ(first.datasets.size(), 20u);
    EXPECT_EQ(first.datasets.front().id, 1);
    EXPECT_EQ(first.next_offset, std::optional<std::uint64_t>(20));
    auto second = catalog_page(rows, 20, 20);
    EXPECT_EQ(ids(second), (std::vector<std::int64_t>{21, 22, 23, 24, 25}));
    EXPECT_FALSE(second.next_offset);
    auto beyond = catalog_page(rows, UINT64_MAX, 20);
    EXPECT_TRUE(beyond.datasets.empty());
    EXPECT_FALSE(beyond.next_offset);
    EXPECT_EQ(first.catalog_hash, second.catalog_hash);
    EXPECT_EQ(first.catalog_hash, beyond.catalog_hash);
    EXPECT_EQ(first.catalog_hash.size(), 64u);
}

TEST(CatalogPage, TheByteBudgetEndsAPageButNeverItsFirstEntry) {
    const std::string huge(7000, 'n');
    auto alone = catalog_page({row(1, huge), row(2, "small")}, 0, 20);
    EXPECT_EQ(ids(alone), std::vector<std::int64_t>{1});
    EXPECT_EQ(alone.next_offset, std::optional<std::uint64_t>(1));
    auto later = catalog_page({row(1, "small"), row(2, huge), row(3, "small")}, 0, 20);
    EXPECT_EQ(ids(later), std::vector<std::int64_t>{1}) << "the entry over budget ends the page";
    // Two entries whose costs add up to exactly 6000 share a page.
    auto exact = catalog_page({row(1, ""), row(2, std::string(6000 - 64 - 7 - 64 - 7, 'x'))}, 0, 20);
    EXPECT_EQ(exact.datasets.size(), 2u);
}

TEST(CatalogPage, TheHashFollowsNamesFormatsAndParentsOnly) {
    const auto base = catalog_page({row(1, "a"), row(2, "b", 1)}, 0, 20).catalog_hash;
    EXPECT_EQ(catalog_page({row(2, "b", 1), row(1, "a")}, 0, 20).catalog_hash, base) << "order of input";
    auto noted = row(1, "a");
    noted.notes = "changed";
    EXPECT_EQ(catalog_page({noted, row(2, "b", 1)}, 0, 20).catalog_hash, base);
    EXPECT_NE(catalog_page({row(1, "a2"), row(2, "b", 1)}, 0, 20).catalog_hash, base);
    EXPECT_NE(catalog_page({row(1, "a"), row(2, "b")}, 0, 20).catalog_hash, base);
    // Length prefixes keep "ab"+"" apart from "a"+"b".
    auto shifted = row(1, "ab");
    shifted.format = "arquet";
    EXPECT_NE(catalog_page({shifted}, 0, 20).catalog_hash, catalog_page({row(1, "a")}, 0, 20).catalog_hash);
}

}  // namespace
}  // namespace korvane::api::handlers::workspaces
