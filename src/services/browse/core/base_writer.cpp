#include "services/browse/core/base_writer.hpp"

#include <fcntl.h>

#include "platform/fs/fs.hpp"
#include "platform/sql/quote.hpp"

namespace korvane::browse {

namespace env = platform::env;

std::filesystem::path base_temp_path(const std::filesystem::path& target) {
    auto p = target;
    p.replace_extension("parquet.tmp");
    return p;
}

Result<std::uint64_t> write_base_file(env::Env& os, platform::sql::Connection& conn, std::string_view select_sql,
                                      const std::filesystem::path& target) {
    const auto tmp = base_temp_path(target);
    os.unlink(tmp.c_str());
    auto lit = platform::sql::quote_literal(tmp.string());
    if (!lit) return fail("base write: " + lit.error().chain_text());
    auto copied = conn.query(fmt::format("COPY (\n{}\n) TO {} (FORMAT PARQUET, COMPRESSION ZSTD, COMPRESSION_LEVEL 1)", select_sql, *lit));
    if (!copied) {
        os.unlink(tmp.c_str());
        return fail("base write: " + copied.error().chain_text());
    }
    const std::uint64_t rows = copied->rows_changed();
    int fd = os.open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
        int err = errno;
        os.unlink(tmp.c_str());
        return fail("fsync: " + env::os_error(err).message());
    }
    {
        env::File f(os, fd);
        if (os.fsync(fd) != 0) {
            int err = errno;
            f.reset();
            os.unlink(tmp.c_str());
            return fail("fsync: " + env::os_error(err).message());
        }
    }
    if (os.rename(tmp.c_str(), target.c_str()) != 0) return fail("activating new base: " + env::os_error(errno).message());
    if (auto s = platform::fs::sync_directory(target.parent_path(), os); !s) return fail("activating new base: " + s.error().chain_text());
    return rows;
}

}  // namespace korvane::browse
