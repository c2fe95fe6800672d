// Configuration sections read on their own: a section record names its table key once, beside its
// declaration, and a managed service reads just that table out of a whole configuration text.
#pragma once

#include <optional>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/records/record.hpp"

namespace korvane::platform::config {

// The table key of a section record; specialised next to each section that a service reads alone.
template <class Section>
inline constexpr std::string_view section_key = {};

template <class Section>
concept KeyedSection = !section_key<Section>.empty();

// Reads one section out of a configuration text; every other top-level key is skipped unread. No
// value when the section is absent; the TOML reader's error on a bad text.
template <KeyedSection Section>
Result<std::optional<Section>> parse_section(std::string_view text) {
    KV_TRY(auto root, records::parse_toml(text));
    return records::read_toml_section<Section>(*root, section_key<Section>, text);
}

}  // namespace korvane::platform::config
