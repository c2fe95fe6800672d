// Stand-ins for the compaction library's passes: a build without it refuses them plainly.
#include "services/ledger/maintenance.hpp"

#include <fmt/format.h>

namespace korvane::ledger {

namespace async = platform::async;

namespace {
Error missing(std::string_view what) {
    return Error::unsupported(fmt::format("{} is not available in this build of the ledger", what));
}
}  // namespace

bool maintenance_available() { return false; }

async::Task<Result<CompactReport>> compact_due(std::shared_ptr<AppState>, bool) {
    co_return std::unexpected(missing("compaction"));
}

async::Task<Result<VacuumResponse>> vacuum_tables(std::shared_ptr<AppState>, VacuumRequest) {
    co_return std::unexpected(missing("vacuum"));
}

async::Task<Result<TtlStats>> ttl_sweep(std::shared_ptr<AppState>, bool) {
    co_return std::unexpected(missing("the retention sweep"));
}

}  // namespace korvane::ledger
