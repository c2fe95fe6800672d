#include "services/keyvault/store/parquet.hpp"

#include <memory>
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <zstd.h>

#include "platform/json/json.hpp"

namespace korvane::keyvault {

namespace json = platform::json;
using platform::env::os_error;

namespace {

// ---- Thrift compact protocol -------------------------------------------------------------------

enum : std::uint8_t {
    T_STOP = 0, T_TRUE = 1, T_FALSE = 2, T_BYTE = 3, T_I16 = 4, T_I32 = 5, T_I64 = 6, T_DOUBLE = 7,
    T_BINARY = 8, T_LIST = 9, T_SET = 10, T_MAP = 11, T_STRUCT = 12
};

class TWriter {
public:
    void field(std::int16_t id, std::uint8_t type) {
        const int delta = id - last_.back();
        if (delta > 0 && delta <= 15) {
            out_ += static_cast<char>((delta << 4) | type);
        } else {
            out_ += static_cast<char>(type);
            varint(zigzag(id));
        }
        last_.back() = id;
    }
    void i32(std::int16_t id, std::int64_t v) { field(id, T_I32), varint(zigzag(v)); }
    void i64(std::int16_t id, std::int64_t v) { field(id, T_I64), varint(zigzag(v)); }
    void binary(std::int16_t id, std::string_view s) { field(id, T_BINARY), raw_binary(s); }
    void raw_binary(std::string_view s) { varint(s.size()), out_ += s; }
    void list(std::int16_t id, std::uint8_t elem, std::size_t n) { field(id, T_LIST), list_header(elem, n); }
    void list_header(std::uint8_t elem, std::size_t n) {
        if (n < 15) {
            out_ += static_cast<char>((n << 4) | elem);
        } else {
            out_ += static_cast<char>(0xf0 | elem);
            varint(n);
        }
    }
    void begin(std::int16_t id) { field(id, T_STRUCT), last_.push_back(0); }
    void begin_elem() { last_.push_back(0); }
    void end() { out_ += '\0', last_.pop_back(); }
    void varint(std::uint64_t v) {
        while (v >= 0x80) out_ += static_cast<char>((v & 0x7f) | 0x80), v >>= 7;
        out_ += static_cast<char>(v);
    }
    void raw_zigzag(std::int64_t v) { varint(zigzag(v)); }
    static std::uint64_t zigzag(std::int64_t v) { return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63); }
    std::string& out() { return out_; }

private:
    std::string out_;
    std::vector<std::int16_t> last_{0};
};

class TReader {
public:
    explicit TReader(std::string_view in) : in_(in) {}
    std::size_t pos() const { return pos_; }
    bool ok() const { return ok_; }

    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos_ >= in_.size()) return bad();
            const auto b = static_cast<std::uint8_t>(in_[pos_++]);
            v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) return v;
        }
        return bad();
    }
    std::int64_t zz() {
        const auto u = varint();
        return static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
    }
    std::string_view binary() {
        const auto n = varint();
        if (!ok_ || n > in_.size() - pos_) return bad(), std::string_view{};
        auto s = in_.substr(pos_, n);
        pos_ += n;
        return s;
    }
    double dbl() {
        if (in_.size() - pos_ < 8) return bad(), 0.0;
        double d;
        std::memcpy(&d, in_.data() + pos_, 8);
        pos_ += 8;
        return d;
    }
    std::uint8_t byte() {
        if (pos_ >= in_.size()) return bad(), 0;
        return static_cast<std::uint8_t>(in_[pos_++]);
    }
    // Next field of the current struct; false at STOP.
    bool next_field(std::int16_t& id, std::uint8_t& type, std::int16_t& last) {
        const auto b = byte();
        if (!ok_ || b == T_STOP) return false;
        type = b & 0x0f;
        const int delta = b >> 4;
        id = delta ? static_cast<std::int16_t>(last + delta) : static_cast<std::int16_t>(zz());
        last = id;
        return ok_;
    }
    std::pair<std::uint8_t, std::size_t> list_header() {
        const auto b = byte();
        std::size_t n = b >> 4;
        if (n == 15) n = varint();
        if (n > in_.size()) bad();
        return {static_cast<std::uint8_t>(b & 0x0f), n};
    }
    bool read_bool_field(std::uint8_t type) { return type == T_TRUE; }
    void skip(std::uint8_t type, int depth = 0) {
        if (depth > 64) return (void)bad();
        switch (type) {
            case T_TRUE: case T_FALSE: return;
            case T_BYTE: byte(); return;
            case T_I16: case T_I32: case T_I64: varint(); return;
            case T_DOUBLE: dbl(); return;
            case T_BINARY: binary(); return;
            case T_LIST: case T_SET: {
                auto [et, n] = list_header();
                for (std::size_t i = 0; i < n && ok_; ++i) {
                    if (et == T_TRUE || et == T_FALSE) byte(); else skip(et, depth + 1);
                }
                return;
            }
            case T_MAP: {
                const auto n = varint();
                if (n == 0) return;
                const auto kv = byte();
                for (std::uint64_t i = 0; i < n && ok_; ++i) skip(kv >> 4, depth + 1), skip(kv & 0x0f, depth + 1);
                return;
            }
            case T_STRUCT: {
                std::int16_t id, last = 0;
                std::uint8_t t;
                while (next_field(id, t, last)) skip(t, depth + 1);
                return;
            }
            default: bad();
        }
    }

private:
    std::uint64_t bad() { ok_ = false, pos_ = in_.size(); return 0; }
    std::string_view in_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// ---- Compression ------------------------------------------------------------------------------

constexpr std::int32_t kUncompressed = 0, kSnappy = 1, kZstd = 6;

std::string_view codec_name(std::int32_t c) {
    static constexpr std::string_view names[] = {"UNCOMPRESSED", "SNAPPY", "GZIP", "LZO", "BROTLI", "LZ4", "ZSTD", "LZ4_RAW"};
    return c >= 0 && c < 8 ? names[c] : "unknown";
}

Result<std::string> snappy_decompress(std::string_view in, std::size_t expected) {
    std::size_t pos = 0;
    std::uint64_t len = 0;
    for (int shift = 0;; shift += 7) {
        if (pos >= in.size() || shift > 32) return fail("corrupt snappy block");
        const auto b = static_cast<std::uint8_t>(in[pos++]);
        len |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        if (!(b & 0x80)) break;
    }
    if (len != expected) return fail("snappy length does not match the page header");
    std::string out;
    out.reserve(len);
    while (pos < in.size()) {
        const auto tag = static_cast<std::uint8_t>(in[pos++]);
        if ((tag & 3) == 0) {
            std::size_t n = tag >> 2;
            if (n >= 60) {
                const std::size_t extra = n - 59;
                if (in.size() - pos < extra) return fail("corrupt snappy block");
                n = 0;
                for (std::size_t i = 0; i < extra; ++i) n |= static_cast<std::size_t>(static_cast<std::uint8_t>(in[pos + i])) << (8 * i);
                pos += extra;
            }
            n += 1;
            if (in.size() - pos < n || out.size() + n > len) return fail("corrupt snappy block");
            out.append(in.substr(pos, n));
            pos += n;
            continue;
        }
        std::size_t n, off;
        if ((tag & 3) == 1) {
            if (pos >= in.size()) return fail("corrupt snappy block");
            n = ((tag >> 2) & 7) + 4;
            off = (static_cast<std::size_t>(tag >> 5) << 8) | static_cast<std::uint8_t>(in[pos++]);
        } else {
            const std::size_t w = (tag & 3) == 2 ? 2 : 4;
            if (in.size() - pos < w) return fail("corrupt snappy block");
            n = (tag >> 2) + 1;
            off = 0;
            for (std::size_t i = 0; i < w; ++i) off |= static_cast<std::size_t>(static_cast<std::uint8_t>(in[pos + i])) << (8 * i);
            pos += w;
        }
        if (off == 0 || off > out.size() || out.size() + n > len) return fail("corrupt snappy block");
        const std::size_t start = out.size() - off;
        for (std::size_t i = 0; i < n; ++i) out += out[start + i];
    }
    if (out.size() != len) return fail("corrupt snappy block");
    return out;
}

Result<std::string> decompress(std::int32_t codec, std::string_view in, std::size_t uncompressed) {
    if (uncompressed > (1u << 30)) return fail("parquet page too large");
    switch (codec) {
        case kUncompressed:
            if (in.size() != uncompressed) return fail("parquet page size does not match its header");
            return std::string(in);
        case kSnappy: return snappy_decompress(in, uncompressed);
        case kZstd: {
            std::string out(uncompressed, '\0');
            // One context per thread: creating one per page costs more than a small page's decoding.
            thread_local std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
            if (!ctx) return fail("zstd context could not be created");
            const auto n = ZSTD_decompressDCtx(ctx.get(), out.data(), out.size(), in.data(), in.size());
            if (ZSTD_isError(n) || n != uncompressed) return fail("corrupt zstd page");
            return out;
        }
        default: return failf("unsupported parquet compression codec {}", codec_name(codec));
    }
}

// ---- Levels and dictionary indices: the RLE / bit-packed hybrid ------------------------------

Status decode_hybrid(std::string_view in, int width, std::size_t count, std::vector<std::uint32_t>& out) {
    out.clear();
    out.reserve(count);
    std::size_t pos = 0;
    const std::size_t byte_width = (width + 7) / 8;
    while (out.size() < count) {
        std::uint64_t header = 0;
        for (int shift = 0;; shift += 7) {
            if (pos >= in.size() || shift > 35) return fail("corrupt rle run");
            const auto b = static_cast<std::uint8_t>(in[pos++]);
            header |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) break;
        }
        if (header & 1) {
            const std::size_t n = (header >> 1) * 8;
            const std::size_t nbytes = (header >> 1) * width;
            if (in.size() - pos < nbytes) {
                if (width == 0) return fail("corrupt rle run");
            }
            std::uint64_t acc = 0;
            int bits = 0;
            std::size_t bp = pos;
            for (std::size_t i = 0; i < n && out.size() < count; ++i) {
                while (bits < width) {
                    if (bp >= in.size()) return fail("corrupt bit-packed run");
                    acc |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(in[bp++])) << bits;
                    bits += 8;
                }
                out.push_back(static_cast<std::uint32_t>(acc & ((1ull << width) - 1)));
                acc >>= width;
                bits -= width;
            }
            pos += std::min(nbytes, in.size() - pos);
        } else {
            const std::size_t n = header >> 1;
            if (in.size() - pos < byte_width) return fail("corrupt rle run");
            std::uint32_t v = 0;
            for (std::size_t i = 0; i < byte_width; ++i) v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(in[pos + i])) << (8 * i);
            pos += byte_width;
            if (n == 0) return fail("corrupt rle run");
            for (std::size_t i = 0; i < n && out.size() < count; ++i) out.push_back(v);
        }
    }
    return {};
}

void encode_levels(const std::vector<std::uint8_t>& valid, std::string& out) {
    // Bit width 1: bit-packed runs of 8 values.
    std::string body;
    const std::size_t groups = (valid.size() + 7) / 8;
    std::uint64_t header = (groups << 1) | 1;
    while (header >= 0x80) body += static_cast<char>((header & 0x7f) | 0x80), header >>= 7;
    body += static_cast<char>(header);
    for (std::size_t g = 0; g < groups; ++g) {
        std::uint8_t b = 0;
        for (std::size_t i = 0; i < 8 && g * 8 + i < valid.size(); ++i) b |= static_cast<std::uint8_t>(valid[g * 8 + i] ? 1 : 0) << i;
        body += static_cast<char>(b);
    }
    const auto n = static_cast<std::uint32_t>(body.size());
    out.append(reinterpret_cast<const char*>(&n), 4);
    out += body;
}

// ---- Types -----------------------------------------------------------------------------------

enum class ColType : std::uint8_t { none, boolean, int64, float64, utf8 };

bool is_int(const Json& v) { return v.is_number_integer(); }
bool is_wide_uint(const Json& v) {
    return v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

ColType infer(ColType cur, const Json& v, bool key_column) {
    if (v.is_null()) return cur;
    if (cur == ColType::utf8) return cur;
    if (v.is_boolean()) return cur == ColType::none || cur == ColType::boolean ? ColType::boolean : ColType::utf8;
    if (is_wide_uint(v)) return ColType::utf8;
    if (is_int(v)) {
        if (cur == ColType::none || cur == ColType::int64) return ColType::int64;
        if (cur == ColType::float64) return key_column ? ColType::utf8 : ColType::float64;
        return ColType::utf8;
    }
    if (v.is_number_float()) {
        if (cur == ColType::none || cur == ColType::float64) return ColType::float64;
        if (cur == ColType::int64) return key_column ? ColType::utf8 : ColType::float64;
        return ColType::utf8;
    }
    return ColType::utf8;
}

std::string text_of(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    return json::to_text(v);
}

struct ColumnOut {
    std::string name;
    ColType type;
    std::vector<std::uint8_t> valid;
    std::string plain;  // PLAIN-encoded valid values
    std::optional<std::string> min, max;
    std::int64_t nulls = 0;
};

void le_append(std::string& out, const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); }

template <class T>
std::string le_bytes(T v) {
    std::string s(sizeof(T), '\0');
    std::memcpy(s.data(), &v, sizeof(T));
    return s;
}

}  // namespace

std::optional<std::string> json_scalar_to_string(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return text_of(v);
}

// ---- Writer ----------------------------------------------------------------------------------

Status write_parquet_rows(Env& env, const fs::path& path, const std::vector<const Json*>& rows,
                          const std::optional<KeyIndexSpec>& key_index) {
    if (rows.empty()) return {};
    std::map<std::string, ColType> types;
    for (const Json* r : rows) {
        for (auto it = r->begin(); it != r->end(); ++it) {
            auto& t = types[it.key()];
            t = infer(t, it.value(), key_index && key_index->column == it.key());
        }
    }
    std::string file = "PAR1";
    std::vector<RowGroupInfo> groups;
    std::vector<std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>> stats;
    std::vector<std::int64_t> group_rows;
    std::vector<std::pair<std::string, std::string>> bounds;
    std::vector<std::vector<std::int64_t>> uncompressed_sizes;
    // Rows in normalised key order let a reader search a row group instead of scanning it.
    bool sorted = true;
    std::optional<std::string> prev_key;

    for (std::size_t start = 0; start < rows.size(); start += kRowGroupRows) {
        const std::size_t end = std::min(rows.size(), start + kRowGroupRows);
        RowGroupInfo rg;
        rg.num_rows = static_cast<std::int64_t>(end - start);
        std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> st;
        std::vector<std::int64_t> usizes;
        std::optional<std::string> kmin, kmax;
        for (const auto& [name, type0] : types) {
            const ColType type = type0 == ColType::none ? ColType::boolean : type0;
            std::vector<std::uint8_t> valid(end - start, 0);
            std::string plain;
            std::optional<std::string> mn, mx;
            std::optional<std::int64_t> imn, imx;
            std::optional<double> fmn, fmx;
            std::uint8_t bits = 0;
            int nbits = 0;
            for (std::size_t i = start; i < end; ++i) {
                auto it = rows[i]->find(name);
                if (it == rows[i]->end() || it->is_null()) continue;
                const Json& v = *it;
                switch (type) {
                    case ColType::boolean:
                        if (!v.is_boolean()) continue;
                        if (v.get<bool>()) bits |= static_cast<std::uint8_t>(1u << nbits);
                        if (++nbits == 8) plain += static_cast<char>(bits), bits = 0, nbits = 0;
                        imn = std::min<std::int64_t>(imn.value_or(1), v.get<bool>());
                        imx = std::max<std::int64_t>(imx.value_or(0), v.get<bool>());
                        break;
                    case ColType::int64: {
                        const auto x = v.get<std::int64_t>();
                        le_append(plain, &x, 8);
                        imn = std::min(imn.value_or(x), x);
                        imx = std::max(imx.value_or(x), x);
                        break;
                    }
                    case ColType::float64: {
                        const auto x = v.get<double>();
                        le_append(plain, &x, 8);
                        if (!std::isnan(x)) fmn = std::min(fmn.value_or(x), x), fmx = std::max(fmx.value_or(x), x);
                        break;
                    }
                    default: {
                        const auto s = text_of(v);
                        const auto n = static_cast<std::uint32_t>(s.size());
                        le_append(plain, &n, 4);
                        plain += s;
                        if (!mn || s < *mn) mn = s;
                        if (!mx || s > *mx) mx = s;
                        break;
                    }
                }
                valid[i - start] = 1;
            }
            if (type == ColType::boolean) {
                if (nbits) plain += static_cast<char>(bits);
                if (imn) mn = std::string(1, static_cast<char>(*imn)), mx = std::string(1, static_cast<char>(*imx));
            } else if (type == ColType::int64 && imn) {
                mn = le_bytes(*imn), mx = le_bytes(*imx);
            } else if (type == ColType::float64 && fmn) {
                mn = le_bytes(*fmn), mx = le_bytes(*fmx);
            }
            if (key_index && key_index->column == name) {
                for (std::size_t i = start; i < end; ++i) {
                    auto it = rows[i]->find(name);
                    if (it == rows[i]->end() || !valid[i - start]) {
                        sorted = false;
                        continue;
                    }
                    std::string k;
                    if (type == ColType::float64) {
                        k = json::format_f64(it->get<double>());
                    } else {
                        k = text_of(*it);
                    }
                    k = apply_normalization(key_index->normalization, k);
                    if (prev_key && k < *prev_key) sorted = false;
                    prev_key = k;
                    if (!kmin || k < *kmin) kmin = k;
                    if (!kmax || k > *kmax) kmax = k;
                }
            }
            std::string page;
            encode_levels(valid, page);
            page += plain;
            std::string compressed(ZSTD_compressBound(page.size()), '\0');
            const auto n = ZSTD_compress(compressed.data(), compressed.size(), page.data(), page.size(), 1);
            if (ZSTD_isError(n)) return fail("zstd compression failed");
            compressed.resize(n);
            TWriter h;
            h.i32(1, 0);
            h.i32(2, static_cast<std::int64_t>(page.size()));
            h.i32(3, static_cast<std::int64_t>(compressed.size()));
            h.begin(5);
            h.i32(1, static_cast<std::int64_t>(end - start));
            h.i32(2, 0);
            h.i32(3, 3);
            h.i32(4, 3);
            h.end();
            h.out() += '\0';
            ChunkInfo c;
            c.codec = kZstd;
            c.num_values = static_cast<std::int64_t>(end - start);
            c.data_page_offset = static_cast<std::int64_t>(file.size());
            c.total_compressed_size = static_cast<std::int64_t>(h.out().size() + compressed.size());
            usizes.push_back(static_cast<std::int64_t>(h.out().size() + page.size()));
            file += h.out();
            file += compressed;
            rg.chunks.push_back(c);
            st.emplace_back(mn, mx);
        }
        bounds.emplace_back(kmin.value_or(""), kmax.value_or(""));
        groups.push_back(std::move(rg));
        stats.push_back(std::move(st));
        uncompressed_sizes.push_back(std::move(usizes));
    }

    TWriter m;
    m.i32(1, 1);
    m.list(2, T_STRUCT, types.size() + 1);
    m.begin_elem();
    m.binary(4, "schema");
    m.i32(5, static_cast<std::int64_t>(types.size()));
    m.end();
    for (const auto& [name, type0] : types) {
        const ColType type = type0 == ColType::none ? ColType::boolean : type0;
        m.begin_elem();
        const int phys = type == ColType::boolean ? 0 : type == ColType::int64 ? 2 : type == ColType::float64 ? 5 : 6;
        m.i32(1, phys);
        m.i32(3, 1);
        m.binary(4, name);
        if (type == ColType::utf8) {
            m.i32(6, 0);
            m.begin(10);
            m.begin(1);
            m.end();
            m.end();
        }
        m.end();
    }
    m.i64(3, static_cast<std::int64_t>(rows.size()));
    m.list(4, T_STRUCT, groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        m.begin_elem();
        m.list(1, T_STRUCT, groups[g].chunks.size());
        std::size_t ci = 0;
        std::int64_t total = 0;
        for (const auto& [name, type0] : types) {
            const ColType type = type0 == ColType::none ? ColType::boolean : type0;
            const auto& c = groups[g].chunks[ci];
            m.begin_elem();
            m.i64(2, c.data_page_offset);
            m.begin(3);
            const int phys = type == ColType::boolean ? 0 : type == ColType::int64 ? 2 : type == ColType::float64 ? 5 : 6;
            m.i32(1, phys);
            m.list(2, T_I32, 2);
            m.raw_zigzag(0);
            m.raw_zigzag(3);
            m.list(3, T_BINARY, 1);
            m.raw_binary(name);
            m.i32(4, c.codec);
            m.i64(5, c.num_values);
            m.i64(6, uncompressed_sizes[g][ci]);
            m.i64(7, c.total_compressed_size);
            m.i64(9, c.data_page_offset);
            const auto& [mn, mx] = stats[g][ci];
            if (mn) {
                m.begin(12);
                m.binary(5, *mx);
                m.binary(6, *mn);
                m.end();
            }
            m.end();
            m.end();
            total += uncompressed_sizes[g][ci];
            ++ci;
        }
        m.i64(2, total);
        m.i64(3, groups[g].num_rows);
        m.end();
    }
    if (key_index) {
        json::Value b = json::Value::array();
        for (const auto& [lo, hi] : bounds) b.push_back(json::Value::array({lo, hi}));
        json::Value meta = {{"column", key_index->column},
                            {"normalization", static_cast<int>(key_index->normalization)},
                            {"row_groups", std::move(b)},
                            {"sorted", sorted}};
        m.list(5, T_STRUCT, 1);
        m.begin_elem();
        m.binary(1, "korvane.keyvault.key_bounds");
        m.binary(2, json::to_text(meta));
        m.end();
    }
    m.binary(6, "korvane keyvault");
    m.out() += '\0';
    file += m.out();
    const auto flen = static_cast<std::uint32_t>(m.out().size());
    file.append(reinterpret_cast<const char*>(&flen), 4);
    file += "PAR1";

    const int fd = env.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    if (fd < 0) return std::unexpected(Error(fmt::format("create {}", path.string()), os_error(errno)));
    platform::env::File out(env, fd);
    KV_TRY_VOID(platform::env::write_all(env, fd, file));
    if (env.fsync(fd) != 0) return std::unexpected(Error("fsync", os_error(errno)));
    return out.close();
}

// ---- Reader ----------------------------------------------------------------------------------

namespace {

std::string type_text(PhysicalType t, int converted, const std::string& logical) {
    if (!logical.empty()) return logical;
    static constexpr std::string_view conv[] = {"Utf8", "Map", "Map", "List", "Enum", "Decimal", "Date32",
                                                "Time32(Millisecond)", "Time64(Microsecond)",
                                                "Timestamp(Millisecond, None)", "Timestamp(Microsecond, None)",
                                                "UInt8", "UInt16", "UInt32", "UInt64", "Int8", "Int16", "Int32",
                                                "Int64", "Json", "Bson", "Interval"};
    if (converted >= 0 && converted < 22) return std::string(conv[converted]);
    static constexpr std::string_view phys[] = {"Boolean", "Int32", "Int64", "Timestamp(Nanosecond, None)",
                                                "Float32", "Float64", "Binary", "FixedSizeBinary"};
    return std::string(phys[static_cast<int>(t)]);
}

}  // namespace

ParquetFile::~ParquetFile() {
    if (fd_ >= 0 && env_) env_->close(fd_);
}

Result<std::string> ParquetFile::read_range(std::uint64_t offset, std::uint64_t len) const {
    if (offset > file_size_ || len > file_size_ - offset) return fail("parquet range beyond the end of the file");
    if (in_memory_) return memory_.substr(offset, len);
    std::string buf(len, '\0');
    KV_TRY(auto n, platform::env::pread_full(*env_, fd_, buf.data(), len, static_cast<off_t>(offset)));
    if (n != len) return fail("short read");
    return buf;
}

Result<std::shared_ptr<const ParquetFile>> ParquetFile::open(Env& env, const fs::path& path) {
    std::shared_ptr<ParquetFile> f(new ParquetFile());
    f->env_ = &env;
    f->path_ = path;
    f->fd_ = env.open(path.c_str(), O_RDONLY | O_NOFOLLOW, 0);
    if (f->fd_ < 0) return std::unexpected(Error(fmt::format("open {}", path.string()), os_error(errno)));
    struct stat st{};
    if (env.fstat(f->fd_, &st) != 0) return std::unexpected(Error("stat", os_error(errno)));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    f->file_size_ = static_cast<std::uint64_t>(st.st_size);
    if (f->file_size_ < 12) return fail("not a parquet file: too short");
    KV_TRY(auto tail, f->read_range(f->file_size_ - 8, 8));
    if (tail.substr(4) != "PAR1") return fail("not a parquet file: no PAR1 trailer");
    std::uint32_t mlen;
    std::memcpy(&mlen, tail.data(), 4);
    if (mlen > f->file_size_ - 12 || mlen > (256u << 20)) return fail("parquet footer length out of range");
    KV_TRY(auto meta, f->read_range(f->file_size_ - 8 - mlen, mlen));
    KV_TRY_VOID(f->parse_footer(meta));
    return std::shared_ptr<const ParquetFile>(std::move(f));
}

Result<std::shared_ptr<const ParquetFile>> ParquetFile::from_bytes(std::string bytes) {
    std::shared_ptr<ParquetFile> f(new ParquetFile());
    f->memory_ = std::move(bytes);
    f->in_memory_ = true;
    f->file_size_ = f->memory_.size();
    if (f->file_size_ < 12 || f->memory_.compare(f->file_size_ - 4, 4, "PAR1") != 0) return fail("not a parquet file");
    std::uint32_t mlen;
    std::memcpy(&mlen, f->memory_.data() + f->file_size_ - 8, 4);
    if (mlen > f->file_size_ - 12) return fail("parquet footer length out of range");
    KV_TRY_VOID(f->parse_footer(std::string_view(f->memory_).substr(f->file_size_ - 8 - mlen, mlen)));
    return std::shared_ptr<const ParquetFile>(std::move(f));
}

Status ParquetFile::parse_footer(std::string_view meta) {
    TReader r(meta);
    struct Elem {
        std::string name;
        int type = -1, type_length = 0, repetition = 0, num_children = 0, converted = -1;
        std::string logical;
    };
    std::vector<Elem> schema;
    std::int16_t id, last = 0;
    std::uint8_t t;
    while (r.next_field(id, t, last)) {
        if (id == 2 && t == T_LIST) {
            auto [et, n] = r.list_header();
            for (std::size_t i = 0; i < n && r.ok(); ++i) {
                Elem e;
                std::int16_t fid, flast = 0;
                std::uint8_t ft;
                while (r.next_field(fid, ft, flast)) {
                    if (fid == 1 && ft == T_I32) e.type = static_cast<int>(r.zz());
                    else if (fid == 2 && ft == T_I32) e.type_length = static_cast<int>(r.zz());
                    else if (fid == 3 && ft == T_I32) e.repetition = static_cast<int>(r.zz());
                    else if (fid == 4 && ft == T_BINARY) e.name = std::string(r.binary());
                    else if (fid == 5 && ft == T_I32) e.num_children = static_cast<int>(r.zz());
                    else if (fid == 6 && ft == T_I32) e.converted = static_cast<int>(r.zz());
                    else if (fid == 10 && ft == T_STRUCT) {
                        std::int16_t lid, llast = 0;
                        std::uint8_t lt;
                        while (r.next_field(lid, lt, llast)) {
                            static const std::map<int, std::string> names = {
                                {1, "Utf8"}, {2, "Map"}, {3, "List"}, {4, "Enum"}, {5, "Decimal"}, {6, "Date32"},
                                {7, "Time"}, {8, "Timestamp"}, {10, "Integer"}, {11, "Null"}, {12, "Json"},
                                {13, "Bson"}, {14, "Uuid"}, {15, "Float16"}};
                            if (lid != 10) e.logical = names.contains(lid) ? names.at(lid) : "Unknown";
                            r.skip(lt);
                        }
                    } else r.skip(ft);
                }
                schema.push_back(std::move(e));
            }
        } else if (id == 3 && t == T_I64) {
            num_rows_ = r.zz();
        } else if (id == 4 && t == T_LIST) {
            auto [et, n] = r.list_header();
            for (std::size_t g = 0; g < n && r.ok(); ++g) {
                RowGroupInfo rg;
                std::int16_t gid, glast = 0;
                std::uint8_t gt;
                while (r.next_field(gid, gt, glast)) {
                    if (gid == 1 && gt == T_LIST) {
                        auto [cet, cn] = r.list_header();
                        for (std::size_t c = 0; c < cn && r.ok(); ++c) {
                            ChunkInfo ci;
                            std::int16_t cid, clast = 0;
                            std::uint8_t ct;
                            while (r.next_field(cid, ct, clast)) {
                                if (cid == 1 && ct == T_BINARY) {
                                    r.binary();
                                    return fail("unsupported parquet file: column chunk in another file");
                                }
                                if (cid == 3 && ct == T_STRUCT) {
                                    std::int16_t mid, mlast = 0;
                                    std::uint8_t mt;
                                    while (r.next_field(mid, mt, mlast)) {
                                        if (mid == 4 && mt == T_I32) ci.codec = static_cast<std::int32_t>(r.zz());
                                        else if (mid == 5 && mt == T_I64) ci.num_values = r.zz();
                                        else if (mid == 7 && mt == T_I64) ci.total_compressed_size = r.zz();
                                        else if (mid == 9 && mt == T_I64) ci.data_page_offset = r.zz();
                                        else if (mid == 11 && mt == T_I64) ci.dictionary_page_offset = r.zz();
                                        else if (mid == 12 && mt == T_STRUCT) {
                                            std::int16_t sid, slast = 0;
                                            std::uint8_t sty;
                                            while (r.next_field(sid, sty, slast)) {
                                                if (sid == 5 && sty == T_BINARY) ci.max_value = std::string(r.binary());
                                                else if (sid == 6 && sty == T_BINARY) ci.min_value = std::string(r.binary());
                                                else r.skip(sty);
                                            }
                                        } else r.skip(mt);
                                    }
                                } else r.skip(ct);
                            }
                            rg.chunks.push_back(std::move(ci));
                        }
                    } else if (gid == 3 && gt == T_I64) {
                        rg.num_rows = r.zz();
                    } else r.skip(gt);
                }
                row_groups_.push_back(std::move(rg));
            }
        } else if (id == 5 && t == T_LIST) {
            auto [et, n] = r.list_header();
            for (std::size_t i = 0; i < n && r.ok(); ++i) {
                std::string k, v;
                std::int16_t kid, klast = 0;
                std::uint8_t kt;
                while (r.next_field(kid, kt, klast)) {
                    if (kid == 1 && kt == T_BINARY) k = std::string(r.binary());
                    else if (kid == 2 && kt == T_BINARY) v = std::string(r.binary());
                    else r.skip(kt);
                }
                kv_[k] = std::move(v);
            }
        } else {
            r.skip(t);
        }
    }
    if (!r.ok()) return fail("corrupt parquet footer");
    if (schema.empty()) return fail("parquet footer has no schema");
    if (static_cast<std::size_t>(schema[0].num_children) != schema.size() - 1) {
        return fail("unsupported parquet schema: nested columns");
    }
    for (std::size_t i = 1; i < schema.size(); ++i) {
        const auto& e = schema[i];
        if (e.num_children > 0 || e.repetition == 2) return failf("unsupported parquet schema: nested column {}", e.name);
        if (e.type < 0 || e.type > 7) return failf("unsupported parquet physical type in column {}", e.name);
        ColumnInfo c;
        c.name = e.name;
        c.type = static_cast<PhysicalType>(e.type);
        c.type_length = e.type_length;
        c.optional = e.repetition == 1;
        c.type_text = type_text(c.type, e.converted, e.logical == "Integer" ? "" : e.logical);
        const int cv = e.converted;
        const bool plain_logical = e.logical.empty() || e.logical == "Integer";
        switch (c.type) {
            case PhysicalType::boolean: c.kind = CellKind::boolean; break;
            case PhysicalType::int32:
            case PhysicalType::int64:
                if (!plain_logical) break;
                if (cv == 11 || cv == 12 || cv == 13 || cv == 14) c.kind = CellKind::uint64;
                else if (cv < 0 || (cv >= 15 && cv <= 18)) c.kind = CellKind::int64;
                break;
            case PhysicalType::float32: c.kind = CellKind::float32; break;
            case PhysicalType::float64: c.kind = CellKind::float64; break;
            case PhysicalType::byte_array:
                if (e.logical == "Utf8" || e.logical == "Json" || e.logical == "Enum" || cv == 0 || cv == 19 || cv == 4) {
                    c.kind = CellKind::utf8;
                    c.type_text = "Utf8";
                } else if (plain_logical && cv < 0) {
                    c.kind = CellKind::binary;
                }
                break;
            case PhysicalType::fixed_len_byte_array:
                if (plain_logical && cv < 0) c.kind = CellKind::binary;
                break;
            default: break;
        }
        columns_.push_back(std::move(c));
    }
    for (const auto& rg : row_groups_) {
        if (rg.chunks.size() != columns_.size()) return fail("corrupt parquet footer: column chunk count");
    }
    if (auto it = kv_.find("korvane.keyvault.key_bounds"); it != kv_.end()) {
        auto v = json::parse(it->second);
        if (v && v->is_object() && v->contains("row_groups") && (*v)["row_groups"].is_array() &&
            (*v)["row_groups"].size() == row_groups_.size()) {
            KeyIndexSpec spec;
            spec.column = v->value("column", "");
            spec.normalization = static_cast<KeyNormalization>(v->value("normalization", 0));
            for (const auto& b : (*v)["row_groups"]) bounds_.emplace_back(b.at(0).get<std::string>(), b.at(1).get<std::string>());
            bounds_spec_ = std::move(spec);
            key_sorted_ = v->value("sorted", false);
        }
    }
    return {};
}

std::optional<std::size_t> ParquetFile::column_index(std::string_view name) const {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (columns_[i].name == name) return i;
    }
    return std::nullopt;
}

std::vector<std::size_t> ParquetFile::candidate_row_groups(const KeyIndexSpec& spec, std::string_view key) const {
    std::vector<std::size_t> out;
    const bool bounds_fit = bounds_spec_ && bounds_spec_->column == spec.column && bounds_spec_->normalization == spec.normalization;
    const auto col = column_index(spec.column);
    for (std::size_t g = 0; g < row_groups_.size(); ++g) {
        if (bounds_fit) {
            if (key < bounds_[g].first || key > bounds_[g].second) continue;
        } else if (col && spec.normalization == KeyNormalization::none && columns_[*col].kind == CellKind::utf8) {
            const auto& c = row_groups_[g].chunks[*col];
            if (c.min_value && c.max_value && (key < *c.min_value || key > *c.max_value)) continue;
        }
        out.push_back(g);
    }
    return out;
}

Result<ColumnValues> ParquetFile::read_column(std::size_t g, std::size_t ci) const {
    const auto& col = columns_[ci];
    const auto& chunk = row_groups_[g].chunks[ci];
    const std::size_t rows = static_cast<std::size_t>(row_groups_[g].num_rows);
    if (col.kind == CellKind::unsupported && col.type != PhysicalType::int96) {
        // Physical values still decode; the cell conversion reports the type.
    }
    const std::int64_t start = chunk.dictionary_page_offset && *chunk.dictionary_page_offset > 0
                                   ? std::min(*chunk.dictionary_page_offset, chunk.data_page_offset)
                                   : chunk.data_page_offset;
    if (start < 0 || chunk.total_compressed_size < 0) return fail("corrupt parquet column chunk");
    KV_TRY(auto raw, read_range(static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(chunk.total_compressed_size)));
    ColumnValues out;
    out.kind = col.kind;
    out.valid.reserve(rows);
    std::vector<std::string_view> dict_bytes;
    std::vector<std::int64_t> dict_ints;
    std::vector<double> dict_floats;
    bool have_dict = false;
    std::vector<std::uint32_t> levels, idx;
    std::size_t pos = 0;
    const auto physical = col.type;
    auto decode_plain = [&](std::string_view in, std::size_t count, std::vector<std::string_view>* bytes,
                            std::vector<std::int64_t>* ints, std::vector<double>* floats) -> Status {
        std::size_t p = 0;
        for (std::size_t i = 0; i < count; ++i) {
            switch (physical) {
                case PhysicalType::boolean:
                    if (i / 8 >= in.size()) return fail("corrupt plain booleans");
                    ints->push_back((static_cast<std::uint8_t>(in[i / 8]) >> (i % 8)) & 1);
                    break;
                case PhysicalType::int32: {
                    if (in.size() - p < 4) return fail("corrupt plain int32");
                    std::int32_t x;
                    std::memcpy(&x, in.data() + p, 4), p += 4;
                    if (col.kind == CellKind::uint64) ints->push_back(static_cast<std::uint32_t>(x));
                    else ints->push_back(x);
                    break;
                }
                case PhysicalType::int64: {
                    if (in.size() - p < 8) return fail("corrupt plain int64");
                    std::int64_t x;
                    std::memcpy(&x, in.data() + p, 8), p += 8;
                    ints->push_back(x);
                    break;
                }
                case PhysicalType::float32: {
                    if (in.size() - p < 4) return fail("corrupt plain float");
                    float x;
                    std::memcpy(&x, in.data() + p, 4), p += 4;
                    floats->push_back(x);
                    break;
                }
                case PhysicalType::float64: {
                    if (in.size() - p < 8) return fail("corrupt plain double");
                    double x;
                    std::memcpy(&x, in.data() + p, 8), p += 8;
                    floats->push_back(x);
                    break;
                }
                case PhysicalType::int96:
                    if (in.size() - p < 12) return fail("corrupt plain int96");
                    bytes->push_back(in.substr(p, 12)), p += 12;
                    break;
                case PhysicalType::byte_array: {
                    if (in.size() - p < 4) return fail("corrupt plain byte array");
                    std::uint32_t n;
                    std::memcpy(&n, in.data() + p, 4), p += 4;
                    if (in.size() - p < n) return fail("corrupt plain byte array");
                    bytes->push_back(in.substr(p, n)), p += n;
                    break;
                }
                case PhysicalType::fixed_len_byte_array: {
                    const auto n = static_cast<std::size_t>(std::max(col.type_length, 0));
                    if (in.size() - p < n) return fail("corrupt plain fixed bytes");
                    bytes->push_back(in.substr(p, n)), p += n;
                    break;
                }
            }
        }
        return {};
    };
    const int max_def = col.optional ? 1 : 0;
    while (out.valid.size() < rows) {
        if (pos >= raw.size()) return fail("parquet column chunk ends before its rows");
        TReader h(std::string_view(raw).substr(pos));
        int type = -1, usize = 0, csize = 0;
        int dp_values = 0, dp_enc = 0, dp_def_enc = 3;
        int v2_values = 0, v2_enc = 0, v2_def_len = 0, v2_rep_len = 0;
        bool v2_compressed = true;
        int dict_values = 0, dict_enc = 0;
        std::int16_t id, last = 0;
        std::uint8_t t;
        while (h.next_field(id, t, last)) {
            if (id == 1 && t == T_I32) type = static_cast<int>(h.zz());
            else if (id == 2 && t == T_I32) usize = static_cast<int>(h.zz());
            else if (id == 3 && t == T_I32) csize = static_cast<int>(h.zz());
            else if ((id == 5 || id == 7 || id == 8) && t == T_STRUCT) {
                std::int16_t sid, slast = 0;
                std::uint8_t st;
                while (h.next_field(sid, st, slast)) {
                    if (id == 5 && st == T_I32 && sid <= 4) {
                        const auto v = static_cast<int>(h.zz());
                        if (sid == 1) dp_values = v;
                        else if (sid == 2) dp_enc = v;
                        else if (sid == 3) dp_def_enc = v;
                    } else if (id == 7 && st == T_I32 && sid <= 2) {
                        const auto v = static_cast<int>(h.zz());
                        if (sid == 1) dict_values = v; else dict_enc = v;
                    } else if (id == 8 && sid == 7 && (st == T_TRUE || st == T_FALSE)) {
                        v2_compressed = st == T_TRUE;
                    } else if (id == 8 && st == T_I32 && sid <= 6) {
                        const auto v = static_cast<int>(h.zz());
                        if (sid == 1) v2_values = v;
                        else if (sid == 4) v2_enc = v;
                        else if (sid == 5) v2_def_len = v;
                        else if (sid == 6) v2_rep_len = v;
                    } else h.skip(st);
                }
            } else h.skip(t);
        }
        if (!h.ok() || csize < 0 || usize < 0) return fail("corrupt parquet page header");
        pos += h.pos();
        if (raw.size() - pos < static_cast<std::size_t>(csize)) return fail("parquet page beyond its column chunk");
        std::string_view body = std::string_view(raw).substr(pos, csize);
        pos += csize;
        if (type == 2) {
            if (dict_enc != 0 && dict_enc != 2) return failf("unsupported parquet dictionary encoding {} in column {}", dict_enc, col.name);
            KV_TRY(auto page, decompress(chunk.codec, body, usize));
            out.buffers.push_back(std::move(page));
            dict_bytes.clear(), dict_ints.clear(), dict_floats.clear();
            KV_TRY_VOID(decode_plain(out.buffers.back(), dict_values, &dict_bytes, &dict_ints, &dict_floats));
            have_dict = true;
            continue;
        }
        if (type != 0 && type != 3) continue;  // index pages carry nothing we need
        std::string_view levels_in, values_in;
        std::size_t count;
        int enc;
        if (type == 0) {
            KV_TRY(auto page, decompress(chunk.codec, body, usize));
            out.buffers.push_back(std::move(page));
            std::string_view p = out.buffers.back();
            count = static_cast<std::size_t>(dp_values);
            enc = dp_enc;
            if (max_def) {
                if (dp_def_enc != 3) return failf("unsupported parquet level encoding {} in column {}", dp_def_enc, col.name);
                if (p.size() < 4) return fail("corrupt parquet levels");
                std::uint32_t n;
                std::memcpy(&n, p.data(), 4);
                if (p.size() - 4 < n) return fail("corrupt parquet levels");
                levels_in = p.substr(4, n);
                values_in = p.substr(4 + n);
            } else {
                values_in = p;
            }
        } else {
            count = static_cast<std::size_t>(v2_values);
            enc = v2_enc;
            if (v2_rep_len != 0) return failf("unsupported parquet repetition levels in column {}", col.name);
            if (static_cast<std::size_t>(v2_def_len) > body.size()) return fail("corrupt parquet levels");
            levels_in = body.substr(0, v2_def_len);
            const auto rest = body.substr(v2_def_len);
            if (v2_compressed) {
                KV_TRY(auto page, decompress(chunk.codec, rest, usize - v2_def_len));
                out.buffers.push_back(std::move(page));
            } else {
                out.buffers.emplace_back(rest);
            }
            values_in = out.buffers.back();
        }
        if (count > rows - out.valid.size()) return fail("parquet page holds more values than its row group");
        std::size_t present = count;
        const std::size_t first = out.valid.size();
        if (max_def) {
            KV_TRY_VOID(decode_hybrid(levels_in, 1, count, levels));
            present = 0;
            for (auto l : levels) out.valid.push_back(l ? 1 : 0), present += l ? 1 : 0;
        } else {
            out.valid.insert(out.valid.end(), count, 1);
        }
        std::vector<std::string_view> vb;
        std::vector<std::int64_t> vi;
        std::vector<double> vf;
        if (enc == 0) {
            KV_TRY_VOID(decode_plain(values_in, present, &vb, &vi, &vf));
        } else if (enc == 2 || enc == 8) {
            if (!have_dict) return failf("parquet dictionary page missing in column {}", col.name);
            if (values_in.empty() && present) return fail("corrupt dictionary indices");
            const int width = present ? static_cast<std::uint8_t>(values_in[0]) : 0;
            if (width > 32) return fail("corrupt dictionary indices");
            if (present) KV_TRY_VOID(decode_hybrid(values_in.substr(1), width, present, idx));
            for (std::size_t i = 0; i < present; ++i) {
                const auto k = idx[i];
                const std::size_t dsize = physical == PhysicalType::float32 || physical == PhysicalType::float64 ? dict_floats.size()
                                          : !dict_bytes.empty() ? dict_bytes.size() : dict_ints.size();
                if (k >= dsize) return fail("dictionary index out of range");
                if (physical == PhysicalType::float32 || physical == PhysicalType::float64) vf.push_back(dict_floats[k]);
                else if (!dict_bytes.empty()) vb.push_back(dict_bytes[k]);
                else vi.push_back(dict_ints[k]);
            }
        } else {
            static const std::map<int, std::string_view> names = {{3, "RLE"}, {4, "BIT_PACKED"}, {5, "DELTA_BINARY_PACKED"},
                                                                  {6, "DELTA_LENGTH_BYTE_ARRAY"}, {7, "DELTA_BYTE_ARRAY"},
                                                                  {9, "BYTE_STREAM_SPLIT"}};
            const auto it = names.find(enc);
            return failf("unsupported parquet encoding {} in column {}", it == names.end() ? std::string_view("unknown") : it->second, col.name);
        }
        // Spread the present values over the rows of this page.
        std::size_t k = 0;
        const bool is_bytes = physical == PhysicalType::byte_array || physical == PhysicalType::fixed_len_byte_array || physical == PhysicalType::int96;
        const bool is_float = physical == PhysicalType::float32 || physical == PhysicalType::float64;
        for (std::size_t r = first; r < out.valid.size(); ++r) {
            if (is_bytes) out.bytes.push_back(out.valid[r] ? vb[k] : std::string_view{});
            else if (is_float) out.floats.push_back(out.valid[r] ? vf[k] : 0.0);
            else out.ints.push_back(out.valid[r] ? vi[k] : 0);
            if (out.valid[r]) ++k;
        }
    }
    return out;
}

namespace {

std::string base64(std::string_view in) {
    static constexpr char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const std::uint32_t v = (static_cast<std::uint8_t>(in[i]) << 16) | (static_cast<std::uint8_t>(in[i + 1]) << 8) | static_cast<std::uint8_t>(in[i + 2]);
        out += tbl[v >> 18], out += tbl[(v >> 12) & 63], out += tbl[(v >> 6) & 63], out += tbl[v & 63];
    }
    if (i + 1 == in.size()) {
        const std::uint32_t v = static_cast<std::uint8_t>(in[i]) << 16;
        out += tbl[v >> 18], out += tbl[(v >> 12) & 63], out += "==";
    } else if (i + 2 == in.size()) {
        const std::uint32_t v = (static_cast<std::uint8_t>(in[i]) << 16) | (static_cast<std::uint8_t>(in[i + 1]) << 8);
        out += tbl[v >> 18], out += tbl[(v >> 12) & 63], out += tbl[(v >> 6) & 63], out += '=';
    }
    return out;
}

}  // namespace

Result<Json> cell_to_json_value(const ColumnInfo& col, const ColumnValues& v, std::size_t row) {
    if (col.kind == CellKind::unsupported) return failf("unsupported data type: {}", col.type_text);
    if (!v.valid[row]) return Json(nullptr);
    switch (col.kind) {
        case CellKind::boolean: return Json(v.ints[row] != 0);
        case CellKind::int64: return Json(v.ints[row]);
        case CellKind::uint64: return Json(static_cast<std::uint64_t>(v.ints[row]));
        case CellKind::float32:
            if (!std::isfinite(v.floats[row])) return fail("invalid f32");
            return Json(v.floats[row]);
        case CellKind::float64:
            if (!std::isfinite(v.floats[row])) return fail("invalid f64");
            return Json(v.floats[row]);
        case CellKind::utf8: return Json(std::string(v.bytes[row]));
        case CellKind::binary: return Json(base64(v.bytes[row]));
        default: return failf("unsupported data type: {}", col.type_text);
    }
}

std::optional<std::string> cell_key_text(const ColumnValues& v, std::size_t row) {
    if (row >= v.valid.size() || !v.valid[row]) return std::nullopt;
    switch (v.kind) {
        case CellKind::boolean: return std::string(v.ints[row] ? "true" : "false");
        case CellKind::int64: return std::to_string(v.ints[row]);
        case CellKind::uint64: return std::to_string(static_cast<std::uint64_t>(v.ints[row]));
        case CellKind::float32:
        case CellKind::float64:
            if (!std::isfinite(v.floats[row])) return std::nullopt;
            return json::format_f64(v.floats[row]);
        case CellKind::utf8: return std::string(v.bytes[row]);
        default: return std::nullopt;
    }
}

Result<Json> read_parquet_row(const ParquetFile& f, std::size_t rg, std::size_t row) {
    Json obj = Json::object();
    for (std::size_t c = 0; c < f.columns().size(); ++c) {
        KV_TRY(auto values, f.read_column(rg, c));
        KV_TRY(auto cell, cell_to_json_value(f.columns()[c], values, row));
        obj[f.columns()[c].name] = std::move(cell);
    }
    return obj;
}

namespace {

Result<std::vector<Json>> all_rows(const ParquetFile& f) {
    std::vector<Json> out;
    for (std::size_t g = 0; g < f.row_groups().size(); ++g) {
        std::vector<ColumnValues> cols;
        for (std::size_t c = 0; c < f.columns().size(); ++c) {
            KV_TRY(auto v, f.read_column(g, c));
            cols.push_back(std::move(v));
        }
        const auto n = static_cast<std::size_t>(f.row_groups()[g].num_rows);
        for (std::size_t r = 0; r < n; ++r) {
            Json obj = Json::object();
            for (std::size_t c = 0; c < cols.size(); ++c) {
                KV_TRY(auto cell, cell_to_json_value(f.columns()[c], cols[c], r));
                obj[f.columns()[c].name] = std::move(cell);
            }
            out.push_back(std::move(obj));
        }
    }
    return out;
}

}  // namespace

Result<std::vector<Json>> read_parquet_rows(Env& env, const fs::path& path) {
    KV_TRY(auto f, ParquetFile::open(env, path));
    return all_rows(*f);
}

Result<std::vector<Json>> read_parquet_rows_from_bytes(std::string bytes) {
    KV_TRY(auto f, ParquetFile::from_bytes(std::move(bytes)));
    return all_rows(*f);
}

}  // namespace korvane::keyvault
