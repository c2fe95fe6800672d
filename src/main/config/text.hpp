#pragma once

#include <string_view>

#include "platform/base/text.hpp"

// Small text helpers of the configuration code.
namespace korvane::config {

using text::is_blank;
using text::is_valid_utf8;
using text::trim_unicode_ws;

// Path equality component by component: repeated and trailing separators and inner "." components
// do not count, so "./a//b/" equals "./a/b"; a leading "." and a leading "/" do count.
bool same_path(std::string_view a, std::string_view b);

}  // namespace korvane::config
