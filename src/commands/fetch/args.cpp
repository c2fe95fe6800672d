#include "commands/fetch/args.hpp"

#include "platform/config/options.hpp"

#include "platform/base/once_cell.hpp"

namespace korvane::commands::fetch {

using platform::config::read_options;
using platform::cli::parse_or_exit;
using platform::cli::logical_processor_count_text;
using shared::kDataCommandVersion;

using platform::cli::Arg;
using platform::cli::ArgGroup;
using platform::cli::Command;
using platform::cli::Matches;
using platform::cli::ValueParser;

namespace {
const std::string& sample_limit_default_text() {
    static OnceCell<std::string> cell;
    return cell.get_or_init([] { return std::string("10"); });
}
}  // namespace

Command fetch_command() {
    Command cmd("korvane");
    cmd.version = std::string(kDataCommandVersion);
    cmd.about = "A parallel Parquet analysis utility for S3, GS, and local files.";
    cmd.group(ArgGroup{.id = "FetcherArgs",
                       .members = {"input_path", "aws_region", "aws_profile", "gcp_service_account", "silent",
                                   "log_file", "concurrency", "where_expr", "filters", "distinct", "approx_distinct",
                                   "sample_limit"},
                       .multiple = true,
                       .required = false});
    cmd.arg(Arg::option("input_path")
                .must()
                .with_help("Input path to a directory of Parquet files or a single `.parquet` file (s3://..., gs://..., "
                           "or local path)"))
        .arg(Arg::option("aws_region").default_("us-east-1").with_help("AWS Region for s3:// access"))
        .arg(Arg::option("aws_profile").with_help("AWS profile name (e.g. default, prod)"))
        .arg(Arg::option("gcp_service_account").value("PATH").with_help("Path to GCP service account key for gs:// access"))
        .arg(Arg::flag("silent"))
        .arg(Arg::option("log_file").value("PATH"))
        .arg(Arg::option("concurrency")
                 .kind(ValueParser::u64())
                 .default_(logical_processor_count_text())
                 .with_help("Number of parallel workers to run"))
        .arg(Arg::option("where_expr").with_help("SQL WHERE expression to filter rows"))
        .arg(Arg::option("filters")
                 .long_("filter")
                 .value("COL=v1,v2")
                 .any_count()
                 .with_help("Filter and count rows where a column's value is in a list. Example: --filter "
                            "\"state=CA,NY,TX\""))
        .arg(Arg::option("distinct")
                 .value("COLS")
                 .any_count()
                 .split_at(',')
                 .with_help("Calculate exact distinct counts for the specified columns"))
        // Works together with --distinct: it names the columns counted approximately.
        .arg(Arg::flag("approx_distinct")
                 .with_help("Use approx_distinct() for faster, approximate distinct counts"))
        .arg(Arg::option("sample_limit")
                 .kind(ValueParser::u64())
                 .default_(sample_limit_default_text())
                 .with_help("Number of rows to show in the initial sample preview"));
    return cmd;
}

Result<FetcherArgs> read_fetch_args(const Matches& m) {
    FetcherArgs f;
    KV_TRY_VOID(read_options(m, f, KV_OPTION(FetcherArgs, input_path), KV_OPTION(FetcherArgs, aws_region),
                             KV_OPTION(FetcherArgs, aws_profile), KV_OPTION(FetcherArgs, gcp_service_account),
                             KV_OPTION(FetcherArgs, silent), KV_OPTION(FetcherArgs, log_file),
                             KV_OPTION(FetcherArgs, concurrency), KV_OPTION(FetcherArgs, where_expr)));
    KV_TRY(auto filters, m.get_many<std::string>("filters"));
    if (filters) f.filters = std::move(*filters);
    KV_TRY(auto distinct, m.get_many<std::string>("distinct"));
    if (distinct) f.distinct = std::move(*distinct);
    KV_TRY_VOID(read_options(m, f, KV_OPTION(FetcherArgs, approx_distinct), KV_OPTION(FetcherArgs, sample_limit)));
    return f;
}

std::expected<FetcherArgs, platform::cli::Exit> try_parse_fetch_args(std::span<const std::string> words,
                                                                     const platform::cli::EnvLookup& env) {
    return platform::cli::parse_record<FetcherArgs>(fetch_command(), words, env, read_fetch_args);
}

FetcherArgs parse_fetch_args(std::span<const std::string> words) { return parse_or_exit(try_parse_fetch_args(words)); }

}  // namespace korvane::commands::fetch
