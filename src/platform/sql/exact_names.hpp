// Output files whose columns keep names the engine would change: it renames the second of two
// names equal up to ASCII case ("amount" becomes "amount_1"), so such results are written under
// placeholder names and the real names are put back by us.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/sql/context.hpp"
#include "platform/sql/parse_tree.hpp"

namespace korvane::platform::sql {

enum class CopyFormat { Parquet, Csv, Json };

// True when two of `names` are equal up to ASCII case.
bool names_collide(const std::vector<std::string>& names);

// The CSV header line, "\n" included, quoting a name as the engine's CSV writer does.
std::string csv_header_line(const std::vector<std::string>& names);

// `name` as a JSON object key, escaped as the engine's JSON writer does.
std::string json_key(std::string_view name);

// Writes the rows of `select_sql` to `path` with column i named `names[i]` exactly.
// `options` are the COPY options ("FORMAT PARQUET, ..."; CSV without a header, which is written
// here). Published like QueryContext::copy_to_file: a temporary file beside `path`, flushed,
// renamed over it; nothing is left behind on failure.
Status copy_with_exact_names(QueryContext& ctx, std::string_view select_sql, const std::vector<std::string>& names,
                             CopyFormat format, std::string_view options, const std::filesystem::path& path);

// QueryContext::copy_to_file with the same `options`, except that output columns whose names
// collide up to case keep them: then the rows go through copy_with_exact_names.
Status copy_to_file_keeping_names(QueryContext& ctx, std::string_view select_sql, const std::vector<Field>& schema,
                                  CopyFormat format, std::string_view options, const std::filesystem::path& path);

// The engine renames the second of two source columns equal up to case ("amount" -> "amount_1").
// For a statement over the Parquet `files`, returns it wrapped so that output columns carrying
// such a rename have the footer's name again, or nothing when no column needs it.
Result<std::optional<std::string>> restore_source_names(QueryContext& ctx, std::string_view select_sql,
                                                        const std::vector<Field>& schema,
                                                        const std::vector<std::string>& files);

// The source columns of the Parquet `files` whose names collide up to case, each with the name the
// engine reads it under.
Result<std::vector<CollidingColumn>> colliding_source_columns(QueryContext& ctx, const std::vector<std::string>& files);

}  // namespace korvane::platform::sql
