// What the data commands share: the options `query` and `export` both take, their version text and
// processing modes. Depends on platform/cli and platform/base only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/cli/option_set.hpp"

namespace korvane::commands::shared {

// The version the data commands answer to -V/--version.
inline constexpr std::string_view kDataCommandVersion = "0.8.2";

enum class ProcessingMode { Global, FileByFile };
inline constexpr std::array<std::string_view, 2> kProcessingModeWords{"global", "file-by-file"};

// The options `query` and `export` share, in declaration order.
struct CommonArgs {
    std::string input_path;
    std::string output_path;
    ProcessingMode mode = ProcessingMode::Global;
    std::uint64_t concurrency = 0;
    bool preserve_input_dirs = false;
    std::vector<std::string> select{"*"};
    std::optional<std::string> where_expr;
    std::optional<std::vector<std::string>> partition_by;
    std::optional<std::uint32_t> hash_buckets;
    std::optional<std::vector<std::string>> hash_partition_on;
    std::optional<std::uint64_t> split_into;
    std::string aws_region{"us-west-2"};
    std::optional<std::string> gcp_service_account;
    std::optional<std::string> aws_profile;
    std::optional<std::string> filter_file_aws_region;
    std::optional<std::string> filter_file_aws_profile;
    bool silent = false;
    std::optional<std::string> log_file;
    std::vector<std::string> filter_by_file_contents;
    std::string filter_action{"exclude"};
    std::string filter_match{"substring"};
    std::optional<std::uint64_t> limit;
};

// Adds the 22 shared options and their group "CommonArgs" to `cmd`.
void declare_common_args(platform::cli::Command& cmd);
Result<CommonArgs> read_common_args(const platform::cli::Matches& m);

}  // namespace korvane::commands::shared
