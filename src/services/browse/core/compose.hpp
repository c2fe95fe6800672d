// The layered table of an edit store: base rows, plus appended rows, less deleted rows, with the
// newest value-layer text of every edited cell cast to its column type. Built as SQL text over the
// files themselves (the engine re-binds views by name, so nothing is registered); the only query run
// here is the probe for the columns the value layers touch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/sql/sql.hpp"

namespace korvane::browse {

struct ComposeColumn {
    std::string name;
    std::string sql_type;  // the engine's type text, used in casts ("BIGINT", "DECIMAL(10,2)", "VARCHAR[]")
    bool hidden = false;
    bool null_typed = false;
};

// True for a hidden system column: longer than four bytes and beginning with "__kr_".
bool is_hidden_column(std::string_view name);

// A SELECT over `base_sql` (a relation with every column of `columns`, `__kr_rid` among them) with
// the layers applied. Errors name the step ("v3 edited-cols probe: {}").
Result<std::string> compose_layered_sql(platform::sql::Connection& conn, std::string_view base_sql, const std::vector<ComposeColumn>& columns,
                                        const std::vector<std::string>& value_files, const std::vector<std::string>& delete_files,
                                        const std::vector<std::string>& append_files);

}  // namespace korvane::browse
