#pragma once

#include "commands/shared/common_args.hpp"

namespace korvane::commands::query {

enum class QueryKind { Rows, Count, Distinct, CountDistinct, Aggregate };
inline constexpr std::array<std::string_view, 5> kQueryKindWords{"rows", "count", "distinct", "count-distinct",
                                                                  "aggregate"};

enum class OutputFormat { Parquet, Csv, Json };
inline constexpr std::array<std::string_view, 3> kOutputFormatWords{"parquet", "csv", "json"};

// The options of `query`.
struct QueryArgs {
    shared::CommonArgs common;
    bool non_recursive = false;
    QueryKind query_kind = QueryKind::Rows;
    std::optional<std::vector<std::string>> columns;
    bool distinct = false;
    std::optional<std::string> aggregates;
    std::optional<std::vector<std::string>> group_by;
    std::optional<std::string> sql;
    std::optional<std::string> inner_group_by;
    std::optional<std::string> inner_aggregates;
    std::optional<std::vector<std::string>> explode;
    std::vector<OutputFormat> output_formats{OutputFormat::Parquet};
    std::optional<OutputFormat> output_format;
};

void declare_query_args(platform::cli::Command& cmd);
// The `query` command, declared under the program word "korvane".
platform::cli::Command query_command();
Result<QueryArgs> read_query_args(const platform::cli::Matches& m);
std::expected<QueryArgs, platform::cli::Exit> try_parse_query_args(
    std::span<const std::string> words, const platform::cli::EnvLookup& env = platform::cli::process_env());
// Returns the record, or prints help/version (status 0) or the error (status 2) and ends the process.
QueryArgs parse_query_args(std::span<const std::string> words);

}  // namespace korvane::commands::query
