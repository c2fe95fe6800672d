#include "platform/sql/exact_names.hpp"

#include <algorithm>
#include <cerrno>
#include <unordered_set>
#include <fcntl.h>

#include "platform/env/env.hpp"
#include "platform/fs/fs.hpp"
#include "platform/sql/parquet_footer.hpp"

namespace korvane::platform::sql {

namespace stdfs = std::filesystem;

bool names_collide(const std::vector<std::string>& names) {
    auto fold = [](std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return s;
    };
    std::vector<std::string> folded;
    for (const auto& n : names) folded.push_back(fold(n));
    std::sort(folded.begin(), folded.end());
    return std::adjacent_find(folded.begin(), folded.end()) != folded.end();
}

std::string csv_header_line(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ',';
        const std::string& n = names[i];
        // The engine also quotes its comment character.
        if (n.empty() || n.find_first_of(",\"\n\r#") != std::string::npos) {
            out += '"';
            for (char c : n) {
                if (c == '"') out += '"';
                out += c;
            }
            out += '"';
        } else {
            out += n;
        }
    }
    out += '\n';
    return out;
}

std::string json_key(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20)
                    out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
                else
                    out += c;
        }
    }
    return out + "\"";
}

namespace {

std::string placeholder(std::size_t i) { return fmt::format("__kv_col_{}", i); }

// Removes a temporary file when the write does not get as far as publishing it.
struct TempFile {
    stdfs::path path;
    ~TempFile() {
        if (!path.empty()) (void)env::remove_file(env::system_env(), path);
    }
};

Status write_all(int fd, std::string_view bytes) { return env::write_all(env::system_env(), fd, bytes); }

// The end of the JSON value starting at `p`: the ',' or '}' that follows it at the object's level.
std::size_t skip_json_value(std::string_view line, std::size_t p) {
    int depth = 0;
    bool in_string = false;
    for (; p < line.size(); ++p) {
        char c = line[p];
        if (in_string) {
            if (c == '\\')
                ++p;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0) return p;
            --depth;
        } else if (c == ',' && depth == 0) {
            return p;
        }
    }
    return std::string_view::npos;
}

// One object line written under placeholder keys, with the real keys put in their place.
Result<std::string> rename_json_line(std::string_view line, const std::vector<std::string>& keys) {
    auto bad = [] { return fail("unexpected JSON line from the engine"); };
    if (line.empty() || line[0] != '{') return bad();
    std::string out = "{";
    std::size_t p = 1;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i) {
            if (p >= line.size() || line[p] != ',') return bad();
            out += ',';
            ++p;
        }
        std::string expected = fmt::format("\"{}\":", placeholder(i));
        if (line.compare(p, expected.size(), expected) != 0) return bad();
        out += keys[i];
        out += ':';
        p += expected.size();
        std::size_t end = skip_json_value(line, p);
        if (end == std::string_view::npos) return bad();
        out.append(line.substr(p, end - p));
        p = end;
    }
    if (p + 1 != line.size() || line[p] != '}') return bad();
    out += '}';
    return out;
}

// Copies `body` into `out` after `header`; JSON lines get their keys renamed.
Status assemble(const stdfs::path& body, int out, std::string_view header, const std::vector<std::string>* json_keys) {
    KV_TRY_VOID(write_all(out, header));
    env::Env& os = env::system_env();
    KV_TRY(env::File in, env::open_file(os, body, O_RDONLY));
    std::string buf(1 << 20, '\0');
    std::string pending;
    for (;;) {
        ssize_t n = os.read(in.fd(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(env::os_error(errno));
        if (n == 0) break;
        std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
        if (!json_keys) {
            KV_TRY_VOID(write_all(out, chunk));
            continue;
        }
        pending.append(chunk);
        std::string renamed;
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            KV_TRY(std::string line, rename_json_line(std::string_view(pending).substr(start, nl - start), *json_keys));
            renamed += line;
            renamed += '\n';
        }
        pending.erase(0, start);
        KV_TRY_VOID(write_all(out, renamed));
    }
    if (!pending.empty()) {
        KV_TRY(std::string line, rename_json_line(pending, *json_keys));
        KV_TRY_VOID(write_all(out, line));
    }
    return {};
}

Status publish(TempFile& tmp, const stdfs::path& path) {
    stdfs::path from = std::exchange(tmp.path, {});
    return fs::publish_temp_file(from, path);
}

}  // namespace

Status copy_with_exact_names(QueryContext& ctx, std::string_view select_sql, const std::vector<std::string>& names,
                             CopyFormat format, std::string_view options, const stdfs::path& path) {
    std::string columns;
    for (std::size_t i = 0; i < names.size(); ++i) columns += (i ? ", " : "") + placeholder(i);
    TempFile body{fs::temp_path_beside(path)};
    KV_TRY(std::string target, quote_literal(body.path.string()));
    KV_TRY_VOID(ctx.connection().execute(
        fmt::format("COPY (\nSELECT * FROM (\n{}\n) AS __kv_exact({})\n) TO {} ({})", select_sql, columns, target, options)));

    if (format == CopyFormat::Parquet) {
        KV_TRY_VOID(rename_parquet_file_columns(body.path, names));
        return publish(body, path);
    }
    std::string header;
    std::vector<std::string> keys;
    if (format == CopyFormat::Csv) {
        header = csv_header_line(names);
    } else {
        for (const auto& n : names) keys.push_back(json_key(n));
    }
    TempFile out{fs::temp_path_beside(path)};
    KV_TRY(env::File fd, env::open_file(env::system_env(), out.path, O_WRONLY | O_CREAT | O_EXCL, 0644));
    KV_TRY_VOID(with_context(assemble(body.path, fd.fd(), header, format == CopyFormat::Json ? &keys : nullptr),
                             fmt::format("write {}", path.string())));
    return publish(out, path);
}

Status copy_to_file_keeping_names(QueryContext& ctx, std::string_view select_sql, const std::vector<Field>& schema,
                                  CopyFormat format, std::string_view options, const stdfs::path& path) {
    std::vector<std::string> names;
    for (const auto& f : schema) names.push_back(f.name);
    if (!names_collide(names)) return ctx.copy_to_file(select_sql, path, options);
    std::string own(options);
    if (format == CopyFormat::Csv)
        if (std::size_t at = own.find("HEADER true"); at != std::string::npos) own.replace(at, 11, "HEADER false");
    return copy_with_exact_names(ctx, select_sql, names, format, own, path);
}

Result<std::optional<std::string>> restore_source_names(QueryContext& ctx, std::string_view select_sql,
                                                        const std::vector<Field>& schema,
                                                        const std::vector<std::string>& files) {
    // The engine's name of a source column -> the footer's, where they differ.
    std::vector<std::pair<std::string, std::string>> renamed;
    std::unordered_set<std::string> originals;
    for (const auto& file : files) {
        std::string local = file.starts_with("file://") ? file.substr(7) : file;
        KV_TRY(auto footer, cached_footer_schema(local));
        const std::vector<std::string>& names = footer->names;
        originals.insert(names.begin(), names.end());
        if (!names_collide(names)) continue;
        KV_TRY(std::string scan, read_parquet_sql({local}));
        KV_TRY(auto engine_names, ctx.describe(fmt::format("SELECT * FROM {}", scan)));
        if (engine_names.size() != names.size())
            return std::unexpected(execution_error(fmt::format("column count of {} differs from its footer", local)));
        for (std::size_t i = 0; i < names.size(); ++i)
            if (engine_names[i].name != names[i]) renamed.emplace_back(engine_names[i].name, names[i]);
    }
    if (renamed.empty()) return std::optional<std::string>();
    bool changed = false;
    std::string positions, items;
    for (std::size_t i = 0; i < schema.size(); ++i) {
        std::string name = schema[i].name;
        if (!originals.contains(name))
            for (const auto& [engine_name, original] : renamed)
                if (engine_name == name) {
                    name = original;
                    changed = true;
                    break;
                }
        KV_TRY(std::string alias, quote_identifier(name));
        positions += fmt::format("{}__kv_src_{}", i ? ", " : "", i);
        items += fmt::format("{}__kv_src_{} AS {}", i ? ", " : "", i, alias);
    }
    if (!changed) return std::optional<std::string>();
    return std::optional<std::string>(fmt::format("SELECT {} FROM (\n{}\n) AS t({})", items, select_sql, positions));
}

Result<std::vector<CollidingColumn>> colliding_source_columns(QueryContext& ctx, const std::vector<std::string>& files) {
    std::vector<CollidingColumn> out;
    for (const auto& file : files) {
        std::string local = file.starts_with("file://") ? file.substr(7) : file;
        // A file that cannot be read here fails later, where the engine reads it, in the engine's words.
        auto footer = cached_footer_schema(local);
        if (!footer) continue;
        const std::vector<std::string>* names = &(*footer)->names;
        if (!names_collide(*names)) continue;
        KV_TRY(std::string scan, read_parquet_sql({local}));
        auto engine_names = ctx.describe(fmt::format("SELECT * FROM {}", scan));
        if (!engine_names) continue;
        if (engine_names->size() != names->size())
            return std::unexpected(execution_error(fmt::format("column count of {} differs from its footer", local)));
        for (std::size_t i = 0; i < names->size(); ++i) {
            const std::string& name = (*names)[i];
            bool collides = false;
            for (std::size_t j = 0; j < names->size() && !collides; ++j)
                collides = j != i && names_collide({name, (*names)[j]});
            bool known = false;
            for (const auto& c : out) known = known || c.name == name;
            if (collides && !known) out.push_back({name, (*engine_names)[i].name});
        }
    }
    return out;
}

}  // namespace korvane::platform::sql
