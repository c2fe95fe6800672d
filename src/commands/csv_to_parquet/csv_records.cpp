#include "commands/csv_to_parquet/csv_records.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace korvane::commands::csv_to_parquet {

namespace stdfs = std::filesystem;

Result<CsvRecordReader> CsvRecordReader::open(const stdfs::path& path, char delimiter) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return failf("{}: {}", path.string(), std::strerror(errno));
    std::setvbuf(f, nullptr, _IOFBF, 8192);
    return CsvRecordReader(f, delimiter);
}

CsvRecordReader::CsvRecordReader(CsvRecordReader&& o) noexcept
    : file_(o.file_), delimiter_(o.delimiter_), pending_(o.pending_), line_(o.line_), record_line_(o.record_line_),
      first_(o.first_) {
    o.file_ = nullptr;
}

CsvRecordReader& CsvRecordReader::operator=(CsvRecordReader&& o) noexcept {
    if (this != &o) {
        if (file_) std::fclose(file_);
        file_ = o.file_;
        o.file_ = nullptr;
        delimiter_ = o.delimiter_;
        pending_ = o.pending_;
        line_ = o.line_;
        record_line_ = o.record_line_;
        first_ = o.first_;
    }
    return *this;
}

CsvRecordReader::~CsvRecordReader() {
    if (file_) std::fclose(file_);
}

int CsvRecordReader::get() {
    if (pending_ != -2) {
        int c = pending_;
        pending_ = -2;
        return c;
    }
    return std::getc(file_);
}

Result<std::optional<std::vector<std::string>>> CsvRecordReader::next() {
    if (first_) {
        first_ = false;
        unsigned char bom[3];
        if (!(std::fread(bom, 1, 3, file_) == 3 && bom[0] == 0xEF && bom[1] == 0xBB && bom[2] == 0xBF))
            std::fseek(file_, 0, SEEK_SET);
    }
    int c = get();
    if (c == EOF) {
        if (std::ferror(file_)) return failf("read error: {}", std::strerror(errno));
        return std::optional<std::vector<std::string>>();
    }
    record_line_ = line_;
    std::vector<std::string> fields(1);
    std::size_t bytes = 0;
    bool quoted = false;
    while (true) {
        if (c == EOF) {
            if (std::ferror(file_)) return failf("read error: {}", std::strerror(errno));
            if (quoted) return failf("line {}: a quoted field is never closed", record_line_);
            break;
        }
        if (++bytes > kMaxRecordBytes)
            return failf("line {}: record exceeds {} bytes", record_line_, kMaxRecordBytes);
        char ch = char(c);
        if (quoted) {
            if (ch == '"') {
                int d = get();
                if (d == '"') {
                    fields.back() += '"';
                } else {
                    quoted = false;
                    c = d;
                    continue;
                }
            } else {
                if (ch == '\n') ++line_;
                if (ch == '\r') {
                    int d = get();
                    if (d != '\n') ++line_;
                    if (d != EOF) unget(d);
                }
                fields.back() += ch;
            }
        } else if (ch == '"' && fields.back().empty()) {
            quoted = true;
        } else if (ch == delimiter_) {
            fields.emplace_back();
        } else if (ch == '\n') {
            ++line_;
            break;
        } else if (ch == '\r') {
            int d = get();
            if (d != '\n' && d != EOF) unget(d);
            ++line_;
            break;
        } else {
            fields.back() += ch;
        }
        c = get();
    }
    return std::optional<std::vector<std::string>>(std::move(fields));
}

Status CsvRecordWriter::write(const std::vector<std::string>& record) {
    if (!width_) width_ = record.size();
    if (record.size() != *width_)
        return failf("found record with {} fields, but the previous record has {} fields", record.size(), *width_);
    std::string line;
    for (std::size_t i = 0; i < record.size(); ++i) {
        if (i) line += delimiter_;
        const std::string& f = record[i];
        bool quote = f.find_first_of(std::string{delimiter_, '"', '\r', '\n'}) != std::string::npos ||
                     (record.size() == 1 && f.empty());
        if (!quote) {
            line += f;
            continue;
        }
        line += '"';
        for (char ch : f) {
            if (ch == '"') line += '"';
            line += ch;
        }
        line += '"';
    }
    line += '\n';
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) return failf("write: {}", std::strerror(errno));
    return {};
}

Status CsvRecordWriter::flush() {
    if (std::fflush(file_) != 0) return failf("flush: {}", std::strerror(errno));
    return {};
}

Result<TempFile> TempFile::create() {
    std::error_code ec;
    stdfs::path dir = stdfs::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string tmpl = (dir / ".tmpXXXXXX").string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return failf("{}: {}", tmpl, std::strerror(errno));
    ::close(fd);
    return TempFile(stdfs::path(tmpl));
}

TempFile::~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace korvane::commands::csv_to_parquet
