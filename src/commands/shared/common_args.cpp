#include "commands/shared/common_args.hpp"

#include "platform/base/once_cell.hpp"

namespace korvane::commands::shared {

using platform::cli::read_word;
using platform::cli::words_parser;
using platform::cli::logical_processor_count_text;

using platform::cli::Arg;
using platform::cli::ArgGroup;
using platform::cli::Command;
using platform::cli::Matches;
using platform::cli::ValueParser;

namespace {

constexpr std::array<std::string_view, 22> kCommonIds{
    "input_path",  "output_path",         "mode",        "concurrency",
    "preserve_input_dirs", "select",      "where_expr",  "partition_by",
    "hash_buckets", "hash_partition_on",  "split_into",  "aws_region",
    "gcp_service_account", "aws_profile", "filter_file_aws_region", "filter_file_aws_profile",
    "silent",      "log_file",            "filter_by_file_contents", "filter_action",
    "filter_match", "limit"};

const std::string& mode_default_text() {
    static OnceCell<std::string> cell;
    return cell.get_or_init([] { return std::string(kProcessingModeWords[0]); });
}

}  // namespace

void declare_common_args(Command& cmd) {
    std::vector<std::string> ids(kCommonIds.begin(), kCommonIds.end());
    cmd.group(ArgGroup{.id = "CommonArgs", .members = ids, .multiple = true, .required = false});
    cmd.arg(Arg::option("input_path")
                .must()
                .with_help("Input directory of Parquet files, or a single `.parquet` file (s3://..., gs://..., or "
                           "local path)"))
        .arg(Arg::option("output_path").must())
        .arg(Arg::option("mode").kind(words_parser(kProcessingModeWords)).default_(mode_default_text()))
        .arg(Arg::option("concurrency").kind(ValueParser::u64()).default_(logical_processor_count_text()))
        .arg(Arg::flag("preserve_input_dirs"))
        .arg(Arg::option("select").split_at(',').default_("*"))
        .arg(Arg::option("where_expr").value("SQL_EXPRESSION"))
        .arg(Arg::option("partition_by").split_at(',').conflicts_with({"hash_buckets"}))
        .arg(Arg::option("hash_buckets").kind(ValueParser::ranged(0, 4294967295)).requires_ids({"hash_partition_on"}))
        .arg(Arg::option("hash_partition_on").split_at(','))
        .arg(Arg::option("split_into")
                 .value("N")
                 .kind(ValueParser::u64())
                 .conflicts_with({"partition_by", "hash_buckets"})
                 .with_help("Repartition output into N files (round-robin). Global mode only."))
        .arg(Arg::option("aws_region").default_("us-west-2"))
        .arg(Arg::option("gcp_service_account").value("PATH").with_help("Path to GCP service account key for gs:// access"))
        .arg(Arg::option("aws_profile").with_help("AWS profile name (e.g. default, prod)"))
        .arg(Arg::option("filter_file_aws_region")
                 .value("REGION")
                 .with_help("AWS region override for filter files in s3:// (defaults to --aws-region)"))
        .arg(Arg::option("filter_file_aws_profile")
                 .value("PROFILE")
                 .with_help("AWS profile override for filter files in s3:// (defaults to --aws-profile)"))
        .arg(Arg::flag("silent"))
        .arg(Arg::option("log_file").value("PATH"))
        .arg(Arg::option("filter_by_file_contents")
                 .value("COL:PATH[;PATH...]")
                 .split_at(',')
                 .with_help("Filter rows where column contains patterns from text file(s) (local, s3://, gs://); "
                            "repeat or comma-separate to chain columns, use ';' to list multiple files per column"))
        .arg(Arg::option("filter_action")
                 .kind(ValueParser::one_of_words({"exclude", "include"}))
                 .default_("exclude")
                 .with_help("Action for file-based filters: exclude (drop matches) or include"))
        .arg(Arg::option("filter_match")
                 .kind(ValueParser::one_of_words({"substring", "exact"}))
                 .default_("substring")
                 .with_help("How to match patterns in --filter-by-file-contents: 'substring' (default) or 'exact'"))
        .arg(Arg::option("limit").kind(ValueParser::u64()));
}

Result<CommonArgs> read_common_args(const Matches& m) {
    CommonArgs c;
    KV_TRY(c.input_path, m.get_required<std::string>("input_path"));
    KV_TRY(c.output_path, m.get_required<std::string>("output_path"));
    KV_TRY(c.mode, (read_word<ProcessingMode>(m, "mode", kProcessingModeWords)));
    KV_TRY(c.concurrency, m.get_required<std::uint64_t>("concurrency"));
    KV_TRY(c.preserve_input_dirs, m.get_flag("preserve_input_dirs"));
    KV_TRY(auto select, m.get_many<std::string>("select"));
    c.select = select ? std::move(*select) : std::vector<std::string>{"*"};
    KV_TRY(c.where_expr, m.get_one<std::string>("where_expr"));
    KV_TRY(c.partition_by, m.get_many<std::string>("partition_by"));
    KV_TRY(auto buckets, m.get_one<std::int64_t>("hash_buckets"));
    if (buckets) c.hash_buckets = static_cast<std::uint32_t>(*buckets);
    KV_TRY(c.hash_partition_on, m.get_many<std::string>("hash_partition_on"));
    KV_TRY(c.split_into, m.get_one<std::uint64_t>("split_into"));
    KV_TRY(c.aws_region, m.get_required<std::string>("aws_region"));
    KV_TRY(c.gcp_service_account, m.get_one<std::string>("gcp_service_account"));
    KV_TRY(c.aws_profile, m.get_one<std::string>("aws_profile"));
    KV_TRY(c.filter_file_aws_region, m.get_one<std::string>("filter_file_aws_region"));
    KV_TRY(c.filter_file_aws_profile, m.get_one<std::string>("filter_file_aws_profile"));
    KV_TRY(c.silent, m.get_flag("silent"));
    KV_TRY(c.log_file, m.get_one<std::string>("log_file"));
    KV_TRY(auto filters, m.get_many<std::string>("filter_by_file_contents"));
    c.filter_by_file_contents = filters ? std::move(*filters) : std::vector<std::string>{};
    KV_TRY(c.filter_action, m.get_required<std::string>("filter_action"));
    KV_TRY(c.filter_match, m.get_required<std::string>("filter_match"));
    KV_TRY(c.limit, m.get_one<std::uint64_t>("limit"));
    return c;
}

}  // namespace korvane::commands::shared
