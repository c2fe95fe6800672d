#pragma once

#include <string>
#include <string_view>

#include "platform/config/section.hpp"

// Reading one section the way a configuration file reads it, for the section tests.
namespace korvane::platform::config::testing {

// The section, its default when the text does not name it, or the reader's error.
template <KeyedSection Section>
Result<Section> read_section(std::string_view text) {
    KV_TRY(auto section, parse_section<Section>(text));
    return section ? std::move(*section) : Section{};
}

// "ok", or the reader's own message: the last line of the framed TOML error.
template <KeyedSection Section>
std::string section_message(std::string_view text) {
    auto r = read_section<Section>(text);
    if (r) return "ok";
    std::string m = r.error().message();
    while (!m.empty() && m.back() == '\n') m.pop_back();
    return m.substr(m.rfind('\n') + 1);
}

}  // namespace korvane::platform::config::testing
