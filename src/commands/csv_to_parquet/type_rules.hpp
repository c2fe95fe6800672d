// Import type rules during a conversion: which columns are read as text, whether their values keep
// fitting the rule, and which ones go back to their ordinary type afterwards.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands/csv_to_parquet/args.hpp"
#include "platform/base/error.hpp"

namespace korvane::commands::csv_to_parquet {

// Lower-cased (full Unicode), letters and digits kept, other runs between them one space.
std::string normalize_header(std::string_view header);

// A user pattern searched (unanchored) in a text; backtracking is bounded in time, so a pathological
// pattern fails to match instead of stalling the conversion.
class ValuePattern {
public:
    static Result<ValuePattern> compile(std::string_view pattern);
    bool search(std::string_view text) const;

private:
    struct Impl;
    std::shared_ptr<const Impl> impl_;
};

bool rule_matches_column(const ImportTypeRule& rule, std::string_view header);
bool rule_matches_value(const ImportTypeRule& rule, std::string_view value);
// With a compiled value pattern: the trimmed value contains a match.
bool matches_value_pattern(const ValuePattern& pattern, std::string_view value);

// The rule chosen for one column.
struct ColumnRule {
    ImportTypeRule rule;
    std::optional<ValuePattern> pattern;
    // Whether one value fits the rule.
    bool fits(std::string_view value) const;
};

// The rule with the greatest priority among enabled "text" rules matching `header`; on ties the later one.
const ImportTypeRule* choose_text_rule(const std::vector<ImportTypeRule>& rules, std::string_view header);

}  // namespace korvane::commands::csv_to_parquet
