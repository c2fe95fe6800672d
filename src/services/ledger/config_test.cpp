#include "services/ledger/config.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/logging/logging.hpp"

namespace korvane::ledger {
namespace {

LedgerSchemaConfig entry(std::string id = "s", std::string ts = "ts") {
    LedgerSchemaConfig e;
    e.id = std::move(id);
    e.timestamp_field = std::move(ts);
    return e;
}

std::string error_chain(const Result<LedgerSchema>& r) { return r ? "ok" : r.error().chain_text(": "); }

// ---- Schema entries ----

TEST(LedgerSchema, MinimalEntryTakesDefaults) {
    auto r = validate_ledger_schema(entry());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->partition_layouts, (std::vector<std::vector<std::string>>{{}}));
    EXPECT_EQ(layout_dir_name(r->partition_layouts[0]), "all");
    EXPECT_EQ(r->bucket_field, "ts");
    EXPECT_EQ(r->partition_period, (PartitionPeriod{PartitionUnit::day, 1}));
    EXPECT_EQ(r->partition_order, PartitionOrder::date_bucket);
    EXPECT_EQ(r->max_event_bytes, 65536u);
    EXPECT_FALSE(r->require_time_filter);
    EXPECT_FALSE(r->strict_timestamp);
    EXPECT_FALSE(r->retention_days);
}

TEST(LedgerSchema, BucketFieldAndLayouts) {
    auto e = entry();
    e.partition_layouts = {{"f", "g"}, {"h"}};
    EXPECT_EQ(validate_ledger_schema(e)->bucket_field, "f");
    e.bucket_key = "k";
    EXPECT_EQ(validate_ledger_schema(e)->bucket_field, "k");

    e = entry();
    e.partition_layouts = {{}, {"f"}};
    auto r = validate_ledger_schema(e);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bucket_field, "ts");

    e.partition_layouts = {{"a"}, {"a", "b"}};
    EXPECT_TRUE(validate_ledger_schema(e));
}

TEST(LedgerSchema, KeepsNamesAsWritten) {
    auto e = entry(" s1 ");
    e.max_event_bytes = 10;
    e.retention_days = 7;
    auto r = validate_ledger_schema(e);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, " s1 ");
    EXPECT_EQ(r->max_event_bytes, 10u);
    EXPECT_EQ(r->retention_days, 7u);
}

TEST(LedgerSchema, RefusedEntries) {
    const std::string dup_tail = " (each layout entry must yield a unique `_`-joined name)";
    std::string three_byte_id;
    for (int i = 0; i < 22; ++i) three_byte_id += "\u20ac";
    const struct {
        const char* name;
        LedgerSchemaConfig e;
        std::string message;
    } cases[] = {
        {"empty id", entry("  "), "schema id must not be empty"},
        {"long id", entry(std::string(65, 'a')), "schema id `" + std::string(65, 'a') + "` exceeds 64 characters"},
        {"long multibyte id", entry(three_byte_id), "schema id `" + three_byte_id + "` exceeds 64 characters"},
        {"slash", entry("a/b"), "schema id `a/b` contains an unsafe character (one of `/`, `\\`, `=`, `..`, control)"},
        {"dots", entry("a..b"), "schema id `a..b` contains an unsafe character (one of `/`, `\\`, `=`, `..`, control)"},
        {"equals", entry("s", "a=b"),
         "timestamp_field `a=b` contains an unsafe character (one of `/`, `\\`, `=`, `..`, control)"},
        {"C1 control", entry("a\u0085b"),
         "schema id `a\u0085b` contains an unsafe character (one of `/`, `\\`, `=`, `..`, control)"},
        {"reserved", entry("s", " date "),
         "timestamp_field ` date ` is reserved (`date` and `bucket` are owned by the storage layout)"},
        {"empty timestamp", entry("s", ""), "timestamp_field must not be empty"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_chain(validate_ledger_schema(c.e)), c.message) << c.name;

    auto e = entry();
    e.required_fields = {"ok", "bad\\name"};
    EXPECT_EQ(error_chain(validate_ledger_schema(e)),
              "required_field `bad\\name` contains an unsafe character (one of `/`, `\\`, `=`, `..`, control)");

    e = entry();
    e.bucket_key = "bucket";
    EXPECT_EQ(error_chain(validate_ledger_schema(e)),
              "bucket_key `bucket` is reserved (`date` and `bucket` are owned by the storage layout)");

    e = entry();
    e.partition_layouts = {{"Date"}, {"date"}};
    EXPECT_EQ(error_chain(validate_ledger_schema(e)),
              "partition layout field `date` is reserved (`date` and `bucket` are owned by the storage layout)");

    e = entry();
    e.partition_layouts = {{"a"}, {"a"}};
    EXPECT_EQ(error_chain(validate_ledger_schema(e)),
              "schema s: partition_layouts produce duplicate layout directory `a`" + dup_tail);
    e.partition_layouts = {{"a_b"}, {"a", "b"}};
    EXPECT_EQ(error_chain(validate_ledger_schema(e)),
              "schema s: partition_layouts produce duplicate layout directory `a_b`" + dup_tail);
    e.partition_layouts = {{}, {}};
    EXPECT_EQ(error_chain(validate_ledger_schema(e)),
              "schema s: partition_layouts produce duplicate layout directory `all`" + dup_tail);

    e = entry();
    e.partition_period = "5h";
    EXPECT_EQ(error_chain(validate_ledger_schema(e)),
              "schema s: parsing partition_period: hour partition_period must divide 24: 5h");
    e = entry();
    e.partition_order = "sideways";
    EXPECT_EQ(error_chain(validate_ledger_schema(e)),
              "schema s: parsing partition_order: invalid partition_order: sideways (expected date_bucket or "
              "bucket_date)");
    e = entry();
    e.field_types = {{"amount", "decimal"}};
    EXPECT_EQ(error_chain(validate_ledger_schema(e)),
              "schema s: parsing field_types['amount']: unsupported field_type 'decimal' (expected string, i64, f64, "
              "or bool)");
    e.field_types = {{"ts", "i64"}};
    EXPECT_EQ(error_chain(validate_ledger_schema(e)),
              "schema s: field_types must not include the timestamp field 'ts' (it is always written as Int64)");
}

TEST(LedgerSchema, FieldTypesConverted) {
    auto e = entry();
    e.field_types = {{"a", "Integer"}, {"b", " FLOAT64 "}, {"c", ""}, {"d", "boolean"}, {"TS", "str"}};
    auto r = validate_ledger_schema(e);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->field_types.at("a"), LedgerFieldType::i64);
    EXPECT_EQ(r->field_types.at("b"), LedgerFieldType::f64);
    EXPECT_EQ(r->field_types.at("c"), LedgerFieldType::string);
    EXPECT_EQ(r->field_types.at("d"), LedgerFieldType::boolean);
    EXPECT_EQ(r->field_types.at("TS"), LedgerFieldType::string);
}

TEST(LedgerSchema, PartitionPeriodRule) {
    const struct {
        const char* text;
        PartitionPeriod period;
    } accepted[] = {
        {"", {PartitionUnit::day, 1}},       {"1d", {PartitionUnit::day, 1}},
        {" Daily ", {PartitionUnit::day, 1}}, {"1D", {PartitionUnit::day, 1}},
        {"1h", {PartitionUnit::hour, 1}},    {"24h", {PartitionUnit::hour, 24}},
        {" 2H ", {PartitionUnit::hour, 2}},  {"+6h", {PartitionUnit::hour, 6}},
        {"30m", {PartitionUnit::minute, 30}}, {"15s", {PartitionUnit::second, 15}},
    };
    for (const auto& c : accepted) {
        auto r = parse_partition_period(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().message();
        EXPECT_EQ(*r, c.period) << c.text;
    }
    const struct {
        const char* text;
        const char* message;
    } refused[] = {
        {"5h", "hour partition_period must divide 24: 5h"},
        {"48h", "hour partition_period must divide 24: 48h"},
        {"7m", "minute partition_period must divide 60: 7m"},
        {"90s", "second partition_period must divide 60: 90s"},
        {"0h", "partition_period must be > 0: 0h"},
        {"0x", "partition_period must be > 0: 0x"},
        {"2d", "unknown partition_period unit in 2d (expected d/h/m/s)"},
        {"3w", "unknown partition_period unit in 3w (expected d/h/m/s)"},
        {"h", "invalid partition_period: h"},
        {"+h", "invalid partition_period: +h"},
        {"++5h", "invalid partition_period: ++5h"},
        {"-5h", "invalid partition_period: -5h"},
        {"1.5h", "invalid partition_period: 1.5h"},
        {"4294967296h", "invalid partition_period: 4294967296h"},
        {" 5h ", "hour partition_period must divide 24:  5h "},
    };
    for (const auto& c : refused) {
        auto r = parse_partition_period(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(LedgerSchema, PartitionOrderRule) {
    EXPECT_EQ(parse_partition_order(" Bucket-Date "), PartitionOrder::bucket_date);
    EXPECT_EQ(parse_partition_order("bucket_date"), PartitionOrder::bucket_date);
    EXPECT_EQ(parse_partition_order("DATE-BUCKET"), PartitionOrder::date_bucket);
    EXPECT_EQ(parse_partition_order(""), PartitionOrder::date_bucket);
    EXPECT_EQ(parse_partition_order(" Foo ").error().message(),
              "invalid partition_order: foo (expected date_bucket or bucket_date)");
}

// ---- Layering ----

LedgerSettings defaults_only() { return LedgerSettings::from_args(ledger::LedgerArgs{}); }

TEST(LedgerLayering, NoFileGivesDefaults) {
    auto s = apply_ledger_section(defaults_only(), LedgerConfig{});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->bind, "127.0.0.1:8082");
    EXPECT_EQ(s->data_root, "./data/ledger");
    EXPECT_EQ(s->num_buckets, 32u);
    EXPECT_EQ(s->max_body_bytes, 16777216u);
    EXPECT_EQ(s->default_limit, 300u);
    EXPECT_EQ(s->max_limit, 5000u);
    EXPECT_FALSE(s->svc_token);
    EXPECT_EQ(s->flush.coalesce_rows, 100000u);
    EXPECT_EQ(s->flush.coalesce_bytes, 8388608u);
    EXPECT_TRUE(s->compaction.enabled);
    EXPECT_EQ(s->compaction.target_file_bytes, 134217728u);
    EXPECT_FALSE(s->vacuum.enabled);
    EXPECT_TRUE(s->quarantine.enabled);
    EXPECT_TRUE(s->quarantine.include_payload);
    EXPECT_EQ(s->quarantine.root, "./data/ledger/quarantine");
    EXPECT_FALSE(s->quarantine.max_bytes_per_day);
    EXPECT_FALSE(s->quarantine.retention_days);
    EXPECT_EQ(s->query.max_disk_bytes_scanned_per_query, 8589934592u);
    EXPECT_EQ(s->query.max_parallel_queries, default_max_parallel_queries());
    EXPECT_GE(s->query.max_parallel_queries, 1u);
    EXPECT_FALSE(s->query.max_memory_parallel_queries);
    EXPECT_EQ(s->query.query_memory_mb, 1024u);
    EXPECT_TRUE(s->schemas.empty());

    std::vector<std::string> warnings;
    auto v = validate_ledger_settings(*s, [&](std::string_view w) { warnings.emplace_back(w); });
    EXPECT_EQ(v.error().message(),
              "no schemas configured; declare at least one [[ledger.schemas]] entry in the TOML config or via "
              "--schema-file");
}

TEST(LedgerLayering, OptionAtDefaultYieldsToFile) {
    LedgerConfig file;
    file.bind = "0.0.0.0:8082";
    file.data_root = "/srv/ledger";
    file.num_buckets = 64;
    file.max_body_bytes = platform::config::ByteSize{1000};
    file.default_limit = 10;
    file.max_limit = 20;

    const struct {
        const char* name;
        ledger::LedgerArgs args;
        std::string bind;
        std::string data_root;
        std::uint32_t num_buckets;
        std::uint64_t max_body_bytes;
    } cases[] = {
        {"not given", {}, "0.0.0.0:8082", "/srv/ledger", 64, 1000},
        {"given as the defaults", {.bind = "127.0.0.1:8082", .data_root = "./data//ledger/", .num_buckets = 32,
                                   .max_body_bytes = 16777216, .schema_file = {}},
         "0.0.0.0:8082", "/srv/ledger", 64, 1000},
        {"given otherwise", {.bind = "127.0.0.1:9000", .data_root = "data/ledger", .num_buckets = 8,
                             .max_body_bytes = 5, .schema_file = {}},
         "127.0.0.1:9000", "data/ledger", 8, 5},
    };
    for (const auto& c : cases) {
        auto s = apply_ledger_section(LedgerSettings::from_args(c.args), file);
        ASSERT_TRUE(s) << c.name;
        EXPECT_EQ(s->bind, c.bind) << c.name;
        EXPECT_EQ(s->data_root, c.data_root) << c.name;
        EXPECT_EQ(s->num_buckets, c.num_buckets) << c.name;
        EXPECT_EQ(s->max_body_bytes, c.max_body_bytes) << c.name;
        // Rejects go under the effective data root.
        EXPECT_EQ(s->quarantine.root, std::filesystem::path(c.data_root) / "quarantine") << c.name;
    }
}

TEST(LedgerLayering, ServiceTokenAndSubTables) {
    LedgerConfig file;
    file.svc_token = " \t ";
    EXPECT_FALSE(apply_ledger_section(defaults_only(), file)->svc_token);
    file.svc_token = " secret ";
    EXPECT_EQ(apply_ledger_section(defaults_only(), file)->svc_token, " secret ");

    file.flush.tick_secs = 10;
    file.compaction.enabled = false;
    file.vacuum.enabled = true;
    file.quarantine.root = "/q";
    file.quarantine.max_bytes_per_day = platform::config::ByteSize{0};
    file.quarantine.retention_days = 3;
    file.query.max_parallel_queries = 3;
    file.query.max_disk_parallel_queries = 1;
    auto s = apply_ledger_section(defaults_only(), file);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->flush.tick_secs, 10u);
    EXPECT_EQ(s->flush.coalesce_rows, 100000u);
    EXPECT_EQ(s->flush.max_age_secs, 60u);
    EXPECT_FALSE(s->compaction.enabled);
    EXPECT_TRUE(s->vacuum.enabled);
    EXPECT_EQ(s->vacuum.tick_secs, 3600u);
    EXPECT_EQ(s->quarantine.root, "/q");
    EXPECT_EQ(s->quarantine.max_bytes_per_day, 0u);
    EXPECT_EQ(s->quarantine.retention_days, 3u);
    EXPECT_EQ(s->query.max_parallel_queries, 3u);
    EXPECT_EQ(s->query.max_disk_parallel_queries, 1u);
    EXPECT_FALSE(s->query.max_memory_parallel_queries);
}

TEST(LedgerLayering, SchemaEntriesConvertedOrRefused) {
    LedgerConfig file;
    file.schemas = {entry("a"), entry("b")};
    auto s = apply_ledger_section(defaults_only(), file);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->schemas.size(), 2u);
    EXPECT_EQ(s->schemas[0].id, "a");
    EXPECT_EQ(s->schemas[1].id, "b");

    file.schemas[1].partition_period = "5h";
    auto bad = apply_ledger_section(defaults_only(), file);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain_text(" | "),
              "ledger: invalid schema config for id `b` | schema b: parsing partition_period | hour "
              "partition_period must divide 24: 5h");
}

// ---- Validation ----

LedgerSettings valid_settings() {
    LedgerConfig file;
    file.schemas = {entry("a")};
    return *apply_ledger_section(defaults_only(), file);
}

std::string validate(const LedgerSettings& s, std::vector<std::string>* warnings = nullptr) {
    std::vector<std::string> sink;
    auto r = validate_ledger_settings(s, [&](std::string_view w) { (warnings ? *warnings : sink).emplace_back(w); });
    return r ? "ok" : r.error().message();
}

TEST(LedgerValidation, ErrorRulesInOrder) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    const struct {
        const char* name;
        void (*mutate)(LedgerSettings&);
        std::string message;
    } cases[] = {
        {"zero buckets, also no schemas", [](LedgerSettings& s) { s.num_buckets = 0, s.schemas.clear(); },
         "num_buckets must be > 0"},
        {"duplicate id", [](LedgerSettings& s) { s.schemas.push_back(s.schemas[0]); }, "duplicate schema id: a"},
        {"vacuum tick", [](LedgerSettings& s) { s.vacuum = {true, 0, 30}; },
         "ledger.vacuum.tick_secs must be > 0 when vacuum is enabled"},
        {"vacuum retention", [](LedgerSettings& s) { s.vacuum = {true, 10, 59}; },
         "ledger.vacuum.retention_secs must be >= 60s — sub-minute retention will corrupt in-flight reads under any "
         "realistic slot_wait + scan timing"},
        {"max_limit zero", [](LedgerSettings& s) { s.max_limit = 0; },
         "ledger.max_limit must be > 0 (0 would clamp every /rows response to no rows)"},
        {"limits out of order", [](LedgerSettings& s) { s.max_limit = 100; },
         "ledger.default_limit (300) must be <= max_limit (100)"},
        {"query memory", [](LedgerSettings& s) { s.query.query_memory_mb = 63; },
         "ledger.query.query_memory_mb must be >= 64 (MiB) — the shared query memory pool needs working room for "
         "scans, sorts and aggregations"},
        {"schema retention", [](LedgerSettings& s) { s.schemas[0].retention_days = 0; },
         "schema a: retention_days must be >= 1 when set — 0 would drop TODAY's partitions on the first sweep "
         "(unset it to keep data forever)"},
        {"quarantine retention", [](LedgerSettings& s) { s.quarantine.retention_days = 0, s.quarantine.max_bytes_per_day = 0; },
         "ledger.quarantine.retention_days must be >= 1 when set — 0 would delete today's rejects the moment the "
         "sweep runs (unset it to keep forever)"},
        {"quarantine cap", [](LedgerSettings& s) { s.quarantine.max_bytes_per_day = 0; },
         "ledger.quarantine.max_bytes_per_day must be > 0 when set — 0 silently drops every quarantine record (use "
         "enabled = false to disable capture explicitly)"},
        {"partitions per tick", [](LedgerSettings& s) { s.compaction.max_partitions_per_tick = 0; },
         "ledger.compaction.max_partitions_per_tick must be > 0 — 0 silently disables every compaction pass, "
         "including the manual POST /ledger/compact"},
        {"log retention", [](LedgerSettings& s) { s.compaction.tick_secs = 400; },
         "ledger.compaction.log_retention_secs (3600) must be >= 10 x tick_secs (4000): shorter retention can "
         "delete the Delta commit holding a compaction's Remove actions and silently DUPLICATE rows on read (see "
         "the ledger documentation on compaction and log retention)"},
        {"log retention saturates", [](LedgerSettings& s) { s.compaction.tick_secs = max / 3; },
         fmt::format("ledger.compaction.log_retention_secs (3600) must be >= 10 x tick_secs ({}): shorter "
                     "retention can delete the Delta commit holding a compaction's Remove actions and silently "
                     "DUPLICATE rows on read (see the ledger documentation on compaction and log retention)",
                     max)},
        {"disabled parts are not checked",
         [](LedgerSettings& s) { s.vacuum = {false, 0, 0}, s.compaction.enabled = false, s.compaction.tick_secs = 400; },
         "ok"},
        {"equal limits pass", [](LedgerSettings& s) { s.default_limit = s.max_limit = 7; }, "ok"},
        {"vacuum at the minimum", [](LedgerSettings& s) { s.vacuum = {true, 60, 60}; }, "ok"},
    };
    for (const auto& c : cases) {
        auto s = valid_settings();
        c.mutate(s);
        EXPECT_EQ(validate(s), c.message) << c.name;
    }
}

TEST(LedgerValidation, Warnings) {
    const std::string vacuum_warning =
        "ledger.vacuum.tick_secs > retention_secs: most ticks will find no eligible tombstones and waste a listing "
        "call";
    const std::string idle_warning =
        "ledger.compaction.min_idle_secs < flush.max_age_secs: the background compactor may never find an idle "
        "partition under steady ingest (manual compact bypasses the gate)";
    const std::string bind_warning =
        "ledger bound beyond loopback WITHOUT [ledger].svc_token — every route (including destructive "
        "flush/compact/vacuum) is open to the network";

    auto s = valid_settings();
    std::vector<std::string> warnings;
    EXPECT_EQ(validate(s, &warnings), "ok");
    EXPECT_TRUE(warnings.empty());

    s.vacuum = {true, 7200, 3600};
    s.compaction.min_idle_secs = 30;
    s.bind = "0.0.0.0:8082";
    EXPECT_EQ(validate(s, &warnings), "ok");
    EXPECT_EQ(warnings, (std::vector<std::string>{vacuum_warning, idle_warning, bind_warning}));

    // A warning never hides a later error.
    warnings.clear();
    s.max_limit = 0;
    EXPECT_EQ(validate(s, &warnings), "ledger.max_limit must be > 0 (0 would clamp every /rows response to no rows)");
    EXPECT_EQ(warnings, (std::vector<std::string>{vacuum_warning}));

    warnings.clear();
    s = valid_settings();
    s.svc_token = "t";
    s.bind = "0.0.0.0:8082";
    EXPECT_EQ(validate(s, &warnings), "ok");
    EXPECT_TRUE(warnings.empty());
}

TEST(LedgerValidation, WarningsAreLogged) {
    std::vector<std::pair<logging::Level, std::string>> logged;
    logging::set_sink([&](const logging::Record& r) { logged.emplace_back(r.level, std::string(r.message)); },
                      logging::Level::Info);
    auto s = valid_settings();
    s.bind = "0.0.0.0:8082";
    EXPECT_TRUE(validate_ledger_settings(s));
    logging::set_sink({}, logging::Level::Error);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].first, logging::Level::Warn);
    EXPECT_EQ(logged[0].second.rfind("ledger bound beyond loopback WITHOUT [ledger].svc_token", 0), 0u);
}

TEST(LedgerValidation, LoopbackHosts) {
    for (const char* bind : {"127.0.0.1:8082", "localhost:8082", "[::1]:8082", "::1:8082"}) {
        EXPECT_TRUE(is_loopback_bind(bind)) << bind;
    }
    for (const char* bind : {"0.0.0.0:8082", "LOCALHOST:8082", "10.0.0.5:8082", "8082", "127.0.0.2:1", "[::1]"}) {
        EXPECT_FALSE(is_loopback_bind(bind)) << bind;
    }
}

}  // namespace
}  // namespace korvane::ledger
