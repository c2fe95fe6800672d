#include "platform/sql/parquet_writer.hpp"

#include <algorithm>
#include <cstring>
#include <zstd.h>

namespace korvane::platform::sql {

namespace {

// Thrift compact protocol, only what these files use.
enum : std::uint8_t { kI32 = 5, kI64 = 6, kBinary = 8, kList = 9, kStruct = 12 };

// Parquet's enumerations, by their numbers in the format.
constexpr std::int32_t kTypeInt64 = 2;
constexpr std::int32_t kTypeDouble = 5;
constexpr std::int32_t kTypeByteArray = 6;
constexpr std::int32_t kConvertedUtf8 = 0;
constexpr std::int32_t kOptional = 1;
constexpr std::int32_t kZstd = 6;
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

std::size_t SmallColumn::size() const {
    switch (kind) {
        case Kind::int64: return ints.size();
        case Kind::float64: return floats.size();
        case Kind::text: return texts.size();
    }
    return 0;
}

namespace {

// Rows per data page: pages stay small enough to compress in one call.
constexpr std::size_t kPageRows = 65536;

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

// Definition levels of rows [from, to) of a nullable text column as RLE runs of bit width 1,
// prefixed with their byte length.
std::string definition_levels(const SmallColumn& c, std::size_t from, std::size_t to) {
    std::string runs;
    std::size_t i = from;
    while (i < to) {
        bool present = c.texts[i].has_value();
        std::size_t j = i;
        while (j < to && c.texts[j].has_value() == present) ++j;
        put_varint(runs, static_cast<std::uint64_t>(j - i) << 1);
        runs += static_cast<char>(present ? 1 : 0);
        i = j;
    }
    std::string out;
    put_u32(out, static_cast<std::uint32_t>(runs.size()));
    out += runs;
    return out;
}

std::string plain_values(const SmallColumn& c, std::size_t from, std::size_t to) {
    std::string out;
    switch (c.kind) {
        case SmallColumn::Kind::int64:
            out.reserve((to - from) * 8);
            for (std::size_t i = from; i < to; ++i) out += little_endian(c.ints[i]);
            break;
        case SmallColumn::Kind::float64:
            out.reserve((to - from) * 8);
            for (std::size_t i = from; i < to; ++i) {
                std::int64_t bits = 0;
                std::memcpy(&bits, &c.floats[i], 8);
                out += little_endian(bits);
            }
            break;
        case SmallColumn::Kind::text:
            for (std::size_t i = from; i < to; ++i) {
                if (!c.texts[i]) continue;
                put_u32(out, static_cast<std::uint32_t>(c.texts[i]->size()));
                out += *c.texts[i];
            }
            break;
    }
    return out;
}

std::int32_t physical_type(const SmallColumn& c) {
    switch (c.kind) {
        case SmallColumn::Kind::int64: return kTypeInt64;
        case SmallColumn::Kind::float64: return kTypeDouble;
        case SmallColumn::Kind::text: return kTypeByteArray;
    }
    return kTypeInt64;
}

}  // namespace

Result<std::string> small_table_parquet(const std::vector<SmallColumn>& columns) {
    if (columns.empty()) return fail("a Parquet table needs at least one column");
    const std::size_t rows = columns.front().size();
    for (const auto& c : columns) {
        if (c.size() != rows) return fail(fmt::format("column {} has {} values, expected {}", c.name, c.size(), rows));
        if (c.nullable && c.kind != SmallColumn::Kind::text) return fail(fmt::format("column {}: only text columns may hold nulls", c.name));
        if (c.kind == SmallColumn::Kind::text)
            for (const auto& t : c.texts)
                if (t && t->size() > 0x7fffffffu) return fail(fmt::format("column {}: a value is too large", c.name));
    }

    std::string file = "PAR1";
    struct Chunk {
        std::int64_t offset = 0;
        std::int64_t uncompressed = 0;
        std::int64_t compressed = 0;
    };
    std::vector<Chunk> chunks;
    for (const auto& c : columns) {
        Chunk chunk;
        chunk.offset = static_cast<std::int64_t>(file.size());
        std::size_t from = 0;
        do {
            std::size_t to = std::min(rows, from + kPageRows);
            std::string body = c.nullable ? definition_levels(c, from, to) : std::string();
            body += plain_values(c, from, to);
            std::string packed(ZSTD_compressBound(body.size()), '\0');
            std::size_t n = ZSTD_compress(packed.data(), packed.size(), body.data(), body.size(), 1);
            if (ZSTD_isError(n)) return fail(fmt::format("compress column {}: {}", c.name, ZSTD_getErrorName(n)));
            packed.resize(n);
            if (body.size() > 0x7fffffffu || packed.size() > 0x7fffffffu) return fail(fmt::format("column {}: page too large", c.name));

            Compact page;
            page.begin();
            page.i32(1, kDataPage);
            page.i32(2, static_cast<std::int32_t>(body.size()));
            page.i32(3, static_cast<std::int32_t>(packed.size()));
            page.begin(5);
            page.i32(1, static_cast<std::int32_t>(to - from));
            page.i32(2, kPlain);
            page.i32(3, kRle);
            page.i32(4, kRle);
            page.end();
            page.end();
            chunk.uncompressed += static_cast<std::int64_t>(page.out.size() + body.size());
            chunk.compressed += static_cast<std::int64_t>(page.out.size() + packed.size());
            file += page.out;
            file += packed;
            from = to;
        } while (from < rows);
        chunks.push_back(chunk);
    }

    Compact meta;
    meta.begin();
    meta.i32(1, 1);
    meta.list(2, kStruct, columns.size() + 1);
    meta.begin();
    meta.binary(4, "duckdb_schema");
    meta.i32(5, static_cast<std::int32_t>(columns.size()));
    meta.end();
    for (const auto& c : columns) {
        meta.begin();
        meta.i32(1, physical_type(c));
        meta.i32(3, c.nullable ? kOptional : kRequired);
        meta.binary(4, c.name);
        if (c.kind == SmallColumn::Kind::text) meta.i32(6, kConvertedUtf8);
        meta.end();
    }
    meta.i64(3, static_cast<std::int64_t>(rows));
    meta.list(4, kStruct, 1);
    meta.begin();
    meta.list(1, kStruct, columns.size());
    std::int64_t total = 0;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const auto& c = columns[i];
        meta.begin();
        meta.i64(2, chunks[i].offset);
        meta.begin(3);
        meta.i32(1, physical_type(c));
        if (c.nullable) {
            meta.list(2, kI32, 2);
            meta.raw_i32(kPlain);
            meta.raw_i32(kRle);
        } else {
            meta.list(2, kI32, 1);
            meta.raw_i32(kPlain);
        }
        meta.list(3, kBinary, 1);
        meta.raw_binary(c.name);
        meta.i32(4, kZstd);
        meta.i64(5, static_cast<std::int64_t>(rows));
        meta.i64(6, chunks[i].uncompressed);
        meta.i64(7, chunks[i].compressed);
        meta.i64(9, chunks[i].offset);
        if (c.kind == SmallColumn::Kind::int64) statistics(meta, 12, c.ints);
        meta.end();
        meta.end();
        total += chunks[i].uncompressed;
    }
    meta.i64(2, total);
    meta.i64(3, static_cast<std::int64_t>(rows));
    meta.end();
    meta.end();

    file += meta.out;
    put_u32(file, static_cast<std::uint32_t>(meta.out.size()));
    file += "PAR1";
    return file;
}

}  // namespace korvane::platform::sql
