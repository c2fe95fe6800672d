// The three legacy read endpoints over the caller's own Parquet files: schema, a page of rows and
// file statistics, each bounded by the scan budgets. File paths reach the SQL only as quoted literals;
// the caller's select, filter and ordering texts only after the parser has passed them.
#pragma once

#include <memory>

#include "platform/http/router.hpp"

namespace korvane::api {

struct ApiState;

// GET /table/schema
platform::http::Route legacy_table_schema(const std::shared_ptr<ApiState>& state);
// GET /table/rows
platform::http::Route legacy_table_rows(const std::shared_ptr<ApiState>& state);
// GET /table/stats
platform::http::Route legacy_table_stats(const std::shared_ptr<ApiState>& state);

}  // namespace korvane::api
