#include "services/keyvault/service/api_doc.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "platform/cli/testing.hpp"

namespace korvane::keyvault {
namespace {

using OJ = nlohmann::ordered_json;

TEST(KeyVaultApiDoc, MatchesGoldenFile) {
    EXPECT_EQ(KeyVaultApiDoc::openapi().dump(2) + "\n",
              platform::cli::testing::golden("src/services/keyvault/golden", "keyvault_openapi.json"));
}

TEST(KeyVaultApiDoc, EveryBuildIsTheSame) { EXPECT_EQ(KeyVaultApiDoc::openapi().dump(), KeyVaultApiDoc::openapi().dump()); }

// Walks every object of the document.
void each_object(const OJ& v, const std::function<void(const OJ&)>& f) {
    if (v.is_object()) {
        f(v);
        for (const auto& [k, child] : v.items()) each_object(child, f);
    } else if (v.is_array()) {
        for (const auto& child : v) each_object(child, f);
    }
}

TEST(KeyVaultApiDoc, ReferencesResolveAndEverySchemaIsReached) {
    const OJ doc = KeyVaultApiDoc::openapi();
    const auto& schemas = doc["components"]["schemas"];
    EXPECT_EQ(schemas.size(), 35u);
    std::set<std::string> referenced;
    each_object(doc, [&](const OJ& o) {
        if (!o.contains("$ref")) return;
        const std::string r = o["$ref"];
        ASSERT_TRUE(r.starts_with("#/components/schemas/")) << r;
        const std::string name = r.substr(21);
        EXPECT_TRUE(schemas.contains(name)) << r;
        referenced.insert(name);
    });
    for (const char* name : {"LookupSource", "ServiceVersion", "DirtyPressureLevel", "KeyConfigInfo", "OverlayStats"}) {
        EXPECT_TRUE(referenced.contains(name)) << name;
    }
    std::string last;
    for (const auto& [name, s] : schemas.items()) {
        EXPECT_LT(last, name);
        last = name;
    }
}

TEST(KeyVaultApiDoc, OperationsFollowTheDeclaredTable) {
    const OJ doc = KeyVaultApiDoc::openapi();
    EXPECT_EQ(doc["paths"].size(), 15u);
    std::size_t ops = 0;
    std::set<std::string> tags_used;
    for (const auto& [path, item] : doc["paths"].items()) {
        for (const auto& [method, op] : item.items()) {
            ++ops;
            ASSERT_EQ(op["tags"].size(), 1u) << path;
            tags_used.insert(op["tags"][0]);
            EXPECT_FALSE(op.contains("security")) << path;
            EXPECT_FALSE(op.contains("description")) << path;
            std::string last;
            for (const auto& [status, r] : op["responses"].items()) {
                EXPECT_LT(last, status);
                last = status;
                EXPECT_EQ(r["content"].size(), 1u);
            }
            for (const auto& p : op.value("parameters", OJ::array())) {
                EXPECT_TRUE(p["required"].is_boolean());
                EXPECT_FALSE(p["schema"].contains("description"));
            }
        }
    }
    EXPECT_EQ(ops, keyvault_operations().size());
    EXPECT_EQ(ops, 16u);
    EXPECT_EQ(tags_used.size(), doc["tags"].size());
    const auto& rows = doc["paths"]["/api/v1/keyvault/rows"];
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.begin().key(), "get");
    EXPECT_EQ(doc["paths"]["/api/v1/keyvault/debug/lookup"]["get"]["tags"][0], "bucket-debug");
    EXPECT_FALSE(doc.contains("servers"));
    EXPECT_EQ(doc["security"], OJ::parse(R"([{"bearer_auth":[]}])"));
}

// The written forms the document's readers rely on: type lists, unsigned bounds, formats by width.
TEST(KeyVaultApiDoc, PropertyFormsByDeclaredType) {
    const OJ doc = KeyVaultApiDoc::openapi();
    const auto& s = doc["components"]["schemas"];
    struct Case {
        const char* schema;
        const char* property;
        const char* expected;
    };
    const Case cases[] = {
        {"LookupQuery", "force_bucket",
         R"({"type":["integer","null"],"format":"int32","minimum":0,"description":"Optionally force a bucket index for debugging."})"},
        {"LookupQuery", "key",
         R"({"type":"string","description":"Logical key to look up. The configured key normalization is applied before hashing."})"},
        {"PatchSampleQuery", "n",
         R"({"type":["integer","null"],"minimum":0,"description":"Number of patch records to return (default 10, max 100)."})"},
        {"BatchLookupItem", "hit", R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/LookupHit"}]})"},
        {"BatchLookupItem", "error", R"({"type":["string","null"]})"},
        {"DebugLookupResponse", "row", R"({"type":"object"})"},
        {"DebugLookupResponse", "store_fetch_ms", R"({"type":["number","null"],"format":"double"})"},
        {"LookupHit", "source", R"({"$ref":"#/components/schemas/LookupSource"})"},
        {"OverlayStats", "loaded_at", R"({"type":["string","null"],"format":"date-time"})"},
        {"ErrorResponse", "details", R"({"description":"Optional additional context about the failure."})"},
        {"IngestReport", "accepted", R"({"type":"integer","minimum":0})"},
        {"FlushReport", "flushed_rows", R"({"type":"integer","format":"int64","minimum":0})"},
        {"RuntimeConfigInfo", "bucket_count", R"({"type":"integer","format":"int32","minimum":0})"},
        {"RuntimeConfigInfo", "flush", R"({"$ref":"#/components/schemas/FlushConfigInfo"})"},
        {"SchedulerStatusResponse", "compaction_queue_sample",
         R"({"type":"array","items":{"type":"integer","format":"int32","minimum":0}})"},
        {"StatsResponse", "version",
         R"({"$ref":"#/components/schemas/ServiceVersion","description":"Per-service contract + shared binary build identity."})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s[c.schema]["properties"][c.property].dump(), OJ::parse(c.expected).dump()) << c.schema << "." << c.property;
    }
    EXPECT_EQ(s["IngestReport"]["required"], OJ::parse(R"(["accepted","rejected"])"));
    EXPECT_FALSE(s["CompactQuery"].contains("required"));
    EXPECT_EQ(s["SystemStatusSnapshot"]["properties"].size(), 34u);
    EXPECT_EQ(s["SystemStatusSnapshot"]["required"].size(), 33u);
    EXPECT_EQ(s["KeyVaultStatsSnapshot"]["required"].size(), 44u);
    EXPECT_EQ(s["RuntimeConfigInfo"]["required"].size(), 24u);
    EXPECT_EQ(s["DirtyPressureLevel"].dump(), R"({"type":"string","enum":["normal","flush","pressure","reject"]})");
}

}  // namespace
}  // namespace korvane::keyvault
