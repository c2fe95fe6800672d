// The one place that turns outside text into SQL text. Everything that pastes a name or a value
// into a statement goes through here; a NUL byte is refused, never truncated.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace korvane::platform::sql {

// `name` as a double-quoted identifier ("a""b" for a"b). DuckDB still matches quoted
// identifiers case-insensitively: callers address source columns by position.
Result<std::string> quote_identifier(std::string_view name);

// `text` as a single-quoted string literal ('it''s'); backslashes carry no meaning inside it.
Result<std::string> quote_literal(std::string_view text);

// `path` as a string literal naming that one file to the engine's file readers (read_parquet,
// parquet_file_metadata, ...), which read "*", "?" and "[" as glob syntax: each is put in brackets.
Result<std::string> path_literal(std::string_view path);

}  // namespace korvane::platform::sql
