// The ledger's filter language: `field:op:value` clauses, "|" between alternatives and "," between
// groups that must all hold. A parsed Predicate becomes the SQL condition of a table, and prunes
// files and buffered slots by their partition values and add-action statistics.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.hpp"
#include "services/ledger/delta_log.hpp"
#include "services/ledger/file_stats.hpp"

namespace korvane::ledger {

enum class CompareOp { Eq, Ne, Gt, Gte, Lt, Lte };

using FilterValue = std::variant<bool, std::int64_t, double, std::string>;

// The text a value is compared as against a partition text: "true"/"false", decimal integers,
// floats in plain decimal without exponent ("5" for 5.0, "NaN", "inf", "-inf"), texts as they are.
std::string canonical_text(const FilterValue& v);

// One value of a clause: "true"/"false", then a signed 64-bit integer, then a float, then text
// stripped of surrounding ' and then " characters.
FilterValue parse_filter_value(std::string_view text);
// The value of "in"/"notin": optional brackets, items split at ";", blanks dropped.
std::vector<FilterValue> parse_in_list(std::string_view text);

using PartitionValues = std::map<std::string, std::string>;

// A column of the table a condition is built for: its SQL expression and type.
struct SqlColumn {
    std::string expr;
    ColumnType type = ColumnType::utf8;
};
// Finds the column a clause's field names; nothing when the table has no such column.
using SqlColumnLookup = std::function<std::optional<SqlColumn>(std::string_view field)>;

// The column a field names among `columns`: the exact name first, then the field read as an
// identifier (unquoted folded to lower case, a double-quoted one as written), matched exactly and
// then without regard to ASCII case, as the engine matches identifiers.
std::optional<std::string> resolve_filter_column(std::string_view field, const std::map<std::string, ColumnType>& columns);

struct Simplified;

struct Predicate {
    struct Compare {
        std::string field;
        CompareOp op = CompareOp::Eq;
        FilterValue value;
    };
    struct In {
        std::string field;
        std::vector<FilterValue> values;
        bool negated = false;
    };
    struct IsNull {
        std::string field;
        bool negated = false;
    };
    struct Contains {
        std::string field;
        std::string pattern;
    };
    // At least two members each.
    struct And {
        std::vector<Predicate> members;
    };
    struct Or {
        std::vector<Predicate> members;
    };
    std::variant<Compare, In, IsNull, Contains, And, Or> node;

    // The SQL condition over a table whose columns `lookup` finds. Values are quoted literals; a
    // column the table lacks reads as NULL. Text columns compare with a number or boolean as its
    // canonical text, and other columns with a text through their text form, so no row can fail
    // a cast.
    Result<std::string> to_sql(const SqlColumnLookup& lookup) const;

    // What remains of the predicate for a file or slot with these partition values.
    Simplified simplify_with_partitions(const PartitionValues& partitions) const;

    // False only when the partition values or the statistics prove that no row can match.
    bool may_match(const PartitionValues& partitions, const FileStats* stats) const;

    // Whether any clause names `field` (exact bytes), whatever its operator.
    bool references_field(std::string_view field) const;

    friend bool operator==(const Predicate& a, const Predicate& b);
};

struct Simplified {
    enum class Kind { Always, Never, Residual };
    Kind kind = Kind::Always;
    std::optional<Predicate> residual;  // set exactly for Residual

    static Simplified always() { return {Kind::Always, std::nullopt}; }
    static Simplified never() { return {Kind::Never, std::nullopt}; }
    static Simplified of(Predicate p) { return {Kind::Residual, std::move(p)}; }
};

struct FilterError {
    enum class Kind { Malformed, BadOperator };
    Kind kind = Kind::Malformed;
    std::string clause;
    std::string op;

    std::string message() const;
};

// Nothing when the text holds no clause at all.
std::expected<std::optional<Predicate>, FilterError> parse_filter_clauses(std::string_view text);

}  // namespace korvane::ledger
