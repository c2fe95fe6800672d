#include "services/metrics/config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/config/section_test_support.hpp"

namespace korvane::metrics {
namespace {

using metrics::MetricsArgs;

Result<MetricsConfig> read(std::string_view text) { return platform::config::testing::read_section<MetricsConfig>(text); }
std::string message_of(std::string_view text) { return platform::config::testing::section_message<MetricsConfig>(text); }

TEST(MetricsRead, Section) {
    auto r = read(R"(
[metrics]
sample_interval_secs = 0
unknown = "skipped"

[metrics.host]
include_per_cpu = true
colour = "blue"

[[metrics.processes.extra]]
name = "db"
pid = 42
note = "skipped"

[[metrics.processes.extra]]
name = "cache"
pid = 43

[metrics.sink]
on_unavailable = "DROP"
)");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->sample_interval_secs, 0u);
    EXPECT_FALSE(r->emit_interval_secs);
    EXPECT_EQ(r->host.include_per_cpu, true);
    EXPECT_FALSE(r->host.enabled);
    EXPECT_EQ(r->processes.extra, (std::vector<metrics::MetricsExtraProcess>{{"db", 42}, {"cache", 43}}));
    EXPECT_EQ(r->sink.on_unavailable, "DROP");
    EXPECT_FALSE(r->sink.url);

    auto none = read("");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->processes.extra.empty());
}

TEST(MetricsRead, RefusedValues) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"[[metrics.processes.extra]]\nname = \"db\"\n", "missing field `pid`"},
        {"[[metrics.processes.extra]]\npid = 1\n", "missing field `name`"},
        {"[[metrics.processes.extra]]\nname = \"db\"\npid = -1\n", "invalid value: integer `-1`, expected u32"},
        {"[metrics]\nemit_interval_secs = -1\n", "invalid value: integer `-1`, expected u64"},
        {"[metrics.sink]\nurl = 1\n", "invalid type: integer `1`, expected a string"},
        {"[metrics]\nhost = true\n", "invalid type: boolean `true`, expected struct MetricsHostConfig"},
    };
    for (const auto& c : cases) EXPECT_EQ(message_of(c.text), c.message) << c.text;
}

std::string validate(const MetricsArgs& a) {
    auto r = validate_metrics_config(a);
    return r ? "ok" : r.error().message();
}

TEST(MetricsLayering, NoSectionGivesBuiltInValues) {
    auto a = apply_metrics_config(MetricsArgs{}, MetricsConfig{});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bind, "0.0.0.0:8120");
    EXPECT_EQ(a->sample_interval_secs, 5u);
    EXPECT_EQ(a->emit_interval_secs, 10u);
    EXPECT_FALSE(a->host_label);
    EXPECT_TRUE(a->host.enabled);
    EXPECT_TRUE(a->host.include_load_avg);
    EXPECT_FALSE(a->host.include_per_cpu);
    EXPECT_TRUE(a->processes.enabled);
    EXPECT_EQ(a->processes.api_base_url, "http://127.0.0.1:8090");
    EXPECT_EQ(a->processes.api_poll_secs, 30u);
    EXPECT_TRUE(a->processes.extra.empty());
    EXPECT_EQ(a->sink.url, "http://127.0.0.1:8100");
    EXPECT_EQ(a->sink.schema_host, "metrics_host");
    EXPECT_EQ(a->sink.schema_process, "metrics_proc");
    EXPECT_FALSE(a->sink.token);
    EXPECT_EQ(validate(*a), "ok");
}

TEST(MetricsLayering, FileValuesApplied) {
    MetricsConfig f;
    f.bind = "127.0.0.1:9000";
    f.sample_interval_secs = 0;
    f.host_label = "";
    f.host.include_per_cpu = true;
    f.processes.enabled = false;
    f.processes.api_base_url = "";
    f.processes.extra = {{"db", 42}};
    f.sink.url = "http://ledger:8082";
    f.sink.token = "t";

    auto a = apply_metrics_config(MetricsArgs{}, f);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bind, "127.0.0.1:9000");
    EXPECT_EQ(a->sample_interval_secs, 0u);
    EXPECT_EQ(a->host_label, "");
    EXPECT_TRUE(a->host.include_per_cpu);
    EXPECT_FALSE(a->processes.enabled);
    EXPECT_EQ(a->processes.api_base_url, "");
    EXPECT_EQ(a->processes.extra, (std::vector<metrics::MetricsExtraProcess>{{"db", 42}}));
    EXPECT_EQ(a->sink.url, "http://ledger:8082");
    EXPECT_EQ(a->sink.token, "t");
    EXPECT_EQ(validate(*a), "metrics.sample_interval_secs must be > 0");

    // Only a bind still at its default yields to the file.
    MetricsArgs explicit_default;
    explicit_default.bind = "0.0.0.0:8120";
    EXPECT_EQ(apply_metrics_config(explicit_default, f)->bind, "127.0.0.1:9000");
    MetricsArgs other;
    other.bind = "10.0.0.1:1";
    other.sink.token = "kept";
    f.sink.token.reset();
    auto b = apply_metrics_config(other, f);
    EXPECT_EQ(b->bind, "10.0.0.1:1");
    EXPECT_EQ(b->sink.token, "kept");
}

TEST(MetricsLayering, OnUnavailable) {
    MetricsConfig f;
    f.sink.on_unavailable = "  DROP \t";
    EXPECT_TRUE(apply_metrics_config(MetricsArgs{}, f));
    f.sink.on_unavailable = " Retry ";
    EXPECT_EQ(apply_metrics_config(MetricsArgs{}, f).error().message(),
              "unsupported metrics.sink.on_unavailable: retry (expected `drop`)");
}

TEST(MetricsValidation, RulesInOrder) {
    const struct {
        const char* name;
        void (*mutate)(MetricsArgs&);
        std::string message;
    } cases[] = {
        {"sample", [](MetricsArgs& a) { a.sample_interval_secs = 0, a.emit_interval_secs = 0; },
         "metrics.sample_interval_secs must be > 0"},
        {"emit", [](MetricsArgs& a) { a.emit_interval_secs = 0; }, "metrics.emit_interval_secs must be > 0"},
        {"api url", [](MetricsArgs& a) { a.processes.api_base_url = "  ", a.processes.api_poll_secs = 0; },
         "metrics.processes.api_base_url is required when processes.enabled = true"},
        {"api poll", [](MetricsArgs& a) { a.processes.api_poll_secs = 0; }, "metrics.processes.api_poll_secs must be > 0"},
        {"processes off skips their checks",
         [](MetricsArgs& a) { a.processes.enabled = false, a.processes.api_base_url = "", a.processes.api_poll_secs = 0; },
         "ok"},
        {"sink url", [](MetricsArgs& a) { a.sink.url = " ", a.sink.schema_host = ""; }, "metrics.sink.url is required"},
        {"schema host", [](MetricsArgs& a) { a.sink.schema_host = ""; }, "metrics.sink.schema_host is required"},
        {"schema process", [](MetricsArgs& a) { a.sink.schema_process = "\t"; }, "metrics.sink.schema_process is required"},
        {"extra pid", [](MetricsArgs& a) { a.processes.extra = {{"a", 1}, {"b", 0}}; },
         "metrics.processes.extra[1].pid must be > 0"},
        {"extra name before pid", [](MetricsArgs& a) { a.processes.extra = {{" ", 0}}; },
         "metrics.processes.extra[0].name must be set"},
        {"extra entries in order", [](MetricsArgs& a) { a.processes.extra = {{"a", 0}, {"", 1}}; },
         "metrics.processes.extra[0].pid must be > 0"},
    };
    for (const auto& c : cases) {
        MetricsArgs a;
        c.mutate(a);
        EXPECT_EQ(validate(a), c.message) << c.name;
    }
}

}  // namespace
}  // namespace korvane::metrics
