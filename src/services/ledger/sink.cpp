#include "services/ledger/sink.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <random>
#include <set>

#include <fmt/format.h>

#include "platform/fs/fs.hpp"
#include "platform/logging/logging.hpp"
#include "platform/sql/context.hpp"
#include "platform/sql/quote.hpp"
#include "platform/json/json.hpp"

namespace korvane::ledger {

namespace stdfs = std::filesystem;
namespace penv = platform::env;
namespace pfs = platform::fs;
namespace sql = platform::sql;
using platform::json::Value;

namespace {

constexpr std::string_view kSinkTarget = "korvane::services::ledger::sink";


void append_compact(std::string& out, const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: out += "null"; break;
        case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Value::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
        case Value::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
        case Value::value_t::number_float: out += ledger_float_text(v.get<double>()); break;
        case Value::value_t::string: platform::json::append_quoted(out, v.get_ref<const std::string&>()); break;
        case Value::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                append_compact(out, e);
            }
            out += ']';
            break;
        }
        case Value::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [k, e] : v.items()) {
                if (!first) out += ',';
                first = false;
                platform::json::append_quoted(out, k);
                out += ':';
                append_compact(out, e);
            }
            out += '}';
            break;
        }
        default: out += "null"; break;
    }
}

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// An optional sign and decimal digits, in the signed 64-bit range.
std::optional<std::int64_t> parse_signed_decimal(std::string_view s) {
    s = trim(s);
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t mag = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    if (neg) {
        if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
        return static_cast<std::int64_t>(0 - mag);
    }
    if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(mag);
}

std::optional<std::int64_t> integer_in_range(const Value& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

std::string uuid_hex() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uint64_t hi = rng(), lo = rng();
    hi = (hi & ~0xF000ULL) | 0x4000ULL;
    lo = (lo & ~(0xC000ULL << 48)) | (0x8000ULL << 48);
    return fmt::format("{:016x}{:016x}", hi, lo);
}

std::string_view sql_type(ColumnType t) {
    switch (t) {
        case ColumnType::int64: return "BIGINT";
        case ColumnType::float64: return "DOUBLE";
        case ColumnType::boolean: return "BOOLEAN";
        case ColumnType::utf8: return "VARCHAR";
    }
    return "VARCHAR";
}

// The batch as JSON lines keyed "c0", "c1", ... by column position: the engine reads them with fixed
// types, and names (whose case it would fold) never reach it as keys.
std::string batch_lines(const RecordBatch& batch) {
    std::string out;
    out.reserve(batch.rows * (8 + batch.columns.size() * 12));
    for (std::size_t r = 0; r < batch.rows; ++r) {
        out += '{';
        for (std::size_t c = 0; c < batch.columns.size(); ++c) {
            const auto& col = batch.columns[c];
            if (c) out += ',';
            out += fmt::format("\"c{}\":", c);
            if (!col.valid[r]) {
                out += "null";
                continue;
            }
            switch (col.field.type) {
                case ColumnType::int64: out += std::to_string(col.i64[r]); break;
                case ColumnType::float64: out += ledger_float_text(col.f64[r]); break;
                case ColumnType::boolean: out += col.boolean[r] ? "true" : "false"; break;
                case ColumnType::utf8: platform::json::append_quoted(out, col.text[r]); break;
            }
        }
        out += "}\n";
    }
    return out;
}

Error os_step(std::string message) { return Error(ErrorKind::Io, std::move(message), penv::os_error(errno)); }

// Total order of doubles: -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
std::int64_t total_order_key(double d) {
    auto bits = std::bit_cast<std::int64_t>(d);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

int compare_stat(const StatValue& a, const StatValue& b) {
    return std::visit(
        [&](const auto& x) -> int {
            using T = std::decay_t<decltype(x)>;
            const auto& y = std::get<T>(b);
            if (x < y) return -1;
            if (y < x) return 1;
            return 0;
        },
        a);
}

void merge(ColumnStats& cs, std::optional<StatValue> lo, std::optional<StatValue> hi) {
    if (lo) {
        if (!cs.min) cs.min = std::move(lo);
        else if (cs.min->index() == lo->index() && compare_stat(*lo, *cs.min) < 0) cs.min = std::move(lo);
    }
    if (hi) {
        if (!cs.max) cs.max = std::move(hi);
        else if (cs.max->index() == hi->index() && compare_stat(*hi, *cs.max) > 0) cs.max = std::move(hi);
    }
}

void append_stat(std::string& out, const StatValue& v) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool>) out += x ? "true" : "false";
            else if constexpr (std::is_same_v<T, std::int64_t>) out += std::to_string(x);
            else if constexpr (std::is_same_v<T, double>) out += std::isinf(x) ? "null" : ledger_float_text(x);
            else platform::json::append_quoted(out, x);
        },
        v);
}

}  // namespace

// ---- Value texts ----

std::string ledger_float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::string sign;
    if (sci.front() == '-') {
        sign = "-";
        sci.remove_prefix(1);
    }
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp = 0;
    std::string_view es = sci.substr(e + 1);
    if (!es.empty() && es.front() == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp);
    double mag = std::fabs(v);
    if (mag >= 1e-5 && mag < 1e16) {
        std::string out = sign;
        if (exp >= 0) {
            auto int_len = static_cast<std::size_t>(exp) + 1;
            if (digits.size() <= int_len) {
                out += digits + std::string(int_len - digits.size(), '0') + ".0";
            } else {
                out += digits.substr(0, int_len) + "." + digits.substr(int_len);
            }
        } else {
            out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
        }
        return out;
    }
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return out;
}

std::string json_value_to_text(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return {};
        case Value::value_t::string: return v.get<std::string>();
        default: {
            std::string out;
            append_compact(out, v);
            return out;
        }
    }
}

std::uint64_t estimate_event_bytes(const Value& event) {
    std::uint64_t n = 16;
    if (!event.is_object()) return n;
    for (const auto& [k, v] : event.items()) {
        n += k.size();
        switch (v.type()) {
            case Value::value_t::null: n += 4; break;
            case Value::value_t::boolean: n += 5; break;
            case Value::value_t::string: n += v.get_ref<const std::string&>().size(); break;
            default: n += json_value_to_text(v).size(); break;
        }
    }
    return n;
}

// ---- Record batches ----

TableSchema RecordBatch::schema() const {
    TableSchema s;
    s.reserve(columns.size());
    for (const auto& c : columns) s.push_back(c.field);
    return s;
}

RecordBatch build_record_batch(const std::vector<Value>& events, std::string_view timestamp_field,
                               const std::map<std::string, LedgerFieldType>& field_types) {
    std::set<std::string> names;
    names.emplace(timestamp_field);
    for (const auto& e : events)
        if (e.is_object())
            for (const auto& [k, v] : e.items()) names.insert(k);
    RecordBatch batch;
    batch.rows = events.size();
    batch.columns.reserve(names.size());
    const std::size_t n = events.size();
    for (const auto& name : names) {
        RecordColumn col;
        col.field.name = name;
        col.field.nullable = true;
        if (name == timestamp_field) {
            col.field.type = ColumnType::int64;
        } else if (auto it = field_types.find(name); it != field_types.end()) {
            switch (it->second) {
                case LedgerFieldType::i64: col.field.type = ColumnType::int64; break;
                case LedgerFieldType::f64: col.field.type = ColumnType::float64; break;
                case LedgerFieldType::boolean: col.field.type = ColumnType::boolean; break;
                case LedgerFieldType::string: col.field.type = ColumnType::utf8; break;
            }
        } else {
            col.field.type = ColumnType::utf8;
        }
        col.valid.assign(n, 0);
        switch (col.field.type) {
            case ColumnType::int64: col.i64.assign(n, 0); break;
            case ColumnType::float64: col.f64.assign(n, 0); break;
            case ColumnType::boolean: col.boolean.assign(n, 0); break;
            case ColumnType::utf8: col.text.resize(n); break;
        }
        const bool is_ts = name == timestamp_field;
        for (std::size_t r = 0; r < n; ++r) {
            const auto& e = events[r];
            if (!e.is_object()) continue;
            auto it = e.find(name);
            if (it == e.end()) continue;
            const Value& v = *it;
            switch (col.field.type) {
                case ColumnType::int64: {
                    std::optional<std::int64_t> x = integer_in_range(v);
                    if (!x && is_ts && v.is_string()) x = parse_signed_decimal(v.get_ref<const std::string&>());
                    if (x) {
                        col.i64[r] = *x;
                        col.valid[r] = 1;
                    }
                    break;
                }
                case ColumnType::float64:
                    if (v.is_number()) {
                        col.f64[r] = v.is_number_unsigned() ? static_cast<double>(v.get<std::uint64_t>())
                                     : v.is_number_integer() ? static_cast<double>(v.get<std::int64_t>())
                                                             : v.get<double>();
                        col.valid[r] = 1;
                    }
                    break;
                case ColumnType::boolean:
                    if (v.is_boolean()) {
                        col.boolean[r] = v.get<bool>();
                        col.valid[r] = 1;
                    }
                    break;
                case ColumnType::utf8:
                    if (!v.is_null()) {
                        col.text[r] = json_value_to_text(v);
                        col.valid[r] = 1;
                    }
                    break;
            }
        }
        batch.columns.push_back(std::move(col));
    }
    return batch;
}

// ---- Part statistics ----

void delta_stats_from_parquet(FileStatsAccumulator& stats, const RecordBatch& batch) {
    stats.num_records += static_cast<std::int64_t>(batch.rows);
    for (const auto& col : batch.columns) {
        ColumnStats& cs = stats.columns[col.field.name];
        std::optional<std::size_t> lo, hi;
        for (std::size_t r = 0; r < batch.rows; ++r) {
            if (!col.valid[r]) {
                ++cs.null_count;
                continue;
            }
            auto less = [&](std::size_t a, std::size_t b) {
                switch (col.field.type) {
                    case ColumnType::int64: return col.i64[a] < col.i64[b];
                    case ColumnType::float64: return total_order_key(col.f64[a]) < total_order_key(col.f64[b]);
                    case ColumnType::boolean: return col.boolean[a] < col.boolean[b];
                    case ColumnType::utf8: return col.text[a] < col.text[b];
                }
                return false;
            };
            if (!lo || less(r, *lo)) lo = r;
            if (!hi || less(*hi, r)) hi = r;
        }
        auto value_at = [&](std::optional<std::size_t> r) -> std::optional<StatValue> {
            if (!r) return std::nullopt;
            switch (col.field.type) {
                case ColumnType::int64: return StatValue(col.i64[*r]);
                case ColumnType::float64:
                    if (std::isnan(col.f64[*r])) return std::nullopt;
                    return StatValue(col.f64[*r]);
                case ColumnType::boolean: return StatValue(static_cast<bool>(col.boolean[*r]));
                case ColumnType::utf8: return StatValue(col.text[*r]);
            }
            return std::nullopt;
        };
        merge(cs, value_at(lo), value_at(hi));
    }
}

std::optional<std::string> column_stats_values(const FileStatsAccumulator& stats) {
    if (stats.num_records == 0) return std::nullopt;
    std::string out = "{\"maxValues\":{";
    bool first = true;
    for (const auto& [name, cs] : stats.columns) {
        if (!cs.max) continue;
        if (!first) out += ',';
        first = false;
        platform::json::append_quoted(out, name);
        out += ':';
        append_stat(out, *cs.max);
    }
    out += "},\"minValues\":{";
    first = true;
    for (const auto& [name, cs] : stats.columns) {
        if (!cs.min) continue;
        if (!first) out += ',';
        first = false;
        platform::json::append_quoted(out, name);
        out += ':';
        append_stat(out, *cs.min);
    }
    out += "},\"nullCount\":{";
    first = true;
    for (const auto& [name, cs] : stats.columns) {
        if (!first) out += ',';
        first = false;
        platform::json::append_quoted(out, name);
        out += ':' + std::to_string(cs.null_count);
    }
    out += "},\"numRecords\":" + std::to_string(stats.num_records) + "}";
    return out;
}

// ---- The part writer ----

stdfs::path slot_table_dir(const stdfs::path& root, const SlotKey& key) {
    return root / ("schema=" + key.schema) / key.layout;
}

std::string part_stem(std::uint64_t seq, std::optional<std::int64_t> min_ts, std::optional<std::int64_t> max_ts,
                      std::string_view uuid) {
    if (min_ts && max_ts) return fmt::format("part-{:08}-{}-{}-{}", seq, *min_ts, *max_ts, uuid);
    return fmt::format("part-{:08}-{}", seq, uuid);
}

Result<std::optional<StagedPart>> stage_batch(PartWriter& writer, const SlotKey& key, const RecordBatch& batch,
                                              std::optional<std::int64_t> min_ts, std::optional<std::int64_t> max_ts) {
    if (batch.rows == 0) return std::optional<StagedPart>();
    penv::Env& env = *writer.env;
    stdfs::path dir = slot_table_dir(writer.root, key) /
                      partition_dir(key.date, key.bucket, key.partition_order == PartitionOrder::bucket_date);
    KV_TRY_VOID(with_context(pfs::create_dirs_durable(dir, env), fmt::format("create sink dir {}", dir.string())));
    std::uint64_t seq = writer.part_seq.fetch_add(1) + 1;
    std::string stem = part_stem(seq, min_ts, max_ts, uuid_hex());
    StagedPart part;
    part.part = stem + ".parquet";
    part.path = dir / part.part;
    part.tmp_path = dir / (part.part + ".tmp");
    part.schema = key.schema;
    part.layout = key.layout;
    part.date = key.date;
    part.bucket = key.bucket;
    part.min_ts = min_ts;
    part.max_ts = max_ts;
    part.rows = batch.rows;
    {
        // Claims the name: nothing of ours or anyone's is ever written over.
        int fd = env.open(part.tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) return std::unexpected(os_step(fmt::format("create parquet tmp file {}", part.tmp_path.string())));
        env.close(fd);
    }
    // The engine's input; its name ends like a staged part's, so a crash leaves it to the sweep.
    stdfs::path input = dir / (stem + ".rows.parquet.tmp");
    struct DropInput {
        penv::Env& env;
        const stdfs::path& path;
        ~DropInput() { env.unlink(path.c_str()); }
    } drop{env, input};
    {
        KV_TRY(penv::File f, penv::open_file(env, input, O_WRONLY | O_CREAT | O_EXCL, 0644));
        KV_TRY_VOID(with_context(penv::write_all(env, f.fd(), batch_lines(batch)), "write parquet batch"));
        KV_TRY_VOID(with_context(f.close(), "write parquet batch"));
    }
    {
        KV_TRY(auto ctx, with_context(sql::QueryContext::open(), "init parquet writer"));
        KV_TRY(std::string in_sql, sql::path_literal(input.string()));
        KV_TRY(std::string out_sql, sql::quote_literal(part.tmp_path.string()));
        std::string columns, select;
        for (std::size_t c = 0; c < batch.columns.size(); ++c) {
            KV_TRY(std::string name, sql::quote_identifier(batch.columns[c].field.name));
            if (c) {
                columns += ", ";
                select += ", ";
            }
            columns += fmt::format("c{}: '{}'", c, sql_type(batch.columns[c].field.type));
            select += fmt::format("c{} AS {}", c, name);
        }
        std::string copy = fmt::format(
            "COPY (SELECT {} FROM read_json({}, format = 'newline_delimited', maximum_object_size = 1073741824, "
            "columns = {{{}}})) TO {} (FORMAT PARQUET, COMPRESSION UNCOMPRESSED)",
            select, in_sql, columns, out_sql);
        KV_TRY_VOID(with_context(ctx.connection().execute(copy), "write parquet batch"));
    }
    {
        int fd = env.open(part.tmp_path.c_str(), O_WRONLY, 0);
        if (fd < 0) return std::unexpected(os_step(fmt::format("open {} for fsync", part.tmp_path.string())));
        penv::File f(env, fd);
        if (env.fsync(fd) != 0) return std::unexpected(os_step(fmt::format("fsync {}", part.tmp_path.string())));
    }
    FileStatsAccumulator stats;
    delta_stats_from_parquet(stats, batch);
    part.stats = column_stats_values(stats);
    return std::optional<StagedPart>(std::move(part));
}

Status commit_staged(PartWriter& writer, const StagedPart& part) {
    penv::Env& env = *writer.env;
    KV_TRY(auto existing, with_context(penv::stat_if_exists(env, part.path), fmt::format("probing {}", part.path.string())));
    auto refuse = [&] {
        return Error(ErrorKind::AlreadyExists,
                     fmt::format("refusing to overwrite existing parquet at {} (filename collision — file a bug; UUID "
                                 "stems should make this impossible)",
                                 part.path.string()));
    };
    if (existing) return std::unexpected(refuse());
    if (env.rename_no_replace(part.tmp_path.c_str(), part.path.c_str()) != 0) {
        if (errno == EEXIST) return std::unexpected(refuse());
        return std::unexpected(os_step(fmt::format("rename {} -> {}", part.tmp_path.string(), part.path.string())));
    }
    if (auto synced = pfs::sync_directory(part.path.parent_path(), env); !synced) {
        // Not durably published: back to the staged name, so nothing adopts it.
        (void)unpublish_staged(writer, part);
        return std::unexpected(std::move(synced.error()));
    }
    std::uint64_t bytes = 0;
    if (auto st = penv::stat_if_exists(env, part.path); st && *st) bytes = static_cast<std::uint64_t>((*st)->st_size);
    logging::info(kSinkTarget, "ledger flushed parquet part",
                  {{"schema", part.schema},
                   {"layout", part.layout},
                   {"bucket", part.bucket},
                   {"period", part.date},
                   {"part", part.part},
                   {"rows", part.rows},
                   {"bytes", bytes}});
    return {};
}

Status unpublish_staged(PartWriter& writer, const StagedPart& part) {
    penv::Env& env = *writer.env;
    if (env.rename_no_replace(part.path.c_str(), part.tmp_path.c_str()) != 0) {
        Error renamed = os_step(fmt::format("rename {} -> {}", part.path.string(), part.tmp_path.string()));
        if (env.unlink(part.path.c_str()) != 0 && errno != ENOENT) return std::unexpected(std::move(renamed));
    }
    return pfs::sync_directory(part.path.parent_path(), env);
}

}  // namespace korvane::ledger
