#include "services/browse/core/filter.hpp"

#include <algorithm>
#include <array>

namespace korvane::browse {

namespace {

std::string folded_op(std::string_view op) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!op.empty() && blank(op.front())) op.remove_prefix(1);
    while (!op.empty() && blank(op.back())) op.remove_suffix(1);
    std::string out(op);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

constexpr std::array<std::string_view, 14> kCellmetaOps = {
    "bold",        "italic",       "tag_is",        "no_tag",       "fill_is",          "has_tag",         "no_comment",
    "formula_is",  "has_comment",  "row_has_tag",   "row_has_fill", "text_color_is",    "row_has_comment", "comment_contains",
};

}  // namespace

bool Filter::is_group() const {
    const std::string f = folded_op(op);
    return f == "and" || f == "or";
}

bool Filter::uses_cellmeta_op() const {
    if (is_group()) return std::ranges::any_of(filters, [](const Filter& f) { return f.uses_cellmeta_op(); });
    return is_cellmeta_filter_op(op);
}

bool is_cellmeta_filter_op(std::string_view op) {
    return std::ranges::find(kCellmetaOps, folded_op(op)) != kCellmetaOps.end();
}

}  // namespace korvane::browse
