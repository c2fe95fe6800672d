#include "commands/csv_to_parquet/converter.hpp"

#include <cstdio>
#include <set>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "type_inference/csv_profiler.hpp"
#include "commands/csv_to_parquet/csv_records.hpp"
#include "commands/csv_to_parquet/header_reshape.hpp"
#include "commands/csv_to_parquet/ip_ranges.hpp"
#include "commands/csv_to_parquet/sql_functions.hpp"
#include "commands/csv_to_parquet/type_rules.hpp"
#include "platform/env/env.hpp"
#include "platform/fs/fs.hpp"
#include "platform/sql/context.hpp"
#include "platform/sql/quote.hpp"
#include "platform/text/text.hpp"
#include "type_inference/csv_column.hpp"

namespace korvane::commands::csv_to_parquet {

namespace stdfs = std::filesystem;
namespace sql = platform::sql;
namespace ti = type_inference;

namespace {

constexpr std::uint64_t kMaxLineBytes = 16u << 20;

Result<std::string> resolve_path(const std::optional<std::string>& positional, const std::optional<std::string>& option,
                                 bool input) {
    if (positional && option)
        return fail(input ? "use either positional <INPUT_CSV> or --input-path, not both"
                          : "use either positional <OUTPUT_PARQUET> or --output-path, not both");
    if (!positional && !option)
        return fail(input ? "missing input path: provide <INPUT_CSV> or --input-path"
                          : "missing output path: provide <OUTPUT_PARQUET> or --output-path");
    return positional ? *positional : *option;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool is_spreadsheet_file(const std::string& path) {
    std::string ext = stdfs::path(path).extension().string();
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".xls" || ext == ".ods" || ext == ".xlsx" || ext == ".xlsm" || ext == ".xlsb";
}

const char* codec_sql(ParquetCompression c) {
    switch (c) {
        case ParquetCompression::Uncompressed: return "UNCOMPRESSED";
        case ParquetCompression::Snappy: return "SNAPPY";
        case ParquetCompression::Gzip: return "GZIP";
        case ParquetCompression::Zstd: return "ZSTD, COMPRESSION_LEVEL 1";
        case ParquetCompression::Lz4: return "LZ4";
    }
    return "ZSTD";
}

// The engine's CSV error as "<file>: line <n>: <reason>", without its advice on reader options that
// are not ours; the line is returned too when the engine named one.
Error csv_engine_error(const Error& e, const std::string& path, std::optional<std::uint64_t>& line_out) {
    std::string m = sql::engine_error_text(e.message());
    auto at = m.find("CSV Error on Line: ");
    if (at == std::string::npos) return Error(fmt::format("{}: {}", path, m));
    std::size_t p = at + 19;
    std::uint64_t line = 0;
    while (p < m.size() && std::isdigit(static_cast<unsigned char>(m[p]))) line = line * 10 + std::uint64_t(m[p++] - '0');
    line_out = line;
    std::string reason = "malformed CSV";
    if (auto c = m.find("Expected Number of Columns: "); c != std::string::npos) {
        std::size_t q = c + 28;
        std::string expected, found;
        while (q < m.size() && std::isdigit(static_cast<unsigned char>(m[q]))) expected += m[q++];
        if (auto f = m.find("Found: ", q); f != std::string::npos)
            for (q = f + 7; q < m.size() && std::isdigit(static_cast<unsigned char>(m[q])); ++q) found += m[q];
        reason = fmt::format("expected {} fields, found {}", expected, found);
    } else if (m.find("unterminated quote") != std::string::npos) {
        reason = "a quoted field is never closed";
    } else if (m.find("Invalid unicode") != std::string::npos) {
        reason = "the text is not valid UTF-8";
    } else if (m.find("Maximum line size") != std::string::npos) {
        reason = fmt::format("a record is longer than {} bytes", kMaxLineBytes);
    }
    return Error(fmt::format("{}: line {}: {}", path, line, reason));
}

// The number of records that begin before `line` (header included when present).
std::uint64_t records_before_line(const std::string& path, char delimiter, std::uint64_t line) {
    auto reader = CsvRecordReader::open(path, delimiter);
    if (!reader) return 0;
    std::uint64_t n = 0;
    while (true) {
        auto rec = reader->next();
        if (!rec || !*rec || reader->line() >= line) break;
        ++n;
    }
    return n;
}

std::string read_csv_sql(const std::string& path_lit, std::size_t columns, bool header, char delimiter) {
    std::string cols;
    for (std::size_t i = 0; i < columns; ++i) cols += fmt::format("{}'c{}': 'VARCHAR'", i ? ", " : "", i);
    std::string delim = delimiter == '\'' ? "''''" : fmt::format("'{}'", delimiter);
    return fmt::format(
        "read_csv({}, columns = {{{}}}, header = {}, auto_detect = false, delim = {}, quote = '\"', escape = '\"', "
        "strict_mode = true, null_padding = false, max_line_size = {})",
        path_lit, cols, header ? "true" : "false", delim, kMaxLineBytes);
}

struct TempGuard {
    stdfs::path path;
    ~TempGuard() {
        if (!path.empty()) (void)platform::env::remove_file(platform::env::system_env(), path);
    }
};

}  // namespace

std::vector<std::string> normalize_column_names(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    // The engine folds ASCII case in column names, so names that differ only in case would collide there.
    struct Folded {
        std::set<std::string> names;
        static std::string fold(std::string s) {
            for (char& c : s)
                if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            return s;
        }
        bool contains(const std::string& n) const { return names.contains(fold(n)); }
        void insert(const std::string& n) { names.insert(fold(n)); }
    } taken;
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string n(platform::text::trim_unicode_ws(names[i]));
        if (n.empty()) n = fmt::format("column_{}", i + 1);
        if (taken.contains(n)) {
            for (std::size_t k = 2;; ++k) {
                std::string c = fmt::format("{}_{}", n, k);
                if (!taken.contains(c)) {
                    n = c;
                    break;
                }
            }
        }
        taken.insert(n);
        out.push_back(std::move(n));
    }
    return out;
}

Result<CsvToParquetSummary> csv_to_parquet_run(CsvToParquetArgs args,
                                               const std::optional<std::vector<SourceColumnType>>& explicit_types) {
    KV_TRY(std::string input, resolve_path(args.input_csv, args.input_path, true));
    if (exists(input) && is_spreadsheet_file(input))
        return std::unexpected(Error(fmt::format("extracting spreadsheet {}", input),
                                     Error("workbook sheets are not converted by this build")));

    if (args.discover) {
        if (!exists(input)) return failf("input CSV does not exist: {}", input);
        if (args.delimiter >= 128) return fail("--delimiter must be an ASCII character");
        std::uint64_t limit = std::max<std::uint64_t>(args.schema_max_records, 1000);
        if (args.schema_max_records == 0) limit = 1000;
        KV_TRY(auto profile, type_inference::profile_csv(input, char(args.delimiter), !args.no_header, limit));
        std::string text = args.silent ? profile.to_json().dump(2) + "\n" : type_inference::render_discovery_report(profile);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        CsvToParquetSummary s;
        s.discovered = true;
        return s;
    }

    KV_TRY(input, resolve_path(args.input_csv, args.input_path, true));
    KV_TRY(std::string output, resolve_path(args.output_parquet, args.output_path, false));
    if (!exists(input)) return failf("input CSV does not exist: {}", input);
    if (exists(output) && !args.overwrite)
        return failf("output Parquet already exists: {} (pass --overwrite to replace it)", output);
    if (args.delimiter >= 128) return fail("--delimiter must be an ASCII character");
    if (args.max_row_group_size == 0) return fail("Cannot have a 0 max row group row count");
    if (args.batch_size == 0) return fail("--batch-size must be at least 1");
    const char delimiter = char(args.delimiter);
    if (delimiter == '"' || delimiter == '\n' || delimiter == '\r')
        return fail("--delimiter must not be a quote or a line break");
    stdfs::path parent = stdfs::path(output).parent_path();
    if (!parent.empty()) {
        if (auto s = platform::fs::create_dirs_durable(parent); !s)
            return std::unexpected(Error(fmt::format("failed to create output directory {}", parent.string()), s.error()));
    }

    std::optional<TempFile> reshaped;
    std::optional<TempFile> normalized;
    std::string csv_path = input;
    if (!args.no_header && (args.header_row >= 2 || args.header_rows >= 2)) {
        auto t = reshape_header_rows(input, delimiter, std::max<std::uint64_t>(args.header_row, 1),
                                     std::max<std::uint64_t>(args.header_rows, 1));
        if (!t) return std::unexpected(Error(fmt::format("failed to reshape header rows for {}", input), t.error()));
        reshaped.emplace(std::move(*t));
        csv_path = reshaped->path().string();
    }

    // The first record gives the column count and, with a header, the names.
    auto first_reader = CsvRecordReader::open(csv_path, delimiter);
    if (!first_reader) return std::unexpected(Error(fmt::format("failed to open input CSV {}", csv_path), first_reader.error()));
    auto first = first_reader->next();
    if (!first) return std::unexpected(Error(fmt::format("failed to infer CSV schema for {}", csv_path), first.error()));
    if (!*first)
        return std::unexpected(Error(fmt::format("failed to infer CSV schema for {}", csv_path),
                                     Error(fmt::format("{}: the file is empty", csv_path))));
    std::vector<std::string> raw_names;
    const std::size_t width = (*first)->size();
    if (args.no_header) {
        for (std::size_t i = 0; i < width; ++i) raw_names.push_back(fmt::format("column_{}", i + 1));
    } else {
        raw_names = **first;
        for (const auto& n : raw_names)
            if (!platform::text::is_valid_utf8(n))
                return std::unexpected(Error(fmt::format("failed to infer CSV schema for {}", csv_path),
                                             Error(fmt::format("{}: line 1: the header is not valid UTF-8", csv_path))));
    }
    std::vector<std::string> names = normalize_column_names(raw_names);

    KV_TRY(sql::QueryContext ctx, sql::QueryContext::open());
    KV_TRY_VOID(register_conversion_functions(ctx));
    KV_TRY(std::string path_lit, sql::path_literal(csv_path));
    std::string source = read_csv_sql(path_lit, width, !args.no_header, delimiter);

    // Inference over the first records.
    std::vector<ti::CsvColumnInference> inference(width);
    {
        std::string q = fmt::format("SELECT * FROM {}{}", source,
                                    args.schema_max_records ? fmt::format(" LIMIT {}", args.schema_max_records) : "");
        auto infer_fail = [&](const Error& e) {
            std::optional<std::uint64_t> line;
            return std::unexpected(Error(fmt::format("failed to infer CSV schema for {}", csv_path), csv_engine_error(e, csv_path, line)));
        };
        auto result = ctx.connection().query(q);
        if (!result && result.error().message().find("state machine reached an invalid state") != std::string::npos) {
            // Mixed line endings: the engine keeps one per file, so it reads a copy with one.
            auto copy = copy_csv_records(csv_path, delimiter);
            if (!copy) return std::unexpected(Error(fmt::format("failed to infer CSV schema for {}", csv_path),
                                                    Error(fmt::format("{}: {}", csv_path, copy.error().message()))));
            normalized.emplace(std::move(*copy));
            csv_path = normalized->path().string();
            KV_TRY(path_lit, sql::path_literal(csv_path));
            source = read_csv_sql(path_lit, width, !args.no_header, delimiter);
            q = fmt::format("SELECT * FROM {}{}", source,
                            args.schema_max_records ? fmt::format(" LIMIT {}", args.schema_max_records) : "");
            result = ctx.connection().query(q);
        }
        if (!result) return infer_fail(result.error());
        while (true) {
            auto chunk = result->next_chunk();
            if (!chunk) return infer_fail(chunk.error());
            if (!*chunk) break;
            for (std::size_t c = 0; c < width; ++c)
                for (std::size_t r = 0; r < (*chunk)->row_count(); ++r) {
                    KV_TRY(auto v, (*chunk)->value(c, r));
                    if (auto* s = std::get_if<std::string>(&v)) inference[c].observe(*s);
                }
        }
    }

    auto state = std::make_shared<ConversionState>();
    std::set<std::string> protected_set(args.text_override_columns.begin(), args.text_override_columns.end());
    for (std::size_t c = 0; c < width; ++c) {
        auto col = std::make_unique<ColumnState>();
        col->name = names[c];
        col->type = inference[c].result();
        // A column without a single value is text: there is nothing to read any other way.
        if (col->type.type == ti::CsvType::Null) col->type.type = ti::CsvType::Utf8;
        state->columns.push_back(std::move(col));
    }
    if (explicit_types) {
        if (explicit_types->size() != width) return fail("source schema width does not match output");
        for (std::size_t c = 0; c < width; ++c) {
            auto t = ti::csv_type_from_arrow_name((*explicit_types)[c]);
            if (!t) return failf("unsupported column type {} for column '{}'", (*explicit_types)[c], names[c]);
            if (t->type == ti::CsvType::Null) t->type = ti::CsvType::Utf8;
            state->columns[c]->type = *t;
        }
    }
    // Import type rules and text columns: read as text, values watched against the rule.
    std::vector<bool> text_forced(width, false);
    for (std::size_t c = 0; c < width; ++c) {
        ColumnState& col = *state->columns[c];
        if (protected_set.contains(col.name)) text_forced[c] = true;
        if (const ImportTypeRule* rule = choose_text_rule(args.type_rules, col.name)) {
            auto cr = std::make_unique<ColumnRule>();
            cr->rule = *rule;
            if (rule->value_regex) {
                auto p = ValuePattern::compile(*rule->value_regex);
                if (!p) return std::unexpected(Error(fmt::format("compile import rule '{}'", rule->id), p.error()));
                cr->pattern = std::move(*p);
            }
            text_forced[c] = true;
            col.saved = col.type;
            col.rule = cr.get();
            state->rules.push_back(std::move(cr));
        }
        if (text_forced[c]) col.type = ti::CsvColumnType{ti::CsvType::Utf8};
    }
    // IP range plans against the reader schema.
    for (int f = 0; f < 2; ++f) {
        KV_TRY(state->ip[f], plan_ip_columns(f == 0 ? IpFamily::V4 : IpFamily::V6, args, names));
    }
    {
        std::set<std::string> taken(names.begin(), names.end());
        for (int f = 0; f < 2; ++f)
            if (state->ip[f]) KV_TRY_VOID(append_ip_fields(*state->ip[f], taken));
    }
    const bool refine = !explicit_types && !args.no_infer_types;
    for (std::size_t c = 0; c < width; ++c) {
        ColumnState& col = *state->columns[c];
        col.probe_locale = refine && !text_forced[c] && col.type.type == ti::CsvType::Utf8;
    }

    StateRegistration reg(state);
    // The select list and the filter of the conversion.
    std::string select;
    std::vector<std::string> probes;
    std::vector<std::string> quoted_names;
    for (std::size_t c = 0; c < width; ++c) {
        ColumnState& col = *state->columns[c];
        KV_TRY(std::string q, sql::quote_identifier(col.name));
        quoted_names.push_back(q);
        std::string h = std::to_string(reg.column_handle(c));
        std::string expr = col.type.type == ti::CsvType::Utf8 ? fmt::format("c{}", c)
                                                               : fmt::format("{}(c{}, {})", cell_function(col.type), c, h);
        if (col.type.type == ti::CsvType::Decimal) expr = fmt::format("CAST({} AS {})", expr, col.type.sql_type());
        select += fmt::format("{}{} AS {}", select.empty() ? "" : ", ", expr, q);
        if (col.probe_locale || col.rule) probes.push_back(fmt::format("__kv_csv_probe(c{}, {})", c, h));
    }
    std::optional<std::string> ip_filter;
    for (int f = 0; f < 2; ++f) {
        if (!state->ip[f]) continue;
        const IpRangePlan& plan = *state->ip[f];
        std::string a = fmt::format("c{}", plan.first_column);
        std::string b = plan.second_column ? fmt::format("c{}", *plan.second_column) : "NULL";
        for (std::size_t o = 0; o < plan.generated.size(); ++o) {
            bool u = f == 1 && o != 4;
            KV_TRY(std::string q, sql::quote_identifier(plan.generated[o]));
            select += fmt::format(", {}({}, {}, {}) AS {}", u ? "__kv_csv_ip_u64" : "__kv_csv_ip_i64", a, b,
                                  reg.ip_handle(f, int(o)), q);
        }
        if (plan.skip_invalid_rows) ip_filter = "";
    }
    if (ip_filter) {
        std::string args4[2] = {"NULL", "NULL"}, args6[2] = {"NULL", "NULL"};
        for (int f = 0; f < 2; ++f) {
            if (!state->ip[f]) continue;
            auto& dst = f == 0 ? args4 : args6;
            dst[0] = fmt::format("c{}", state->ip[f]->first_column);
            if (state->ip[f]->second_column) dst[1] = fmt::format("c{}", *state->ip[f]->second_column);
        }
        ip_filter = fmt::format("__kv_csv_ip_keep({}, {}, {}, {}, {})", args4[0], args4[1], args6[0], args6[1],
                                reg.state_handle());
    }
    std::string from = fmt::format("SELECT * FROM {}", source);
    if (ip_filter) from += " WHERE " + *ip_filter;
    std::string where;
    for (const auto& p : probes) where += (where.empty() ? " WHERE " : " AND ") + p;
    std::string select_sql = fmt::format("SELECT {} FROM ({}){}", select, from, where);

    auto kv_metadata = [&](const std::vector<bool>& forced) -> Result<std::string> {
        nlohmann::json list = nlohmann::json::array();
        for (std::size_t c = 0; c < width; ++c)
            if (forced[c]) list.push_back(state->columns[c]->name);
        if (list.empty()) return std::string();
        KV_TRY(std::string v, sql::quote_literal(list.dump()));
        KV_TRY(std::string k, sql::quote_literal(kTextOverrideKey));
        return fmt::format(", KV_METADATA {{{}: {}}}", k, v);
    };
    KV_TRY(std::string kv, kv_metadata(text_forced));
    std::string options = fmt::format("FORMAT PARQUET, COMPRESSION {}, ROW_GROUP_SIZE {}{}", codec_sql(args.compression),
                                      args.max_row_group_size, kv);

    TempGuard first_tmp{platform::fs::temp_path_beside(output)};
    KV_TRY(std::string first_lit, sql::quote_literal(first_tmp.path.string()));
    std::uint64_t written = 0;
    {
        auto result = ctx.connection().query(fmt::format("COPY ({}) TO {} ({})", select_sql, first_lit, options));
        if (!result) {
            std::string msg = result.error().message();
            if (msg.find(kCellErrorMarker) == std::string::npos) {
                std::optional<std::uint64_t> line;
                Error cause = csv_engine_error(result.error(), csv_path, line);
                std::uint64_t batch = 0;
                if (line) {
                    std::uint64_t before = records_before_line(csv_path, delimiter, *line);
                    if (!args.no_header && before > 0) --before;
                    batch = before / args.batch_size;
                }
                return std::unexpected(Error(fmt::format("failed to parse CSV batch {}", batch), std::move(cause)));
            }
            // Name the first misfit in file order: the engine reports whichever a worker met first.
            auto reader = CsvRecordReader::open(csv_path, delimiter);
            if (reader && !args.no_header) (void)reader->next();
            std::uint64_t row = 0;
            while (reader) {
                auto rec = reader->next();
                if (!rec || !*rec) break;
                const auto& fields = **rec;
                auto cell = [&](std::size_t i) -> std::optional<std::string_view> {
                    if (i >= fields.size() || fields[i].empty()) return std::nullopt;
                    return std::string_view(fields[i]);
                };
                std::size_t n = std::size_t(row % args.batch_size) + 1;
                std::uint64_t batch = row / args.batch_size;
                ++row;
                bool dropped = false;
                for (int f = 0; f < 2 && !dropped; ++f) {
                    if (!state->ip[f] || !state->ip[f]->skip_invalid_rows) continue;
                    const auto& p = *state->ip[f];
                    if (!ip_row_range(p, n, cell(p.first_column), p.second_column ? cell(*p.second_column) : std::nullopt))
                        dropped = true;
                }
                if (dropped) continue;
                for (std::size_t c = 0; c < width && c < fields.size(); ++c) {
                    if (fields[c].empty()) continue;
                    if (auto m = cell_misfit(*state->columns[c], fields[c]))
                        return std::unexpected(Error(fmt::format("failed to parse CSV batch {}", batch),
                                                     Error(fmt::format("{}: line {}: {}", csv_path, reader->line(), *m))));
                }
                for (int f = 0; f < 2; ++f) {
                    if (!state->ip[f]) continue;
                    const auto& p = *state->ip[f];
                    auto r = ip_row_range(p, n, cell(p.first_column), p.second_column ? cell(*p.second_column) : std::nullopt);
                    Status s = r ? check_ip_range_for_columns(p, *r) : Status(std::unexpected(r.error()));
                    if (!s) return std::unexpected(Error(s.error().message(), Error(fmt::format("at {}: line {}", csv_path, reader->line()))));
                }
            }
            std::string cleaned = msg;
            if (auto at = cleaned.find(kCellErrorMarker); at != std::string::npos) cleaned = cleaned.substr(at + kCellErrorMarker.size());
            return std::unexpected(Error(fmt::format("failed to parse CSV batch {}", 0), Error(fmt::format("{}: {}", csv_path, cleaned))));
        }
        KV_TRY(auto rows, result->rows());
        if (!rows.empty() && !rows[0].empty())
            if (auto* n = std::get_if<std::int64_t>(&rows[0][0])) written = std::uint64_t(*n);
    }
    const std::uint64_t skipped4 = state->skipped[0].load(), skipped6 = state->skipped[1].load();
    const std::uint64_t input_rows = written + skipped4 + skipped6;
    const std::uint64_t batches = (input_rows + args.batch_size - 1) / args.batch_size;

    // Rule outcome, then refinement: columns whose values left their rule get their type back (only when
    // every value reads as it), and text columns of grouped numbers become numbers.
    std::vector<bool> forced_after = text_forced;
    std::vector<std::string> rewrite(width);
    std::size_t changed = 0;
    for (std::size_t c = 0; c < width; ++c) {
        ColumnState& col = *state->columns[c];
        if (col.rule && col.rule_failed && !protected_set.contains(col.name)) {
            forced_after[c] = false;
            bool restorable = col.saved && col.saved->type != ti::CsvType::Utf8 && !col.saved_misfit;
            if ((refine || explicit_types) && restorable) {
                col.type = *col.saved;
                std::string expr = fmt::format("{}(c{}, {})", cell_function(col.type), c, reg.column_handle(c));
                if (col.type.type == ti::CsvType::Decimal) expr = fmt::format("CAST({} AS {})", expr, col.type.sql_type());
                rewrite[c] = expr;
                ++changed;
            } else if (refine && !col.saved_misfit) {
                col.probe_locale = false;
            }
            continue;
        }
        if (!col.probe_locale) continue;
        for (int k = 0; k < 3; ++k) {
            unsigned f = col.locale[k].load();
            if ((f & kLocaleFail) || !(f & kLocaleUsed) || !(f & kLocaleDecisive)) continue;
            bool fraction = f & kLocaleFraction;
            if (!fraction && (f & kLocaleWide)) break;  // digits beyond 64 bits stay text
            col.chosen_locale = ti::NumberLocale(k);
            rewrite[c] = fmt::format("CAST(__kv_csv_locale(c{}, {}) AS {})", c, reg.column_handle(c),
                                     fraction ? "DOUBLE" : "BIGINT");
            ++changed;
            break;
        }
    }
    std::string final_tmp = first_tmp.path.string();
    TempGuard second_tmp;
    if (changed > 0) {
        second_tmp.path = platform::fs::temp_path_beside(output);
        KV_TRY(std::string second_lit, sql::quote_literal(second_tmp.path.string()));
        std::string aliases, exprs;
        for (std::size_t c = 0; c < width + (state->ip[0] ? 4 : 0) + (state->ip[1] ? 7 : 0); ++c)
            aliases += fmt::format("{}c{}", c ? ", " : "", c);
        for (std::size_t c = 0; c < width; ++c)
            exprs += fmt::format("{}{} AS {}", c ? ", " : "", rewrite[c].empty() ? fmt::format("c{}", c) : rewrite[c], quoted_names[c]);
        std::size_t extra = width;
        for (int f = 0; f < 2; ++f) {
            if (!state->ip[f]) continue;
            for (const auto& g : state->ip[f]->generated) {
                KV_TRY(std::string q, sql::quote_identifier(g));
                exprs += fmt::format(", c{} AS {}", extra++, q);
            }
        }
        KV_TRY(std::string kv2, kv_metadata(forced_after));
        std::string options2 = fmt::format("FORMAT PARQUET, COMPRESSION {}, ROW_GROUP_SIZE {}{}", codec_sql(args.compression),
                                           args.max_row_group_size, kv2);
        std::string q = fmt::format("COPY (SELECT {} FROM read_parquet({}) AS t({})) TO {} ({})", exprs, first_lit, aliases,
                                    second_lit, options2);
        if (auto s = ctx.connection().execute(q); !s)
            return std::unexpected(Error(fmt::format("type-inference refinement for {}", output), s.error()));
        final_tmp = second_tmp.path.string();
    }
    if (auto s = platform::fs::publish_temp_file(final_tmp, output); !s)
        return std::unexpected(Error(fmt::format("failed to finalize and close Parquet writer"), s.error()));
    // The published temporary is gone; the other one, if any, is removed by its guard.
    (changed > 0 ? second_tmp : first_tmp).path.clear();

    if (!args.silent) {
        std::string out;
        if (changed > 0 && refine) out += fmt::format("Type inference: promoted {} text column(s) to a numeric type.\n", changed);
        out += fmt::format("Converted {} rows (from {} input rows, {} batches, {} columns) from {} to {} using {} compression.\n",
                           written, input_rows, batches, width + (state->ip[0] ? 4 : 0) + (state->ip[1] ? 7 : 0), csv_path,
                           output, kParquetCompressionWords[std::size_t(args.compression)]);
        auto join = [](const std::vector<std::string>& v) {
            std::string s;
            for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
            return s;
        };
        if (state->ip[0]) out += fmt::format("Generated IPv4 columns: {}\n", join(state->ip[0]->generated));
        if (state->ip[1]) out += fmt::format("Generated IPv6 columns: {}\n", join(state->ip[1]->generated));
        if (skipped4) out += fmt::format("Skipped {} rows due to invalid IPv4 values/ranges.\n", skipped4);
        if (skipped6) out += fmt::format("Skipped {} rows due to invalid IPv6 values/ranges.\n", skipped6);
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }
    CsvToParquetSummary summary;
    summary.output_path = output;
    summary.rows_written = written;
    summary.input_rows = input_rows;
    return summary;
}

Status run_csv_to_parquet_command(const CsvToParquetArgs& args) {
    KV_TRY(auto summary, csv_to_parquet_run(args, std::nullopt));
    (void)summary;
    return {};
}

Result<CsvToParquetSummary> run_csv_import(CsvImportOptions options) {
    KV_TRY(auto prepared, prepare_csv_import(std::move(options)));
    return csv_to_parquet_run(std::move(prepared.args), prepared.source_column_types);
}

}  // namespace korvane::commands::csv_to_parquet
