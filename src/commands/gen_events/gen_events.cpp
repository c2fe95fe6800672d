#include "commands/gen_events/gen_events.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>

#include <xxhash.h>

#include "platform/records/record.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"

namespace korvane::commands::gen_events {

namespace {

constexpr std::size_t kMaxConfigBytes = 16u << 20;

std::string trim(std::string_view s) { return std::string(platform::text::trim_unicode_ws(s)); }

std::int64_t period_seconds(const ledger::PartitionPeriod& p) {
    switch (p.unit) {
        case ledger::PartitionUnit::day: return 86400;
        case ledger::PartitionUnit::hour: return std::int64_t(p.count) * 3600;
        case ledger::PartitionUnit::minute: return std::int64_t(p.count) * 60;
        case ledger::PartitionUnit::second: return std::int64_t(p.count);
    }
    return 86400;
}

}  // namespace

std::uint64_t event_value_hash(std::uint64_t seed, std::uint64_t index, std::string_view field) {
    std::string buf(16 + field.size(), '\0');
    for (int i = 0; i < 8; ++i) {
        buf[i] = char((seed >> (8 * i)) & 0xFF);
        buf[8 + i] = char((index >> (8 * i)) & 0xFF);
    }
    std::memcpy(buf.data() + 16, field.data(), field.size());
    return XXH3_64bits(buf.data(), buf.size());
}

Result<std::int64_t> parse_time_ms(const std::optional<std::string>& text, std::int64_t fallback) {
    if (!text) return fallback;
    std::string_view t = *text;
    std::string_view digits = t;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    bool numeric = !digits.empty();
    for (char c : digits) numeric = numeric && c >= '0' && c <= '9';
    if (numeric) {
        std::int64_t v = 0;
        std::string_view body = t[0] == '+' ? t.substr(1) : t;
        auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
        if (ec == std::errc() && p == body.data() + body.size()) return v;
    }
    auto instant = platform::time::parse_rfc3339(t);
    if (!instant)
        return std::unexpected(Error(fmt::format("invalid time `{}` (expected RFC3339 or epoch millis)", t),
                                     Error("input contains invalid characters")));
    auto ns = instant->time_since_epoch().count();
    std::int64_t secs = ns / 1'000'000'000, rem = ns % 1'000'000'000;
    if (rem < 0) {
        rem += 1'000'000'000;
        --secs;
    }
    return secs * 1000 + rem / 1'000'000;
}

Result<Pools> parse_field_overrides(const std::vector<std::string>& values) {
    Pools pools;
    for (const auto& v : values) {
        auto eq = v.find('=');
        if (eq == std::string::npos) return failf("--field expects NAME=v1,v2,..., got `{}`", v);
        std::string name = trim(std::string_view(v).substr(0, eq));
        std::vector<std::string> pool;
        std::string_view rest = std::string_view(v).substr(eq + 1);
        while (true) {
            auto comma = rest.find(',');
            std::string piece = trim(rest.substr(0, comma));
            if (!piece.empty()) pool.push_back(std::move(piece));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (pool.empty()) return failf("--field {} has no values", v.substr(0, eq));
        pools[name] = std::move(pool);
    }
    return pools;
}

nlohmann::json generate_event(const ledger::LedgerSchema& schema, std::uint64_t index, std::uint64_t seed,
                              std::int64_t start_ms, std::int64_t end_ms, std::uint64_t cardinality, const Pools& pools) {
    std::set<std::string> fields(schema.required_fields.begin(), schema.required_fields.end());
    if (!schema.bucket_field.empty()) fields.insert(schema.bucket_field);
    for (const auto& layout : schema.partition_layouts) fields.insert(layout.begin(), layout.end());
    nlohmann::json event = nlohmann::json::object();
    for (const auto& f : fields) {
        if (f == schema.timestamp_field) continue;
        std::uint64_t h = event_value_hash(seed, index, f);
        if (auto it = pools.find(f); it != pools.end()) event[f] = it->second[h % it->second.size()];
        else event[f] = fmt::format("{}_{:04}", f, h % cardinality);
    }
    for (const auto& [name, pool] : pools) {
        if (fields.contains(name) || name == schema.timestamp_field) continue;
        event[name] = pool[event_value_hash(seed, index, name) % pool.size()];
    }
    std::uint64_t span = std::uint64_t(end_ms - start_ms);
    event[schema.timestamp_field] = start_ms + std::int64_t(event_value_hash(seed, index, "__ts__") % span);
    return event;
}

Status run_gen_events(const GenEventsArgs& args, std::FILE* out) {
    const std::string path = args.config.string();
    auto text = platform::text::read_file(args.config, kMaxConfigBytes);
    if (!text) return std::unexpected(Error(fmt::format("reading config file {}", path), text.error()));
    auto root = platform::records::parse_toml(*text);
    if (!root) return std::unexpected(Error(fmt::format("parsing config file {}", path), root.error()));
    auto section = platform::records::read_toml_section<ledger::LedgerConfig>(**root, "ledger", *text);
    if (!section) return std::unexpected(Error(fmt::format("parsing config file {}", path), section.error()));
    if (!*section) return failf("config {} is missing a [ledger] section", path);
    const auto& schemas = (*section)->schemas;
    if (schemas.empty()) return failf("config {} has no [[ledger.schemas]] entries", path);
    const ledger::LedgerSchemaConfig* entry = nullptr;
    if (args.schema_id) {
        for (const auto& s : schemas)
            if (s.id == *args.schema_id) entry = &s;
        if (!entry) return failf("no schema with id={} in {}", *args.schema_id, path);
    } else {
        if (schemas.size() != 1) return failf("config has {} schemas; pass --schema-id to pick one", schemas.size());
        entry = &schemas[0];
    }
    KV_TRY(ledger::LedgerSchema schema, ledger::validate_ledger_schema(*entry));
    auto now_ns = platform::time::now().time_since_epoch().count();
    std::int64_t now_ms = now_ns / 1'000'000;
    std::int64_t p = period_seconds(schema.partition_period);
    KV_TRY(std::int64_t start, parse_time_ms(args.start, now_ms - std::max<std::int64_t>(2 * p, 60) * 1000));
    KV_TRY(std::int64_t end, parse_time_ms(args.end, now_ms));
    if (start >= end) return failf("--end ({}) must be greater than --start ({})", end, start);
    if (args.count == 0) return fail("--count must be > 0");
    if (args.cardinality == 0) return fail("--cardinality must be > 0");
    if (args.format == GenEventsFormat::json && args.count != 1) return fail("--format=json requires --count=1");
    KV_TRY(Pools pools, parse_field_overrides(args.field_overrides));
    std::uint64_t seed = args.seed;
    if (seed == 0) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        seed = ns > 0 ? std::uint64_t(ns) : 0;
    }
    auto write = [&](const std::string& s) -> Status {
        if (std::fwrite(s.data(), 1, s.size(), out) != s.size()) return failf("writing events: {}", std::strerror(errno));
        return {};
    };
    auto event = [&](std::uint64_t i) { return generate_event(schema, i, seed, start, end, args.cardinality, pools).dump(); };
    switch (args.format) {
        case GenEventsFormat::jsonl:
            for (std::uint64_t i = 0; i < args.count; ++i) KV_TRY_VOID(write(event(i) + "\n"));
            break;
        case GenEventsFormat::batch: {
            std::string all = "[";
            for (std::uint64_t i = 0; i < args.count; ++i) all += (i ? "," : "") + event(i);
            KV_TRY_VOID(write(all + "]\n"));
            break;
        }
        case GenEventsFormat::json: KV_TRY_VOID(write(event(0) + "\n")); break;
    }
    if (std::fflush(out) != 0) return failf("writing events: {}", std::strerror(errno));
    return {};
}

}  // namespace korvane::commands::gen_events
