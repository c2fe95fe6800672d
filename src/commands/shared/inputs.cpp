#include <algorithm>
#include <filesystem>

#include <sys/stat.h>

#include "commands/shared/data_io.hpp"
#include "platform/env/env.hpp"
#include "platform/sql/parquet_footer.hpp"
#include "platform/sql/quote.hpp"

namespace korvane::commands::shared {

namespace sql = platform::sql;
namespace objstore = platform::objstore;
namespace stdfs = std::filesystem;
namespace env = platform::env;

namespace {

// A local input path as given, or the path of a "file://" URL.
std::string local_path_of(std::string_view input) {
    if (input.starts_with("file://")) {
        std::string_view rest = input.substr(7);
        if (rest.starts_with("localhost/")) rest.remove_prefix(9);
        return std::string(rest);
    }
    return std::string(input);
}

bool is_partition_dir(const std::string& name) {
    std::size_t eq = name.find('=');
    return eq != std::string::npos && eq > 0;
}

bool is_dir(const struct stat& st) { return S_ISDIR(st.st_mode); }
bool is_regular(const struct stat& st) { return S_ISREG(st.st_mode); }

// Unreadable directories and entries that vanish while listed are left out, not reported.
void collect(env::Env& os, const stdfs::path& dir, bool partition_only, bool recurse, std::vector<ListedFile>& out) {
    auto names = env::list_dir(os, dir);
    if (!names) return;
    for (const auto& name : *names) {
        stdfs::path entry = dir / name;
        auto st = env::stat_if_exists(os, entry);  // follows links, as the listing always has
        if (!st || !*st) continue;
        if (is_dir(**st)) {
            if (recurse && (!partition_only || is_partition_dir(name))) collect(os, entry, partition_only, recurse, out);
            continue;
        }
        if (!name.ends_with(".parquet") || !is_regular(**st)) continue;
        out.push_back({stdfs::absolute(entry).lexically_normal().string(), static_cast<std::uint64_t>((*st)->st_size)});
    }
}

Result<std::vector<ListedFile>> list_files(std::string_view input_path, bool non_recursive, bool partition_only) {
    env::Env& os = env::system_env();
    std::string local = local_path_of(input_path);
    stdfs::path p = local.empty() ? stdfs::path(".") : stdfs::path(local);
    std::vector<ListedFile> out;
    std::string trimmed = local;
    while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.pop_back();
    auto st = env::stat_if_exists(os, p);
    if (st && *st && is_regular(**st)) {
        if (trimmed.ends_with(".parquet"))
            out.push_back({stdfs::absolute(p).lexically_normal().string(), static_cast<std::uint64_t>((*st)->st_size)});
    } else if (st && *st && is_dir(**st)) {
        collect(os, p, partition_only, !non_recursive, out);
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return out;
}

// Two column types merge when equal; an all-NULL column takes the other's type.
Result<std::vector<Field>> merge_schemas(const std::vector<std::vector<Field>>& schemas) {
    std::vector<Field> merged;
    for (const auto& schema : schemas) {
        for (const auto& f : schema) {
            auto it = std::find_if(merged.begin(), merged.end(), [&](const Field& m) { return m.name == f.name; });
            if (it == merged.end()) {
                merged.push_back(f);
            } else if (it->type != f.type) {
                if (f.type == "Null") continue;
                if (it->type == "Null") {
                    *it = f;
                    continue;
                }
                return std::unexpected(sql::execution_error(fmt::format(
                    "Failed to merge schemas: Schema error: Fail to merge schema field '{}' because the from data_type "
                    "= {} does not equal {}",
                    f.name, f.type, it->type)));
            }
        }
    }
    return merged;
}

}  // namespace

Result<std::vector<ListedFile>> list_input_files(std::string_view input_path, bool non_recursive) {
    return list_files(input_path, non_recursive, true);
}

Task<Result<std::vector<std::string>>> discover_parquet_inputs(RunStores& stores, std::string input_path,
                                                              bool non_recursive) {
    if (is_remote_path(input_path))
        co_return co_await objstore::discover_parquet_inputs(stores.registry, std::move(input_path), non_recursive);
    auto job = [input_path, non_recursive]() -> Result<std::vector<std::string>> {
        KV_TRY(auto files, list_files(input_path, non_recursive, false));
        std::vector<std::string> out;
        for (const auto& f : files) out.push_back("file://" + f.path);
        return out;
    };
    co_return co_await platform::async::blocking(std::move(job));
}

namespace {

// One table over local Parquet files: footers read, schemas merged, columns lined up by name.
// True when every footer declares the same columns the same way: the engine then reads them all as
// it reads one, and a single plan of the whole table is enough.
bool same_footer_schemas(const std::vector<std::string>& files) {
    std::shared_ptr<const sql::FooterSchema> first;
    for (const auto& f : files) {
        auto schema = sql::cached_footer_schema(f);
        if (!schema) return false;
        if (!first)
            first = *schema;
        else if ((*schema)->schema_bytes != first->schema_bytes)
            return false;
    }
    return true;
}

Result<Frame> table_over_files(QueryContext& ctx, const std::vector<std::string>& files) {
    if (same_footer_schemas(files)) {
        KV_TRY(std::string all, sql::read_parquet_sql(files));
        return make_frame(ctx, fmt::format("SELECT * FROM {}", all));
    }
    std::vector<std::vector<Field>> schemas;
    for (const auto& f : files) {
        KV_TRY(std::string one, sql::read_parquet_sql({f}));
        KV_TRY(auto schema, ctx.describe(fmt::format("SELECT * FROM {}", one)));
        schemas.push_back(std::move(schema));
    }
    KV_TRY(auto merged, merge_schemas(schemas));
    KV_TRY(std::string all, sql::read_parquet_sql(files));
    bool same = std::all_of(schemas.begin(), schemas.end(), [&](const auto& s) {
        if (s.size() != merged.size()) return false;
        for (std::size_t i = 0; i < s.size(); ++i)
            if (s[i].name != merged[i].name) return false;
        return true;
    });
    if (same) return make_frame(ctx, fmt::format("SELECT * FROM {}", all));
    // Files with different column sets: columns by name in merged order, NULL where a file lacks one.
    std::string items;
    for (const auto& f : merged) {
        KV_TRY(std::string ref, sql::quote_identifier(f.name));
        items += (items.empty() ? "" : ", ") + ref;
    }
    KV_TRY(std::string by_name, sql::read_parquet_sql(files, true));
    return make_frame(ctx, fmt::format("SELECT {} FROM {}", items, by_name));
}

// True when every directory between the prefix and the object is named in the partition style, the
// same rule the local listing follows.
bool under_partition_dirs(std::string_view prefix, std::string_view location) {
    std::string_view rel = location;
    if (!prefix.empty() && rel.starts_with(prefix)) rel.remove_prefix(prefix.size());
    while (rel.starts_with('/')) rel.remove_prefix(1);
    for (std::size_t cut; (cut = rel.find('/')) != std::string_view::npos; rel.remove_prefix(cut + 1))
        if (!is_partition_dir(std::string(rel.substr(0, cut)))) return false;
    return true;
}

// The Parquet objects of a remote input as local copies, in location order. Empty objects hold no
// footer and are left out, as local empty files are.
Task<Result<std::vector<objstore::StagedFile>>> stage_remote_inputs(RunStores& stores, std::string input,
                                                                    bool non_recursive) {
    std::string prefix;
    {
        auto resolved = objstore::resolve_object_store_input(stores.registry, input);
        if (!resolved) co_return std::unexpected(std::move(resolved.error()));
        prefix = std::move(resolved->prefix);
    }
    std::vector<objstore::ObjectMeta> objects;
    {
        auto listed = co_await objstore::list_parquet_files(stores.registry, input, non_recursive);
        if (!listed) co_return std::unexpected(std::move(listed.error()));
        for (auto& o : *listed)
            if (o.size > 0 && (non_recursive || under_partition_dirs(prefix, o.location))) objects.push_back(std::move(o));
    }
    std::stable_sort(objects.begin(), objects.end(),
                     [](const auto& a, const auto& b) { return a.location < b.location; });
    std::vector<objstore::StagedFile> staged;
    for (const auto& o : objects) {
        std::string url;
        {
            auto parsed = objstore::parse_object_store_url(input, o);
            if (!parsed) co_return std::unexpected(std::move(parsed.error()));
            url = std::move(*parsed);
        }
        auto file = co_await stores.stager->stage(stores.registry, std::move(url));
        if (!file) co_return std::unexpected(std::move(file.error()));
        staged.push_back(std::move(*file));
    }
    co_return staged;
}

}  // namespace

Task<void> prestage_remote_inputs(RunStores& stores, std::string input_path, bool non_recursive) {
    auto staged = co_await stage_remote_inputs(stores, std::move(input_path), non_recursive);
    stores.prestaged.emplace(std::move(staged));
}

namespace {

// Engine messages name the staged copies by the URLs they stand for.
Error describe_staged(const Error& e, const std::vector<objstore::StagedFile>& staged) {
    std::vector<const objstore::StagedFile*> refs;
    for (const auto& f : staged) refs.push_back(&f);
    return Error(objstore::Stager::describe(e.message(), refs));
}

}  // namespace

Result<Frame> build_input_listing_table(QueryContext& ctx, RunStores& stores, std::string_view input_path,
                                        std::uint64_t concurrency, bool non_recursive) {
    (void)concurrency;  // the engine's thread count, set when it opened, is its partition count
    std::vector<std::string> files;
    std::vector<objstore::StagedFile> staged;
    if (is_remote_path(input_path)) {
        if (!stores.prestaged) return failf("remote input {} was not staged before planning", input_path);
        KV_TRY(staged, std::move(*stores.prestaged));
        stores.prestaged.reset();
        for (const auto& f : staged) files.push_back(f.path().string());
        if (files.empty()) {
            std::string shown(input_path);
            while (shown.ends_with('/')) shown.pop_back();
            return std::unexpected(sql::planning_error(fmt::format("No parquet files found under {}", shown)));
        }
    } else {
        KV_TRY(auto listed, list_input_files(input_path, non_recursive));
        // Empty files hold no footer: they neither count as found nor take part in the table.
        for (const auto& f : listed)
            if (f.size > 0) files.push_back(f.path);
    }
    if (files.empty()) {
        std::string shown;
        if (non_recursive) {
            shown = std::string(input_path);
        } else {
            std::string local = local_path_of(input_path);
            std::error_code ec;
            shown = "file://" + stdfs::absolute(local.empty() ? "." : local, ec).lexically_normal().string();
        }
        while (shown.ends_with('/')) shown.pop_back();
        return std::unexpected(sql::planning_error(fmt::format("No parquet files found under {}", shown)));
    }
    auto table = table_over_files(ctx, files);
    if (!table && !staged.empty()) return std::unexpected(describe_staged(table.error(), staged));
    if (table) stores.keep(std::move(staged));
    return table;
}

}  // namespace korvane::commands::shared
