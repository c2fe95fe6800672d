#include <cctype>

#include "commands/fetch/internal.hpp"
#include "platform/sql/context.hpp"
#include "platform/sql/sql_text.hpp"

namespace korvane::commands::fetch::detail {

using platform::sql::path_literal;

Status check_where_expression(std::string_view e) {
    auto checked = platform::sql::check_single_expression(e);
    if (!checked)
        return std::unexpected(platform::sql::planning_error(
            fmt::format("--where-expr must be a single SQL expression ({})", checked.error().message())));
    return {};
}

Result<std::string> parquet_source(const std::vector<std::string>& paths) {
    if (paths.size() == 1) {
        KV_TRY(auto lit, path_literal(paths[0]));
        return fmt::format("read_parquet({})", lit);
    }
    std::string list;
    for (const auto& p : paths) {
        KV_TRY(auto lit, path_literal(p));
        list += (list.empty() ? "" : ", ") + lit;
    }
    return fmt::format("read_parquet([{}], union_by_name = true)", list);
}

Result<Schema> describe(platform::sql::Connection& conn, const std::string& source) {
    KV_TRY(auto result, conn.query(fmt::format("DESCRIBE SELECT * FROM {}", source)));
    KV_TRY(auto rows, result.rows());
    Schema s;
    for (const auto& row : rows) {
        if (row.size() < 2 || !std::holds_alternative<std::string>(row[0]) || !std::holds_alternative<std::string>(row[1]))
            return fail("unexpected schema description from the engine");
        s.names.push_back(std::get<std::string>(row[0]));
        s.types.push_back(std::get<std::string>(row[1]));
    }
    return s;
}

Result<std::string> positional_relation(const std::string& source, const Schema& schema,
                                        const std::optional<std::string>& where_expr) {
    if (where_expr) KV_TRY_VOID(check_where_expression(*where_expr));
    std::string cols;
    for (std::size_t i = 0; i < schema.names.size(); ++i) cols += fmt::format("{}c{}", i ? ", " : "", i);
    std::string where = where_expr ? fmt::format(" WHERE ({})", *where_expr) : "";
    if (cols.empty()) return fmt::format("(SELECT * FROM {}{}) AS t", source, where);
    return fmt::format("(SELECT * FROM {}{}) AS t({})", source, where, cols);
}

Error user_error(const Error& e, const std::vector<const platform::objstore::StagedFile*>& files) {
    std::string text = e.chain_text();
    if (auto pos = text.find("\n\nLINE "); pos != std::string::npos) text.erase(pos);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return Error(platform::objstore::Stager::describe(std::move(text), files));
}

Result<std::size_t> column_index(const Schema& schema, std::string_view name) {
    for (std::size_t i = 0; i < schema.names.size(); ++i)
        if (schema.names[i] == name) return i;
    std::string valid;
    for (const auto& n : schema.names) valid += (valid.empty() ? "" : ", ") + n;
    return failf("Schema error: No field named {}. Valid fields are {}.", name, valid);
}

std::string display_expression(std::size_t i, std::string_view type) {
    if (type == "BLOB") return fmt::format("lower(hex(t.c{}))", i);
    return fmt::format("CAST(t.c{} AS VARCHAR)", i);
}

std::string display_text(const platform::sql::Value& cell, std::string_view type) {
    if (!std::holds_alternative<std::string>(cell)) return {};
    std::string s = std::get<std::string>(cell);
    if (type.starts_with("TIMESTAMP")) {
        if (auto sp = s.find(' '); sp != std::string::npos) s[sp] = 'T';
        if (type == "TIMESTAMP WITH TIME ZONE" && s.ends_with("+00")) s.replace(s.size() - 3, 3, "Z");
    }
    return s;
}

}  // namespace korvane::commands::fetch::detail
