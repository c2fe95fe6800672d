#include "commands/query/args.hpp"

#include "platform/config/options.hpp"

#include "platform/base/once_cell.hpp"

namespace korvane::commands::query {

using platform::config::read_options;
using platform::cli::read_word;
using platform::cli::words_parser;
using platform::cli::parse_or_exit;
using shared::kDataCommandVersion;
using shared::declare_common_args;
using shared::read_common_args;

using platform::cli::Arg;
using platform::cli::Command;
using platform::cli::Matches;
using platform::cli::ValueParser;

namespace {

constexpr std::string_view kNonRecursiveHelp =
    "Only process parquet files directly under --input-path; do not descend into subdirectories.";

constexpr std::string_view kExamples =
    "Examples:\n"
    "korvane query --mode file-by-file --preserve-input-dirs \\\n"
    "  --input-path s3://example-events/intent/day=20250804/ \\\n"
    "  --output-path s3://example-results/ \\\n"
    "  --query-kind distinct --columns topic_id\n"
    "\n"
    "korvane query --mode file-by-file \\\n"
    "  --input-path ./samples/intent \\\n"
    "  --output-path ./query/counts \\\n"
    "  --query-kind count\n"
    "\n"
    "korvane query --input-path ./samples/intent \\\n"
    "  --output-path ./query/all \\\n"
    "  --query-kind rows --output-formats parquet,csv,json\n"
    "\n"
    "korvane query --input-path ./samples/intent \\\n"
    "  --output-path ./query/aggs \\\n"
    "  --query-kind aggregate --aggregates \"a=count(*);b=max(score)\"\n"
    "\n"
    "korvane query --input-path ./samples/intent \\\n"
    "  --output-path ./query/cc \\\n"
    "  --query-kind aggregate \\\n"
    "  --explode all_phones_country_codes=phone_cc \\\n"
    "  --aggregates \"uniq_phone_cc=count(distinct phone_cc)\"\n"
    "\n"
    "# SQL mode\n"
    "--sql \"SELECT topic_id, COUNT(*) AS c FROM input GROUP BY topic_id\"\n"
    "\n"
    "# Nested aggregate\n"
    "--inner-group-by  \"topic_id,personal_country_alpha3\" \\\n"
    "--inner-aggregates \"cnt=count(*)\" \\\n"
    "--group-by \"topic_id\" \\\n"
    "--aggregates \"countries=string_agg(personal_country_alpha3 || '(' || cnt || ')', ',')\"\n"
    "\n"
    "CSV output is written uncompressed (.csv).\n";

const std::string& query_kind_default_text() {
    static OnceCell<std::string> cell;
    return cell.get_or_init([] { return std::string(kQueryKindWords[0]); });
}

Result<OutputFormat> format_of(const std::string& w) {
    for (std::size_t i = 0; i < kOutputFormatWords.size(); ++i)
        if (kOutputFormatWords[i] == w) return static_cast<OutputFormat>(i);
    return failf("Mismatch between definition and access of `output_formats`. Unknown word {}", w);
}

}  // namespace

void declare_query_args(Command& cmd) {
    declare_common_args(cmd);
    cmd.arg(Arg::flag("non_recursive").with_help(std::string(kNonRecursiveHelp)))
        .arg(Arg::option("query_kind").kind(words_parser(kQueryKindWords)).default_(query_kind_default_text()))
        .arg(Arg::option("columns").split_at(','))
        .arg(Arg::flag("distinct"))
        .arg(Arg::option("aggregates").with_help("Aggregate list; separate items with ';'"))
        .arg(Arg::option("group_by").split_at(','))
        .arg(Arg::option("sql").conflicts_with(
            {"group_by", "aggregates", "inner_group_by", "inner_aggregates", "columns", "distinct", "query_kind",
             "explode"}))
        .arg(Arg::option("inner_group_by"))
        .arg(Arg::option("inner_aggregates"))
        .arg(Arg::option("explode")
                 .value("LIST_COL[=ALIAS]")
                 .split_at(',')
                 .with_help("Explode List<Utf8> columns before aggregation"))
        .arg(Arg::option("output_formats").kind(words_parser(kOutputFormatWords)).split_at(',').default_("parquet"))
        .arg(Arg::option("output_format").kind(words_parser(kOutputFormatWords)).hide());
    cmd.version = std::string(kDataCommandVersion);
    cmd.about = "Query Parquet datasets: rows, counts, distinct, aggregates, SQL.";
    cmd.after_long_help = std::string(kExamples);
}

Command query_command() {
    Command cmd("korvane");
    declare_query_args(cmd);
    return cmd;
}

Result<QueryArgs> read_query_args(const Matches& m) {
    QueryArgs q;
    KV_TRY(q.common, read_common_args(m));
    KV_TRY(q.non_recursive, m.get_flag("non_recursive"));
    KV_TRY(q.query_kind, (read_word<QueryKind>(m, "query_kind", kQueryKindWords)));
    KV_TRY(q.columns, m.get_many<std::string>("columns"));
    KV_TRY_VOID(read_options(m, q, KV_OPTION(QueryArgs, distinct), KV_OPTION(QueryArgs, aggregates)));
    KV_TRY(q.group_by, m.get_many<std::string>("group_by"));
    KV_TRY_VOID(read_options(m, q, KV_OPTION(QueryArgs, sql), KV_OPTION(QueryArgs, inner_group_by),
                             KV_OPTION(QueryArgs, inner_aggregates)));
    KV_TRY(q.explode, m.get_many<std::string>("explode"));
    KV_TRY(auto formats, m.get_many<std::string>("output_formats"));
    if (formats) {
        q.output_formats.clear();
        for (const std::string& w : *formats) {
            KV_TRY(OutputFormat f, format_of(w));
            q.output_formats.push_back(f);
        }
    }
    KV_TRY(auto single, m.get_one<std::string>("output_format"));
    if (single) {
        KV_TRY(OutputFormat f, format_of(*single));
        q.output_format = f;
    }
    return q;
}

std::expected<QueryArgs, platform::cli::Exit> try_parse_query_args(std::span<const std::string> words,
                                                                   const platform::cli::EnvLookup& env) {
    return platform::cli::parse_record<QueryArgs>(query_command(), words, env, read_query_args);
}

QueryArgs parse_query_args(std::span<const std::string> words) {
    return parse_or_exit(try_parse_query_args(words));
}

}  // namespace korvane::commands::query
