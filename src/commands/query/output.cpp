#include <filesystem>

#include "commands/query/query.hpp"

namespace korvane::commands::query {

namespace sql = platform::sql;
namespace stdfs = std::filesystem;
using options::OutputFormat;

std::string strip_output_extension(std::string_view path) {
    for (std::string_view ext : {std::string_view(".parquet"), std::string_view(".csv"), std::string_view(".json")})
        if (path.size() >= ext.size() && path.ends_with(ext)) return std::string(path.substr(0, path.size() - ext.size()));
    return std::string(path);
}

Result<std::string> output_path_for_input(std::string_view output_dir, std::string_view relative,
                                          bool preserve_input_dirs) {
    while (output_dir.ends_with('/')) output_dir.remove_suffix(1);
    while (relative.starts_with('/')) relative.remove_prefix(1);
    if (preserve_input_dirs) return fmt::format("{}/{}", output_dir, relative);
    std::size_t cut = relative.find_last_of("/\\");
    std::string_view name = cut == std::string_view::npos ? relative : relative.substr(cut + 1);
    if (name.empty() || name == "..") return fail("missing filename");
    return fmt::format("{}/{}", output_dir, name);
}

Status ensure_parent_dir(std::string_view path) {
    if (path.starts_with("s3://") || path.starts_with("gs://")) return {};
    if (path.starts_with("file://")) path.remove_prefix(7);
    stdfs::path parent = stdfs::path(path).parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    stdfs::create_directories(parent, ec);
    if (ec) return failf("create directory {}: {}", parent.string(), ec.message());
    return {};
}

Status write_query_outputs(QueryContext& ctx, const Frame& frame, std::string_view base,
                           const std::vector<OutputFormat>& formats) {
    std::string local(base);
    if (local.starts_with("file://")) local.erase(0, 7);
    for (OutputFormat format : formats) {
        std::string path;
        std::string_view options;
        switch (format) {
            case OutputFormat::Parquet:
                path = local + ".parquet";
                options = "FORMAT PARQUET, COMPRESSION ZSTD, COMPRESSION_LEVEL 4, ROW_GROUP_SIZE 1048576";
                break;
            case OutputFormat::Csv:
                path = local + ".csv";
                options = "FORMAT CSV, HEADER true";
                break;
            case OutputFormat::Json:
                path = local + ".json";
                options = "FORMAT JSON";
                break;
        }
        if (path.starts_with("s3://") || path.starts_with("gs://"))
            return std::unexpected(sql::object_store_error(fmt::format("object-store outputs are not available in this build: {}", path)));
        KV_TRY_VOID(ensure_parent_dir(path));
        KV_TRY_VOID(ctx.copy_to_file(frame.sql, path, options));
    }
    return {};
}

}  // namespace korvane::commands::query
