#pragma once

#include <optional>
#include <string_view>

#include "platform/base/error.hpp"

namespace korvane::cli {

// The top-level usage text, printed exactly as stored (ends with an empty line).
std::string_view usage_text();
// The fixed help of `serve`.
std::string_view serve_help_text();

// Answers `korvane help <topic>` (and `serve -h`): most topics go to the command's own option
// parser, which prints its help and ends the process; the rest print a fixed text.
Status print_command_help(std::optional<std::string_view> topic);

}  // namespace korvane::cli
