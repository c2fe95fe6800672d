// Commit latency of the grid store over a large base: single-cell commits one after another (each
// one a new version: layer file, journal line and manifest, all flushed), then one large batch.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "platform/env/env.hpp"
#include "platform/records/record.hpp"
#include "platform/sql/context.hpp"
#include "services/browse/core/base_writer.hpp"
#include "services/browse/core/commit.hpp"
#include "services/browse/core/manifest.hpp"

using namespace korvane;
using namespace korvane::browse;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const long rows = argc > 1 ? std::atol(argv[1]) : 10000000;
    const int commits = argc > 2 ? std::atoi(argv[2]) : 1000;
    auto dir = std::filesystem::temp_directory_path() / fmt::format("kv-grid-bench-{}", ::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto& os = platform::env::system_env();
    auto ctx = platform::sql::QueryContext::open();
    if (!ctx) {
        std::fprintf(stderr, "%s\n", ctx.error().chain_text().c_str());
        return 1;
    }
    auto& conn = ctx->connection();
    auto t0 = Clock::now();
    auto n = write_base_file(os, conn,
                             fmt::format("SELECT CAST(i AS BIGINT) AS __kr_rid, 'name ' || i AS \"Name\", CAST(i % 1000 AS BIGINT) AS \"Qty\", "
                                         "CAST(i % 997 AS DECIMAL(12,2)) AS \"Price\" FROM range({}) t(i)",
                                         rows),
                             dir / "base.parquet");
    if (!n) {
        std::fprintf(stderr, "%s\n", n.error().chain_text().c_str());
        return 1;
    }
    V3Manifest m;
    m.base_file = "base.parquet";
    (void)write_manifest(os, dir, m);
    std::printf("base: %ld rows written in %.1f s\n", rows, std::chrono::duration<double>(Clock::now() - t0).count());

    CommitTarget target{&os, &conn, dir};
    auto commit = [&](std::uint64_t seq, std::string mods_json) {
        ApplyReq req;
        req.base_seq = seq;
        req.batch_id = fmt::format("bench-{}", seq);
        req.mods = *platform::records::read_json_record<std::vector<Mod>>(mods_json);
        auto r = commit_batch(target, req, body_hash_of(req.mods));
        if (!r) {
            std::fprintf(stderr, "commit %llu: %s\n", static_cast<unsigned long long>(seq), r.error().display().c_str());
            std::exit(1);
        }
    };
    std::vector<double> ms;
    for (int i = 0; i < commits; ++i) {
        long rid = (static_cast<long>(i) * 7919) % rows;
        auto s = Clock::now();
        commit(static_cast<std::uint64_t>(i), fmt::format(R"([{{"op":"set_cell","rid":{},"col":"Qty","value":{}}}])", rid, i));
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    }
    auto sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    auto pct = [&](double p) { return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))]; };
    std::printf("single-cell commits: %d, p50 %.2f ms, p99 %.2f ms, first %.2f ms, last %.2f ms\n", commits, pct(0.50), pct(0.99), ms.front(),
                ms.back());

    std::string big = "[";
    for (long i = 0; i < 100000; ++i) {
        if (i) big += ',';
        big += fmt::format(R"({{"op":"set_cell","rid":{},"col":"Qty","value":{}}})", (i * 97) % rows, i);
    }
    big += "]";
    auto s = Clock::now();
    commit(static_cast<std::uint64_t>(commits), big);
    std::printf("100000-cell batch: %.1f ms\n", std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    std::filesystem::remove_all(dir);
    return 0;
}
