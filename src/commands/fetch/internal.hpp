// SQL text and engine access shared by the fetch run, its workers and its report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commands/fetch/fetch.hpp"

namespace korvane::commands::fetch::detail {

// The columns of a Parquet relation as the engine reads them.
struct Schema {
    std::vector<std::string> names;
    std::vector<std::string> types;  // the engine's type texts
};

// Refuses a WHERE expression that is not one expression (platform::sql::check_single_expression).
Status check_where_expression(std::string_view expr);

// "read_parquet('a')" or, for several files, "read_parquet(['a', 'b'], union_by_name = true)".
Result<std::string> parquet_source(const std::vector<std::string>& paths);

// The engine's schema of `source`.
Result<Schema> describe(platform::sql::Connection& conn, const std::string& source);

// "(SELECT * FROM source WHERE (expr)) AS t(c0, c1, ...)": columns renamed by position, so that exact
// names are matched here and never by the engine's case-blind lookup.
// The expression is checked with check_where_expression first.
Result<std::string> positional_relation(const std::string& source, const Schema& schema,
                                        const std::optional<std::string>& where_expr);

// An engine failure as the user sees it: staged copies named by their URLs, without the echo of our own
// SQL text that the engine appends.
Error user_error(const Error& e, const std::vector<const platform::objstore::StagedFile*>& files);

// The position of the column named exactly `name`.
Result<std::size_t> column_index(const Schema& schema, std::string_view name);

// One value of the sample as text, from the cell the sample query produced for it.
std::string display_text(const platform::sql::Value& cell, std::string_view engine_type);
// The select expression that produces that cell for column `i`.
std::string display_expression(std::size_t i, std::string_view engine_type);

}  // namespace korvane::commands::fetch::detail
