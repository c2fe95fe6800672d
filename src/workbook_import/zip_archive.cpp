#include "workbook_import/zip_archive.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

namespace korvane::workbook_import {

namespace {

zip_t* as_zip(void* p) { return static_cast<zip_t*>(p); }

Error zip_error_of(int code) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    Error e(ErrorKind::InvalidInput, zip_error_strerror(&err));
    zip_error_fini(&err);
    return e;
}

}  // namespace

void ZipArchive::Closer::operator()(void* za) const {
    if (za) zip_discard(as_zip(za));
}

Result<ZipArchive> ZipArchive::open(const std::filesystem::path& path, const ZipLimits& limits) {
    const std::string shown = path.string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error(ErrorKind::Io, std::strerror(errno)).context(fmt::format("opening workbook {}", shown)));
    int code = 0;
    zip_t* za = zip_fdopen(fd, ZIP_RDONLY, &code);
    if (!za) {
        ::close(fd);
        return std::unexpected(zip_error_of(code).context("opening xlsx zip archive"));
    }
    ZipArchive archive;
    archive.path_ = path;
    archive.zip_.reset(za);

    auto refuse = [&](std::string why) {
        return std::unexpected(Error(ErrorKind::InvalidInput, std::move(why)).context("opening xlsx zip archive"));
    };
    const zip_int64_t count = zip_get_num_entries(za, 0);
    if (count < 0 || static_cast<std::uint64_t>(count) > limits.max_entries)
        return refuse(fmt::format("archive holds {} entries; at most {} are read", count, limits.max_entries));
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0)
            return refuse(zip_error_strerror(zip_get_error(za)));
        if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE)) return refuse("entry without sizes");
        const char* name = (st.valid & ZIP_STAT_NAME) ? st.name : "?";
        if (st.size > limits.max_entry_bytes)
            return refuse(fmt::format("entry {} inflates to {} bytes; the limit is {}", name, st.size, limits.max_entry_bytes));
        total += st.size;
        if (total > limits.max_total_bytes)
            return refuse(fmt::format("entries inflate to more than {} bytes", limits.max_total_bytes));
        if (st.size > limits.ratio_floor_bytes && st.size / std::max<zip_uint64_t>(st.comp_size, 1) > limits.max_ratio)
            return refuse(fmt::format("entry {} inflates {} bytes to {} (ratio above {}): refused as a zip bomb", name,
                                      st.comp_size, st.size, limits.max_ratio));
    }
    return archive;
}

bool ZipArchive::has_entry(std::string_view name) const {
    return zip_name_locate(as_zip(zip_.get()), std::string(name).c_str(), 0) >= 0;
}

Status ZipArchive::read_entry(std::string_view name, const std::function<bool(std::string_view)>& sink) const {
    zip_t* za = as_zip(zip_.get());
    const std::string entry(name);
    auto ctx = [&] { return fmt::format("opening {} in {}", entry, path_.string()); };
    const zip_int64_t index = zip_name_locate(za, entry.c_str(), 0);
    if (index < 0) return std::unexpected(Error(ErrorKind::InvalidInput, "file not found").context(ctx()));
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(index), 0, &st) != 0)
        return std::unexpected(Error(ErrorKind::InvalidInput, zip_error_strerror(zip_get_error(za))).context(ctx()));
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(index), 0);
    if (!f) return std::unexpected(Error(ErrorKind::InvalidInput, zip_error_strerror(zip_get_error(za))).context(ctx()));
    std::array<char, 8192> buf;
    std::uint64_t seen = 0;
    Status result;
    for (;;) {
        const zip_int64_t n = zip_fread(f, buf.data(), buf.size());
        if (n < 0) {
            result = std::unexpected(Error(ErrorKind::InvalidInput, zip_error_strerror(zip_file_get_error(f)))
                                         .context(fmt::format("reading {} in {}", entry, path_.string())));
            break;
        }
        if (n == 0) break;
        // The directory's size was checked against the limits; never inflate past it.
        seen += static_cast<std::uint64_t>(n);
        if (seen > st.size) {
            result = std::unexpected(Error(ErrorKind::InvalidInput, "entry inflates past its recorded size")
                                         .context(fmt::format("reading {} in {}", entry, path_.string())));
            break;
        }
        if (!sink(std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
    }
    zip_fclose(f);
    return result;
}

}  // namespace korvane::workbook_import
