#include "services/api/parquet_files.hpp"

#include <algorithm>
#include <system_error>

#include <boost/algorithm/string/predicate.hpp>

#include "platform/logging/logging.hpp"
#include "platform/sql/context.hpp"

namespace korvane::api {

namespace fs = std::filesystem;

namespace {

bool has_parquet_extension(const fs::path& p) {
    auto name = p.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "..") return false;
    return boost::algorithm::iequals(std::string_view(name).substr(dot + 1), "parquet");
}

std::string text_of(const fs::path& p) { return p.string(); }

struct FileStats {
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
};

Result<FileStats> parquet_file_stats(const fs::path& p) {
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    if (ec) return std::unexpected(Error(ErrorKind::Io, "stat " + text_of(p) + ": " + ec.message()));
    KV_TRY(auto rows, platform::sql::local_parquet_row_count(p.string()));
    return FileStats{static_cast<std::uint64_t>(std::max<std::int64_t>(rows, 0)), size};
}

}  // namespace

bool is_private_research_path(const fs::path& path) {
    for (const auto& part : path) {
        if (boost::algorithm::iequals(part.string(), ".korvane-research")) return true;
    }
    return false;
}

Result<ParquetFileSet> collect_parquet_files(const fs::path& path, std::uint64_t row_budget, std::uint64_t max_files) {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (ec) return std::unexpected(Error(ErrorKind::NotFound, text_of(path) + ": " + ec.message()));
    if (is_private_research_path(canonical)) {
        return std::unexpected(Error::permission_denied("research storage requires an authorized artifact reference"));
    }
    if (row_budget == 0 || max_files == 0) {
        return std::unexpected(Error::invalid_input("row_budget and max_files must both be > 0"));
    }
    auto st = fs::status(path, ec);
    if (ec) {
        return std::unexpected(Error("stat " + text_of(path), Error(ErrorKind::Io, ec.message())));
    }

    ParquetFileSet out;
    if (fs::is_regular_file(st)) {
        if (!has_parquet_extension(path)) return std::unexpected(Error::invalid_input("not a .parquet file: " + text_of(path)));
        KV_TRY(auto stats, parquet_file_stats(path));
        out.files.push_back(text_of(path));
        out.total_rows = stats.rows;
        out.total_bytes = stats.bytes;
        return out;
    }

    std::vector<fs::path> stack{path};
    while (!stack.empty()) {
        fs::path dir = std::move(stack.back());
        stack.pop_back();
        std::vector<fs::directory_entry> entries;
        fs::directory_iterator it(dir, ec);
        if (ec) return std::unexpected(Error("read_dir " + text_of(dir), Error(ErrorKind::Io, ec.message())));
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            entries.push_back(*it);
        }
        if (ec) return std::unexpected(Error("read_dir " + text_of(dir), Error(ErrorKind::Io, ec.message())));
        std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            return a.path().filename().native() < b.path().filename().native();
        });
        for (const auto& e : entries) {
            const auto name = e.path().filename().native();
            if (!name.empty() && name.front() == '.') continue;
            std::error_code lec;
            auto ls = e.symlink_status(lec);
            if (lec || fs::is_symlink(ls)) continue;
            if (fs::is_directory(ls)) {
                stack.push_back(e.path());
                continue;
            }
            if (!fs::is_regular_file(ls) || !has_parquet_extension(e.path())) continue;
            auto stats = parquet_file_stats(e.path());
            if (!stats) {
                logging::warn("korvane::services::api::query", "skipping unreadable parquet",
                              {{"file", text_of(e.path())}, {"error", stats.error().chain_text()}});
                continue;
            }
            out.total_rows += stats->rows;
            out.total_bytes += stats->bytes;
            out.files.push_back(text_of(e.path()));
            if (out.total_rows >= row_budget || out.files.size() >= max_files) {
                out.cap_applied = true;
                return out;
            }
        }
    }
    return out;
}

}  // namespace korvane::api
