// Rows query latency of the ledger over a generated table: events written through the ledger's
// own buffer and flush into Parquet parts and their Delta log, then rows queries of limit 300
// timed one after another.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "services/ledger/query.hpp"

using namespace korvane;
using namespace korvane::ledger;
namespace async = platform::async;
using platform::json::Value;

namespace {

constexpr std::int64_t kStart = 1714521600000;  // 2024-05-01T00:00:00Z
constexpr std::int64_t kDayMs = 86400000;
const char* kKinds[] = {"view", "click", "buy", "signup", "login", "logout", "share", "error"};

std::string date_text(std::int64_t ts) {
    auto days = std::chrono::sys_days(std::chrono::days(ts / kDayMs));
    std::chrono::year_month_day ymd(days);
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: ledger_query_bench <data_root> <events> [reps]\n");
        return 2;
    }
    const std::string root = argv[1];
    const std::int64_t total = std::atoll(argv[2]);
    const int reps = argc > 3 ? std::atoi(argv[3]) : 30;
    const std::int64_t chunk = 500000;
    const std::int64_t step_ms = std::max<std::int64_t>(1, 10 * kDayMs / std::max<std::int64_t>(total, 1));

    LedgerSettings s;
    s.bind = "127.0.0.1:0";
    s.data_root = root;
    s.num_buckets = 4;
    s.default_limit = 300;
    s.max_limit = 5000;
    s.quarantine.root = std::string(root) + "/quarantine";
    s.flush.max_buffer_bytes = 1ull << 32;
    LedgerSchema sc;
    sc.id = "events";
    sc.timestamp_field = "ts";
    sc.partition_layouts = {{}};
    sc.bucket_field = "user";
    sc.field_types = {{"id", LedgerFieldType::i64}, {"amount", LedgerFieldType::f64}};
    s.schemas.push_back(sc);
    auto opened = AppState::open(std::move(s), true);
    if (!opened) {
        std::fprintf(stderr, "open: %s\n", opened.error().chain_text().c_str());
        return 1;
    }
    std::shared_ptr<AppState> state = *opened;
    async::Runtime rt(async::Runtime::Options{.workers = 4, .blocking_threads = 8});

    auto t0 = std::chrono::steady_clock::now();
    for (std::int64_t from = 0; from < total; from += chunk) {
        std::vector<BufferedRow> rows;
        rows.reserve(static_cast<std::size_t>(std::min(chunk, total - from)));
        for (std::int64_t i = from; i < std::min(from + chunk, total); ++i) {
            std::int64_t ts = kStart + i * step_ms;
            std::int64_t user = (i * 7919) % 100000;
            Value e = {{"id", i}, {"ts", ts}, {"user", fmt::format("u{}", user)}, {"kind", kKinds[i % 8]},
                       {"amount", static_cast<double>(i % 1000) / 10.0}};
            BufferedRow r;
            r.key = SlotKey{"events", "all", date_text(ts), static_cast<std::uint32_t>(user % 4), PartitionOrder::date_bucket};
            r.ts = ts;
            r.bytes = estimate_event_bytes(e);
            r.event = std::move(e);
            rows.push_back(std::move(r));
        }
        if (auto a = rt.block_on(state->buffer.append(std::move(rows))); !a) {
            std::fprintf(stderr, "append: %s\n", a.error().message().c_str());
            return 1;
        }
        if (auto f = rt.block_on(state->flush_all()); !f) {
            std::fprintf(stderr, "flush: %s\n", f.error().chain_text().c_str());
            return 1;
        }
    }
    double load_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("generated %lld events in %.1f s\n", static_cast<long long>(total), load_s);

    const std::int64_t span = total * step_ms;
    struct Workload {
        std::string name;
        std::optional<std::string> filter;
        RowOrder order;
    };
    const std::vector<Workload> workloads = {
        {"no filter, oldest first", std::nullopt, RowOrder::oldest_first},
        {"no filter, newest first", std::nullopt, RowOrder::newest_first},
        {"one-hour window", fmt::format("ts:gte:{},ts:lt:{}", kStart + span / 2, kStart + span / 2 + 3600000), RowOrder::oldest_first},
        {"kind + one-day window", fmt::format("kind:eq:buy,ts:gte:{},ts:lt:{}", kStart + span / 3, kStart + span / 3 + kDayMs),
         RowOrder::oldest_first},
        {"user, whole table", "user:eq:u4242", RowOrder::oldest_first},
    };
    for (const auto& w : workloads) {
        std::vector<double> ms;
        std::uint64_t returned = 0, files = 0;
        for (int i = 0; i < reps + 2; ++i) {
            RowsRequest req;
            req.limit = 300;
            req.filter = w.filter;
            auto start = std::chrono::steady_clock::now();
            auto r = rt.block_on(query_rows(state, "events", req, w.order));
            double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            if (!r) {
                std::fprintf(stderr, "%s: %s\n", w.name.c_str(), r.error().debug_text().c_str());
                return 1;
            }
            returned = r->rows_returned;
            files = r->files_scanned;
            if (i >= 2) ms.push_back(took);  // the first runs warm the footer caches
        }
        std::sort(ms.begin(), ms.end());
        std::printf("%-26s rows %4llu files %4llu  p50 %7.1f ms  p95 %7.1f ms\n", w.name.c_str(),
                    static_cast<unsigned long long>(returned), static_cast<unsigned long long>(files), ms[ms.size() / 2],
                    ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]);
    }
    return 0;
}
