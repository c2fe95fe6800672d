// Option sets of the data and tool commands: each declares its options once on a platform::cli
// Command and reads a successful parse back into a plain record. Depends on platform/cli and
// platform/base only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/cli/cli.hpp"

namespace korvane::options {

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

// The machine's logical processor count as decimal text, read once per process.
const std::string& logical_processor_count_text();

// Adds the 22 shared options and their group "CommonArgs" to `cmd`.
void declare_common_args(platform::cli::Command& cmd);
Result<CommonArgs> read_common_args(const platform::cli::Matches& m);

// ---- helpers shared by the option sets ----

// A declared enumeration word read back as the enum member at the word's index.
template <class E, std::size_t N>
Result<E> read_word(const platform::cli::Matches& m, std::string_view id, const std::array<std::string_view, N>& words) {
    KV_TRY(std::string w, m.get_required<std::string>(id));
    for (std::size_t i = 0; i < N; ++i)
        if (words[i] == w) return static_cast<E>(i);
    return failf("Mismatch between definition and access of `{}`. Unknown word {}", id, w);
}

template <std::size_t N>
platform::cli::ValueParser words_parser(const std::array<std::string_view, N>& words) {
    std::vector<platform::cli::PossibleValue> pv;
    for (std::string_view w : words) pv.push_back({std::string(w), {}});
    return platform::cli::ValueParser::one_of(std::move(pv));
}

// Parses `words` with a command's declaration and reader; help, version and errors end the process.
template <class T>
T parse_or_exit(std::expected<T, platform::cli::Exit> r) {
    return platform::cli::value_or_exit(std::move(r));
}

}  // namespace korvane::options
