// The row functions a conversion runs inside the SQL engine: strict cell reads, probes that watch text
// columns while they stream past, and the IP range columns. Each conversion registers its state and
// hands the engine small integer handles into it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/csv_to_parquet/ip_ranges.hpp"
#include "commands/csv_to_parquet/type_rules.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/context.hpp"
#include "type_inference/csv_column.hpp"
#include "type_inference/value_type.hpp"

namespace korvane::commands::csv_to_parquet {

// Flags a locale probe collects for one grouping convention; every one only ever turns on.
enum LocaleFlag : unsigned { kLocaleFail = 1, kLocaleUsed = 2, kLocaleDecisive = 4, kLocaleFraction = 8, kLocaleWide = 16 };

struct ColumnState {
    std::string name;
    type_inference::CsvColumnType type;  // what cells are read as
    // Probes, set while rows stream through the engine.
    bool probe_locale = false;
    std::atomic<unsigned> locale[3] = {0, 0, 0};
    const ColumnRule* rule = nullptr;
    std::atomic<bool> rule_failed{false};
    std::optional<type_inference::CsvColumnType> saved;  // the type to give back when the rule fails
    std::atomic<bool> saved_misfit{false};
    // The convention a promoted column is rewritten with.
    type_inference::NumberLocale chosen_locale = type_inference::NumberLocale::SpaceGrouped;
};

struct ConversionState {
    std::vector<std::unique_ptr<ColumnState>> columns;
    std::vector<std::unique_ptr<ColumnRule>> rules;
    std::optional<IpRangePlan> ip[2];
    std::atomic<std::uint64_t> skipped[2] = {0, 0};
};

// Registers the state for the lifetime of the returned guard; `id()` goes into handles.
class StateRegistration {
public:
    explicit StateRegistration(std::shared_ptr<ConversionState> state);
    ~StateRegistration();
    StateRegistration(const StateRegistration&) = delete;
    StateRegistration& operator=(const StateRegistration&) = delete;
    std::int64_t column_handle(std::size_t column) const { return (id_ << 24) | std::int64_t(column); }
    std::int64_t ip_handle(int family, int output) const { return (id_ << 24) | (1 << 20) | (family << 8) | output; }
    std::int64_t state_handle() const { return id_ << 24; }

private:
    std::int64_t id_;
};

// Registers every function once per process.
Status register_conversion_functions(platform::sql::QueryContext& ctx);

// The SQL function reading a cell of `type` (its first argument the cell, its second the handle).
std::string cell_function(const type_inference::CsvColumnType& type);

// Errors raised inside the engine start with this marker, so the converter knows to name the row.
inline constexpr std::string_view kCellErrorMarker = "csv cell: ";

// The message for a cell that does not fit its column's type, or nothing when it fits.
std::optional<std::string> cell_misfit(const ColumnState& column, std::string_view value);

// Reads one cell of a locale-grouped number column into normalized text.
std::optional<std::string> locale_text(const ColumnState& column, std::string_view value);

// Folds one probe reading of `value` into the column's flags.
void probe_cell(ColumnState& column, std::string_view value);

}  // namespace korvane::commands::csv_to_parquet
