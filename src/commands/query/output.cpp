#include <filesystem>

#include "commands/query/query.hpp"
#include "platform/env/env.hpp"
#include "platform/fs/fs.hpp"
#include "platform/logging/logging.hpp"
#include "platform/sql/exact_names.hpp"
#include "platform/sql/parquet_writer.hpp"

namespace korvane::commands::query {

namespace sql = platform::sql;
namespace env = platform::env;
namespace stdfs = std::filesystem;
using commands::query::OutputFormat;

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

namespace {

struct FormatTarget {
    std::string_view extension;
    std::string_view options;
    sql::CopyFormat copy_format;
};

FormatTarget target_of(OutputFormat format) {
    switch (format) {
        case OutputFormat::Parquet:
            return {".parquet", "FORMAT PARQUET, COMPRESSION ZSTD, COMPRESSION_LEVEL 4, ROW_GROUP_SIZE 1048576",
                    sql::CopyFormat::Parquet};
        case OutputFormat::Csv: return {".csv", "FORMAT CSV, HEADER true", sql::CopyFormat::Csv};
        case OutputFormat::Json: break;
    }
    return {".json", "FORMAT JSON", sql::CopyFormat::Json};
}

// Names equal up to case would be renamed by the engine: they keep theirs through us.
Status write_one(QueryContext& ctx, const Frame& frame, const FormatTarget& t, const stdfs::path& path) {
    if (frame.footer_count && t.copy_format == sql::CopyFormat::Parquet)
        return platform::fs::write_file_atomic(path, sql::required_int64_parquet("cnt", {*frame.footer_count}));
    return sql::copy_to_file_keeping_names(ctx, frame.sql, frame.schema, t.copy_format, t.options, path);
}

// Every format is written to the run's private directory before the first upload, so a failing query
// leaves nothing in the bucket.
Result<std::vector<PendingUpload>> write_remote_outputs(QueryContext& ctx, RunStores& stores, const Frame& frame,
                                                        const std::string& base,
                                                        const std::vector<OutputFormat>& formats) {
    std::vector<PendingUpload> written;
    for (OutputFormat format : formats) {
        FormatTarget t = target_of(format);
        stdfs::path local = stores.scratch_path(t.extension);
        Status one = write_one(ctx, frame, t, local);
        if (!one) {
            for (const auto& f : written) (void)env::remove_file(env::system_env(), f.local);
            return std::unexpected(std::move(one.error()));
        }
        written.push_back({local, base + std::string(t.extension)});
    }
    return written;
}

}  // namespace

Result<std::vector<PendingUpload>> write_local_outputs(QueryContext& ctx, RunStores& stores, const Frame& frame,
                                                       std::string_view base,
                                                       const std::vector<OutputFormat>& formats) {
    std::string local(base);
    if (is_remote_path(local)) return write_remote_outputs(ctx, stores, frame, local, formats);
    if (local.starts_with("file://")) local.erase(0, 7);
    for (OutputFormat format : formats) {
        FormatTarget t = target_of(format);
        std::string path = local + std::string(t.extension);
        KV_TRY_VOID(ensure_parent_dir(path));
        KV_TRY_VOID(write_one(ctx, frame, t, path));
    }
    return std::vector<PendingUpload>{};
}

Task<Status> upload_outputs(const RunStores& stores, std::vector<PendingUpload> uploads) {
    co_return co_await shared::upload_outputs(stores, std::move(uploads), kLogTarget);
}

}  // namespace korvane::commands::query
