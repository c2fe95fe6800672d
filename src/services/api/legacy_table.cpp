#include "services/api/legacy_table.hpp"

#include "services/api/routes.hpp"

namespace korvane::api {

platform::http::Handler legacy_table_schema(const std::shared_ptr<ApiState>&) { return not_built("legacy table reads"); }
platform::http::Handler legacy_table_rows(const std::shared_ptr<ApiState>&) { return not_built("legacy table reads"); }
platform::http::Handler legacy_table_stats(const std::shared_ptr<ApiState>&) { return not_built("legacy table reads"); }

}  // namespace korvane::api
