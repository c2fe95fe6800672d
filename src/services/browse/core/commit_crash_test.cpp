// Crash consistency of the commit: the machine halts at every file-system call of a commit in turn,
// or a chosen flush fails; after "restart" the store shows the old version or the new one, every file
// its manifest names reads whole, the journal has no line of an unpublished version once the batch
// is retried, and the retry of the same batch commits at the same version.
#include <gtest/gtest.h>

#include "platform/env/fault_env.hpp"
#include "services/browse/core/store_fixture_test.hpp"

namespace korvane::browse {
namespace {

using fixture::Store;
namespace env = platform::env;

const std::string kMods = R"([{"op":"append_row","values":{"Name":"a","Qty":1}},{"op":"set_cell","rid":1,"col":"Qty","value":7},
                              {"op":"move_row","rid":4,"anchor_rid":0,"position":"before"},{"op":"delete_row","rid":2},
                              {"op":"set_style","rid":1,"col":"Name","style":{"bold":true}},{"op":"set_comment","rid":3,"col":"Qty","comment":"c"}])";

struct Expected {
    std::string before, after;
    std::size_t calls = 0;
};

const Expected& expected() {
    static const Expected e = [] {
        Store s;
        Expected out;
        out.before = s.table();
        env::FaultEnv fe;
        auto r = s.apply(kMods, 0, "crash", fe);
        EXPECT_TRUE(r) << r.error().display();
        out.calls = fe.calls().size();
        out.after = s.table();
        return out;
    }();
    return e;
}

void check_recovered(Store& s, const std::expected<BatchResult, ApplyError>& r) {
    auto m = s.manifest();
    ASSERT_LE(m.head_seq, 1u);
    if (r) EXPECT_EQ(m.head_seq, 1u) << "an acknowledged commit was lost";
    // Every file the manifest names is there and whole: the engine reads them all.
    EXPECT_EQ(s.table(), m.head_seq == 1 ? expected().after : expected().before);

    auto retry = s.apply(kMods, 0, "crash");
    ASSERT_TRUE(retry) << retry.error().display();
    EXPECT_EQ(retry->version.seq, 1u);
    EXPECT_EQ(retry->minted_rids, std::vector<std::int64_t>{5});
    EXPECT_EQ(s.table(), expected().after);
    std::size_t commits = 0;
    for (const auto& e : s.journal()) {
        EXPECT_EQ(e.seq, 1u);
        commits += e.kind == JournalKind::commit;
    }
    EXPECT_EQ(commits, 1u);
}

TEST(GridCommitCrash, HaltAtEveryCallLeavesOldOrNew) {
    const auto total = expected().calls;
    ASSERT_GT(total, 10u);
    for (std::size_t n = 1; n <= total; ++n) {
        SCOPED_TRACE(n);
        Store s;
        env::FaultEnv fe;
        fe.halt_at_call(static_cast<int>(n));
        auto r = s.apply(kMods, 0, "crash", fe);
        fe.crash();
        check_recovered(s, r);
    }
}

TEST(GridCommitCrash, FailedFlushFailsTheCommitAndIsNotRetried) {
    Store probe;
    env::FaultEnv counter;
    ASSERT_TRUE(probe.apply(kMods, 0, "crash", counter));
    int fsyncs = 0;
    for (const auto& c : counter.calls()) fsyncs += c.op == env::Op::fsync;
    ASSERT_GT(fsyncs, 3);
    for (int k = 1; k <= fsyncs; ++k) {
        SCOPED_TRACE(k);
        Store s;
        env::FaultEnv fe;
        fe.fail_nth(env::Op::fsync, k);
        auto r = s.apply(kMods, 0, "crash", fe);
        ASSERT_FALSE(r) << "a failed flush was reported as success";
        EXPECT_TRUE(r.error().is<ApplyError::Internal>());
        // The failed flush is not tried again: the next call is something else.
        auto calls = fe.calls();
        int seen = 0;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].op != env::Op::fsync || ++seen != k) continue;
            if (i + 1 < calls.size()) EXPECT_FALSE(calls[i + 1] == calls[i]) << calls[i].path;
        }
        EXPECT_EQ(s.manifest().head_seq, 0u);
        // Without a crash the journal was cut back at once: no line of the failed version.
        EXPECT_TRUE(s.journal().empty());
        fe.crash();
        check_recovered(s, r);
    }
}

}  // namespace
}  // namespace korvane::browse
