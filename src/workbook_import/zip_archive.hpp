// A read-only ZIP archive whose directory is checked against size and ratio limits before anything is inflated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace korvane::workbook_import {

struct ZipLimits {
    std::uint64_t max_entries = 65'536;
    std::uint64_t max_entry_bytes = 2ULL << 30;
    std::uint64_t max_total_bytes = 8ULL << 30;
    // Entries larger than this must not inflate by more than max_ratio.
    std::uint64_t ratio_floor_bytes = 1ULL << 20;
    std::uint64_t max_ratio = 200;
};

class ZipArchive {
public:
    // Fails with "opening workbook {}" when the file cannot be read and "opening xlsx zip archive" when it
    // is not a well-formed archive or its directory breaks a limit.
    static Result<ZipArchive> open(const std::filesystem::path& path, const ZipLimits& limits = {});

    bool has_entry(std::string_view name) const;
    // Streams the entry's inflated bytes in chunks of at most 8192; the sink returns false to stop early.
    // Missing or unreadable entries fail with "opening {} in {}".
    Status read_entry(std::string_view name, const std::function<bool(std::string_view)>& sink) const;

    const std::filesystem::path& path() const { return path_; }

private:
    struct Closer {
        void operator()(void* za) const;
    };
    std::filesystem::path path_;
    std::unique_ptr<void, Closer> zip_;
};

}  // namespace korvane::workbook_import
