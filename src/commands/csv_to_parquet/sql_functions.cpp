#include "commands/csv_to_parquet/sql_functions.hpp"

#include <map>
#include <mutex>

#include "platform/text/text.hpp"

namespace korvane::commands::csv_to_parquet {

namespace ti = type_inference;
namespace sql = platform::sql;
using sql::RowAnswer;

namespace {

std::mutex g_states_mutex;
std::map<std::int64_t, std::shared_ptr<ConversionState>>& states() {
    static std::map<std::int64_t, std::shared_ptr<ConversionState>> m;
    return m;
}
std::atomic<std::int64_t> g_next_id{1};

ConversionState* lookup(std::int64_t handle) {
    thread_local std::int64_t cached_id = 0;
    thread_local std::shared_ptr<ConversionState> cached;
    std::int64_t id = handle >> 24;
    if (id != cached_id || !cached) {
        std::lock_guard lock(g_states_mutex);
        auto it = states().find(id);
        if (it == states().end()) return nullptr;
        cached = it->second;
        cached_id = id;
    }
    return cached.get();
}

ColumnState* column_of(std::int64_t handle) {
    ConversionState* s = handle >= 0 ? lookup(handle) : nullptr;
    std::size_t index = std::size_t(handle & 0xFFFFF);
    if (!s || (handle & (1 << 20)) || index >= s->columns.size()) return nullptr;
    return s->columns[index].get();
}

std::string shown(std::string_view v) {
    if (v.size() > 100) return platform::text::to_utf8_lossy(v.substr(0, 100)) + "…";
    return platform::text::to_utf8_lossy(v);
}

RowAnswer unknown_handle() { return RowAnswer::fail("csv conversion state is not registered"); }

RowAnswer read_cell(const std::optional<std::string_view>& v, std::int64_t handle) {
    ColumnState* c = column_of(handle);
    if (!c) return unknown_handle();
    if (!v) return RowAnswer::null();
    std::string_view s = *v;
    const auto& t = c->type;
    auto misfit = [&] {
        return RowAnswer::fail(fmt::format("{}column '{}': cannot read '{}' as {}", kCellErrorMarker, c->name, shown(s),
                                           t.arrow_name()));
    };
    switch (t.type) {
        case ti::CsvType::Boolean:
            if (auto b = ti::read_csv_bool(s)) return RowAnswer::of(*b);
            return misfit();
        case ti::CsvType::Int64:
            if (auto i = ti::read_csv_int64(s)) return RowAnswer::of(*i);
            return misfit();
        case ti::CsvType::Float64:
            if (auto d = ti::read_csv_float64(s)) return RowAnswer::of(*d);
            return misfit();
        case ti::CsvType::Decimal:
            if (auto d = ti::read_csv_decimal(s, t.precision, t.scale)) return RowAnswer::of(std::move(*d));
            return misfit();
        case ti::CsvType::Date32:
            if (auto d = ti::read_csv_date(s)) return RowAnswer::of(std::int64_t(*d));
            return misfit();
        case ti::CsvType::Timestamp:
            if (auto ts = ti::read_csv_timestamp(s, t.unit)) return RowAnswer::of(*ts);
            return misfit();
        default: return RowAnswer::of(std::string(s));
    }
}

RowAnswer probe(const std::optional<std::string_view>& v, std::int64_t handle) {
    ColumnState* c = column_of(handle);
    if (!c) return unknown_handle();
    if (v) probe_cell(*c, *v);
    return RowAnswer::of(true);
}

RowAnswer locale(const std::optional<std::string_view>& v, std::int64_t handle) {
    ColumnState* c = column_of(handle);
    if (!c) return unknown_handle();
    if (!v) return RowAnswer::null();
    auto r = ti::read_locale_number(*v, c->chosen_locale);
    if (r.shape == ti::LocaleReading::Shape::Absent) return RowAnswer::null();
    if (r.shape == ti::LocaleReading::Shape::Fail)
        return RowAnswer::fail(fmt::format("{}column '{}': '{}' is no longer a grouped number", kCellErrorMarker,
                                           c->name, shown(*v)));
    return RowAnswer::of(std::move(r.normalized));
}

const IpRangePlan* ip_plan(std::int64_t handle, int& output) {
    ConversionState* s = handle >= 0 ? lookup(handle) : nullptr;
    if (!s) return nullptr;
    int family = int((handle >> 8) & 1);
    output = int(handle & 0xFF);
    return s->ip[family] ? &*s->ip[family] : nullptr;
}

RowAnswer ip_value(std::span<const std::optional<std::string_view>> a, std::int64_t handle, bool unsigned_out) {
    int output = 0;
    const IpRangePlan* plan = ip_plan(handle, output);
    if (!plan) return unknown_handle();
    auto r = ip_row_range(*plan, 0, a[0], a[1]);
    if (!r) return RowAnswer::fail(std::string(kCellErrorMarker) + r.error().message());
    if (auto s = check_ip_range_for_columns(*plan, *r); !s) return RowAnswer::fail(std::string(kCellErrorMarker) + s.error().message());
    U128 size = r->last - r->first + 1;
    if (plan->family == IpFamily::V4) {
        switch (output) {
            case 0: return RowAnswer::of(std::int64_t(r->first));
            case 1: return RowAnswer::of(std::int64_t(r->last));
            case 2: return r->prefix ? RowAnswer::of(std::int64_t(*r->prefix)) : RowAnswer::null();
            default: return RowAnswer::of(std::int64_t(size));
        }
    }
    if (!unsigned_out) return r->prefix ? RowAnswer::of(std::int64_t(*r->prefix)) : RowAnswer::null();
    auto hi = [](U128 v) { return std::uint64_t(v >> 64); };
    auto lo = [](U128 v) { return std::uint64_t(v); };
    switch (output) {
        case 0: return RowAnswer::of(hi(r->first));
        case 1: return RowAnswer::of(lo(r->first));
        case 2: return RowAnswer::of(hi(r->last));
        case 3: return RowAnswer::of(lo(r->last));
        case 5: return RowAnswer::of(hi(size));
        default: return RowAnswer::of(lo(size));
    }
}

RowAnswer ip_keep(std::span<const std::optional<std::string_view>> a, std::int64_t handle) {
    ConversionState* s = handle >= 0 ? lookup(handle) : nullptr;
    if (!s) return unknown_handle();
    for (int f = 0; f < 2; ++f) {
        if (!s->ip[f] || !s->ip[f]->skip_invalid_rows) continue;
        if (!ip_row_range(*s->ip[f], 0, a[2 * f], a[2 * f + 1])) {
            s->skipped[f].fetch_add(1, std::memory_order_relaxed);
            return RowAnswer::of(false);
        }
    }
    return RowAnswer::of(true);
}

}  // namespace

StateRegistration::StateRegistration(std::shared_ptr<ConversionState> state) : id_(g_next_id.fetch_add(1)) {
    std::lock_guard lock(g_states_mutex);
    states()[id_] = std::move(state);
}

StateRegistration::~StateRegistration() {
    std::lock_guard lock(g_states_mutex);
    states().erase(id_);
}

std::optional<std::string> cell_misfit(const ColumnState& column, std::string_view value) {
    RowAnswer a;
    const auto& t = column.type;
    bool ok = true;
    switch (t.type) {
        case ti::CsvType::Boolean: ok = ti::read_csv_bool(value).has_value(); break;
        case ti::CsvType::Int64: ok = ti::read_csv_int64(value).has_value(); break;
        case ti::CsvType::Float64: ok = ti::read_csv_float64(value).has_value(); break;
        case ti::CsvType::Decimal: ok = ti::read_csv_decimal(value, t.precision, t.scale).has_value(); break;
        case ti::CsvType::Date32: ok = ti::read_csv_date(value).has_value(); break;
        case ti::CsvType::Timestamp: ok = ti::read_csv_timestamp(value, t.unit).has_value(); break;
        default: break;
    }
    if (ok) return std::nullopt;
    return fmt::format("column '{}': cannot read '{}' as {}", column.name, shown(value), t.arrow_name());
}

std::optional<std::string> locale_text(const ColumnState& column, std::string_view value) {
    auto r = ti::read_locale_number(value, column.chosen_locale);
    if (r.shape == ti::LocaleReading::Shape::Plain || r.shape == ti::LocaleReading::Shape::Form) return r.normalized;
    return std::nullopt;
}

void probe_cell(ColumnState& c, std::string_view value) {
    if (c.probe_locale) {
        for (int k = 0; k < 3; ++k) {
            unsigned seen = c.locale[k].load(std::memory_order_relaxed);
            if (seen & kLocaleFail) continue;
            auto r = ti::read_locale_number(value, ti::NumberLocale(k));
            unsigned add = 0;
            switch (r.shape) {
                case ti::LocaleReading::Shape::Absent: break;
                case ti::LocaleReading::Shape::Fail: add = kLocaleFail; break;
                case ti::LocaleReading::Shape::Plain:
                case ti::LocaleReading::Shape::Form:
                    if (r.shape == ti::LocaleReading::Shape::Form) add |= kLocaleUsed | (r.decisive ? unsigned(kLocaleDecisive) : 0u);
                    if (r.has_fraction) add |= kLocaleFraction;
                    else if (!ti::read_csv_int64(r.normalized)) add |= kLocaleWide;
                    break;
            }
            if (add && (seen & add) != add) c.locale[k].fetch_or(add, std::memory_order_relaxed);
        }
    }
    if (c.rule && !c.rule_failed.load(std::memory_order_relaxed) && !c.rule->fits(value))
        c.rule_failed.store(true, std::memory_order_relaxed);
    if (c.saved && !c.saved_misfit.load(std::memory_order_relaxed)) {
        ColumnState as_saved;
        as_saved.name = c.name;
        as_saved.type = *c.saved;
        if (cell_misfit(as_saved, value)) c.saved_misfit.store(true, std::memory_order_relaxed);
    }
}

std::string cell_function(const ti::CsvColumnType& type) {
    switch (type.type) {
        case ti::CsvType::Boolean: return "__kv_csv_bool";
        case ti::CsvType::Int64: return "__kv_csv_i64";
        case ti::CsvType::Float64: return "__kv_csv_f64";
        case ti::CsvType::Decimal: return "__kv_csv_dec";
        case ti::CsvType::Date32: return "__kv_csv_date";
        case ti::CsvType::Timestamp: return type.unit == ti::TimeUnit::Nanosecond ? "__kv_csv_tsns" : "__kv_csv_ts";
        default: return "__kv_csv_text";
    }
}

Status register_conversion_functions(sql::QueryContext& ctx) {
    using sql::RowType;
    auto one = [](auto f) {
        return std::make_shared<const sql::TextRowFunction>(
            [f](std::span<const std::optional<std::string_view>> a, std::int64_t h) { return f(a[0], h); });
    };
    const std::pair<const char*, RowType> cells[] = {
        {"__kv_csv_bool", RowType::Boolean}, {"__kv_csv_i64", RowType::BigInt},   {"__kv_csv_f64", RowType::Double},
        {"__kv_csv_dec", RowType::Varchar},  {"__kv_csv_date", RowType::Date},    {"__kv_csv_ts", RowType::Timestamp},
        {"__kv_csv_tsns", RowType::TimestampNs}, {"__kv_csv_text", RowType::Varchar},
    };
    for (const auto& [name, type] : cells) KV_TRY_VOID(ctx.register_text_function(name, 1, type, "csv1", one(read_cell)));
    KV_TRY_VOID(ctx.register_text_function("__kv_csv_probe", 1, RowType::Boolean, "csv1", one(probe)));
    KV_TRY_VOID(ctx.register_text_function("__kv_csv_locale", 1, RowType::Varchar, "csv1", one(locale)));
    KV_TRY_VOID(ctx.register_text_function(
        "__kv_csv_ip_i64", 2, RowType::BigInt, "csv1",
        std::make_shared<const sql::TextRowFunction>([](auto a, std::int64_t h) { return ip_value(a, h, false); })));
    KV_TRY_VOID(ctx.register_text_function(
        "__kv_csv_ip_u64", 2, RowType::UBigInt, "csv1",
        std::make_shared<const sql::TextRowFunction>([](auto a, std::int64_t h) { return ip_value(a, h, true); })));
    KV_TRY_VOID(ctx.register_text_function(
        "__kv_csv_ip_keep", 4, RowType::Boolean, "csv1",
        std::make_shared<const sql::TextRowFunction>([](auto a, std::int64_t h) { return ip_keep(a, h); })));
    return {};
}

}  // namespace korvane::commands::csv_to_parquet
