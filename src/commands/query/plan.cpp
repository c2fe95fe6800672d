#include <algorithm>

#include "commands/query/query.hpp"
#include "platform/logging/logging.hpp"
#include "platform/sql/parse_tree.hpp"
#include "platform/sql/quote.hpp"
#include "platform/sql/sql_text.hpp"

namespace korvane::commands::query {

namespace sql = platform::sql;
using commands::query::QueryKind;

namespace {

// Every piece of user SQL sits on lines of its own, so a trailing line comment cannot swallow
// the text that follows it.
std::string from_frame(const Frame& frame) { return fmt::format("FROM (\n{}\n) AS t", frame.sql); }

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The parser's checks of one option piece: one select item, nothing that reads or adds rows.
Result<sql::SelectItemShape> check_piece_text(QueryContext& ctx, std::string_view expr) {
    // Each piece sits on lines of its own, so comments are harmless; what could close the
    // surrounding parentheses or add a statement is not.
    if (auto single = sql::check_single_expression(expr, {.allow_comments = true}); !single)
        return std::unexpected(sql::planning_error(
            fmt::format("expected one expression, got `{}` ({})", expr, single.error().message())));
    // The engine's parser decides what the text is: one select item, nothing that reads or adds rows.
    auto item = sql::check_select_item(ctx.connection(), expr);
    if (!item)
        return std::unexpected(sql::planning_error(
            fmt::format("expected one expression, got `{}` ({})", expr, item.error().message())));
    return *item;
}

// Plans `expr` as the one output column of a query over `frame`; the engine's error otherwise.
Status check_expression(QueryContext& ctx, const Frame& frame, std::string_view expr) {
    KV_TRY_VOID(check_piece_text(ctx, expr));
    KV_TRY(auto schema, ctx.describe(fmt::format("SELECT\n{}\n{}", expr, from_frame(frame))));
    if (schema.size() != 1) return std::unexpected(sql::planning_error(fmt::format("expected one expression, got `{}`", expr)));
    return {};
}

std::string join_lines(const std::vector<std::string>& items);

// Checks pieces as check_expression does each, with one plan for all of them when that plan says as
// much: every piece passes the parser, none expands a star (one column per piece) and none names its
// column (a later piece could read it, which alone it could not). Anything else, a failed plan
// included, goes through check_expression piece by piece, so errors and their order stay the same.
// `combined` is the statement of all pieces over the frame; its columns are returned when it was the
// plan that checked them.
// `columns`: how many columns the combined statement has when it passes; none: any number (a filter).
Result<std::optional<std::vector<Field>>> check_pieces(QueryContext& ctx, const Frame& frame,
                                                       const std::vector<std::string>& pieces,
                                                       const std::string& combined,
                                                       std::optional<std::size_t> columns) {
    bool together = !pieces.empty();
    for (const auto& p : pieces) {
        auto shape = check_piece_text(ctx, p);
        if (!shape || shape->has_star || (shape->has_alias && pieces.size() > 1)) {
            together = false;
            break;
        }
    }
    if (together) {
        auto schema = ctx.describe(combined);
        if (schema && (!columns || schema->size() == *columns)) return std::optional(std::move(*schema));
    }
    for (const auto& p : pieces) KV_TRY_VOID(check_expression(ctx, frame, p));
    return std::optional<std::vector<Field>>();
}

// check_pieces with the pieces side by side in one select list.
Status check_pieces_side_by_side(QueryContext& ctx, const Frame& frame, const std::vector<std::string>& pieces) {
    if (pieces.size() < 2) {
        for (const auto& p : pieces) KV_TRY_VOID(check_expression(ctx, frame, p));
        return {};
    }
    std::string combined = fmt::format("SELECT{}\n{}", join_lines(pieces), from_frame(frame));
    KV_TRY_VOID(check_pieces(ctx, frame, pieces, combined, pieces.size()));
    return {};
}

std::string join_lines(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ",\n";
        out += "\n" + items[i] + "\n";
    }
    return out;
}

Result<Frame> aggregate(QueryContext& ctx, const Frame& frame, const std::vector<std::string>& groups,
                        const std::vector<std::string>& aggregates) {
    std::vector<std::string> items = groups;
    items.insert(items.end(), aggregates.begin(), aggregates.end());
    std::string text = fmt::format("SELECT{}\n{}", join_lines(items), from_frame(frame));
    if (!groups.empty()) {
        text += "\nGROUP BY ";
        for (std::size_t i = 0; i < groups.size(); ++i) text += fmt::format("{}{}", i ? ", " : "", i + 1);
    }
    return make_frame(ctx, std::move(text));
}

const std::string kCount = "COUNT(1) AS cnt";

}  // namespace

// ---- aggregate and group-by lists ----

Result<std::string> parse_aggregate_item(QueryContext& ctx, const Frame& frame, std::string_view item) {
    item = trim(item);
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos)
        return std::unexpected(sql::planning_error("Use ';' to separate aggregate items"));
    std::string_view name = trim(item.substr(0, eq));
    std::string_view expr = trim(item.substr(eq + 1));
    KV_TRY_VOID(check_expression(ctx, frame, expr));
    KV_TRY(std::string alias, sql::quote_identifier(name));
    // The alias is quoted: checked alone, the expression holds for the item too.
    return fmt::format("{}\nAS {}", expr, alias);
}

Result<std::vector<std::string>> parse_aggregate_list(QueryContext& ctx, const Frame& frame,
                                                      const std::optional<std::string>& text) {
    std::vector<std::string> out;
    if (!text) return out;
    char sep = ';';
    if (text->find(';') == std::string::npos && text->find(',') != std::string::npos) {
        sep = ',';
        logging::warn(kLogTarget, "DEPRECATED: use ';' between aggregates, ',' will stop working in v1.0");
    }
    std::vector<std::string_view> pieces;
    std::string_view rest = *text;
    for (std::size_t pos = 0; pos <= rest.size();) {
        std::size_t end = rest.find(sep, pos);
        if (end == std::string_view::npos) end = rest.size();
        std::string_view piece = trim(rest.substr(pos, end - pos));
        if (!piece.empty()) pieces.push_back(piece);
        pos = end + 1;
    }
    // Every item named: their expressions are checked together; otherwise item by item, in order.
    std::vector<std::string> exprs;
    for (auto piece : pieces) {
        std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) break;
        exprs.emplace_back(trim(piece.substr(eq + 1)));
    }
    if (exprs.size() == pieces.size()) {
        KV_TRY_VOID(check_pieces_side_by_side(ctx, frame, exprs));
        for (auto piece : pieces) {
            std::size_t eq = piece.find('=');
            KV_TRY(std::string alias, sql::quote_identifier(trim(piece.substr(0, eq))));
            out.push_back(fmt::format("{}\nAS {}", trim(piece.substr(eq + 1)), alias));
        }
        return out;
    }
    for (auto piece : pieces) {
        KV_TRY(std::string item, parse_aggregate_item(ctx, frame, piece));
        out.push_back(std::move(item));
    }
    return out;
}

Result<std::string> parse_expression_piece(QueryContext& ctx, const Frame& frame, std::string_view piece) {
    piece = trim(piece);
    KV_TRY_VOID(check_expression(ctx, frame, piece));
    return std::string(piece);
}

namespace {

Result<std::vector<std::string>> parse_pieces(QueryContext& ctx, const Frame& frame, std::string_view text, char sep) {
    std::vector<std::string> out;
    for (std::size_t pos = 0; pos <= text.size();) {
        std::size_t end = text.find(sep, pos);
        if (end == std::string_view::npos) end = text.size();
        out.emplace_back(trim(text.substr(pos, end - pos)));
        pos = end + 1;
    }
    KV_TRY_VOID(check_pieces_side_by_side(ctx, frame, out));
    return out;
}

std::optional<std::string> joined(const std::optional<std::vector<std::string>>& values) {
    if (!values) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < values->size(); ++i) out += (i ? "," : "") + (*values)[i];
    return out;
}

}  // namespace

Result<std::vector<std::string>> parse_group_by_list(QueryContext& ctx, const Frame& frame,
                                                     const std::optional<std::string>& text) {
    if (!text) return std::vector<std::string>{};
    return parse_pieces(ctx, frame, *text, ',');
}

// ---- the plan by kind ----

namespace {

Result<Frame> distinct_frame(QueryContext& ctx, const Frame& frame, const commands::query::QueryArgs& args) {
    if (args.columns && !args.columns->empty()) {
        const auto& exprs = *args.columns;
        std::string text = fmt::format("SELECT DISTINCT{}\n{}", join_lines(exprs), from_frame(frame));
        // The plan that checks the columns together is the frame's own.
        KV_TRY(auto planned, check_pieces(ctx, frame, exprs, text, exprs.size()));
        if (planned) return Frame{std::move(text), std::move(*planned)};
        return make_frame(ctx, std::move(text));
    }
    return make_frame(ctx, fmt::format("SELECT DISTINCT * {}", from_frame(frame)));
}

}  // namespace

Result<Frame> build_query_plan(QueryContext& ctx, Frame frame, const commands::query::QueryArgs& args) {
    QueryKind kind = args.distinct ? QueryKind::Distinct : args.query_kind;
    switch (kind) {
        case QueryKind::Rows: return frame;
        case QueryKind::Count: return aggregate(ctx, frame, {}, {kCount});
        case QueryKind::Distinct: return distinct_frame(ctx, frame, args);
        case QueryKind::CountDistinct: {
            KV_TRY(Frame d, distinct_frame(ctx, frame, args));
            return aggregate(ctx, d, {}, {kCount});
        }
        case QueryKind::Aggregate: break;
    }
    if (args.inner_group_by && args.inner_aggregates) {
        KV_TRY(auto inner_groups, parse_pieces(ctx, frame, *args.inner_group_by, ';'));
        KV_TRY(auto inner_aggs, parse_aggregate_list(ctx, frame, args.inner_aggregates));
        KV_TRY(Frame inner, aggregate(ctx, frame, inner_groups, inner_aggs));
        KV_TRY(auto groups, parse_group_by_list(ctx, inner, joined(args.group_by)));
        auto aggs = parse_aggregate_list(ctx, inner, args.aggregates);
        if (!aggs) {
            if (!aggs.error().is(ErrorKind::Planning)) return std::unexpected(aggs.error());
            std::string msg = aggs.error().message();
            if (msg.starts_with(sql::kPlanningPrefix)) msg.erase(0, sql::kPlanningPrefix.size());
            return std::unexpected(sql::planning_error(
                fmt::format("Outer aggregate references column not produced by inner aggregation: {}", msg)));
        }
        return aggregate(ctx, inner, groups, *aggs);
    }
    KV_TRY(auto groups, parse_group_by_list(ctx, frame, joined(args.group_by)));
    KV_TRY(auto aggs, parse_aggregate_list(ctx, frame, args.aggregates));
    return aggregate(ctx, frame, groups, aggs);
}

// ---- input preparation ----

namespace {

struct ExplodeSpec {
    std::string column;
    std::string alias;
};

}  // namespace

Result<std::vector<FileContentFilter>> load_file_content_filters(const std::vector<std::string>& values,
                                                                 std::string_view default_action,
                                                                 std::string_view match_mode,
                                                                 const RunStores& stores) {
    return shared::load_file_content_filters(values, default_action, match_mode, stores, kLogTarget);
}

Result<Frame> prepare_input_frame(QueryContext& ctx, const RunStores& stores, Frame frame,
                                  const commands::query::QueryArgs& args) {
    const auto& common = args.common;
    if (common.where_expr) {
        std::string text = fmt::format("SELECT * {} WHERE\n{}\n", from_frame(frame), *common.where_expr);
        // A filter that plans needed no plan of its own.
        KV_TRY(auto planned, check_pieces(ctx, frame, {*common.where_expr}, text, std::nullopt));
        if (planned) {
            frame = Frame{std::move(text), std::move(*planned)};
        } else {
            KV_TRY(frame, make_frame(ctx, std::move(text)));
        }
    }
    KV_TRY(auto filters, load_file_content_filters(common.filter_by_file_contents, common.filter_action,
                                                   common.filter_match, stores));
    if (!filters.empty()) {
        KV_TRY(frame, apply_file_content_filters(ctx, std::move(frame), filters));
    }

    if (args.explode) {
        bool distinct = args.distinct || args.query_kind == QueryKind::Distinct;
        for (const auto& value : *args.explode) {
            ExplodeSpec spec;
            std::size_t eq = value.find('=');
            if (eq == std::string::npos) {
                spec.column = std::string(trim(value));
                spec.alias = spec.column + "_item";
                if (distinct)
                    return std::unexpected(
                        sql::planning_error("--explode requires explicit alias when query kind is distinct"));
            } else {
                spec.column = std::string(trim(std::string_view(value).substr(0, eq)));
                spec.alias = std::string(trim(std::string_view(value).substr(eq + 1)));
            }
            KV_TRY(std::string col_ref, sql::quote_identifier(spec.column));
            KV_TRY(std::string alias_ref, sql::quote_identifier(spec.alias));
            const Field* col = find_column(frame, spec.column);
            if (!col) {
                // The engine names the missing column in its own words.
                KV_TRY(frame, make_frame(ctx, fmt::format("SELECT UNNEST({}) {}", col_ref, from_frame(frame))));
                continue;
            }
            if (!col->list_of_text)
                logging::warn(kLogTarget,
                              fmt::format("--explode column {} is not List<Utf8> ({})", spec.column, col->type));
            bool keep_list =
                args.columns && std::find(args.columns->begin(), args.columns->end(), spec.column) != args.columns->end();
            std::vector<std::string> items;
            for (const auto& f : frame.schema) {
                KV_TRY(std::string ref, sql::quote_identifier(f.name));
                if (f.name == spec.column)
                    // A NULL list stays as one row with a NULL element.
                    items.push_back(fmt::format("UNNEST(CASE WHEN {0} IS NULL THEN [NULL] ELSE {0} END) AS {1}", ref,
                                                alias_ref));
                else
                    items.push_back(ref);
            }
            if (keep_list) items.push_back(fmt::format("{0} AS {0}", col_ref));
            KV_TRY(frame, make_frame(ctx, fmt::format("SELECT{}\n{}", join_lines(items), from_frame(frame))));
        }
    }

    if (!(common.select.size() == 1 && common.select[0] == "*")) {
        std::string text = fmt::format("SELECT{}\n{}", join_lines(common.select), from_frame(frame));
        KV_TRY(auto planned, check_pieces(ctx, frame, common.select, text, common.select.size()));
        if (planned) {
            frame = Frame{std::move(text), std::move(*planned)};
        } else {
            KV_TRY(frame, make_frame(ctx, std::move(text)));
        }
    }
    return frame;
}

// ---- SQL mode ----

Result<Frame> run_sql_query(QueryContext& ctx, RunStores& stores, std::string_view text, std::string_view input_path,
                            std::uint64_t concurrency, const commands::query::QueryArgs& args) {
    KV_TRY(Frame table, build_input_listing_table(ctx, stores, input_path, concurrency, args.non_recursive));
    const auto& common = args.common;
    if (!common.filter_by_file_contents.empty()) {
        KV_TRY(auto filters, load_file_content_filters(common.filter_by_file_contents, common.filter_action,
                                                       common.filter_match, stores));
        if (!filters.empty()) {
        KV_TRY(table, apply_file_content_filters(ctx, std::move(table), filters));
    }
    }
    KV_TRY_VOID(ctx.register_view_as("input", table.sql));
    std::string statement;
    for (std::size_t pos = 0;;) {
        std::size_t at = text.find("@INPUT", pos);
        if (at == std::string_view::npos) {
            statement.append(text.substr(pos));
            break;
        }
        statement.append(text.substr(pos, at - pos));
        statement += "input";
        pos = at + 6;
    }
    // The statement is later nested in COPY: a trailing terminator would end it early.
    while (!statement.empty() && (std::isspace(static_cast<unsigned char>(statement.back())) || statement.back() == ';'))
        statement.pop_back();
    return make_frame(ctx, std::move(statement));
}

}  // namespace korvane::commands::query
