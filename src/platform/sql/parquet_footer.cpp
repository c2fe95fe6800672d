#include "platform/sql/parquet_footer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "platform/env/env.hpp"

namespace korvane::platform::sql {

namespace {

// Thrift compact protocol type codes.
enum : std::uint8_t {
    kStop = 0, kTrue = 1, kFalse = 2, kByte = 3, kI16 = 4, kI32 = 5, kI64 = 6, kDouble = 7,
    kBinary = 8, kList = 9, kSet = 10, kMap = 11, kStruct = 12,
};
constexpr int kMaxDepth = 64;

Error corrupt(std::string_view what) { return Error(fmt::format("corrupt Parquet footer: {}", what)); }

// The bytes of one string value: its length varint and its bytes.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

struct SchemaElement {
    std::optional<Span> name_span;
    std::string name;
    std::optional<std::int32_t> num_children;
};

struct Layout {
    std::vector<SchemaElement> schema;
    Span schema_bytes;  // the whole schema list
    // Per row group, per column chunk: the first element of its path, when the chunk has metadata.
    std::vector<std::vector<std::optional<Span>>> chunk_paths;
};

class Reader {
public:
    explicit Reader(std::string_view data) : d_(data) {}

    std::size_t pos() const { return pos_; }
    std::size_t remaining() const { return d_.size() - pos_; }

    Result<std::uint8_t> byte() {
        if (pos_ >= d_.size()) return std::unexpected(corrupt("truncated"));
        return static_cast<std::uint8_t>(d_[pos_++]);
    }
    Result<std::uint64_t> varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            KV_TRY(std::uint8_t b, byte());
            v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) return v;
        }
        return std::unexpected(corrupt("varint longer than ten bytes"));
    }
    Result<std::int64_t> zigzag() {
        KV_TRY(std::uint64_t v, varint());
        return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
    }
    Status advance(std::uint64_t n) {
        if (n > remaining()) return std::unexpected(corrupt("truncated"));
        pos_ += static_cast<std::size_t>(n);
        return {};
    }
    Result<Span> string(std::string* out) {
        Span s{pos_, 0};
        KV_TRY(std::uint64_t len, varint());
        if (len > remaining()) return std::unexpected(corrupt("string longer than the footer"));
        if (out) out->assign(d_.substr(pos_, static_cast<std::size_t>(len)));
        pos_ += static_cast<std::size_t>(len);
        s.end = pos_;
        return s;
    }

    // The next field's id and type; type kStop at the end of a struct.
    Result<std::pair<std::int16_t, std::uint8_t>> field(std::int16_t& last_id) {
        KV_TRY(std::uint8_t b, byte());
        std::uint8_t type = b & 0x0f;
        if (type == kStop) {
            if (b != 0) return std::unexpected(corrupt("bad field header"));
            return std::pair<std::int16_t, std::uint8_t>{0, kStop};
        }
        if (type > kStruct) return std::unexpected(corrupt(fmt::format("unknown field type {}", type)));
        std::int64_t id;
        if (std::uint8_t delta = b >> 4) {
            id = last_id + delta;
        } else {
            KV_TRY(id, zigzag());
        }
        if (id < INT16_MIN || id > INT16_MAX) return std::unexpected(corrupt("field id out of range"));
        last_id = static_cast<std::int16_t>(id);
        return std::pair<std::int16_t, std::uint8_t>{last_id, type};
    }

    // A list or set header: element count (at most one per remaining byte) and element type.
    Result<std::pair<std::uint64_t, std::uint8_t>> list() {
        KV_TRY(std::uint8_t b, byte());
        std::uint64_t size = b >> 4;
        std::uint8_t type = b & 0x0f;
        if (size == 15) {
            KV_TRY(size, varint());
        }
        if (type == kStop || type > kStruct) return std::unexpected(corrupt(fmt::format("unknown element type {}", type)));
        if (size > remaining()) return std::unexpected(corrupt("list longer than the footer"));
        return std::pair<std::uint64_t, std::uint8_t>{size, type};
    }

    // Skips one value; `in_list` because booleans inside a list take a byte of their own.
    Status skip(std::uint8_t type, int depth, bool in_list = false) {
        if (depth > kMaxDepth) return std::unexpected(corrupt("nested too deeply"));
        switch (type) {
            case kTrue:
            case kFalse: return in_list ? advance(1) : Status{};
            case kByte: return advance(1);
            case kI16:
            case kI32:
            case kI64: {
                KV_TRY_VOID(varint());
                return {};
            }
            case kDouble: return advance(8);
            case kBinary: {
                KV_TRY_VOID(string(nullptr));
                return {};
            }
            case kList:
            case kSet: {
                KV_TRY(auto header, list());
                for (std::uint64_t i = 0; i < header.first; ++i) KV_TRY_VOID(skip(header.second, depth + 1, true));
                return {};
            }
            case kMap: {
                KV_TRY(std::uint64_t size, varint());
                if (size == 0) return {};
                if (size > remaining() / 2) return std::unexpected(corrupt("map longer than the footer"));
                KV_TRY(std::uint8_t types, byte());
                for (std::uint64_t i = 0; i < size; ++i) {
                    KV_TRY_VOID(skip(types >> 4, depth + 1, true));
                    KV_TRY_VOID(skip(types & 0x0f, depth + 1, true));
                }
                return {};
            }
            case kStruct: {
                std::int16_t last = 0;
                for (;;) {
                    KV_TRY(auto f, field(last));
                    if (f.second == kStop) return {};
                    KV_TRY_VOID(skip(f.second, depth + 1));
                }
            }
            default: return std::unexpected(corrupt(fmt::format("unknown type {}", type)));
        }
    }

    // Reads a struct, handing each field to `on_field(id, type)`, which consumes its value and
    // returns true, or returns false to have it skipped.
    template <typename F>
    Status read_struct(int depth, F&& on_field) {
        if (depth > kMaxDepth) return std::unexpected(corrupt("nested too deeply"));
        std::int16_t last = 0;
        for (;;) {
            KV_TRY(auto f, field(last));
            if (f.second == kStop) return {};
            KV_TRY(bool handled, on_field(f.first, f.second));
            if (!handled) KV_TRY_VOID(skip(f.second, depth + 1));
        }
    }

private:
    std::string_view d_;
    std::size_t pos_ = 0;
};

Result<bool> read_schema_element(Reader& r, std::int16_t id, std::uint8_t type, SchemaElement& e) {
    if (id == 4 && type == kBinary) {
        KV_TRY(Span s, r.string(&e.name));
        e.name_span = s;
        return true;
    }
    if (id == 5 && type == kI32) {
        KV_TRY(std::int64_t n, r.zigzag());
        if (n < 0 || n > INT32_MAX) return std::unexpected(corrupt("negative child count"));
        e.num_children = static_cast<std::int32_t>(n);
        return true;
    }
    return false;
}

Result<std::optional<Span>> read_column_chunk(Reader& r, int depth) {
    std::optional<Span> path;
    KV_TRY_VOID(r.read_struct(depth, [&](std::int16_t id, std::uint8_t type) -> Result<bool> {
        if (id != 3 || type != kStruct) return false;
        KV_TRY_VOID(r.read_struct(depth + 1, [&](std::int16_t mid, std::uint8_t mtype) -> Result<bool> {
            if (mid != 3 || mtype != kList) return false;
            KV_TRY(auto header, r.list());
            if (header.second != kBinary) return std::unexpected(corrupt("path_in_schema is not a list of strings"));
            for (std::uint64_t i = 0; i < header.first; ++i) {
                KV_TRY(Span s, r.string(nullptr));
                if (i == 0) path = s;
            }
            return true;
        }));
        return true;
    }));
    return path;
}

Result<Layout> read_layout(std::string_view metadata) {
    Reader r(metadata);
    Layout layout;
    bool has_schema = false;
    KV_TRY_VOID(r.read_struct(0, [&](std::int16_t id, std::uint8_t type) -> Result<bool> {
        if (id == 2 && type == kList) {
            layout.schema_bytes.begin = r.pos();
            KV_TRY(auto header, r.list());
            if (header.second != kStruct) return std::unexpected(corrupt("schema is not a list of structs"));
            for (std::uint64_t i = 0; i < header.first; ++i) {
                SchemaElement e;
                KV_TRY_VOID(r.read_struct(2, [&](std::int16_t eid, std::uint8_t etype) {
                    return read_schema_element(r, eid, etype, e);
                }));
                layout.schema.push_back(std::move(e));
            }
            has_schema = true;
            layout.schema_bytes.end = r.pos();
            return true;
        }
        if (id == 4 && type == kList) {
            KV_TRY(auto header, r.list());
            if (header.second != kStruct) return std::unexpected(corrupt("row groups are not a list of structs"));
            for (std::uint64_t i = 0; i < header.first; ++i) {
                auto& chunks = layout.chunk_paths.emplace_back();
                KV_TRY_VOID(r.read_struct(2, [&](std::int16_t gid, std::uint8_t gtype) -> Result<bool> {
                    if (gid != 1 || gtype != kList) return false;
                    KV_TRY(auto columns, r.list());
                    if (columns.second != kStruct) return std::unexpected(corrupt("columns are not a list of structs"));
                    for (std::uint64_t c = 0; c < columns.first; ++c) {
                        KV_TRY(auto path, read_column_chunk(r, 4));
                        chunks.push_back(path);
                    }
                    return true;
                }));
            }
            return true;
        }
        return false;
    }));
    if (r.remaining() != 0) return std::unexpected(corrupt("bytes after the file metadata"));
    if (!has_schema || layout.schema.empty()) return std::unexpected(corrupt("no schema"));
    return layout;
}

// The top-level columns of the schema tree, and for every leaf (in column chunk order) the
// top-level column it belongs to.
struct Tree {
    std::vector<std::size_t> top;  // schema element index of each top-level column
    std::vector<std::size_t> leaf_top;
};

Result<Tree> walk_schema(const Layout& layout) {
    const auto& schema = layout.schema;
    Tree tree;
    // Children still expected at each open level, from the root down.
    std::vector<std::int64_t> open{schema[0].num_children.value_or(0)};
    for (std::size_t i = 1; i < schema.size(); ++i) {
        while (!open.empty() && open.back() == 0) open.pop_back();
        if (open.empty()) return std::unexpected(corrupt("more schema elements than the tree holds"));
        if (open.size() > static_cast<std::size_t>(kMaxDepth)) return std::unexpected(corrupt("schema nested too deeply"));
        --open.back();
        if (open.size() == 1) tree.top.push_back(i);
        std::size_t top = tree.top.size() - 1;
        std::int32_t children = schema[i].num_children.value_or(0);
        if (children > 0)
            open.push_back(children);
        else
            tree.leaf_top.push_back(top);
    }
    for (auto n : open)
        if (n != 0) return std::unexpected(corrupt("fewer schema elements than the tree holds"));
    for (std::size_t t : tree.top)
        if (!schema[t].name_span) return std::unexpected(corrupt("a column without a name"));
    for (const auto& chunks : layout.chunk_paths)
        if (chunks.size() != tree.leaf_top.size())
            return std::unexpected(corrupt("a row group's column count differs from the schema"));
    return tree;
}

void append_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

}  // namespace

namespace {

Result<bool> read_statistics(Reader& r, std::int16_t id, std::uint8_t type, ChunkStatistics& c) {
    switch (id) {
        case 3:
            if (type != kI64) return false;
            {
                KV_TRY(c.null_count, r.zigzag());
            }
            return true;
        case 5:
        case 6: {
            if (type != kBinary) return false;
            std::string v;
            KV_TRY_VOID(r.string(&v));
            (id == 5 ? c.max_value : c.min_value) = std::move(v);
            return true;
        }
        case 7:
        case 8:
            if (type != kTrue && type != kFalse) return false;
            (id == 7 ? c.is_max_value_exact : c.is_min_value_exact) = type == kTrue;
            return true;
        default: return false;
    }
}

Result<bool> read_column_meta(Reader& r, std::int16_t id, std::uint8_t type, ChunkStatistics& c, int depth) {
    if (id == 1 && type == kI32) {
        KV_TRY(std::int64_t t, r.zigzag());
        c.type = static_cast<std::int32_t>(t);
        return true;
    }
    if (id == 3 && type == kList) {
        KV_TRY(auto header, r.list());
        if (header.second != kBinary) return std::unexpected(corrupt("path_in_schema is not a list of strings"));
        for (std::uint64_t i = 0; i < header.first; ++i) {
            std::string part;
            KV_TRY_VOID(r.string(&part));
            if (i > 0) c.path += '.';
            c.path += part;
        }
        return true;
    }
    if (id == 5 && type == kI64) {
        KV_TRY(c.num_values, r.zigzag());
        return true;
    }
    if (id == 12 && type == kStruct) {
        c.has_statistics = true;
        KV_TRY_VOID(r.read_struct(depth + 1, [&](std::int16_t sid, std::uint8_t stype) { return read_statistics(r, sid, stype, c); }));
        return true;
    }
    return false;
}

}  // namespace

Result<FooterStatistics> parquet_footer_statistics(std::string_view metadata) {
    Reader r(metadata);
    FooterStatistics out;
    KV_TRY_VOID(r.read_struct(0, [&](std::int16_t id, std::uint8_t type) -> Result<bool> {
        if (id == 3 && type == kI64) {
            KV_TRY(out.num_rows, r.zigzag());
            return true;
        }
        if (id != 4 || type != kList) return false;
        KV_TRY(auto header, r.list());
        if (header.second != kStruct) return std::unexpected(corrupt("row groups are not a list of structs"));
        for (std::uint64_t i = 0; i < header.first; ++i) {
            auto& chunks = out.row_groups.emplace_back();
            KV_TRY_VOID(r.read_struct(2, [&](std::int16_t gid, std::uint8_t gtype) -> Result<bool> {
                if (gid != 1 || gtype != kList) return false;
                KV_TRY(auto columns, r.list());
                if (columns.second != kStruct) return std::unexpected(corrupt("columns are not a list of structs"));
                for (std::uint64_t c = 0; c < columns.first; ++c) {
                    ChunkStatistics& chunk = chunks.emplace_back();
                    KV_TRY_VOID(r.read_struct(4, [&](std::int16_t cid, std::uint8_t ctype) -> Result<bool> {
                        if (cid != 3 || ctype != kStruct) return false;
                        KV_TRY_VOID(r.read_struct(5, [&](std::int16_t mid, std::uint8_t mtype) {
                            return read_column_meta(r, mid, mtype, chunk, 5);
                        }));
                        return true;
                    }));
                }
                return true;
            }));
        }
        return true;
    }));
    if (r.remaining() != 0) return std::unexpected(corrupt("bytes after the file metadata"));
    return out;
}

Result<std::vector<std::string>> parquet_column_names(std::string_view metadata) {
    KV_TRY(Layout layout, read_layout(metadata));
    KV_TRY(Tree tree, walk_schema(layout));
    std::vector<std::string> names;
    for (std::size_t t : tree.top) names.push_back(layout.schema[t].name);
    return names;
}

Result<FooterSchema> parquet_footer_schema(std::string_view metadata) {
    KV_TRY(Layout layout, read_layout(metadata));
    KV_TRY(Tree tree, walk_schema(layout));
    FooterSchema out;
    for (std::size_t t : tree.top) out.names.push_back(layout.schema[t].name);
    out.schema_bytes.assign(metadata.substr(layout.schema_bytes.begin, layout.schema_bytes.end - layout.schema_bytes.begin));
    return out;
}

Result<std::string> rename_parquet_columns(std::string_view metadata, const std::vector<std::string>& names) {
    KV_TRY(Layout layout, read_layout(metadata));
    KV_TRY(Tree tree, walk_schema(layout));
    if (names.size() != tree.top.size())
        return failf("rename Parquet columns: {} names for {} columns", names.size(), tree.top.size());
    std::vector<std::pair<Span, const std::string*>> edits;
    for (std::size_t c = 0; c < tree.top.size(); ++c) edits.push_back({*layout.schema[tree.top[c]].name_span, &names[c]});
    for (const auto& chunks : layout.chunk_paths)
        for (std::size_t j = 0; j < chunks.size(); ++j)
            if (chunks[j]) edits.push_back({*chunks[j], &names[tree.leaf_top[j]]});
    std::sort(edits.begin(), edits.end(), [](const auto& a, const auto& b) { return a.first.begin < b.first.begin; });
    std::string out;
    out.reserve(metadata.size());
    std::size_t at = 0;
    for (const auto& [span, name] : edits) {
        out.append(metadata.substr(at, span.begin - at));
        append_varint(out, name->size());
        out += *name;
        at = span.end;
    }
    out.append(metadata.substr(at));
    return out;
}

namespace {

Status read_exact(env::Env& os, int fd, char* buf, std::size_t len, std::uint64_t offset) {
    KV_TRY(std::size_t got, env::pread_full(os, fd, buf, len, static_cast<off_t>(offset)));
    if (got != len) return fail("file shrank while read");
    return {};
}

Result<ParquetFooter> read_footer_fd(env::Env& os, int fd) {
    struct stat st {};
    if (os.fstat(fd, &st) != 0) return std::unexpected(env::os_error(errno));
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < 12) return fail("not a Parquet file: too short");
    char head[4];
    char tail[8];
    KV_TRY_VOID(read_exact(os, fd, head, 4, 0));
    KV_TRY_VOID(read_exact(os, fd, tail, 8, size - 8));
    if (std::memcmp(head, "PAR1", 4) != 0 || std::memcmp(tail + 4, "PAR1", 4) != 0)
        return fail("not a Parquet file: no PAR1 magic");
    std::uint32_t len = static_cast<std::uint8_t>(tail[0]) | static_cast<std::uint8_t>(tail[1]) << 8 |
                        static_cast<std::uint8_t>(tail[2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(tail[3])) << 24;
    if (len > size - 12) return failf("corrupt Parquet footer: length {} exceeds the file", len);
    if (len > kMaxParquetFooterBytes) return failf("Parquet footer of {} bytes is too large", len);
    ParquetFooter footer;
    footer.offset = size - 8 - len;
    footer.metadata.resize(len);
    KV_TRY_VOID(read_exact(os, fd, footer.metadata.data(), len, footer.offset));
    return footer;
}

}  // namespace

Result<ParquetFooter> read_parquet_footer(env::Env& os, const std::filesystem::path& path) {
    KV_TRY(env::File f, env::open_file(os, path, O_RDONLY));
    return with_context(read_footer_fd(os, f.fd()), fmt::format("read {}", path.string()));
}

Result<std::shared_ptr<const FooterSchema>> cached_footer_schema(env::Env& os, const std::filesystem::path& path) {
    struct Entry {
        std::int64_t size;
        std::int64_t mtime_ns;
        std::shared_ptr<const FooterSchema> schema;
    };
    static std::mutex mu;
    static std::map<std::string, Entry> cache;
    KV_TRY(struct stat st, env::stat_path(os, path));
    std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    {
        std::lock_guard lock(mu);
        auto it = cache.find(path.string());
        if (it != cache.end() && it->second.size == st.st_size && it->second.mtime_ns == mtime) return it->second.schema;
    }
    KV_TRY(ParquetFooter footer, read_parquet_footer(os, path));
    KV_TRY(FooterSchema schema, with_context(parquet_footer_schema(footer.metadata), fmt::format("read {}", path.string())));
    auto shared = std::make_shared<const FooterSchema>(std::move(schema));
    std::lock_guard lock(mu);
    cache[path.string()] = Entry{st.st_size, mtime, shared};
    return shared;
}

Status rename_parquet_file_columns(env::Env& os, const std::filesystem::path& path, const std::vector<std::string>& names) {
    KV_TRY(env::File f, env::open_file(os, path, O_RDWR));
    auto ctx = fmt::format("rename columns of {}", path.string());
    KV_TRY(ParquetFooter footer, with_context(read_footer_fd(os, f.fd()), ctx));
    KV_TRY(std::string renamed, with_context(rename_parquet_columns(footer.metadata, names), ctx));
    if (renamed.size() > UINT32_MAX) return failf("{}: footer too large", ctx);
    auto len = static_cast<std::uint32_t>(renamed.size());
    for (int i = 0; i < 4; ++i) renamed += static_cast<char>((len >> (8 * i)) & 0xff);
    renamed += "PAR1";
    if (os.ftruncate(f.fd(), static_cast<off_t>(footer.offset)) != 0)
        return std::unexpected(env::os_error(errno).context(ctx));
    KV_TRY_VOID(with_context(f.close(), ctx));
    // The footer now ends the file: appended where the old one started.
    KV_TRY(env::File out, env::open_file(os, path, O_WRONLY | O_APPEND));
    KV_TRY_VOID(with_context(env::write_all(os, out.fd(), renamed), ctx));
    // A failed flush is fatal for this write, never retried.
    if (os.fsync(out.fd()) != 0) return std::unexpected(env::os_error(errno).context(fmt::format("flush {}", path.string())));
    return out.close();
}

}  // namespace korvane::platform::sql
