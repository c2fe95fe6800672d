#include "services/ledger/tables.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <sys/stat.h>
#include <unordered_set>

#include "platform/fs/fs.hpp"
#include "platform/logging/logging.hpp"
#include "platform/text/text.hpp"

namespace korvane::ledger {

namespace stdfs = std::filesystem;
namespace penv = platform::env;
namespace pfs = platform::fs;
namespace async = platform::async;

namespace {

constexpr std::string_view kStateTarget = "korvane::services::ledger::state";
constexpr std::string_view kDeltaTarget = "korvane::services::ledger::delta";

bool unsafe_in_dir_name(unsigned char c) {
    if (c < 0x20 || c == 0x7F) return true;
    return std::string_view("\"#%'*/:=?\\[]^{}").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string escape_dir_value(std::string_view value) {
    std::string out;
    for (unsigned char c : value) {
        if (unsafe_in_dir_name(c)) out += fmt::format("%{:02X}", c);
        else out += static_cast<char>(c);
    }
    return out;
}

bool is_dir(penv::Env& env, const stdfs::path& p) {
    struct stat st {};
    return env.stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The partition directories of a table: pairs of (date directory name, bucket directory name) with
// the path of the inner one.
struct PartitionDir {
    std::string date_name, bucket_name;
    stdfs::path path;
};

Result<std::vector<PartitionDir>> partition_dirs(penv::Env& env, const stdfs::path& dir) {
    std::vector<PartitionDir> out;
    if (!is_dir(env, dir)) return out;
    KV_TRY(auto first, penv::list_dir(env, dir));
    for (const auto& a : first) {
        if (a.starts_with('_') || !is_dir(env, dir / a)) continue;
        KV_TRY(auto second, penv::list_dir(env, dir / a));
        for (const auto& b : second) {
            if (!is_dir(env, dir / a / b)) continue;
            if (a.starts_with("date=") && b.starts_with("bucket=")) out.push_back({a, b, dir / a / b});
            else if (a.starts_with("bucket=") && b.starts_with("date=")) out.push_back({b, a, dir / a / b});
        }
    }
    return out;
}

std::string strip_all(std::string_view s, std::string_view prefix) {
    while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
    return std::string(s);
}

std::uint32_t parse_bucket(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return 0;
    return v;
}

bool url_safe(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == '=';
}

}  // namespace

// A relative path as the log records it: a URI path, so "%" and the like are escaped.
std::string uri_path(std::string_view path) {
    std::string out;
    for (unsigned char c : path) {
        if (url_safe(c)) out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// ---- location ----

Result<TableLocation> ledger_table_root(penv::Env& env, const stdfs::path& data_root, std::string_view schema_id,
                                        std::string_view layout) {
    stdfs::path joined = data_root / "parquet" / fmt::format("schema={}", schema_id) / stdfs::path(layout);
    KV_TRY_VOID(with_context(pfs::create_dirs_durable(joined, env), fmt::format("creating table dir {}", joined.string())));
    std::error_code ec;
    stdfs::path canonical = stdfs::canonical(joined, ec);
    if (ec) return std::unexpected(Error(fmt::format("canonicalizing {}", joined.string()), Error(ErrorKind::Io, ec.message())));
    std::string url = "file://" + uri_path(canonical.string());
    if (!url.ends_with('/')) url += '/';
    return TableLocation{std::move(canonical), std::move(url)};
}

Result<stdfs::path> delta_url_to_path(std::string_view url) {
    if (!url.starts_with("file://")) return fail("non-file delta url");
    std::string path = percent_decode(url.substr(7));
    if (path.empty() || path.front() != '/') return fail("non-file delta url");
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    return stdfs::path(path);
}

std::string partition_dir_name(std::string_view key, std::string_view value) {
    return fmt::format("{}={}", key, escape_dir_value(value));
}

std::string bucket_text(std::uint32_t bucket) { return fmt::format("{:04}", bucket); }

stdfs::path partition_dir(std::string_view date, std::uint32_t bucket, bool bucket_first) {
    std::string d = partition_dir_name("date", date), b = partition_dir_name("bucket", bucket_text(bucket));
    return bucket_first ? stdfs::path(b) / d : stdfs::path(d) / b;
}

// ---- add actions ----

Result<AddFile> delta_add_action(penv::Env& env, const StagedPart& part, const stdfs::path& table_root, bool data_change) {
    stdfs::path root = table_root.lexically_normal(), file = part.path.lexically_normal();
    if (!root.empty() && root.filename().empty()) root = root.parent_path();
    auto r = root.begin(), f = file.begin();
    for (; r != root.end() && f != file.end() && *r == *f; ++r, ++f) {
    }
    if (r != root.end() || f == file.end())
        return failf("parquet path {} is not under table root {}", part.path.string(), table_root.string());
    std::string rel;
    for (; f != file.end(); ++f) {
        if (!rel.empty()) rel += '/';
        rel += f->string();
    }
    KV_TRY(auto st, with_context(penv::stat_path(env, part.path), fmt::format("stat {}", part.path.string())));
    std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    if (mtime <= 0) mtime = std::max<std::int64_t>(penv::unix_millis(env), 0);
    AddFile a;
    a.path = uri_path(rel);
    a.partition_values = {{"date", part.date}, {"bucket", bucket_text(part.bucket)}};
    a.size = static_cast<std::int64_t>(st.st_size);
    a.modification_time = mtime;
    a.data_change = data_change;
    a.stats = part.stats;
    return a;
}

// ---- columns and ordering ----

TableSchema table_schema_with_partitions(const TableSchema& schema) {
    TableSchema out = schema;
    auto has = [&](std::string_view n) {
        return std::any_of(schema.begin(), schema.end(), [&](const TableColumn& c) { return c.name == n; });
    };
    if (!has("date")) out.push_back({"date", ColumnType::utf8, false});
    if (!has("bucket")) out.push_back({"bucket", ColumnType::utf8, false});
    return out;
}

std::int64_t json_field_i64(const platform::json::Value& event, std::string_view field) {
    if (!event.is_object()) return kNoOrderingKey;
    auto it = event.find(field);
    if (it == event.end()) return kNoOrderingKey;
    if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (!it->is_string()) return kNoOrderingKey;
    std::string_view s = platform::text::trim_unicode_ws(it->get_ref<const std::string&>());
    std::string_view digits = s;
    if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return kNoOrderingKey;
    if (s.starts_with('+')) s.remove_prefix(1);
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return kNoOrderingKey;
    return v;
}

void sort_events_by_key(std::vector<platform::json::Value>& events, std::string_view field) {
    std::vector<std::pair<std::int64_t, std::size_t>> keys;
    keys.reserve(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) keys.emplace_back(json_field_i64(events[i], field), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<platform::json::Value> out;
    out.reserve(events.size());
    for (const auto& [k, i] : keys) out.push_back(std::move(events[i]));
    events = std::move(out);
}

// ---- repair ----

Result<std::vector<AddFile>> scan_legacy_parquet(penv::Env& env, const stdfs::path& dir) {
    std::vector<AddFile> out;
    KV_TRY(auto dirs, partition_dirs(env, dir));
    for (const auto& pd : dirs) {
        KV_TRY(auto names, penv::list_dir(env, pd.path));
        std::string date = percent_decode(strip_all(pd.date_name, "date="));
        std::uint32_t bucket = parse_bucket(strip_all(pd.bucket_name, "bucket="));
        for (const auto& n : names) {
            std::size_t dot = n.rfind('.');
            if (dot == std::string::npos || dot == 0 || n.substr(dot + 1) != "parquet") continue;
            StagedPart part{pd.path / n, date, bucket, std::nullopt};
            auto a = delta_add_action(env, part, dir, true);
            if (!a) {
                logging::warn(kDeltaTarget, "skipping legacy parquet during delta migration",
                              {{"path", part.path.string()}, {"error", a.error().chain_text()}});
                continue;
            }
            out.push_back(std::move(*a));
        }
    }
    return out;
}

Result<std::uint64_t> reconcile_delta_table(LedgerTable& table) {
    penv::Env& env = table.env();
    if (!is_dir(env, table.dir())) return std::uint64_t{0};
    std::unordered_set<std::string> known;
    for (const auto& [p, a] : table.snapshot().files) known.insert(percent_decode(p));
    for (const auto& [p, r] : table.snapshot().tombstones) known.insert(percent_decode(p));
    KV_TRY(auto candidates, scan_legacy_parquet(env, table.dir()));
    std::vector<AddFile> adopt;
    std::uint64_t deleted = 0;
    for (auto& c : candidates) {
        std::string rel = percent_decode(c.path);
        if (!known.empty() && known.contains(rel)) continue;
        std::string_view name = rel;
        if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
        if (name.size() >= 8 && name.starts_with("compact-")) {
            stdfs::path full = table.dir() / rel;
            if (auto r = penv::remove_file(env, full); r) {
                ++deleted;
                logging::warn(kDeltaTarget,
                              "deleted orphaned compact output (its merge commit never landed — the input smalls are "
                              "still active, so adopting it would duplicate every row in the partition)",
                              {{"path", full.string()}});
            } else {
                logging::error(kDeltaTarget,
                               "failed to delete orphaned compact output; NOT adopting it (adoption would duplicate "
                               "rows) — delete it manually",
                               {{"path", full.string()}, {"error", r.error().chain_text()}});
            }
            continue;
        }
        adopt.push_back(std::move(c));
    }
    if (adopt.empty()) return std::uint64_t{0};
    std::uint64_t count = adopt.size();
    logging::warn(kDeltaTarget,
                  "adopting orphan parquet into Delta log (rename succeeded but previous Delta commit didn't — "
                  "typically a crash between the two)",
                  {{"count", count}, {"deleted_compact_orphans", deleted}, {"table_root", table.dir().string()}});
    KV_TRY_VOID(commit_delta_actions(table, std::move(adopt), {}));
    return count;
}

Result<std::uint64_t> sweep_orphan_parquet_tmp(penv::Env& env, const stdfs::path& dir) {
    std::uint64_t removed = 0;
    KV_TRY(auto dirs, partition_dirs(env, dir));
    for (const auto& pd : dirs) {
        KV_TRY(auto names, penv::list_dir(env, pd.path));
        for (const auto& n : names) {
            if (!n.ends_with(".parquet.tmp")) continue;
            KV_TRY_VOID(penv::remove_file(env, pd.path / n));
            ++removed;
        }
    }
    return removed;
}

// ---- the cache ----

Result<std::optional<LedgerTable>> LedgerTables::load(const Key& key) {
    KV_TRY(TableLocation loc, with_context(ledger_table_root(*env_, data_root_, key.first, key.second), "building delta table url"));
    return with_context(load_delta_table(*env_, loc.dir), "opening delta table");
}

Result<LedgerTable> LedgerTables::prepare_for_writing(const Key& key, const TableSchema& columns) {
    const auto& [schema_id, layout] = key;
    KV_TRY(TableLocation loc, with_context(ledger_table_root(*env_, data_root_, schema_id, layout), "building delta table url"));
    KV_TRY(stdfs::path dir, delta_url_to_path(loc.url));
    if (auto swept = sweep_orphan_parquet_tmp(*env_, dir); !swept) {
        logging::warn(kStateTarget, "ledger .tmp sweep failed (orphans remain on disk)",
                      {{"error", swept.error().chain_text()}, {"schema", schema_id}, {"layout", layout}});
    } else if (*swept > 0) {
        logging::info(kStateTarget, "ledger swept orphan .parquet.tmp files",
                      {{"schema", schema_id}, {"layout", layout}, {"removed", *swept}});
    }
    TableSchema full = table_schema_with_partitions(columns);
    KV_TRY(auto loaded, with_context(load_delta_table(*env_, dir), "opening delta table"));
    std::optional<LedgerTable> table;
    if (loaded) {
        table = std::move(*loaded);
        if (auto adopted = reconcile_delta_table(*table); !adopted) {
            logging::error(kStateTarget, "ledger reconcile failed; orphan parquet remain invisible to reads",
                           {{"schema", schema_id}, {"layout", layout}, {"error", adopted.error().chain_text()}});
        } else if (*adopted > 0) {
            logging::info(kStateTarget, "ledger reconcile adopted orphan parquet",
                          {{"schema", schema_id}, {"layout", layout}, {"adopted", *adopted}});
        }
    } else {
        KV_TRY(LedgerTable created, with_context(create_delta_table(*env_, dir, full, log_retention_secs_), "creating delta table"));
        table = std::move(created);
        KV_TRY(auto legacy, with_context(scan_legacy_parquet(*env_, dir), "scanning legacy parquet for delta migration"));
        if (!legacy.empty()) {
            logging::info(kStateTarget, "migrating legacy parquet into delta log",
                          {{"schema", schema_id}, {"layout", layout}, {"files", legacy.size()}});
            KV_TRY_VOID(with_context(commit_delta_actions(*table, std::move(legacy), {}), "committing legacy parquet migration"));
        }
    }
    (void)update_delta_table(*table);
    return std::move(*table);
}

async::Task<TableHandle> LedgerTables::insert(const Key& key, LedgerTable table) {
    auto fresh = std::make_shared<SharedTable>(std::move(table));
    auto guard = co_await cache_lock_.write();
    auto [it, inserted] = cache_.try_emplace(key, std::move(fresh));
    co_return it->second;
}

async::Task<Result<std::optional<TableHandle>>> LedgerTables::open_delta_table(std::string schema_id, std::string layout) {
    Key key{std::move(schema_id), std::move(layout)};
    {
        auto guard = co_await cache_lock_.read();
        if (auto it = cache_.find(key); it != cache_.end()) co_return std::optional<TableHandle>(it->second);
    }
    {
        auto guard = co_await missing_lock_.read();
        if (missing_.contains(key)) co_return std::optional<TableHandle>();
    }
    std::optional<LedgerTable> loaded;
    std::optional<Error> failure;
    {
        auto job = [this, &key] { return load(key); };
        auto r = co_await async::blocking(std::move(job));
        if (!r) failure = std::move(r.error());
        else loaded = std::move(*r);
    }
    if (failure) co_return std::unexpected(std::move(*failure));
    if (!loaded) {
        auto guard = co_await missing_lock_.write();
        missing_.insert(key);
        co_return std::optional<TableHandle>();
    }
    TableHandle handle = co_await insert(key, std::move(*loaded));
    co_return std::optional<TableHandle>(std::move(handle));
}

async::Task<Result<TableHandle>> LedgerTables::ensure_delta_table(std::string schema_id, std::string layout, TableSchema columns) {
    Key key{std::move(schema_id), std::move(layout)};
    {
        auto guard = co_await cache_lock_.read();
        if (auto it = cache_.find(key); it != cache_.end()) co_return it->second;
    }
    std::optional<LedgerTable> prepared;
    std::optional<Error> failure;
    {
        // The pool hands back default-constructible results only.
        auto job = [this, &key, &columns]() -> Result<std::optional<LedgerTable>> {
            KV_TRY(LedgerTable t, prepare_for_writing(key, columns));
            return std::optional<LedgerTable>(std::move(t));
        };
        auto r = co_await async::blocking(std::move(job));
        if (!r) failure = std::move(r.error());
        else prepared = std::move(*r);
    }
    if (failure) co_return std::unexpected(std::move(*failure));
    TableHandle handle = co_await insert(key, std::move(*prepared));
    {
        auto guard = co_await missing_lock_.write();
        missing_.erase(key);
    }
    co_return handle;
}

async::Task<TableHandle> LedgerTables::adopt(std::string schema_id, std::string layout, LedgerTable table) {
    Key key{std::move(schema_id), std::move(layout)};
    TableHandle handle = co_await insert(key, std::move(table));
    {
        auto guard = co_await missing_lock_.write();
        missing_.erase(key);
    }
    co_return handle;
}

async::Task<std::vector<std::pair<std::pair<std::string, std::string>, TableHandle>>> LedgerTables::cached() {
    auto guard = co_await cache_lock_.read();
    std::vector<std::pair<Key, TableHandle>> out(cache_.begin(), cache_.end());
    co_return out;
}

}  // namespace korvane::ledger
