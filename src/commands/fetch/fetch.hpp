// The `fetch` command (alias `inspect`): lists the Parquet files of a local, s3:// or gs:// path, previews
// the first one and counts rows, listed values and distinct values in parallel workers.
// Depends on platform (objstore, sql, async, logging, cli) and commands/shared. The caller sets up logging.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands/fetch/args.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/error.hpp"
#include "platform/objstore/objstore.hpp"
#include "platform/sql/sql.hpp"

namespace korvane::commands::fetch {

using platform::async::Task;

inline constexpr std::string_view kLogTarget = "korvane::commands::fetch";

// Column name to the values counted for it.
using FilterSpecs = std::map<std::string, std::set<std::string>>;

// Parses the raw `--filter` values ("COL=v1,v2"); the error is the message that ends the run.
std::expected<FilterSpecs, std::string> parse_filters(const std::vector<std::string>& raw);

struct FetchWorkerResult {
    std::map<std::string, std::map<std::string, std::uint64_t>> filter_counts;
    std::uint64_t total_rows = 0;
    std::map<std::string, std::set<std::string>> distinct_values;
};

// 1234567 as "1,234,567".
std::string group_digits(std::uint64_t n);

// "HH:MM:SS.mmm  P03": the current UTC time and the worker number.
std::string worker_log_prefix(std::uint64_t worker_number);

// Rows as the bordered text table of the sample preview, without a final line break.
std::string pretty_table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

// What one run shares with its workers.
struct RunContext {
    std::shared_ptr<platform::objstore::StoreRegistry> stores;
    std::shared_ptr<platform::objstore::Stager> stager;
    platform::sql::Database* database = nullptr;  // the process's engine
};

// Registers the store that serves `args.input_path` (S3 bucket, GCS bucket or the local file system).
Task<Status> register_input_store(platform::objstore::StoreRegistry& stores, const commands::fetch::FetcherArgs& args);

// One worker over its files (worker_number counts from 1).
Task<Result<FetchWorkerResult>> fetch_worker(RunContext ctx, std::uint64_t worker_number, std::vector<std::string> files,
                                             commands::fetch::FetcherArgs args, std::shared_ptr<const FilterSpecs> filters);

// The run without the logging set-up; the sample table goes to `out`.
Task<Status> run_fetch_with(commands::fetch::FetcherArgs args, std::function<void(std::string_view)> out);

// The command's run: the run with the sample table on standard output.
Task<Status> run_fetch(commands::fetch::FetcherArgs args);

}  // namespace korvane::commands::fetch
