#include "platform/sql/parquet_writer.hpp"

#include <algorithm>

namespace korvane::platform::sql {

namespace {

// Thrift compact protocol, only what these files use.
enum : std::uint8_t { kI32 = 5, kI64 = 6, kBinary = 8, kList = 9, kStruct = 12 };

// Parquet's enumerations, by their numbers in the format.
constexpr std::int32_t kTypeInt64 = 2;
constexpr std::int32_t kRequired = 0;
constexpr std::int32_t kPlain = 0;
constexpr std::int32_t kRle = 3;
constexpr std::int32_t kUncompressed = 0;
constexpr std::int32_t kDataPage = 0;

class Compact {
public:
    std::string out;

    void field(std::int16_t id, std::uint8_t type) {
        std::int16_t delta = static_cast<std::int16_t>(id - last_.back());
        if (delta > 0 && delta <= 15) {
            byte(static_cast<std::uint8_t>(delta << 4 | type));
        } else {
            byte(type);
            varint(zigzag(id));
        }
        last_.back() = id;
    }
    void i32(std::int16_t id, std::int32_t v) {
        field(id, kI32);
        varint(zigzag(v));
    }
    void i64(std::int16_t id, std::int64_t v) {
        field(id, kI64);
        varint(zigzag(v));
    }
    void binary(std::int16_t id, std::string_view v) {
        field(id, kBinary);
        raw_binary(v);
    }
    void raw_binary(std::string_view v) {
        varint(v.size());
        out.append(v);
    }
    void list(std::int16_t id, std::uint8_t elem, std::size_t n) {
        field(id, kList);
        if (n < 15) {
            byte(static_cast<std::uint8_t>(n << 4 | elem));
        } else {
            byte(static_cast<std::uint8_t>(0xf0 | elem));
            varint(n);
        }
    }
    void raw_i32(std::int32_t v) { varint(zigzag(v)); }
    // A struct as a field (id > 0) or as a list element (id 0).
    void begin(std::int16_t id = 0) {
        if (id) field(id, kStruct);
        last_.push_back(0);
    }
    void end() {
        byte(0);
        last_.pop_back();
    }

private:
    static std::uint64_t zigzag(std::int64_t v) {
        return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
    }
    void byte(std::uint8_t b) { out += static_cast<char>(b); }
    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            byte(static_cast<std::uint8_t>((v & 0x7f) | 0x80));
            v >>= 7;
        }
        byte(static_cast<std::uint8_t>(v));
    }
    std::vector<std::int16_t> last_{0};
};

std::string little_endian(std::int64_t v) {
    std::string out(8, '\0');
    auto u = static_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((u >> (8 * i)) & 0xff);
    return out;
}

void statistics(Compact& c, std::int16_t id, const std::vector<std::int64_t>& values) {
    c.begin(id);
    c.i64(3, 0);  // null_count
    if (!values.empty()) {
        auto [lo, hi] = std::minmax_element(values.begin(), values.end());
        c.binary(5, little_endian(*hi));  // max_value
        c.binary(6, little_endian(*lo));  // min_value
    }
    c.end();
}

}  // namespace

std::string required_int64_parquet(std::string_view name, const std::vector<std::int64_t>& values) {
    std::string data;
    for (std::int64_t v : values) data += little_endian(v);
    const auto rows = static_cast<std::int64_t>(values.size());

    Compact page;  // PageHeader
    page.begin();
    page.i32(1, kDataPage);
    page.i32(2, static_cast<std::int32_t>(data.size()));
    page.i32(3, static_cast<std::int32_t>(data.size()));
    page.begin(5);  // DataPageHeader
    page.i32(1, static_cast<std::int32_t>(rows));
    page.i32(2, kPlain);
    page.i32(3, kRle);
    page.i32(4, kRle);
    page.end();
    page.end();

    const std::int64_t data_page_offset = 4;
    const auto chunk_size = static_cast<std::int64_t>(page.out.size() + data.size());

    Compact meta;  // FileMetaData
    meta.begin();
    meta.i32(1, 1);
    meta.list(2, kStruct, 2);
    meta.begin();  // the root
    meta.binary(4, "duckdb_schema");
    meta.i32(5, 1);
    meta.end();
    meta.begin();  // the column
    meta.i32(1, kTypeInt64);
    meta.i32(3, kRequired);
    meta.binary(4, name);
    meta.end();
    meta.i64(3, rows);
    meta.list(4, kStruct, 1);
    meta.begin();  // RowGroup
    meta.list(1, kStruct, 1);
    meta.begin();  // ColumnChunk
    meta.i64(2, data_page_offset);
    meta.begin(3);  // ColumnMetaData
    meta.i32(1, kTypeInt64);
    meta.list(2, kI32, 1);
    meta.raw_i32(kPlain);
    meta.list(3, kBinary, 1);
    meta.raw_binary(name);
    meta.i32(4, kUncompressed);
    meta.i64(5, rows);
    meta.i64(6, chunk_size);
    meta.i64(7, chunk_size);
    meta.i64(9, data_page_offset);
    statistics(meta, 12, values);
    meta.end();
    meta.end();
    meta.i64(2, chunk_size);  // total_byte_size
    meta.i64(3, rows);
    meta.end();
    meta.end();

    std::string file = "PAR1";
    file += page.out;
    file += data;
    file += meta.out;
    auto len = static_cast<std::uint32_t>(meta.out.size());
    for (int i = 0; i < 4; ++i) file += static_cast<char>((len >> (8 * i)) & 0xff);
    file += "PAR1";
    return file;
}

}  // namespace korvane::platform::sql
