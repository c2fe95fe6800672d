#include <gtest/gtest.h>

#include <string>

#include "platform/config/section_test_support.hpp"
#include "services/ledger/config.hpp"
#include "platform/records/record.hpp"

namespace korvane::ledger {
namespace {

Result<LedgerConfig> read(std::string_view text) { return platform::config::testing::read_section<LedgerConfig>(text); }
std::string message_of(std::string_view text) { return platform::config::testing::section_message<LedgerConfig>(text); }

constexpr const char* kLedgerKeys =
    "one of `bind`, `data_root`, `num_buckets`, `max_body_bytes`, `default_limit`, `max_limit`, `svc_token`, "
    "`flush`, `compaction`, `vacuum`, `quarantine`, `query`, `schemas`";

TEST(LedgerRead, AbsentAndSparseSections) {
    auto none = read("");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->bind);
    EXPECT_FALSE(none->flush.tick_secs);
    EXPECT_TRUE(none->schemas.empty());

    auto r = read("[ledger]\ndata_root = \"/srv/l\"\n[ledger.flush]\ntick_secs = 10\n[ledger.vacuum]\nenabled = true\n");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->data_root, "/srv/l");
    EXPECT_FALSE(r->bind);
    EXPECT_FALSE(r->num_buckets);
    EXPECT_EQ(r->flush.tick_secs, 10u);
    EXPECT_FALSE(r->flush.coalesce_rows);
    EXPECT_EQ(r->vacuum.enabled, true);
    EXPECT_FALSE(r->vacuum.tick_secs);
    EXPECT_FALSE(r->compaction.enabled);
    EXPECT_FALSE(r->quarantine.root);
    EXPECT_FALSE(r->query.max_parallel_queries);
    EXPECT_TRUE(r->schemas.empty());
}

TEST(LedgerRead, FullSection) {
    auto r = read(R"(
[ledger]
bind = "0.0.0.0:8082"
num_buckets = 4294967295
max_body_bytes = "16 MiB"
default_limit = 10
max_limit = 9223372036854775807
svc_token = "t"

[ledger.compaction]
enabled = false
target_file_bytes = 134217728

[ledger.quarantine]
max_bytes_per_day = "1 GB"
retention_days = 0

[ledger.query]
max_files_scanned_per_query = 1000
max_parallel_queries = 2
max_disk_parallel_queries = 1
max_disk_bytes_scanned_per_query = "1 GiB"

[[ledger.schemas]]
id = "metrics_host"
timestamp_field = "ts"
required_fields = ["ts", "host"]
bucket_key = "host"
partition_layouts = [["host"], []]
partition_period = "1h"
retention_days = 30
max_event_bytes = 1024

[ledger.schemas.field_types]
cpu_pct = "f64"
mem_used = "i64"

[[ledger.schemas]]
id = "b"
timestamp_field = "at"
)");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->bind, "0.0.0.0:8082");
    EXPECT_EQ(r->num_buckets, 4294967295u);
    EXPECT_EQ(r->max_body_bytes, platform::config::ByteSize{16777216});
    EXPECT_EQ(r->max_limit, 9223372036854775807u);
    EXPECT_EQ(r->compaction.enabled, false);
    EXPECT_EQ(r->compaction.target_file_bytes, platform::config::ByteSize{134217728});
    EXPECT_EQ(r->quarantine.max_bytes_per_day, platform::config::ByteSize{1000000000});
    EXPECT_EQ(r->quarantine.retention_days, 0u);
    EXPECT_EQ(r->query.max_files_scanned_per_query, 1000u);
    EXPECT_EQ(r->query.max_disk_bytes_scanned_per_query, platform::config::ByteSize{1073741824});
    EXPECT_FALSE(r->query.max_memory_parallel_queries);
    ASSERT_EQ(r->schemas.size(), 2u);
    const auto& s = r->schemas[0];
    EXPECT_EQ(s.id, "metrics_host");
    EXPECT_EQ(s.required_fields, (std::vector<std::string>{"ts", "host"}));
    EXPECT_EQ(s.bucket_key, "host");
    EXPECT_EQ(s.partition_layouts, (std::vector<std::vector<std::string>>{{"host"}, {}}));
    EXPECT_EQ(s.partition_period, "1h");
    EXPECT_EQ(s.retention_days, 30u);
    EXPECT_EQ(s.max_event_bytes, 1024u);
    EXPECT_EQ(s.field_types, (std::map<std::string, std::string>{{"cpu_pct", "f64"}, {"mem_used", "i64"}}));
    const auto& b = r->schemas[1];
    EXPECT_TRUE(b.required_fields.empty());
    EXPECT_FALSE(b.bucket_key);
    EXPECT_FALSE(b.require_time_filter);
    EXPECT_FALSE(b.max_event_bytes);
    EXPECT_FALSE(b.partition_period);
    EXPECT_TRUE(b.field_types.empty());
}

TEST(LedgerRead, ByteSizeForms) {
    const struct {
        const char* value;
        std::uint64_t bytes;
    } cases[] = {
        {"16777216", 16777216}, {"\"16 MiB\"", 16777216}, {"\"16mib\"", 16777216}, {"\"16 Mi\"", 16777216},
        {"\"16M\"", 16000000},  {"\"16 MB\"", 16000000},  {"\"1.5 KiB\"", 1536},  {"\"4096\"", 4096},
        {"\"99999 PiB\"", 18446744073709551615u},
    };
    for (const auto& c : cases) {
        auto r = read(std::string("[ledger]\nmax_body_bytes = ") + c.value + "\n");
        ASSERT_TRUE(r) << c.value << ": " << r.error().message();
        EXPECT_EQ(r->max_body_bytes, platform::config::ByteSize{c.bytes}) << c.value;
    }
}

TEST(LedgerRead, RefusedValues) {
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        // Unknown keys, in the section, its sub-tables and its entries.
        {"[ledger]\nbnid = \"x\"\n", std::string("unknown field `bnid`, expected ") + kLedgerKeys},
        {"[ledger.flush]\ncoalesce_row = 1\n",
         "unknown field `coalesce_row`, expected one of `coalesce_rows`, `coalesce_bytes`, `max_age_secs`, `tick_secs`"},
        {"[ledger.flush]\ninclude_payload = true\n",
         "unknown field `include_payload`, expected one of `coalesce_rows`, `coalesce_bytes`, `max_age_secs`, "
         "`tick_secs`"},
        {"[ledger.vacuum]\nenabled = true\ninterval_secs = 1\n",
         "unknown field `interval_secs`, expected one of `enabled`, `tick_secs`, `retention_secs`"},
        {"[ledger.compaction]\nenable = true\n",
         "unknown field `enable`, expected one of `enabled`, `tick_secs`, `min_files_per_partition`, "
         "`target_file_bytes`, `min_idle_secs`, `max_partitions_per_tick`, `log_retention_secs`"},
        {"[ledger.quarantine]\npath = \"q\"\n",
         "unknown field `path`, expected one of `enabled`, `root`, `include_payload`, `max_bytes_per_day`, "
         "`retention_days`"},
        {"[ledger.query]\nmax_parallel_query = 2\n",
         "unknown field `max_parallel_query`, expected one of `max_files_scanned_per_query`, "
         "`max_rows_scanned_per_query`, `max_disk_bytes_scanned_per_query`, `max_parallel_queries`, "
         "`max_memory_parallel_queries`, `max_disk_parallel_queries`, `slot_wait_max_secs`, `exec_timeout_secs`, "
         "`max_offset`, `query_memory_mb`"},
        {"[[ledger.schemas]]\nid = \"s\"\ntimestamp_field = \"ts\"\npartition_layout = []\n",
         "unknown field `partition_layout`, expected one of `id`, `timestamp_field`, `required_fields`, "
         "`bucket_key`, `partition_layouts`, `require_time_filter`, `retention_days`, `strict_timestamp`, "
         "`max_event_bytes`, `partition_period`, `partition_order`, `field_types`"},
        // Integers.
        {"[ledger]\nnum_buckets = 4294967296\n", "invalid value: integer `4294967296`, expected u32"},
        {"[ledger]\nnum_buckets = -1\n", "invalid value: integer `-1`, expected u32"},
        {"[ledger]\ndefault_limit = -1\n", "invalid value: integer `-1`, expected usize"},
        {"[ledger.flush]\ncoalesce_rows = \"1\"\n", "invalid type: string \"1\", expected usize"},
        {"[ledger.query]\nslot_wait_max_secs = -1\n", "invalid value: integer `-1`, expected u64"},
        {"[ledger.query]\nmax_offset = 2.5\n", "invalid type: floating point `2.5`, expected usize"},
        {"[ledger.quarantine]\nretention_days = 4294967296\n", "invalid value: integer `4294967296`, expected u32"},
        {"[ledger]\nbind = 8082\n", "invalid type: integer `8082`, expected a string"},
        {"[ledger.vacuum]\nenabled = \"yes\"\n", "invalid type: string \"yes\", expected a boolean"},
        // Byte sizes.
        {"[ledger]\nmax_body_bytes = 1.5\n", "invalid type: floating point `1.5`, expected an integer or string"},
        {"[ledger]\nmax_body_bytes = true\n", "invalid type: boolean `true`, expected an integer or string"},
        {"[ledger]\nmax_body_bytes = [1]\n", "invalid type: sequence, expected an integer or string"},
        {"[ledger]\nmax_body_bytes = -1\n", "invalid value: integer `-1`, expected integer overflow"},
        {"[ledger]\nmax_body_bytes = \"1.5\"\n", "invalid value: string \"1.5\", expected parsable string"},
        {"[ledger.flush]\ncoalesce_bytes = \"8 XiB\"\n", "invalid value: string \"8 XiB\", expected parsable string"},
        // Schema entries.
        {"[[ledger.schemas]]\nrequired_fields = []\n", "missing field `id`"},
        {"[[ledger.schemas]]\nid = \"s\"\n", "missing field `timestamp_field`"},
        {"[[ledger.schemas]]\nid = \"s\"\ntimestamp_field = \"ts\"\nretention_days = -1\n",
         "invalid value: integer `-1`, expected u32"},
        {"[[ledger.schemas]]\nid = \"s\"\ntimestamp_field = \"ts\"\nmax_event_bytes = \"1 KiB\"\n",
         "invalid type: string \"1 KiB\", expected usize"},
        {"[[ledger.schemas]]\nid = \"s\"\ntimestamp_field = \"ts\"\nrequire_time_filter = \"true\"\n",
         "invalid type: string \"true\", expected a boolean"},
        {"[[ledger.schemas]]\nid = \"s\"\ntimestamp_field = \"ts\"\nrequired_fields = \"a\"\n",
         "invalid type: string \"a\", expected a sequence"},
        {"[[ledger.schemas]]\nid = \"s\"\ntimestamp_field = \"ts\"\n[ledger.schemas.field_types]\nx = 5\n",
         "invalid type: integer `5`, expected a string"},
        {"[ledger]\nschemas = [\"s\"]\n", "invalid type: string \"s\", expected struct LedgerSchemaConfig"},
        // Shapes and the array form.
        {"ledger = \"x\"\n", "invalid type: string \"x\", expected struct LedgerConfig"},
        {"ledger = [\"b\", \"d\", 1, 2, 3, 4]\n", "invalid length 6, expected struct LedgerConfig with 13 elements"},
        {"[ledger]\nschemas = [[\"s\", \"ts\"]]\n",
         "invalid length 8, expected struct LedgerSchemaConfig with 12 elements"},
        {"[ledger]\ncompaction = [true, 1, 2]\n",
         "invalid length 3, expected struct LedgerCompactionConfig with 7 elements"},
        {"[ledger]\nflush = 5\n", "invalid type: integer `5`, expected struct LedgerFlushConfig"},
    };
    for (const auto& c : cases) EXPECT_EQ(message_of(c.text), c.message) << c.text;
}

TEST(LedgerRead, ArrayForms) {
    auto r = read("ledger = [\"b\", \"d\", 1, \"1 KiB\", 2, 3, \"t\"]\n");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->bind, "b");
    EXPECT_EQ(r->max_body_bytes, platform::config::ByteSize{1024});
    EXPECT_EQ(r->svc_token, "t");
    EXPECT_TRUE(r->schemas.empty());

    auto s = read("[ledger]\nschemas = [[\"s\", \"ts\", [], \"k\", [], false, 3, false, 9, \"1h\", \"\"]]\n");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->schemas.at(0).bucket_key, "k");
    EXPECT_EQ(s->schemas.at(0).max_event_bytes, 9u);
    EXPECT_TRUE(s->schemas.at(0).field_types.empty());
}

TEST(LedgerRead, ErrorsCarryTheirPosition) {
    auto r = read("[ledger]\nbind = \"x\"\nnum_buckets = -1\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("TOML parse error at line 3, column ", 0), 0u) << r.error().message();
}

// From the file's text to the checked settings.
TEST(LedgerRead, SchemaFailureThroughLayering) {
    auto file = read("[[ledger.schemas]]\nid = \"ev\"\ntimestamp_field = \"ts\"\npartition_period = \"5h\"\n");
    ASSERT_TRUE(file);
    auto s = apply_ledger_section(LedgerSettings::from_args({}), *file);
    ASSERT_FALSE(s);
    EXPECT_EQ(format_error_report(s.error()),
              "error: ledger: invalid schema config for id `ev`\n"
              "  1. caused by: schema ev: parsing partition_period\n"
              "  2. caused by: hour partition_period must divide 24: 5h\n");
}

}  // namespace
}  // namespace korvane::ledger
