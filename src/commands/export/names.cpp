#include <limits>

#include <fmt/format.h>

#include "commands/export/export.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/records/record.hpp"

namespace korvane::commands::export_ {

std::string new_uuid() {
    unsigned char b[16];
    platform::crypto::random_fill(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string hex;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
        hex += fmt::format("{:02x}", b[i]);
    }
    return hex;
}

std::string_view trim_trailing_slashes(std::string_view path) {
    while (path.ends_with('/')) path.remove_suffix(1);
    return path;
}

std::string relative_to_root(std::string_view location, std::string_view input_root) {
    if (location.starts_with(input_root)) location.remove_prefix(input_root.size());
    while (location.starts_with('/')) location.remove_prefix(1);
    return std::string(location);
}

namespace {

std::string_view without_parquet_ending(std::string_view s) {
    if (s.ends_with(".parquet")) s.remove_suffix(8);
    return s;
}

}  // namespace

std::string file_stem(std::string_view location) {
    if (location.empty()) return "part";
    std::size_t slash = location.rfind('/');
    std::string_view last = slash == std::string_view::npos ? location : location.substr(slash + 1);
    return std::string(without_parquet_ending(last));
}

std::string output_file_path(std::string_view output_path, std::string_view relative, bool preserve_input_dirs,
                             std::string_view uuid) {
    std::string_view out = trim_trailing_slashes(output_path);
    if (preserve_input_dirs) return fmt::format("{}/{}", out, relative);
    return fmt::format("{}/{}.parquet", out, uuid);
}

std::string chunk_file_path(std::string_view output_path, std::string_view location, std::string_view relative,
                            bool preserve_input_dirs, std::uint64_t k, std::string_view uuid) {
    std::string_view out = trim_trailing_slashes(output_path);
    if (preserve_input_dirs)
        return fmt::format("{}/{}/part-{:06}-{}.parquet", out, without_parquet_ending(relative), k, uuid);
    return fmt::format("{}/{}-part-{:06}-{}.parquet", out, file_stem(location), k, uuid);
}

std::string bucket_dir(std::string_view output_path, std::uint32_t index) {
    return fmt::format("{}/bucket={:04}", trim_trailing_slashes(output_path), index);
}

std::string bracket_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (unsigned char c : items[i]) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20 || c == 0x7f)
                        out += fmt::format("\\u{{{:x}}}", c);
                    else
                        out += static_cast<char>(c);
            }
        }
        out += '"';
    }
    return out + "]";
}

// ---- chunks ----

namespace {

constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kUnbounded - b ? kUnbounded : a + b; }
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > kUnbounded / a) return kUnbounded;
    return a * b;
}

}  // namespace

std::vector<std::uint64_t> plan_chunks(const std::vector<Batch>& batches, std::optional<std::uint64_t> max_rows,
                                       std::optional<std::uint64_t> max_bytes) {
    std::vector<std::uint64_t> chunks;
    std::uint64_t rows_in = 0;
    std::uint64_t bytes_in = 0;
    auto flush = [&] {
        chunks.push_back(rows_in);
        rows_in = 0;
        bytes_in = 0;
    };
    for (const Batch& b : batches) {
        if (b.rows == 0) continue;
        std::uint64_t per_row = std::max<std::uint64_t>(1, b.bytes / b.rows + (b.bytes % b.rows ? 1 : 0));
        std::uint64_t offset = 0;
        while (offset < b.rows) {
            bool buffered = rows_in > 0;
            if (buffered && ((max_rows && rows_in >= *max_rows) || (max_bytes && bytes_in >= *max_bytes))) {
                flush();
                continue;
            }
            std::uint64_t row_room = max_rows ? saturating_sub(*max_rows, rows_in) : kUnbounded;
            std::uint64_t byte_room = kUnbounded;
            if (max_bytes) {
                std::uint64_t remaining = saturating_sub(*max_bytes, bytes_in);
                if (remaining == 0)
                    byte_room = 0;
                else if (per_row <= remaining)
                    byte_room = remaining / per_row;
                else
                    byte_room = buffered ? 0 : 1;
            }
            if (buffered && (row_room == 0 || byte_room == 0)) {
                flush();
                continue;
            }
            std::uint64_t take = std::max<std::uint64_t>(1, std::min({byte_room, row_room, b.rows - offset}));
            rows_in += take;
            bytes_in = saturating_add(bytes_in, saturating_mul(per_row, take));
            offset += take;
        }
    }
    if (rows_in > 0) flush();
    return chunks;
}

// ---- task list ----

namespace rec = platform::records;

KORVANE_RECORD(UnloadTask, "UnloadTask", skip_unknown, KV_FIELD(UnloadTask, task_id), KV_FIELD(UnloadTask, where_expr),
               KV_FIELD(UnloadTask, select_exprs, default_value(std::vector<std::string>{"*"})))

Result<std::vector<UnloadTask>> parse_unload_tasks(std::string_view text) {
    return rec::read_json_record<std::vector<UnloadTask>>(text);
}

}  // namespace korvane::commands::export_
