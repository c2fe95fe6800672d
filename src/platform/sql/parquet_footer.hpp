// Reading and renaming the columns recorded in a Parquet footer (Thrift compact protocol), for the
// names the engine cannot keep apart: it folds case, so "Amount" and "amount" need our own hands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/env/env.hpp"

namespace korvane::platform::sql {

// Footers larger than this are refused rather than read into memory.
inline constexpr std::uint32_t kMaxParquetFooterBytes = 64u << 20;

// The serialized FileMetaData of a Parquet file: the bytes between the data and the trailing
// length and "PAR1".
struct ParquetFooter {
    std::string metadata;
    // Offset of `metadata` in the file.
    std::uint64_t offset = 0;
};

// Reads the footer of a local file; every length is checked against the file before it is used.
Result<ParquetFooter> read_parquet_footer(env::Env& os, const std::filesystem::path& path);
inline Result<ParquetFooter> read_parquet_footer(const std::filesystem::path& path) {
    return read_parquet_footer(env::system_env(), path);
}

// The top-level column names recorded in serialized FileMetaData, in order.
Result<std::vector<std::string>> parquet_column_names(std::string_view metadata);

// What a footer says about the columns: the top-level names, in order, and the serialized schema,
// whose bytes are equal for two files exactly when they declare the same columns the same way.
struct FooterSchema {
    std::vector<std::string> names;
    std::string schema_bytes;
};
Result<FooterSchema> parquet_footer_schema(std::string_view metadata);

// The FooterSchema of a local file, read once per process while the file keeps its size and
// modification time.
Result<std::shared_ptr<const FooterSchema>> cached_footer_schema(env::Env& os, const std::filesystem::path& path);
inline Result<std::shared_ptr<const FooterSchema>> cached_footer_schema(const std::filesystem::path& path) {
    return cached_footer_schema(env::system_env(), path);
}

// What a footer records of its rows and of each column chunk's statistics; the data pages are not
// read. Absent fields stay absent.
struct ChunkStatistics {
    std::string path;                   // path_in_schema joined with "."
    std::optional<std::int32_t> type;   // physical type: 2 is INT64
    std::optional<std::int64_t> num_values;
    bool has_statistics = false;
    std::optional<std::int64_t> null_count;
    std::optional<std::string> min_value;  // plain-encoded bytes
    std::optional<std::string> max_value;
    std::optional<bool> is_min_value_exact;
    std::optional<bool> is_max_value_exact;
};
struct FooterStatistics {
    std::int64_t num_rows = 0;
    std::vector<std::vector<ChunkStatistics>> row_groups;
};
Result<FooterStatistics> parquet_footer_statistics(std::string_view metadata);

// The same FileMetaData with top-level column `i` named `names[i]`, in the schema and in every
// column chunk's path; every other byte is kept as it was.
Result<std::string> rename_parquet_columns(std::string_view metadata, const std::vector<std::string>& names);

// Renames the top-level columns of a local file in place: its footer is replaced by the renamed
// one and the file is flushed. Meant for a file not yet published under its final name.
Status rename_parquet_file_columns(env::Env& os, const std::filesystem::path& path, const std::vector<std::string>& names);
inline Status rename_parquet_file_columns(const std::filesystem::path& path, const std::vector<std::string>& names) {
    return rename_parquet_file_columns(env::system_env(), path, names);
}

}  // namespace korvane::platform::sql
