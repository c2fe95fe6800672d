// The CSV profiler ("data discovery"): per column the inferred type or the values that break it, null
// and placeholder counts, samples and numeric extremes, read line by line without converting.
// Depends on platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/error.hpp"
#include "type_inference/value_type.hpp"

namespace korvane::type_inference {

struct Violation {
    std::uint64_t row = 0;
    std::string column;
    std::string expected;
    std::string value;
    std::string text() const;
};

struct ColumnProfile {
    std::string name;
    std::size_t index = 0;
    type_inference::InferredType type = type_inference::InferredType::null();
    std::uint64_t nulls = 0, empties = 0, total = 0;
    std::vector<std::string> samples;
    std::optional<std::string> min, max;
    std::vector<Violation> violations;
};

struct CsvProfile {
    std::string file;
    std::uint64_t size_bytes = 0;
    std::uint64_t rows = 0;
    std::size_t column_count = 0;
    std::vector<ColumnProfile> columns;

    nlohmann::ordered_json to_json() const;
};

// Fields of one line: a double quote toggles quoting and is dropped; no escapes.
std::vector<std::string> split_csv_line(std::string_view line, char delimiter);

// `row_limit` absent: 10,000 lines.
Result<CsvProfile> profile_csv(const std::string& path, char delimiter, bool has_header,
                               std::optional<std::uint64_t> row_limit);

std::string render_discovery_report(const CsvProfile& profile);

}  // namespace korvane::type_inference
