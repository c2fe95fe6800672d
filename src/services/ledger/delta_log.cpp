#include "services/ledger/delta_log.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <random>
#include <set>

#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/sql/context.hpp"
#include "platform/sql/quote.hpp"
#include "platform/text/text.hpp"

namespace korvane::ledger {

namespace stdfs = std::filesystem;
namespace penv = platform::env;
namespace pfs = platform::fs;
namespace rec = platform::records;
namespace sql = platform::sql;

namespace {

// A commit or checkpoint larger than this is damage, not data.
constexpr std::size_t kMaxCommitBytes = 1u << 30;
constexpr int kCommitAttempts = 15;

std::string random_hex() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{:016x}", rng());
}

std::string uuid_v4() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uint64_t hi = rng(), lo = rng();
    hi = (hi & ~0xF000ULL) | 0x4000ULL;
    lo = (lo & ~(3ULL << 62)) | (2ULL << 62);
    return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF, hi & 0xFFFF, lo >> 48,
                       lo & 0xFFFFFFFFFFFFULL);
}

std::string_view delta_type_name(ColumnType t) {
    switch (t) {
        case ColumnType::utf8: return "string";
        case ColumnType::int64: return "long";
        case ColumnType::float64: return "double";
        case ColumnType::boolean: return "boolean";
    }
    return "string";
}

// The version of a log file name of the form `<20 digits><suffix>`, or nothing.
std::optional<std::int64_t> version_of(std::string_view name, std::string_view suffix) {
    if (name.size() != 20 + suffix.size() || !name.ends_with(suffix)) return std::nullopt;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + 20, v);
    if (ec != std::errc() || p != name.data() + 20 || v < 0) return std::nullopt;
    return v;
}

struct LogListing {
    std::set<std::int64_t> commits;
    std::set<std::int64_t> checkpoints;
};

// Nothing when the table has no log directory at all.
Result<std::optional<LogListing>> list_log(penv::Env& env, const stdfs::path& log_dir) {
    KV_TRY(auto st, penv::stat_if_exists(env, log_dir));
    if (!st) return std::optional<LogListing>();
    if (!S_ISDIR(st->st_mode)) return failf(ErrorKind::Corruption, "{} is not a directory", log_dir.string());
    KV_TRY(auto names, penv::list_dir(env, log_dir));
    LogListing out;
    for (const auto& n : names) {
        if (auto v = version_of(n, ".json")) out.commits.insert(*v);
        else if (auto c = version_of(n, ".checkpoint.parquet")) out.checkpoints.insert(*c);
    }
    return std::optional<LogListing>(std::move(out));
}

Result<std::vector<DeltaAction>> parse_commit(std::string_view text) {
    std::vector<DeltaAction> out;
    std::size_t line_no = 0;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++line_no;
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        auto action = rec::read_json_record<DeltaAction>(line);
        if (!action) return std::unexpected(Error(ErrorKind::Corruption, fmt::format("line {}", line_no), std::move(action.error())));
        out.push_back(std::move(*action));
    }
    return out;
}

// Replays one action onto the snapshot.
Status apply(DeltaSnapshot& s, DeltaAction action) {
    return std::visit(
        [&](auto&& a) -> Status {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, DeltaProtocol>) {
                if (a.min_reader_version > 1)
                    return failf(ErrorKind::Unsupported, "table needs reader version {}", a.min_reader_version);
                s.protocol = a;
            } else if constexpr (std::is_same_v<A, DeltaMetadata>) {
                KV_TRY(s.schema, with_context(parse_delta_schema_string(a.schema_string), "schemaString"));
                s.metadata = std::move(a);
            } else if constexpr (std::is_same_v<A, AddFile>) {
                s.tombstones.erase(a.path);
                std::string path = a.path;
                s.files.insert_or_assign(std::move(path), std::move(a));
            } else if constexpr (std::is_same_v<A, RemoveFile>) {
                s.files.erase(a.path);
                std::string path = a.path;
                s.tombstones.insert_or_assign(std::move(path), std::move(a));
            }
            return {};
        },
        std::move(static_cast<DeltaAction::variant&>(action)));
}

Status apply_commit_file(penv::Env& env, const stdfs::path& log_dir, std::int64_t version, DeltaSnapshot& s) {
    stdfs::path path = log_dir / commit_file_name(version);
    KV_TRY(std::string text, with_context(penv::read_file(env, path, kMaxCommitBytes), fmt::format("read {}", path.string())));
    KV_TRY(auto actions, with_context(parse_commit(text), fmt::format("commit {}", path.string())));
    for (auto& a : actions) KV_TRY_VOID(with_context(apply(s, std::move(a)), fmt::format("commit {}", path.string())));
    s.version = version;
    return {};
}

// The checkpoint columns, in the standard layout (field names as the protocol spells them).
constexpr std::string_view kCheckpointColumns =
    "protocol: 'STRUCT(minReaderVersion INTEGER, minWriterVersion INTEGER)', "
    "metaData: 'STRUCT(id VARCHAR, name VARCHAR, description VARCHAR, format STRUCT(provider VARCHAR, options "
    "MAP(VARCHAR, VARCHAR)), schemaString VARCHAR, partitionColumns VARCHAR[], configuration MAP(VARCHAR, VARCHAR), "
    "createdTime BIGINT)', "
    "add: 'STRUCT(path VARCHAR, partitionValues MAP(VARCHAR, VARCHAR), size BIGINT, modificationTime BIGINT, "
    "dataChange BOOLEAN, stats VARCHAR)', "
    "remove: 'STRUCT(path VARCHAR, deletionTimestamp BIGINT, dataChange BOOLEAN, extendedFileMetadata BOOLEAN, "
    "partitionValues MAP(VARCHAR, VARCHAR), size BIGINT)'";

Status apply_checkpoint(const stdfs::path& path, DeltaSnapshot& s) {
    KV_TRY(auto ctx, sql::QueryContext::open());
    KV_TRY(std::string source, sql::path_literal(path.string()));
    // Struct columns come back as JSON objects and go through the same action readers as commits.
    std::string q = fmt::format(
        "SELECT to_json(protocol)::VARCHAR, to_json(metaData)::VARCHAR, to_json(\"add\")::VARCHAR, "
        "to_json(\"remove\")::VARCHAR FROM read_parquet({})",
        source);
    KV_TRY(auto result, ctx.connection().query(q));
    static constexpr std::string_view kinds[] = {"protocol", "metaData", "add", "remove"};
    for (;;) {
        KV_TRY(auto chunk, result.next_chunk());
        if (!chunk) break;
        for (std::size_t row = 0; row < chunk->row_count(); ++row) {
            for (std::size_t col = 0; col < 4; ++col) {
                KV_TRY(auto v, chunk->value(col, row));
                auto* text = std::get_if<std::string>(&v);
                if (!text) continue;
                std::string line = fmt::format("{{\"{}\":{}}}", kinds[col], *text);
                auto action = rec::read_json_record<DeltaAction>(line);
                if (!action) return std::unexpected(Error(ErrorKind::Corruption, fmt::format("checkpoint row {}", row), std::move(action.error())));
                KV_TRY_VOID(apply(s, std::move(*action)));
            }
        }
    }
    return {};
}

Result<DeltaSnapshot> replay(penv::Env& env, const stdfs::path& log_dir, const LogListing& listing) {
    DeltaSnapshot s;
    std::int64_t newest = listing.commits.empty() ? -1 : *listing.commits.rbegin();
    std::int64_t start = 0;
    if (!listing.checkpoints.empty() && *listing.checkpoints.rbegin() >= newest) newest = *listing.checkpoints.rbegin();
    // The newest checkpoint that is not beyond the newest version.
    for (auto it = listing.checkpoints.rbegin(); it != listing.checkpoints.rend(); ++it) {
        if (*it > newest) continue;
        stdfs::path cp = log_dir / checkpoint_file_name(*it);
        KV_TRY_VOID(with_context(apply_checkpoint(cp, s), fmt::format("read checkpoint {}", cp.string())));
        s.version = *it;
        start = *it + 1;
        break;
    }
    for (std::int64_t v = start; v <= newest; ++v) {
        if (!listing.commits.contains(v))
            return failf(ErrorKind::Corruption, "delta log {} lacks version {}", log_dir.string(), v);
        KV_TRY_VOID(apply_commit_file(env, log_dir, v, s));
    }
    if (s.metadata.id.empty()) return failf(ErrorKind::Corruption, "delta log {} has no metaData", log_dir.string());
    return s;
}

// Writes `text` under a temporary name in `dir`, flushes it and renames it to `name` without
// replacing anything. EEXIST comes back as a Conflict. A failed flush is not retried.
Status publish_exclusive(penv::Env& env, const stdfs::path& dir, const std::string& name, std::string_view text) {
    stdfs::path tmp = dir / fmt::format(".{}.{}.tmp", name, random_hex());
    stdfs::path target = dir / name;
    KV_TRY(penv::File f, penv::open_file(env, tmp, O_WRONLY | O_CREAT | O_EXCL, 0644));
    auto abandon = [&](Error e) {
        f.reset();
        env.unlink(tmp.c_str());
        return std::unexpected(std::move(e));
    };
    if (auto w = penv::write_all(env, f.fd(), text); !w) return abandon(std::move(w.error()).context(fmt::format("write {}", tmp.string())));
    if (env.fsync(f.fd()) != 0) return abandon(Error(fmt::format("sync {}", tmp.string()), penv::os_error(errno)));
    if (auto c = f.close(); !c) return abandon(std::move(c.error()).context(fmt::format("close {}", tmp.string())));
    if (env.rename_no_replace(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        env.unlink(tmp.c_str());
        if (err == EEXIST) return failf(ErrorKind::Conflict, "{} already exists", target.string());
        return std::unexpected(Error(fmt::format("rename into {}", target.string()), penv::os_error(err)));
    }
    if (auto d = pfs::sync_directory(dir, env); !d) return std::unexpected(std::move(d.error()).with_code(std::string(kCommitLanded)));
    return {};
}

std::string commit_text(const std::vector<DeltaAction>& actions) {
    std::string out;
    for (const auto& a : actions) {
        out += rec::write_json_record(a);
        out += '\n';
    }
    return out;
}

CommitInfo commit_info(penv::Env& env, std::string operation, std::map<std::string, std::string> params) {
    CommitInfo ci;
    ci.timestamp = penv::unix_millis(env);
    ci.operation = std::move(operation);
    ci.operation_parameters = std::move(params);
    ci.engine_info = "korvane";
    return ci;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// ---- schema text ----

std::string delta_schema_string(const TableSchema& schema) {
    platform::json::Writer w;
    w.begin_object();
    w.key("type");
    w.string("struct");
    w.key("fields");
    w.begin_array();
    for (const auto& c : schema) {
        w.begin_object();
        w.key("name");
        w.string(c.name);
        w.key("type");
        w.string(delta_type_name(c.type));
        w.key("nullable");
        w.boolean(c.nullable);
        w.key("metadata");
        w.begin_object();
        w.end_object();
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

namespace {

struct SchemaField {
    std::string name;
    std::string type;
    bool nullable = true;
};
KORVANE_RECORD(SchemaField, "SchemaField", skip_unknown,
    KV_FIELD(SchemaField, name),
    KV_FIELD(SchemaField, type),
    KV_FIELD(SchemaField, nullable, defaulted))

struct SchemaStruct {
    std::string type;
    std::vector<SchemaField> fields;
};
KORVANE_RECORD(SchemaStruct, "SchemaStruct", skip_unknown,
    KV_FIELD(SchemaStruct, type),
    KV_FIELD(SchemaStruct, fields))

}  // namespace

Result<TableSchema> parse_delta_schema_string(std::string_view text) {
    KV_TRY(SchemaStruct s, rec::read_json_record<SchemaStruct>(text));
    if (s.type != "struct") return failf("schema type `{}` is not struct", s.type);
    TableSchema out;
    for (auto& f : s.fields) {
        ColumnType t;
        if (f.type == "string") t = ColumnType::utf8;
        else if (f.type == "long") t = ColumnType::int64;
        else if (f.type == "double") t = ColumnType::float64;
        else if (f.type == "boolean") t = ColumnType::boolean;
        else return failf(ErrorKind::Unsupported, "column `{}` has unsupported type `{}`", f.name, f.type);
        out.push_back({std::move(f.name), t, f.nullable});
    }
    return out;
}

std::string commit_file_name(std::int64_t version) { return fmt::format("{:020}.json", version); }
std::string checkpoint_file_name(std::int64_t version) { return fmt::format("{:020}.checkpoint.parquet", version); }

// ---- load, create, update ----

Result<std::optional<LedgerTable>> load_delta_table(penv::Env& env, const stdfs::path& dir) {
    stdfs::path log_dir = dir / kDeltaLogDir;
    KV_TRY(auto listing, list_log(env, log_dir));
    if (!listing || (listing->commits.empty() && listing->checkpoints.empty())) return std::optional<LedgerTable>();
    KV_TRY(DeltaSnapshot s, replay(env, log_dir, *listing));
    return std::optional<LedgerTable>(LedgerTable(env, dir, std::move(s)));
}

Result<LedgerTable> create_delta_table(penv::Env& env, const stdfs::path& dir, const TableSchema& schema,
                                       std::uint64_t log_retention_secs) {
    stdfs::path log_dir = dir / kDeltaLogDir;
    KV_TRY_VOID(with_context(pfs::create_dirs_durable(log_dir, env), fmt::format("creating delta table at {}", dir.string())));
    DeltaMetadata md;
    md.id = uuid_v4();
    md.schema_string = delta_schema_string(schema);
    md.partition_columns = {"date", "bucket"};
    md.configuration["delta.logRetentionDuration"] = fmt::format("interval {} seconds", log_retention_secs);
    md.created_time = penv::unix_millis(env);
    std::vector<DeltaAction> actions;
    actions.emplace_back(commit_info(env, "CREATE TABLE", {{"mode", "ErrorIfExists"}, {"partitionBy", R"(["date","bucket"])"}}));
    actions.emplace_back(DeltaProtocol{});
    actions.emplace_back(std::move(md));
    KV_TRY_VOID(with_context(publish_exclusive(env, log_dir, commit_file_name(0), commit_text(actions)),
                             fmt::format("creating delta table at {}", dir.string())));
    KV_TRY(auto loaded, load_delta_table(env, dir));
    if (!loaded) return failf(ErrorKind::Corruption, "created delta table at {} does not load", dir.string());
    return std::move(*loaded);
}

Status update_delta_table(LedgerTable& table) {
    stdfs::path log_dir = table.log_dir();
    KV_TRY(auto listing, list_log(table.env(), log_dir));
    if (!listing || listing->commits.empty()) return {};
    std::int64_t newest = *listing->commits.rbegin();
    DeltaSnapshot& s = table.mutable_snapshot();
    // Incremental while every later commit is there; a log trimmed past our version is read afresh.
    bool contiguous = true;
    for (std::int64_t v = s.version + 1; v <= newest; ++v)
        if (!listing->commits.contains(v)) contiguous = false;
    if (!contiguous) {
        KV_TRY(DeltaSnapshot fresh, replay(table.env(), log_dir, *listing));
        s = std::move(fresh);
        return {};
    }
    DeltaSnapshot next = s;
    for (std::int64_t v = s.version + 1; v <= newest; ++v) KV_TRY_VOID(apply_commit_file(table.env(), log_dir, v, next));
    s = std::move(next);
    return {};
}

// ---- commit ----

Result<std::int64_t> commit_delta_actions(LedgerTable& table, std::vector<AddFile> adds, std::vector<RemoveFile> removes,
                                          const TableSchema& new_columns) {
    if (adds.empty() && removes.empty() && new_columns.empty()) return table.version();
    for (int attempt = 0;; ++attempt) {
        const DeltaSnapshot& s = table.snapshot();
        if (s.version < 0) return failf("reading delta table snapshot for commit: no loaded state");
        TableSchema added;
        for (const auto& c : new_columns) {
            bool have = false;
            for (const auto& e : s.schema) {
                if (e.name == c.name) {
                    have = true;
                    break;
                }
                // The engine cannot keep such columns apart.
                if (equal_ignoring_ascii_case(e.name, c.name))
                    return failf(ErrorKind::InvalidInput, "appending delta commit: column `{}` differs from `{}` only in case", c.name, e.name);
            }
            if (!have && std::none_of(added.begin(), added.end(), [&](const TableColumn& a) { return a.name == c.name; }))
                added.push_back({c.name, c.type, true});
        }
        if (adds.empty() && removes.empty() && added.empty()) return table.version();

        std::vector<DeltaAction> actions;
        actions.reserve(adds.size() + removes.size() + 2);
        actions.emplace_back(commit_info(table.env(), "WRITE", {{"mode", "Append"}, {"partitionBy", R"(["date","bucket"])"}}));
        if (!added.empty()) {
            DeltaMetadata md = s.metadata;
            TableSchema schema = s.schema;
            schema.insert(schema.end(), added.begin(), added.end());
            md.schema_string = delta_schema_string(schema);
            actions.emplace_back(std::move(md));
        }
        for (const auto& a : adds) actions.emplace_back(a);
        for (const auto& r : removes) actions.emplace_back(r);

        std::int64_t next = s.version + 1;
        Status written = publish_exclusive(table.env(), table.log_dir(), commit_file_name(next), commit_text(actions));
        if (written) {
            if (auto u = update_delta_table(table); !u)
                return std::unexpected(std::move(u.error()).context("refreshing delta table state after commit").with_code(std::string(kCommitLanded)));
            return table.version();
        }
        if (!written.error().is(ErrorKind::Conflict) || attempt + 1 >= kCommitAttempts)
            return std::unexpected(std::move(written.error()).context("appending delta commit"));
        // Another writer took the version: read what it did and try again unless it removed what we remove.
        std::int64_t before = table.version();
        KV_TRY_VOID(with_context(update_delta_table(table), "appending delta commit"));
        for (const auto& r : removes)
            if (!table.snapshot().files.contains(r.path))
                return failf(ErrorKind::Conflict, "appending delta commit: {} was removed by a concurrent commit after version {}", r.path, before);
        if (table.version() == before)
            return failf(ErrorKind::Conflict, "appending delta commit: version {} is taken", next);
    }
}

// ---- checkpoints ----

Status write_checkpoint(LedgerTable& table) {
    penv::Env& env = table.env();
    const DeltaSnapshot& s = table.snapshot();
    if (s.version < 0) return fail("writing checkpoint: no loaded state");
    stdfs::path log_dir = table.log_dir();
    std::string name = checkpoint_file_name(s.version);
    KV_TRY(auto existing, penv::stat_if_exists(env, log_dir / name));
    std::int64_t count = 2 + static_cast<std::int64_t>(s.files.size() + s.tombstones.size());
    if (!existing) {
        // The actions go to the engine as JSON lines and come out as the checkpoint's struct columns.
        std::vector<DeltaAction> actions;
        actions.reserve(static_cast<std::size_t>(count));
        actions.emplace_back(s.protocol);
        actions.emplace_back(s.metadata);
        for (const auto& [p, a] : s.files) actions.emplace_back(a);
        for (const auto& [p, r] : s.tombstones) actions.emplace_back(r);
        std::string stem = fmt::format(".{}.{}", name, random_hex());
        stdfs::path input = log_dir / (stem + ".json.tmp");
        stdfs::path tmp = log_dir / (stem + ".tmp");
        struct Cleanup {
            penv::Env& env;
            stdfs::path a, b;
            ~Cleanup() {
                env.unlink(a.c_str());
                env.unlink(b.c_str());
            }
        } cleanup{env, input, tmp};
        {
            KV_TRY(penv::File f, penv::open_file(env, input, O_WRONLY | O_CREAT | O_EXCL, 0644));
            KV_TRY_VOID(with_context(penv::write_all(env, f.fd(), commit_text(actions)), "writing checkpoint input"));
            KV_TRY_VOID(f.close());
        }
        KV_TRY(auto ctx, sql::QueryContext::open());
        KV_TRY(std::string in_sql, sql::path_literal(input.string()));
        KV_TRY(std::string out_sql, sql::quote_literal(tmp.string()));
        std::string copy = fmt::format(
            "COPY (SELECT protocol, metaData, \"add\", \"remove\" FROM read_json({}, format = 'newline_delimited', "
            "columns = {{{}}})) TO {} (FORMAT PARQUET)",
            in_sql, kCheckpointColumns, out_sql);
        KV_TRY_VOID(with_context(ctx.connection().execute(copy), "writing checkpoint"));
        KV_TRY(penv::File out, penv::open_file(env, tmp, O_RDONLY));
        if (env.fsync(out.fd()) != 0) return std::unexpected(Error(fmt::format("sync {}", tmp.string()), penv::os_error(errno)));
        out.reset();
        stdfs::path target = log_dir / name;
        if (env.rename_no_replace(tmp.c_str(), target.c_str()) != 0 && errno != EEXIST)
            return std::unexpected(Error(fmt::format("rename into {}", target.string()), penv::os_error(errno)));
        KV_TRY_VOID(pfs::sync_directory(log_dir, env));
    }
    LastCheckpoint last{s.version, count};
    return with_context(pfs::write_file_atomic(log_dir / kLastCheckpointFile, rec::write_json_record(last), env),
                        "writing _last_checkpoint");
}

Result<std::optional<LastCheckpoint>> read_last_checkpoint(penv::Env& env, const stdfs::path& dir) {
    stdfs::path path = dir / kDeltaLogDir / kLastCheckpointFile;
    KV_TRY(auto st, penv::stat_if_exists(env, path));
    if (!st) return std::optional<LastCheckpoint>();
    KV_TRY(std::string text, penv::read_file(env, path, 1u << 20));
    KV_TRY(LastCheckpoint lc, with_context(rec::read_json_record<LastCheckpoint>(text), fmt::format("read {}", path.string())));
    return std::optional<LastCheckpoint>(lc);
}

// ---- views ----

std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::map<std::string, std::string> partition_values_from_path(std::string_view path) {
    std::map<std::string, std::string> out;
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view comp = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        std::size_t eq = comp.find('=');
        if (eq == std::string_view::npos) continue;
        // Directory names escape what paths cannot hold; the value is the unescaped text.
        out.insert_or_assign(std::string(comp.substr(0, eq)), percent_decode(comp.substr(eq + 1)));
    }
    return out;
}

std::vector<DeltaFileView> active_file_views(const LedgerTable& table) {
    std::vector<DeltaFileView> out;
    out.reserve(table.snapshot().files.size());
    for (const auto& [rel, add] : table.snapshot().files) {
        DeltaFileView v;
        v.path = table.dir() / percent_decode(rel);
        v.partition_values = partition_values_from_path(v.path.string());
        if (add.stats && !add.stats->empty()) v.stats = add.stats;
        v.size = add.size;
        out.push_back(std::move(v));
    }
    return out;
}

}  // namespace korvane::ledger
