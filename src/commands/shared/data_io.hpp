// What the Parquet data commands (`query`, `export`) share beyond their options: lazy frames over the
// engine, the stores of their locations, the listing and table of their inputs, the filters by file
// contents and the upload of finished outputs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "commands/shared/common_args.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/error.hpp"
#include "platform/objstore/objstore.hpp"
#include "platform/sql/context.hpp"

namespace korvane::commands::shared {

using platform::sql::Field;
using platform::sql::QueryContext;
using platform::async::Task;

// A lazy query: SQL text of one SELECT and its planned output columns. Nothing runs until written.
struct Frame {
    std::string sql;
    std::vector<Field> schema;
    // Set on the count table answered from a footer: its Parquet form is written by us, so that
    // `cnt` is declared required.
    std::optional<std::int64_t> footer_count;
};

// Plans `sql` in `ctx` and returns it as a frame.
Result<Frame> make_frame(QueryContext& ctx, std::string sql);
// Finds a column by its exact name.
const Field* find_column(const Frame& frame, std::string_view name);

// ---- stores ----

// The stores of one run's paths and the local copies the engine reads in place of remote objects.
// Shared by every context and worker of the run.
class RunStores {
public:
    static Result<std::shared_ptr<RunStores>> create();

    platform::objstore::StoreRegistry registry;
    std::shared_ptr<platform::objstore::Stager> stager;

    // Keeps staged inputs until the run ends: the engine reads them when the outputs are written.
    void keep(std::vector<platform::objstore::StagedFile> files);
    // The local paths of the kept copies, in the order they were kept.
    std::vector<std::string> kept_paths();
    // A fresh file name in the run's private directory.
    std::filesystem::path scratch_path(std::string_view suffix);

    // Read before the engine work starts, so that it never waits on a store: the texts of remote
    // pattern files by path, and the staged copies of a remote input of a one-pass run.
    std::map<std::string, Result<std::string>> remote_texts;
    std::optional<Result<std::vector<platform::objstore::StagedFile>>> prestaged;

private:
    std::mutex mu_;
    std::vector<platform::objstore::StagedFile> kept_;
};

// True for s3:// and gs:// locations (any case of the scheme).
bool is_remote_path(std::string_view path);

// Makes the store behind `path` reachable under its key ("s3://bucket", "gs://bucket", "file:///").
Task<Status> register_path_store(platform::objstore::StoreRegistry& stores, std::string path, CommonArgs common);
// Uploads `local` as the object named by the URL text, through the registered store.
Task<Status> upload_file(const platform::objstore::StoreRegistry& stores, std::string url, std::filesystem::path local);
// Deletes the object named by the URL text, through the registered store; one already gone is no error.
Task<Status> remove_object(const platform::objstore::StoreRegistry& stores, std::string url);
// The UTF-8 text of an s3:// or gs:// pattern file, through a store built for that file alone.
Task<Result<std::string>> read_object_text(std::string path, CommonArgs common);

// Reads every s3:// and gs:// pattern file named by `--filter-by-file-contents` into `stores.remote_texts`;
// a failed read is kept and reported where the file is used.
Task<void> prefetch_pattern_files(RunStores& stores, CommonArgs common);

// ---- inputs ----

// Local Parquet files of an input path, sorted by path. Default listing: files directly under the
// path and below partition-style directories (name=value); `non_recursive`: the first level only.
// A path naming a file is that file.
struct ListedFile {
    std::string path;  // absolute local path
    std::uint64_t size = 0;
};
Result<std::vector<ListedFile>> list_input_files(std::string_view input_path, bool non_recursive);
// One URL text per Parquet file ("file:///...", "s3://b/k", "gs://b/k"), for the file-by-file mode
// (every depth without `non_recursive`).
Task<Result<std::vector<std::string>>> discover_parquet_inputs(RunStores& stores, std::string input_path,
                                                              bool non_recursive);
// Stages the Parquet objects of a remote input for a one-pass run into `stores.prestaged`.
Task<void> prestage_remote_inputs(RunStores& stores, std::string input_path, bool non_recursive);

// The table of all inputs: files listed, footers read, schemas merged. Errors: "No parquet files
// found under {}" (planning), "Failed to merge schemas: {}" (execution). Remote objects are staged
// as local copies that `stores` keeps for the rest of the run (staged beforehand by prestage_remote_inputs).
Result<Frame> build_input_listing_table(QueryContext& ctx, RunStores& stores, std::string_view input_path,
                                        std::uint64_t concurrency, bool non_recursive);

// ---- file-content filters ----

std::optional<std::string_view> strip_prefix_ignore_ascii_case(std::string_view text, std::string_view prefix8);
std::pair<std::string, std::string> parse_filter_by_file_contents(std::string_view value,
                                                                  std::string_view default_action);

// Multi-pattern substring matcher (Aho-Corasick), case-sensitive and byte-exact.
class SubstringMatcher {
public:
    explicit SubstringMatcher(const std::vector<std::string>& patterns);
    bool matches(std::string_view text) const;

private:
    struct Node {
        std::vector<std::pair<unsigned char, std::uint32_t>> next;  // sorted by byte
        std::uint32_t fail = 0;
        bool terminal = false;
    };
    std::uint32_t step(std::uint32_t state, unsigned char c) const;
    std::vector<Node> nodes_;
    bool empty_pattern_ = false;
};

struct PatternSet {
    enum class Mode { Substring, Exact } mode = Mode::Substring;
    std::shared_ptr<const SubstringMatcher> substring;
    std::shared_ptr<const std::unordered_set<std::string>> exact;
    std::string fingerprint;  // identifies the content
    bool matches(std::string_view text) const;
};

struct FileContentFilter {
    PatternSet patterns;
    std::string column;
    std::string function_name;
    bool exclude = false;
};

// Splits one pattern file's text into patterns: lines, CR before LF removed, trimmed, blanks dropped.
std::vector<std::string> split_patterns(std::string_view text);

// Progress lines go to the calling command's log target.
Result<std::vector<FileContentFilter>> load_file_content_filters(const std::vector<std::string>& values,
                                                                 std::string_view default_action,
                                                                 std::string_view match_mode,
                                                                 const RunStores& stores, std::string_view log_target);
Result<Frame> apply_file_content_filters(QueryContext& ctx, Frame frame, const std::vector<FileContentFilter>& filters);

// ---- outputs ----

// Creates the local parent directory of an output file; object URLs need none.
Status ensure_parent_dir(std::string_view path);
// A written local copy and the object URL it is uploaded to.
struct PendingUpload {
    std::filesystem::path local;
    std::string url;
};
// Uploads in order; a failed upload takes the earlier ones back out. The local copies go whatever happens.
Task<Status> upload_outputs(const RunStores& stores, std::vector<PendingUpload> uploads, std::string_view log_target);

}  // namespace korvane::commands::shared
