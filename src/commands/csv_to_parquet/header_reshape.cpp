#include "commands/csv_to_parquet/header_reshape.hpp"

#include <cstdio>

#include "platform/text/text.hpp"

namespace korvane::commands::csv_to_parquet {

std::vector<std::string> merge_header_rows(const std::vector<std::vector<std::string>>& rows, std::size_t n) {
    if (n == 0) return {};
    n = std::min(n, rows.size());
    std::size_t w = 0;
    for (std::size_t r = 0; r < n; ++r) w = std::max(w, rows[r].size());
    std::vector<std::vector<std::string>> grid(n, std::vector<std::string>(w));
    for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t c = 0; c < w; ++c)
            if (c < rows[r].size()) grid[r][c] = std::string(platform::text::trim_unicode_ws(rows[r][c]));
        if (r + 1 == n) continue;  // the last header row is never filled
        for (std::size_t c = 1; c < w; ++c)
            if (grid[r][c].empty()) grid[r][c] = grid[r][c - 1];
    }
    std::vector<std::string> names(w);
    for (std::size_t c = 0; c < w; ++c) {
        std::string last;
        bool any = false;
        for (std::size_t r = 0; r < n; ++r) {
            const std::string& cell = grid[r][c];
            if (cell.empty() || (any && cell == last)) continue;
            if (any) names[c] += " \xC2\xB7 ";
            names[c] += cell;
            last = cell;
            any = true;
        }
    }
    return names;
}

Result<TempFile> reshape_header_rows(const std::filesystem::path& input, char delimiter, std::uint64_t h,
                                     std::uint64_t k) {
    auto reader_r = CsvRecordReader::open(input, delimiter);
    if (!reader_r) return std::unexpected(Error(fmt::format("opening {} for header reshape", input.string()), reader_r.error()));
    CsvRecordReader reader = std::move(*reader_r);
    for (std::uint64_t i = 1; i < h; ++i) {
        KV_TRY(auto rec, reader.next());
        if (!rec) break;
    }
    std::vector<std::vector<std::string>> header_rows;
    for (std::uint64_t i = 0; i < k; ++i) {
        KV_TRY(auto rec, reader.next());
        if (!rec) break;
        header_rows.push_back(std::move(*rec));
    }
    std::vector<std::string> merged = merge_header_rows(header_rows, header_rows.size());
    auto tmp_r = TempFile::create();
    if (!tmp_r) return std::unexpected(Error("creating reshaped CSV temp", tmp_r.error()));
    TempFile tmp = std::move(*tmp_r);
    std::FILE* out = std::fopen(tmp.path().c_str(), "wb");
    if (!out) return std::unexpected(Error("reopening reshaped CSV temp for writing", Error(std::strerror(errno))));
    struct Closer {
        std::FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{out};
    std::setvbuf(out, nullptr, _IOFBF, 8192);
    CsvRecordWriter writer(out, delimiter);
    if (auto s = writer.write(merged); !s) return std::unexpected(Error("writing combined header to reshaped CSV", s.error()));
    while (true) {
        auto rec = reader.next();
        if (!rec) return std::unexpected(Error("reading data row during header reshape", rec.error()));
        if (!*rec) break;
        if (auto s = writer.write(**rec); !s)
            return std::unexpected(Error("writing data row to reshaped CSV", s.error()));
    }
    if (auto s = writer.flush(); !s) return std::unexpected(Error("flushing reshaped CSV", s.error()));
    return tmp;
}

Result<TempFile> copy_csv_records(const std::filesystem::path& input, char delimiter) {
    KV_TRY(CsvRecordReader reader, CsvRecordReader::open(input, delimiter));
    KV_TRY(TempFile tmp, TempFile::create());
    std::FILE* out = std::fopen(tmp.path().c_str(), "wb");
    if (!out) return failf("{}: {}", tmp.path().string(), std::strerror(errno));
    struct Closer {
        std::FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{out};
    CsvRecordWriter writer(out, delimiter);
    std::optional<std::size_t> width;
    while (true) {
        KV_TRY(auto rec, reader.next());
        if (!rec) break;
        if (!width) width = rec->size();
        if (rec->size() != *width)
            return failf("line {}: expected {} fields, found {}", reader.line(), *width, rec->size());
        KV_TRY_VOID(writer.write(*rec));
    }
    KV_TRY_VOID(writer.flush());
    return tmp;
}

namespace {

Error decode_error(std::string_view context, std::string cause) { return Error(std::string(context), Error(std::move(cause))); }

// A JSON object whose only key is `key`, or an array of at most `max_items` elements holding its value.
Result<std::optional<nlohmann::json>> single_field(const nlohmann::json& params, std::string_view key,
                                                   std::size_t max_items, std::string_view context) {
    if (params.is_object()) {
        std::optional<nlohmann::json> value;
        for (auto it = params.begin(); it != params.end(); ++it) {
            if (it.key() != key)
                return std::unexpected(decode_error(context, fmt::format("unknown field `{}`, expected `{}`", it.key(), key)));
            value = it.value();
        }
        return value;
    }
    if (params.is_array()) {
        if (params.size() > max_items)
            return std::unexpected(decode_error(context, fmt::format("invalid length {}, expected at most {} element(s)", params.size(), max_items)));
        if (params.empty()) return std::optional<nlohmann::json>();
        return std::optional<nlohmann::json>(params[0]);
    }
    return std::unexpected(decode_error(context, "invalid type, expected a map or a sequence"));
}

}  // namespace

Result<std::uint64_t> decode_combine_header_rows_params(const nlohmann::json& params) {
    constexpr std::string_view ctx = "decoding combine_header_rows params";
    KV_TRY(auto span, single_field(params, "span", 1, ctx));
    if (!span) return 1;
    if (!span->is_number_unsigned()) return std::unexpected(decode_error(ctx, "invalid type for `span`, expected a non-negative integer"));
    return span->get<std::uint64_t>();
}

Result<std::vector<std::uint64_t>> decode_row_transform_params(const nlohmann::json& params) {
    constexpr std::string_view ctx = "decoding drop_rows params";
    if (params.is_array() && params.size() != 1)
        return std::unexpected(decode_error(ctx, fmt::format("invalid length {}, expected 1 element", params.size())));
    KV_TRY(auto rows, single_field(params, "rows", 1, ctx));
    if (!rows) return std::unexpected(decode_error(ctx, "missing field `rows`"));
    if (!rows->is_array()) return std::unexpected(decode_error(ctx, "invalid type for `rows`, expected a sequence"));
    std::vector<std::uint64_t> out;
    for (const auto& v : *rows) {
        if (!v.is_number_unsigned()) return std::unexpected(decode_error(ctx, "invalid type in `rows`, expected a non-negative integer"));
        out.push_back(v.get<std::uint64_t>());
    }
    for (auto r : out)
        if (r == 0) return fail("drop_rows uses 1-based row numbers");
    return out;
}

}  // namespace korvane::commands::csv_to_parquet
