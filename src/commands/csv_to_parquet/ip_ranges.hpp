// IPv4 and IPv6 range columns: the user names the columns that hold a range (CIDR, address with
// subnet, or start and end) and the converter appends the range's first and last address, prefix
// length and size.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/csv_to_parquet/args.hpp"
#include "platform/base/error.hpp"

namespace korvane::commands::csv_to_parquet {

enum class IpFamily { V4, V6 };
enum class IpSourceMode { AddressSubnet, StartEnd, Cidr };

struct IpRangePlan {
    IpFamily family;
    IpSourceMode mode;
    std::size_t first_column;
    std::optional<std::size_t> second_column;
    std::string first_name, second_name;  // schema names of the source columns, for messages
    std::vector<std::string> generated;   // 4 (IPv4) or 7 (IPv6) names
    bool skip_invalid_rows = false;
};

// Checks the family's options against the reader schema's column names; no option set gives no plan.
Result<std::optional<IpRangePlan>> plan_ip_columns(IpFamily family, const CsvToParquetArgs& args,
                                                   const std::vector<std::string>& columns);
// Adds the plan's generated names to `taken`, refusing a name already there.
Status append_ip_fields(const IpRangePlan& plan, std::set<std::string>& taken);

using U128 = unsigned __int128;

struct IpRange {
    U128 first = 0, last = 0;
    std::optional<unsigned> prefix;
};

// The range of one row; `row` is the 1-based row number used in messages. Null cells arrive as nullopt.
Result<IpRange> ip_row_range(const IpRangePlan& plan, std::size_t row, const std::optional<std::string_view>& a,
                             const std::optional<std::string_view>& b);
// The range checks made while building the columns (end before start; the whole IPv6 space).
Status check_ip_range_for_columns(const IpRangePlan& plan, const IpRange& r);

std::optional<std::uint32_t> parse_ipv4(std::string_view text);
std::optional<U128> parse_ipv6(std::string_view text);
Result<unsigned> parse_ipv4_prefix(std::string_view text, std::size_t row, std::string_view label);
Result<unsigned> parse_ipv6_prefix(std::string_view text, std::size_t row, std::string_view label);
std::optional<unsigned> ipv4_range_prefix(std::uint32_t first, std::uint32_t last);
std::optional<unsigned> ipv6_range_prefix(U128 first, U128 last);

}  // namespace korvane::commands::csv_to_parquet
