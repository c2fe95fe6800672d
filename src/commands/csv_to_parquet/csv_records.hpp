// A small streaming CSV record reader and writer: double-quote quoting with doubled quotes, records
// ending at \n, \r\n or \r. Used where the converter needs whole records of its own (header
// reshaping, naming the line of a bad cell); bulk reading is the engine's.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"

namespace korvane::commands::csv_to_parquet {

class CsvRecordReader {
public:
    // A leading UTF-8 byte-order mark is skipped.
    static Result<CsvRecordReader> open(const std::filesystem::path& path, char delimiter);
    CsvRecordReader(CsvRecordReader&& o) noexcept;
    CsvRecordReader& operator=(CsvRecordReader&& o) noexcept;
    ~CsvRecordReader();

    // The next record, or nothing at the end of the input. A record may hold at most `kMaxRecordBytes`.
    Result<std::optional<std::vector<std::string>>> next();
    // The 1-based line where the record last returned begins.
    std::uint64_t line() const { return record_line_; }

    static constexpr std::size_t kMaxRecordBytes = 64u << 20;

private:
    CsvRecordReader(std::FILE* f, char delimiter) : file_(f), delimiter_(delimiter) {}
    int get();
    void unget(int c) { pending_ = c; }

    std::FILE* file_ = nullptr;
    char delimiter_;
    int pending_ = -2;
    std::uint64_t line_ = 1;
    std::uint64_t record_line_ = 0;
    bool first_ = true;
};

// Writes records with quotes only where a field needs them and "\n" after each.
class CsvRecordWriter {
public:
    CsvRecordWriter(std::FILE* f, char delimiter) : file_(f), delimiter_(delimiter) {}
    // Every record must have as many fields as the first one written.
    Status write(const std::vector<std::string>& record);
    Status flush();

private:
    std::FILE* file_;
    char delimiter_;
    std::optional<std::size_t> width_;
};

// A file in the system temporary directory, named ".tmp" and random characters, removed when dropped.
class TempFile {
public:
    static Result<TempFile> create();
    TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile();
    const std::filesystem::path& path() const { return path_; }

private:
    explicit TempFile(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

}  // namespace korvane::commands::csv_to_parquet
