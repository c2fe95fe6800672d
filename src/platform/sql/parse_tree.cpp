#include "platform/sql/parse_tree.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace korvane::platform::sql {

namespace {

using nlohmann::json;

// The parse tree of `text`, or the parser's own error.
Result<json> parse(Connection& conn, std::string_view text) {
    // The function takes a constant only, so the text goes in as a quoted literal.
    KV_TRY(std::string literal, quote_literal(text));
    KV_TRY(QueryResult result, conn.query(fmt::format("SELECT json_serialize_sql({})", literal)));
    KV_TRY(auto rows, result.rows());
    if (rows.size() != 1 || !std::holds_alternative<std::string>(rows[0][0])) return fail("no parse tree from the engine");
    json tree = json::parse(std::get<std::string>(rows[0][0]), nullptr, false);
    if (tree.is_discarded() || !tree.is_object()) return fail("unreadable parse tree from the engine");
    if (tree.value("error", false)) {
        std::string message = tree.contains("error_message") && tree["error_message"].is_string()
                                  ? tree["error_message"].get<std::string>()
                                  : std::string("cannot parse");
        return std::unexpected(Error("Parser Error: " + message));
    }
    return tree;
}

bool empty_or_null(const json& j, const char* key) {
    if (!j.contains(key)) return true;
    const json& v = j[key];
    return v.is_null() || (v.is_array() && v.empty()) || (v.is_object() && v.contains("map") && v["map"].empty());
}

bool has_subquery(const json& j) {
    if (j.is_object()) {
        for (const char* key : {"class", "type"})
            if (auto it = j.find(key); it != j.end() && it->is_string() && *it == "SUBQUERY") return true;
        for (const auto& [key, value] : j.items())
            if (has_subquery(value)) return true;
    } else if (j.is_array()) {
        for (const auto& value : j)
            if (has_subquery(value)) return true;
    }
    return false;
}

bool has_star(const json& j) {
    if (j.is_object()) {
        if (auto it = j.find("class"); it != j.end() && it->is_string() && *it == "STAR") return true;
        for (const auto& [key, value] : j.items())
            if (has_star(value)) return true;
    } else if (j.is_array()) {
        for (const auto& value : j)
            if (has_star(value)) return true;
    }
    return false;
}

void collect_column_refs(const json& j, std::vector<std::pair<std::size_t, std::size_t>>& out) {
    if (j.is_object()) {
        if (auto c = j.find("class"); c != j.end() && c->is_string() && *c == "COLUMN_REF") {
            auto loc = j.find("query_location");
            auto names = j.find("column_names");
            if (loc != j.end() && loc->is_number_unsigned() && names != j.end() && names->is_array() && !names->empty())
                out.emplace_back(loc->get<std::size_t>(), names->size());
        }
        for (const auto& [key, value] : j.items()) collect_column_refs(value, out);
    } else if (j.is_array()) {
        for (const auto& value : j) collect_column_refs(value, out);
    }
}

bool identifier_byte(char c) {
    auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}

// One name part at `pos`: quoted ("a""b") or bare. Returns its end, or npos.
std::size_t part_end(std::string_view text, std::size_t pos, bool& quoted) {
    quoted = pos < text.size() && text[pos] == '"';
    if (quoted) {
        for (std::size_t j = pos + 1; j < text.size(); ++j) {
            if (text[j] != '"') continue;
            if (j + 1 < text.size() && text[j + 1] == '"') {
                ++j;
                continue;
            }
            return j + 1;
        }
        return std::string_view::npos;
    }
    std::size_t j = pos;
    while (j < text.size() && identifier_byte(text[j])) ++j;
    return j == pos ? std::string_view::npos : j;
}

std::size_t skip_space(std::string_view text, std::size_t pos) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    return pos;
}

std::string unquote(std::string_view quoted) {
    std::string out;
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        out += quoted[i];
        if (quoted[i] == '"') ++i;
    }
    return out;
}

bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

Result<SelectItemShape> check_select_item(Connection& conn, std::string_view item) {
    std::string probe = fmt::format("SELECT\n{}\n", item);
    KV_TRY(json tree, parse(conn, probe));
    const json& statements = tree["statements"];
    if (!statements.is_array() || statements.size() != 1) return fail("more than one statement");
    const json& node = statements[0]["node"];
    if (!node.is_object() || node.value("type", "") != "SELECT_NODE") return fail("not a single select item");
    const json& from = node["from_table"];
    bool bare = from.is_object() && from.value("type", "") == "EMPTY";
    for (const char* key : {"modifiers", "cte_map", "where_clause", "group_expressions", "group_sets", "having",
                            "sample", "qualify"})
        bare = bare && empty_or_null(node, key);
    if (!bare) return fail("not a single select item");
    const json& list = node["select_list"];
    if (!list.is_array() || list.size() != 1) return fail("not a single select item");
    if (has_subquery(node)) return fail("subqueries are not accepted");
    const json& only = list[0];
    SelectItemShape shape;
    shape.has_star = has_star(only);
    shape.has_alias = only.is_object() && only.contains("alias") && only["alias"].is_string() &&
                      !only["alias"].get<std::string>().empty();
    return shape;
}

Result<std::vector<QuotedColumnRef>> quoted_column_refs(Connection& conn, std::string_view statement) {
    KV_TRY(json tree, parse(conn, statement));
    std::vector<std::pair<std::size_t, std::size_t>> refs;
    collect_column_refs(tree["statements"], refs);
    std::sort(refs.begin(), refs.end());
    refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
    std::vector<QuotedColumnRef> out;
    for (auto [pos, parts] : refs) {
        // Only a reference written as a name at its location is ours to read; others (STAR expansions,
        // generated references) have nothing to rewrite.
        bool quoted = false;
        std::size_t start = pos, end = std::string_view::npos;
        for (std::size_t k = 0; k < parts; ++k) {
            if (k) {
                std::size_t dot = skip_space(statement, end);
                if (dot >= statement.size() || statement[dot] != '.') {
                    end = std::string_view::npos;
                    break;
                }
                start = skip_space(statement, dot + 1);
            }
            end = part_end(statement, start, quoted);
            if (end == std::string_view::npos) break;
        }
        if (end == std::string_view::npos || !quoted) continue;
        std::string_view text = statement.substr(start, end - start);
        out.push_back({start, text.size(), unquote(text)});
    }
    return out;
}

Result<std::string> resolve_colliding_names(Connection& conn, std::string_view statement,
                                            const std::vector<CollidingColumn>& columns) {
    if (columns.empty()) return std::string(statement);
    KV_TRY(auto refs, quoted_column_refs(conn, statement));
    std::string out;
    std::size_t copied = 0;
    for (const auto& ref : refs) {
        const CollidingColumn* exact = nullptr;
        std::vector<std::string_view> alike;
        for (const auto& c : columns) {
            if (c.name == ref.name) exact = &c;
            if (equal_ignore_ascii_case(c.name, ref.name)) alike.push_back(c.name);
        }
        if (!exact && alike.empty()) continue;
        if (!exact) {
            std::string names;
            for (auto n : alike) names += fmt::format("{}\"{}\"", names.empty() ? "" : ", ", n);
            return failf("column \"{}\" matches none of {} exactly", ref.name, names);
        }
        if (exact->engine_name == exact->name) continue;
        KV_TRY(std::string quoted, quote_identifier(exact->engine_name));
        out.append(statement.substr(copied, ref.offset - copied));
        out += quoted;
        copied = ref.offset + ref.length;
    }
    out.append(statement.substr(copied));
    return out;
}

}  // namespace korvane::platform::sql
