// The ledger's maintenance passes as the service uses them (compaction, vacuum, age-based retention)
// and the background loops that run them. The passes themselves live with the compaction library;
// a build without it answers their routes 501 and its loops skip their ticks.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/async/async.hpp"
#include "platform/base/error.hpp"
#include "services/ledger/api_records.hpp"

namespace korvane::ledger {

class AppState;

struct CompactReport {
    std::uint64_t partitions_compacted = 0;
    std::uint64_t files_merged = 0;
    std::uint64_t files_written = 0;
    std::uint64_t checkpoints_written = 0;
    std::uint64_t log_files_deleted = 0;
};

// One compaction pass over the state's tables; `force` bypasses the idle gate. Records its outcome in
// the compact health. The caller holds the state's compaction lock.
platform::async::Task<Result<CompactReport>> compact_due(std::shared_ptr<AppState> state, bool force);

// Vacuums every table (real or dry) at the request's retention; fault-isolated per table.
platform::async::Task<Result<VacuumResponse>> vacuum_tables(std::shared_ptr<AppState> state, VacuumRequest request);

// One age-based retention sweep over the schemas that configure `retention_days`.
platform::async::Task<Result<TtlStats>> ttl_sweep(std::shared_ptr<AppState> state, bool dry_run);

// Whether this build carries the passes above; without them they fail Unsupported.
bool maintenance_available();

// The periodic compaction of a writable state: every `tick_secs` (1 when 0) a pass with the idle
// gate, skipped while another pass holds the compaction lock; ends on `shutdown`.
platform::async::Task<void> ledger_compact_task(std::shared_ptr<AppState> state,
                                                platform::async::BroadcastReceiver<int> shutdown);

// The periodic vacuum, retention and quarantine clean-up; ends on `shutdown`.
platform::async::Task<void> ledger_vacuum_task(std::shared_ptr<AppState> state,
                                               platform::async::BroadcastReceiver<int> shutdown);

}  // namespace korvane::ledger
