// The three legacy read endpoints over one Parquet file or directory: schema, a page of rows and
// column statistics, all through platform/sql so that no outside text reaches the SQL unquoted.
#pragma once

#include <memory>

#include "platform/http/router.hpp"

namespace korvane::api {

struct ApiState;

// GET /table/schema
platform::http::Handler legacy_table_schema(const std::shared_ptr<ApiState>& state);
// GET /table/rows
platform::http::Handler legacy_table_rows(const std::shared_ptr<ApiState>& state);
// GET /table/stats
platform::http::Handler legacy_table_stats(const std::shared_ptr<ApiState>& state);

}  // namespace korvane::api
