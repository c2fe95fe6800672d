// The `export` command: Parquet inputs narrowed by a condition, file-content filters, a selection and a
// limit, written as Parquet in one pass (one directory, Hive-style partitions, hash buckets or round-robin
// files), file by file (whole or in chunks), or through a task list per input file. Every file is written
// under a temporary name and published only when complete.
// Depends on platform (sql, objstore, async, logging, fs, records) and commands/shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/export/args.hpp"
#include "commands/shared/data_io.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/error.hpp"

namespace korvane::commands::export_ {

inline constexpr std::string_view kLogTarget = "korvane::commands::export";

// The Parquet writer settings of every file the command writes (dictionary encoding is the engine's default).
inline constexpr std::string_view kWriterOptions =
    "FORMAT PARQUET, COMPRESSION ZSTD, COMPRESSION_LEVEL 4, ROW_GROUP_SIZE 1048576";

// The run of `korvane export` and of the pipeline's export stage.
platform::async::Task<Status> run_export(FastArgs args);

// The option combinations the parser cannot express; planning errors.
Status check_export_args(const FastArgs& args);

// ---- task list ----

struct UnloadTask {
    std::string task_id;
    std::string where_expr;
    std::vector<std::string> select_exprs{"*"};
};

// A JSON array of tasks, each an object or a positional array of two or three elements.
Result<std::vector<UnloadTask>> parse_unload_tasks(std::string_view text);

// ---- output names ----

// A new random version-4 UUID, lower-case and hyphenated.
std::string new_uuid();
// `path` without its trailing "/" characters.
std::string_view trim_trailing_slashes(std::string_view path);
// The location relative to the input root: the root removed from its start when it begins with it,
// then every leading "/" removed.
std::string relative_to_root(std::string_view location, std::string_view input_root);
// The last "/"-separated segment of `location` ("part" for an empty one) without a ".parquet" ending.
std::string file_stem(std::string_view location);
// The one output file of an input file in file-by-file mode.
std::string output_file_path(std::string_view output_path, std::string_view relative, bool preserve_input_dirs,
                             std::string_view uuid);
// Chunk `k` (from 1) of an input file in file-by-file mode.
std::string chunk_file_path(std::string_view output_path, std::string_view location, std::string_view relative,
                            bool preserve_input_dirs, std::uint64_t k, std::string_view uuid);
// "bucket=" and the index with at least four digits, under `output_path` without trailing "/".
std::string bucket_dir(std::string_view output_path, std::uint32_t index);
// ["a", "b"]: each text in double quotes, with quotes, backslashes and control characters escaped.
std::string bracket_list(const std::vector<std::string>& items);

// ---- chunks ----

// A run of consecutive result rows and their estimated in-memory size.
struct Batch {
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
};

// The row counts of the chunks that `batches`, in order, fall into under the two limits (each at least 1
// when present): a chunk closes when a limit is reached or when the next rows would pass the byte limit;
// a single row over the byte limit still forms a chunk of its own. Batches without rows are skipped.
std::vector<std::uint64_t> plan_chunks(const std::vector<Batch>& batches, std::optional<std::uint64_t> max_rows,
                                       std::optional<std::uint64_t> max_bytes);

}  // namespace korvane::commands::export_
