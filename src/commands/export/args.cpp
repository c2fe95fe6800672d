#include "commands/export/args.hpp"

#include "platform/config/options.hpp"

namespace korvane::commands::export_ {

using platform::config::read_options;
using platform::cli::parse_or_exit;
using shared::kDataCommandVersion;
using shared::declare_common_args;
using shared::read_common_args;

using platform::cli::Arg;
using platform::cli::Command;
using platform::cli::Matches;
using platform::cli::ValueParser;

void declare_export_args(Command& cmd) {
    declare_common_args(cmd);
    const std::vector<std::string> layouts{"split_into", "partition_by", "hash_buckets"};
    cmd.arg(Arg::flag("non_recursive")
                .with_help("Only process parquet files directly under --input-path; do not descend into "
                           "subdirectories."))
        .arg(Arg::option("multi_task_json").value("PATH").with_help("Path to a JSON file defining multiple unload tasks."))
        .arg(Arg::option("max_rows_per_file")
                 .value("ROWS")
                 .kind(ValueParser::u64())
                 .conflicts_with(layouts)
                 .with_help("In file-by-file mode, split each output into multiple parquet chunks with at most this "
                            "many rows."))
        .arg(Arg::option("max_bytes_per_file")
                 .value("BYTES")
                 .kind(ValueParser::u64())
                 .conflicts_with(layouts)
                 .with_help("In file-by-file mode, split each output into multiple parquet chunks once buffered "
                            "Arrow data reaches this approximate size in bytes."));
    cmd.version = std::string(kDataCommandVersion);
    cmd.about = "A high-performance Parquet extraction utility for massive datasets.";
}

Command export_command() {
    Command cmd("korvane");
    declare_export_args(cmd);
    return cmd;
}

Result<FastArgs> read_export_args(const Matches& m) {
    FastArgs f;
    KV_TRY(f.common, read_common_args(m));
    KV_TRY_VOID(read_options(m, f, KV_OPTION(FastArgs, non_recursive), KV_OPTION(FastArgs, multi_task_json),
                             KV_OPTION(FastArgs, max_rows_per_file), KV_OPTION(FastArgs, max_bytes_per_file)));
    return f;
}

std::expected<FastArgs, platform::cli::Exit> try_parse_export_args(std::span<const std::string> words,
                                                                   const platform::cli::EnvLookup& env) {
    return platform::cli::parse_record<FastArgs>(export_command(), words, env, read_export_args);
}

FastArgs parse_export_args(std::span<const std::string> words) { return parse_or_exit(try_parse_export_args(words)); }

}  // namespace korvane::commands::export_
