// Texts the parser generates from a declaration: argument labels, usage, help and error reports.
#pragma once

#include <string>
#include <string_view>

#include "platform/cli/cli.hpp"

namespace korvane::platform::cli {

// "--name <VALUE>", "--name", "<NAME>" or "[NAME]": how messages and the usage name an argument.
std::string arg_label(const Arg& a);
// "error: <message>", the usage line and the pointer to --help.
std::string render_error(const Command& cmd, std::string_view bin, std::string_view message);
std::string invalid_value_message(const Arg& a, std::string_view value, const ValueError& e);

}  // namespace korvane::platform::cli
