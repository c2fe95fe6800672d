#include "services/insights/command.hpp"

#include "platform/config/options.hpp"

#include "platform/cli/option_set.hpp"

namespace korvane::insights {

using platform::config::read_options;
using platform::cli::parse_or_exit;
using platform::cli::try_parse_command_args;

using platform::cli::Arg;
using platform::cli::ArgGroup;
using platform::cli::Command;
using platform::cli::Matches;
using platform::cli::ValueParser;

namespace {

Arg insights_option(std::string id) {
    Arg a = Arg::option(std::move(id));
    a.env_var("KORVANE_INSIGHTS_" + a.value_name);
    return a;
}

}  // namespace

Command insights_command() {
    const InsightsArgs d;  // the built-in defaults
    Command cmd("korvane insights");
    cmd.about = "Serve Plotly-ready chart data (treemap, schema) over any Parquet dataset.";
    cmd.arg(insights_option("bind").default_(std::string(d.bind)))
        .arg(insights_option("scan_row_budget")
                 .kind(ValueParser::u64())
                 .default_(std::to_string(d.scan_row_budget))
                 .with_help("Approximate cap on rows scanned per chart request. Protects the service from \"someone "
                            "pasted s3://prod-lake/ into the path box\" queries"))
        .arg(insights_option("max_files_per_scan")
                 .kind(ValueParser::u64())
                 .default_(std::to_string(d.max_files_per_scan))
                 .with_help("Hard cap on the number of parquet files included in a request"))
        .arg(insights_option("exec_timeout_secs")
                 .kind(ValueParser::u64())
                 .default_(std::to_string(d.exec_timeout_secs))
                 .with_help("Query timeout for a single chart request, in seconds"))
        .arg(insights_option("max_treemap_slices")
                 .kind(ValueParser::u64())
                 .default_(std::to_string(d.max_treemap_slices))
                 .with_help("Max categories returned by a treemap. 500 is plenty for a single view"))
        .arg(Arg::option("aws_region").env_var("AWS_REGION").default_(std::string(d.aws_region)))
        .arg(Arg::option("aws_profile").env_var("AWS_PROFILE"))
        .arg(Arg::option("gcp_service_account").env_var("GOOGLE_APPLICATION_CREDENTIALS"));
    ArgGroup g{.id = "Config", .members = {}, .multiple = true, .required = false};
    for (const Arg& a : cmd.args) g.members.push_back(a.id);
    cmd.group(std::move(g));
    return cmd;
}

Result<InsightsArgs> read_insights_args(const Matches& m) {
    InsightsArgs a;
    KV_TRY_VOID(read_options(m, a, KV_OPTION(InsightsArgs, bind), KV_OPTION(InsightsArgs, scan_row_budget),
                             KV_OPTION(InsightsArgs, max_files_per_scan), KV_OPTION(InsightsArgs, exec_timeout_secs),
                             KV_OPTION(InsightsArgs, max_treemap_slices), KV_OPTION(InsightsArgs, aws_region),
                             KV_OPTION(InsightsArgs, aws_profile), KV_OPTION(InsightsArgs, gcp_service_account)));
    return a;
}

std::expected<InsightsArgs, platform::cli::Exit> try_parse_insights_args(std::span<const std::string> words,
                                                                         const platform::cli::EnvLookup& env) {
    return try_parse_command_args<InsightsArgs>(insights_command, read_insights_args, words, env);
}

InsightsArgs parse_insights_args(std::span<const std::string> words, const InsightsConfig& section) {
    return insights::apply_insights_config(parse_or_exit(try_parse_insights_args(words)), section);
}

std::optional<std::string> validate_insights_service_config(std::string_view text,
                                                            const platform::cli::EnvLookup& env) {
    auto section = platform::config::parse_section<InsightsConfig>(text);
    if (!section) return "invalid TOML: " + section.error().message();
    if (!*section) return std::string("missing [insights] section");
    const std::vector<std::string> words{"korvane insights"};
    auto args = try_parse_insights_args(words, env);
    if (!args) return args.error().text;
    Status checked = insights::validate_insights_config(insights::apply_insights_config(std::move(*args), **section));
    if (!checked) return checked.error().message();
    return std::nullopt;
}

}  // namespace korvane::insights
