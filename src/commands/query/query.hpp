// The `query` command: rows, counts, distinct values, aggregates or the user's SQL over Parquet
// inputs, in one pass over all files or file by file, written as Parquet, CSV or JSON.
// Depends on platform (sql, objstore, async, logging, fs, cli) and commands/shared. The caller sets up logging.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "commands/query/args.hpp"
#include "commands/shared/data_io.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/error.hpp"
#include "platform/objstore/objstore.hpp"
#include "platform/sql/context.hpp"

namespace korvane::commands::query {

inline constexpr std::string_view kLogTarget = "korvane::commands::query";

using platform::sql::Field;
using platform::sql::QueryContext;
using platform::async::Task;

// Shared with `export`.
using shared::apply_file_content_filters;
using shared::build_input_listing_table;
using shared::discover_parquet_inputs;
using shared::ensure_parent_dir;
using shared::FileContentFilter;
using shared::find_column;
using shared::Frame;
using shared::is_remote_path;
using shared::list_input_files;
using shared::ListedFile;
using shared::make_frame;
using shared::parse_filter_by_file_contents;
using shared::PatternSet;
using shared::PendingUpload;
using shared::prefetch_pattern_files;
using shared::prestage_remote_inputs;
using shared::read_object_text;
using shared::register_path_store;
using shared::remove_object;
using shared::RunStores;
using shared::split_patterns;
using shared::strip_prefix_ignore_ascii_case;
using shared::SubstringMatcher;
using shared::upload_file;

// Filters whose progress lines carry the query's log target.
Result<std::vector<FileContentFilter>> load_file_content_filters(const std::vector<std::string>& values,
                                                                 std::string_view default_action,
                                                                 std::string_view match_mode,
                                                                 const RunStores& stores);

// ---- the run ----

// The `query` command's run: a coroutine on the process's runtime; engine work goes to the blocking pool.
Task<Status> run_query(commands::query::QueryArgs args);

// ---- plans ----

Result<std::vector<std::string>> parse_aggregate_list(QueryContext& ctx, const Frame& frame,
                                                      const std::optional<std::string>& text);
Result<std::string> parse_aggregate_item(QueryContext& ctx, const Frame& frame, std::string_view item);
Result<std::vector<std::string>> parse_group_by_list(QueryContext& ctx, const Frame& frame,
                                                     const std::optional<std::string>& text);
Result<std::string> parse_expression_piece(QueryContext& ctx, const Frame& frame, std::string_view piece);

Result<Frame> prepare_input_frame(QueryContext& ctx, const RunStores& stores, Frame frame,
                                  const commands::query::QueryArgs& args);
Result<Frame> build_query_plan(QueryContext& ctx, Frame frame, const commands::query::QueryArgs& args);
// The user's SQL over the table "input" ("@INPUT" stands for it).
Result<Frame> run_sql_query(QueryContext& ctx, RunStores& stores, std::string_view sql, std::string_view input_path,
                            std::uint64_t concurrency, const commands::query::QueryArgs& args);

// ---- outputs ----

std::string strip_output_extension(std::string_view path);
Result<std::string> output_path_for_input(std::string_view output_dir, std::string_view relative,
                                          bool preserve_input_dirs);
// Writes every format. Local bases: the files themselves. Remote bases: every format is written to the
// run's private directory and returned for upload_outputs; nothing is left behind on failure.
Result<std::vector<PendingUpload>> write_local_outputs(QueryContext& ctx, RunStores& stores, const Frame& frame,
                                                       std::string_view base,
                                                       const std::vector<commands::query::OutputFormat>& formats);
Task<Status> upload_outputs(const RunStores& stores, std::vector<PendingUpload> uploads);

void log_processed_summary(std::string_view message);

}  // namespace korvane::commands::query
