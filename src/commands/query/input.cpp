#include <algorithm>
#include <filesystem>

#include "commands/query/query.hpp"
#include "platform/sql/quote.hpp"

namespace korvane::commands::query {

namespace sql = platform::sql;
namespace stdfs = std::filesystem;

namespace {

// The scheme of an absolute URL in lower case, or nothing for text that is not one.
std::optional<std::string> url_scheme(std::string_view text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
    std::size_t i = 1;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' || text[i] == '-' ||
                               text[i] == '.'))
        ++i;
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    std::string s(text.substr(0, i));
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The host of a "scheme://host/..." URL, or empty.
std::string url_host(std::string_view text) {
    std::size_t colon = text.find(':');
    std::string_view rest = text.substr(colon + 1);
    if (!rest.starts_with("//")) return {};
    rest.remove_prefix(2);
    return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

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

void collect(const stdfs::path& dir, bool partition_only, bool recurse, std::vector<ListedFile>& out) {
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        std::error_code ec2;
        if (entry.is_directory(ec2)) {
            if (recurse && (!partition_only || is_partition_dir(name))) collect(entry.path(), partition_only, recurse, out);
            continue;
        }
        if (!name.ends_with(".parquet") || !entry.is_regular_file(ec2)) continue;
        out.push_back({stdfs::absolute(entry.path()).lexically_normal().string(), entry.file_size(ec2)});
    }
}

Result<std::vector<ListedFile>> list_files(std::string_view input_path, bool non_recursive, bool partition_only) {
    if (auto scheme = url_scheme(input_path); scheme && (*scheme == "s3" || *scheme == "gs"))
        return std::unexpected(sql::object_store_error(
            fmt::format("{}:// inputs are not available in this build: {}", *scheme, input_path)));
    std::string local = local_path_of(input_path);
    stdfs::path p = local.empty() ? stdfs::path(".") : stdfs::path(local);
    std::vector<ListedFile> out;
    std::error_code ec;
    std::string trimmed = local;
    while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.pop_back();
    if (stdfs::is_regular_file(p, ec)) {
        if (trimmed.ends_with(".parquet") || !non_recursive)
            if (trimmed.ends_with(".parquet"))
                out.push_back({stdfs::absolute(p).lexically_normal().string(), stdfs::file_size(p, ec)});
    } else if (stdfs::is_directory(p, ec)) {
        collect(p, partition_only, !non_recursive, out);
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

Status register_path_store(QueryContext& ctx, std::string_view path, const options::CommonArgs& common) {
    (void)ctx;
    (void)common;
    auto scheme = url_scheme(path);
    if (!scheme) return {};
    if (*scheme == "s3" || *scheme == "gs") {
        bool s3 = *scheme == "s3";
        if (url_host(path).empty())
            return std::unexpected(sql::execution_error(fmt::format("Invalid {} URL: {}", s3 ? "S3" : "GS", path)));
        return std::unexpected(
            sql::object_store_error(fmt::format("{}:// stores are not available in this build", *scheme)));
    }
    // Every other scheme, drive letters included, is served by the local file system.
    return {};
}

Result<std::vector<ListedFile>> list_input_files(std::string_view input_path, bool non_recursive) {
    return list_files(input_path, non_recursive, true);
}

Result<std::vector<std::string>> discover_parquet_inputs(std::string_view input_path, bool non_recursive) {
    KV_TRY(auto files, list_files(input_path, non_recursive, false));
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back("file://" + f.path);
    return out;
}

Result<Frame> build_input_listing_table(QueryContext& ctx, std::string_view input_path, std::uint64_t concurrency,
                                        bool non_recursive) {
    (void)concurrency;  // the engine's thread count, set when it opened, is its partition count
    KV_TRY(auto listed, list_input_files(input_path, non_recursive));
    // Empty files hold no footer: they neither count as found nor take part in the table.
    std::vector<std::string> files;
    for (const auto& f : listed)
        if (f.size > 0) files.push_back(f.path);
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

}  // namespace korvane::commands::query
