#include "services/browse/core/compose.hpp"

#include <set>

#include "platform/sql/context.hpp"
#include "platform/sql/quote.hpp"

namespace korvane::browse {

namespace sql = platform::sql;

bool is_hidden_column(std::string_view name) { return name.size() > 4 && name.starts_with("__kr_"); }

namespace {

Result<std::string> step(std::string_view what, Result<std::string> r) {
    if (!r) return std::unexpected(Error(fmt::format("{}: {}", what, r.error().chain_text())));
    return r;
}

}  // namespace

Result<std::string> compose_layered_sql(sql::Connection& conn, std::string_view base_sql, const std::vector<ComposeColumn>& columns,
                                        const std::vector<std::string>& value_files, const std::vector<std::string>& delete_files,
                                        const std::vector<std::string>& append_files) {
    KV_TRY(std::string rid, sql::quote_identifier("__kr_rid"));
    std::string values, appends, deletes;
    if (!value_files.empty()) {
        KV_TRY(values, step("read values", sql::read_parquet_sql(value_files)));
    }
    if (!append_files.empty()) {
        KV_TRY(appends, step("read appends", sql::read_parquet_sql(append_files)));
    }
    if (!delete_files.empty()) {
        KV_TRY(deletes, step("read deletes", sql::read_parquet_sql(delete_files)));
    }

    std::set<std::string> edited;
    if (!values.empty()) {
        auto q = conn.query(fmt::format("SELECT DISTINCT \"col\" FROM {}", values));
        if (!q) return fail("v3 edited-cols probe: " + q.error().chain_text());
        auto rows = q->rows();
        if (!rows) return fail("v3 edited-cols collect: " + rows.error().chain_text());
        for (const auto& r : *rows)
            if (const auto* s = std::get_if<std::string>(&r[0])) edited.insert(*s);
    }

    std::string base_list, append_list;
    for (const auto& c : columns) {
        KV_TRY(std::string q, sql::quote_identifier(c.name));
        if (!base_list.empty()) base_list += ", ", append_list += ", ";
        base_list += "base." + q;
        if (c.name == "__kr_rid") append_list += fmt::format("a.{0} AS {0}", rid);
        else if (c.null_typed) append_list += "NULL AS " + q;
        else append_list += fmt::format("CAST(NULL AS {}) AS {}", c.sql_type, q);
    }
    std::string from = appends.empty()
        ? fmt::format("({}) AS base", base_sql)
        : fmt::format("(SELECT {} FROM ({}) AS base UNION ALL SELECT {} FROM (SELECT DISTINCT {} FROM {}) AS a) AS base", base_list, base_sql,
                      append_list, rid, appends);

    std::string projections, joins;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const auto& c = columns[i];
        KV_TRY(std::string q, sql::quote_identifier(c.name));
        if (!projections.empty()) projections += ", ";
        if (c.hidden || values.empty() || !edited.contains(c.name)) {
            projections += "base." + q;
            continue;
        }
        KV_TRY(std::string lit, sql::quote_literal(c.name));
        std::string alias = fmt::format("d_{}", i);
        if (!joins.empty()) joins += ' ';
        joins += fmt::format(
            "LEFT JOIN (SELECT {0}, \"val\" FROM (SELECT {0}, \"val\", ROW_NUMBER() OVER (PARTITION BY {0} ORDER BY \"__kr_seq\" DESC) AS rn "
            "FROM {1} WHERE \"col\" = {2}) AS w WHERE w.rn = 1) AS {3} ON {3}.{0} = base.{0}",
            rid, values, lit, alias);
        std::string typed;
        if (c.sql_type.size() >= 2 && c.sql_type.ends_with("[]"))
            typed = fmt::format("CASE WHEN {0}.\"val\" = '' THEN TRY_CAST(make_array() AS {1}) ELSE TRY_CAST(string_to_array({0}.\"val\", chr(31)) AS {1}) END",
                                alias, c.sql_type);
        else if (c.sql_type == "VARCHAR")
            typed = alias + ".\"val\"";
        else
            typed = fmt::format("TRY_CAST(NULLIF({}.\"val\", '') AS {})", alias, c.sql_type);
        projections += fmt::format("CASE WHEN {0}.{1} IS NOT NULL THEN {2} ELSE base.{3} END AS {3}", alias, rid, typed, q);
    }
    std::string filter = deletes.empty() ? std::string() : fmt::format(" WHERE base.{0} NOT IN (SELECT {0} FROM {1})", rid, deletes);
    return fmt::format("SELECT {} FROM {} {}{}", projections, from, joins, filter);
}

}  // namespace korvane::browse
