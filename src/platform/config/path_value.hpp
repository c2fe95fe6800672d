#pragma once

#include <filesystem>

#include "platform/records/record.hpp"

// File-system paths in configuration records: read from a string, named "path string" in messages.
template <>
struct korvane::platform::records::Codec<std::filesystem::path> {
    static ReadResult<void> read(Source& s, std::filesystem::path& out, const Hints&) {
        auto tok = s.peek();
        if (!tok) return std::unexpected(tok.error());
        if (*tok != Token::string) return std::unexpected(s.invalid_type("path string"));
        auto str = s.take_string();
        if (!str) return std::unexpected(str.error());
        out = std::move(*str);
        return {};
    }
    static void write(Sink& k, const std::filesystem::path& v) { k.string(v.string()); }
};
