// The Parquet files of a bucket, written and read by our own code so that a point lookup reads only
// the footer, the row-group bounds and the column chunks it needs, with no SQL planning.
//
// Writer: flat schema of optional columns typed Boolean, Int64, Float64 or Utf8; row groups of at
// most `kRowGroupRows` rows, one PLAIN data page (v1) per column chunk, definition levels RLE,
// ZSTD-compressed pages, min/max statistics, and per-row-group bounds of the normalised key in
// the footer's key-value metadata.
// Reader: flat schemas; BOOLEAN, INT32, INT64, FLOAT, DOUBLE, BYTE_ARRAY and FIXED_LEN_BYTE_ARRAY;
// PLAIN, PLAIN_DICTIONARY and RLE_DICTIONARY values with RLE/bit-packed levels; data pages v1 and
// v2; UNCOMPRESSED, SNAPPY and ZSTD. Anything else is refused with an error naming it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "services/keyvault/store/layout.hpp"

namespace korvane::keyvault {

using Json = platform::json::Value;

// Small groups keep a point lookup's decoding short: it reads one group's key column and row.
inline constexpr std::size_t kRowGroupRows = 256;

// The key text of a JSON value: none for null; "true"/"false"; a number's JSON text; a string
// itself; compact JSON for arrays and objects.
std::optional<std::string> json_scalar_to_string(const Json& v);

struct KeyIndexSpec {
    std::string column;
    KeyNormalization normalization = KeyNormalization::none;
};

// Writes `rows` (JSON objects) to `path` and flushes it; an empty list writes nothing. The key
// column is never Float64 when it holds an integer: mixed integer and float keys become text,
// and integers beyond the signed 64-bit range make their column text.
Status write_parquet_rows(Env& env, const fs::path& path, const std::vector<const Json*>& rows,
                          const std::optional<KeyIndexSpec>& key_index);

enum class PhysicalType : std::int32_t {
    boolean = 0, int32 = 1, int64 = 2, int96 = 3, float32 = 4, float64 = 5, byte_array = 6, fixed_len_byte_array = 7
};

// How a column's cells read as JSON.
enum class CellKind : std::uint8_t { boolean, int64, uint64, float32, float64, utf8, binary, unsupported };

struct ColumnInfo {
    std::string name;
    PhysicalType type = PhysicalType::boolean;
    std::int32_t type_length = 0;
    bool optional = true;
    CellKind kind = CellKind::unsupported;
    std::string type_text;  // for "unsupported data type: {}"
};

struct ChunkInfo {
    std::int32_t codec = 0;
    std::int64_t num_values = 0;
    std::int64_t data_page_offset = 0;
    std::optional<std::int64_t> dictionary_page_offset;
    std::int64_t total_compressed_size = 0;
    std::optional<std::string> min_value, max_value;
};

struct RowGroupInfo {
    std::int64_t num_rows = 0;
    std::vector<ChunkInfo> chunks;
};

// One column chunk decoded: a validity byte per row and the values of the valid rows in place.
struct ColumnValues {
    CellKind kind = CellKind::unsupported;
    std::vector<std::uint8_t> valid;
    std::vector<std::int64_t> ints;
    std::vector<double> floats;
    std::vector<std::string_view> bytes;
    std::vector<std::string> buffers;  // owns what `bytes` points into
    std::size_t size() const { return valid.size(); }
};

class ParquetFile {
public:
    // Opens and reads the footer; the descriptor stays open for later column reads.
    static Result<std::shared_ptr<const ParquetFile>> open(Env& env, const fs::path& path);
    // For files held in memory.
    static Result<std::shared_ptr<const ParquetFile>> from_bytes(std::string bytes);

    const std::vector<ColumnInfo>& columns() const { return columns_; }
    const std::vector<RowGroupInfo>& row_groups() const { return row_groups_; }
    std::int64_t num_rows() const { return num_rows_; }
    const fs::path& path() const { return path_; }
    std::optional<std::size_t> column_index(std::string_view name) const;
    const std::map<std::string, std::string>& key_value_metadata() const { return kv_; }

    Result<ColumnValues> read_column(std::size_t row_group, std::size_t column) const;
    // Row groups whose normalised keys may include `key`, from the writer's bounds when they fit
    // the column and normalisation, else from statistics when keys are compared unnormalised.
    std::vector<std::size_t> candidate_row_groups(const KeyIndexSpec& spec, std::string_view key) const;
    // The writer recorded that every row group holds its rows in normalised key order under `spec`.
    bool keys_sorted(const KeyIndexSpec& spec) const {
        return key_sorted_ && bounds_spec_ && bounds_spec_->column == spec.column &&
               bounds_spec_->normalization == spec.normalization;
    }

    ~ParquetFile();

private:
    ParquetFile() = default;
    Result<std::string> read_range(std::uint64_t offset, std::uint64_t len) const;
    Status parse_footer(std::string_view meta);

    Env* env_ = nullptr;
    int fd_ = -1;
    std::string memory_;
    bool in_memory_ = false;
    std::uint64_t file_size_ = 0;
    std::vector<ColumnInfo> columns_;
    std::vector<RowGroupInfo> row_groups_;
    std::int64_t num_rows_ = 0;
    std::map<std::string, std::string> kv_;
    // Writer bounds: column, normalisation and per-row-group [min, max] of normalised keys.
    std::optional<KeyIndexSpec> bounds_spec_;
    bool key_sorted_ = false;
    fs::path path_;
    std::vector<std::pair<std::string, std::string>> bounds_;
};

// A cell as JSON; fails with "unsupported data type: {}", "invalid f32" or "invalid f64".
Result<Json> cell_to_json_value(const ColumnInfo& col, const ColumnValues& values, std::size_t row);
std::optional<std::string> cell_key_text(const ColumnValues& values, std::size_t row);

// Every row of a file, in order, as JSON objects.
Result<std::vector<Json>> read_parquet_rows(Env& env, const fs::path& path);
Result<std::vector<Json>> read_parquet_rows_from_bytes(std::string bytes);
// The row `row` of row group `rg`, every column read.
Result<Json> read_parquet_row(const ParquetFile& f, std::size_t rg, std::size_t row);

}  // namespace korvane::keyvault
