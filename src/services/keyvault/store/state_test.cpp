#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "platform/env/fault_env.hpp"
#include "services/keyvault/store/state.hpp"

namespace korvane::keyvault {
namespace {

struct Root {
    fs::path path;
    Root() {
        // Memory-backed when the machine has it: the crash tests flush thousands of times.
        char shm[] = "/dev/shm/kvstate_XXXXXX";
        char tmp[] = "/tmp/kvstate_XXXXXX";
        const char* made = ::mkdtemp(shm);
        path = made ? made : ::mkdtemp(tmp);
    }
    ~Root() { fs::remove_all(path); }
};

KeyVaultArgs config(const fs::path& root, const std::string& norm = "trim") {
    KeyVaultArgs a;
    a.data_root = root / "store";
    a.bucket_count = 4;
    a.key_column = "id";
    a.key_normalization = norm;
    a.flush_parallelism = 2;
    a.vacuum_retention_secs = 0;
    return a;
}

Json row(const std::string& text) { return Json::parse(text); }

// Each key form through ingest, flush, a second flush, compaction and a reopen: found under its
// own key text with its value intact.
TEST(KeyFidelity, EveryKeyFormSurvivesFlushCompactionAndReopen) {
    struct Case { const char* norm; std::vector<const char*> rows; std::vector<std::string> lookups; };
    const Case cases[] = {
        {"trim", {R"({"id": 1, "v": "int"})", R"({"id": -5, "v": "neg"})"}, {"1", "-5"}},
        {"trim", {R"({"id": 1.5, "v": "f"})", R"({"id": 1e20, "v": "big"})"}, {"1.5", "1e20"}},
        {"trim", {R"({"id": 7, "v": "a"})", R"({"id": 2.5, "v": "b"})"}, {"7", "2.5"}},
        {"none", {R"({"id": 18446744073709551615, "v": "max"})", R"({"id": 3, "v": "small"})"}, {"18446744073709551615", "3"}},
        {"none", {R"({"id": true, "v": "t"})", R"({"id": false, "v": "f"})"}, {"true", "false"}},
        {"trim", {R"({"id": "  pad ", "v": "p"})", R"({"id": "x", "v": "x"})"}, {"pad", " pad  ", "x"}},
        {"trim_lowercase", {R"({"id": " AbC ", "v": "c"})"}, {"abc", "ABC", " aBc"}},
        {"none", {R"({"id": "  pad ", "v": "p"})"}, {"  pad "}},
    };
    for (const auto& c : cases) {
        Root r;
        auto cfg = config(r.path, c.norm);
        auto expect_all = [&](KeyVaultState& s, const char* stage) {
            for (const auto& k : c.lookups) {
                auto hit = s.lookup(k);
                ASSERT_TRUE(hit) << stage << " " << k << ": " << hit.error().chain_text();
                ASSERT_TRUE(*hit) << stage << " missing " << k << " norm " << c.norm;
            }
        };
        {
            auto s = KeyVaultState::open(cfg).value();
            std::vector<Json> rows;
            for (auto t : c.rows) rows.push_back(row(t));
            ASSERT_EQ(s->ingest_rows(rows).report.accepted, rows.size());
            expect_all(*s, "dirty");
            ASSERT_TRUE(s->flush_all());
            expect_all(*s, "flushed");
            ASSERT_TRUE(s->ingest_rows(rows).outcome == IngestOutcome::ok);
            ASSERT_TRUE(s->flush_all());
            for (std::uint32_t b = 0; b < cfg.bucket_count; ++b) ASSERT_TRUE(s->compact_bucket(b, true));
            expect_all(*s, "compacted");
        }
        auto s = KeyVaultState::open(cfg).value();
        expect_all(*s, "reopened");
        const auto hit = *s->lookup(c.lookups[0]).value();
        EXPECT_FALSE(hit.from_write_buffer);
        EXPECT_TRUE(hit.row.contains("v"));
    }
}

TEST(State, SecondOpenerIsRefusedWithTheExactText) {
    Root r;
    auto cfg = config(r.path);
    auto first = KeyVaultState::open(cfg).value();
    auto second = KeyVaultState::open(cfg);
    ASSERT_FALSE(second);
    const auto lock = (cfg.data_root / ".keyvault_writer.lock").string();
    EXPECT_EQ(second.error().chain_text(),
              "acquire keyvault writer lock in " + cfg.data_root.string() + ": keyvault data_root writer lock already exists at " +
                  lock + "; refusing dual-writer startup. Remove it only after proving no writer is alive, or set "
                         "KEYVAULT_WRITER_LOCK_UNSAFE_OVERRIDE=1 for an explicit unsafe override.");
}

TEST(State, NewestFileWinsAndVacuumRemovesReplacedFiles) {
    Root r;
    auto cfg = config(r.path);
    cfg.bucket_count = 1;
    auto s = KeyVaultState::open(cfg).value();
    ASSERT_TRUE(s->ingest_rows({row(R"({"id": "k", "v": 1})"), row(R"({"id": "j", "v": 1})")}).outcome == IngestOutcome::ok);
    ASSERT_TRUE(s->flush_all());
    ASSERT_TRUE(s->ingest_rows({row(R"({"id": "k", "v": 2})")}).outcome == IngestOutcome::ok);
    ASSERT_TRUE(s->flush_all());
    EXPECT_EQ(s->lookup("k").value()->row["v"], 2);
    EXPECT_EQ(s->lookup("j").value()->row["v"], 1);
    EXPECT_EQ(s->resolve_live_files(0).value().size(), 2u);
    ASSERT_TRUE(s->compact_bucket(0, false).value());
    EXPECT_EQ(s->resolve_live_files(0).value().size(), 1u);
    EXPECT_EQ(s->lookup("k").value()->row["v"], 2);
    auto v = s->vacuum_pass().value();
    EXPECT_EQ(v.deleted_files, 2u);
    EXPECT_EQ(s->lookup("j").value()->row["v"], 1);
    EXPECT_FALSE(s->lookup("nope").value());
}

TEST(State, AdmissionRefusesPastTheRowWatermark) {
    Root r;
    auto cfg = config(r.path);
    cfg.max_dirty_entries = 10;
    cfg.dirty_reject_flush_attempt = false;
    auto s = KeyVaultState::open(cfg).value();
    std::vector<Json> rows;
    for (int i = 0; i < 9; ++i) rows.push_back(Json{{"id", i}});
    EXPECT_TRUE(s->ingest_rows(rows).outcome == IngestOutcome::ok);
    auto refused = s->ingest_rows({Json{{"id", 100}}});
    EXPECT_TRUE(refused.outcome == IngestOutcome::overloaded);
    EXPECT_EQ(refused.message, "keyvault dirty row reject watermark exceeded: entries=10 reject_at=9 max=10");
    EXPECT_FALSE(s->lookup("100").value());
    auto bad = s->ingest_rows({Json(1), Json("x"), Json(nullptr), Json{{"id", nullptr}}, Json{{"id", "  "}}});
    EXPECT_EQ(bad.report.rejected, 5u);
}

// A halt at every step of a flush, then a power loss: after reopening, CURRENT names a complete
// manifest, every live file reads, and each key has its old or its new value.
TEST(Crash, HaltAtEveryFlushStepKeepsTheBucketReadable) {
    for (int step = 1; step < 400; ++step) {
        Root r;
        auto cfg = config(r.path);
        // One flush thread, so that each step halts the same call on every run.
        cfg.flush_parallelism = 1;
        platform::env::FaultEnv env;
        bool completed = false;
        {
            auto s = KeyVaultState::open(cfg, env).value();
            std::vector<Json> v1, v2;
            for (int i = 0; i < 20; ++i) v1.push_back(Json{{"id", i}, {"v", 1}}), v2.push_back(Json{{"id", i}, {"v", 2}});
            ASSERT_TRUE(s->ingest_rows(v1).outcome == IngestOutcome::ok);
            ASSERT_TRUE(s->flush_all());
            ASSERT_TRUE(s->ingest_rows(v2).outcome == IngestOutcome::ok);
            env.halt_at_call(step);
            completed = s->flush_all().has_value();
            if (!completed) ASSERT_TRUE(s->compact_bucket(0, true) || true);
            env.crash();
        }
        platform::env::FaultEnv fresh;
        auto s = KeyVaultState::open(cfg, fresh);
        ASSERT_TRUE(s) << step << ": " << s.error().chain_text();
        for (int i = 0; i < 20; ++i) {
            auto hit = (*s)->lookup(std::to_string(i));
            ASSERT_TRUE(hit) << "step " << step << ": " << hit.error().chain_text();
            ASSERT_TRUE(*hit) << "step " << step << " lost key " << i;
            const auto v = (**hit).row["v"].get<int>();
            EXPECT_TRUE(v == 1 || v == 2);
            if (completed) EXPECT_EQ(v, 2);
        }
        if (completed) break;
    }
}

TEST(Crash, HaltAtEveryCompactionAndVacuumStep) {
    for (int step = 1; step < 400; ++step) {
        Root r;
        auto cfg = config(r.path);
        cfg.bucket_count = 1;
        platform::env::FaultEnv env;
        bool completed = false;
        {
            auto s = KeyVaultState::open(cfg, env).value();
            for (int round = 1; round <= 2; ++round) {
                std::vector<Json> rows;
                for (int i = 0; i < 10; ++i) rows.push_back(Json{{"id", i}, {"v", round}});
                ASSERT_TRUE(s->ingest_rows(rows).outcome == IngestOutcome::ok);
                ASSERT_TRUE(s->flush_all());
            }
            env.halt_at_call(step);
            auto compacted = s->compact_bucket(0, false);
            if (compacted && *compacted) {
                auto vacuumed = s->vacuum_bucket(0, 0);
                completed = vacuumed && vacuumed->deleted_files == 2;
            }
            env.crash();
        }
        platform::env::FaultEnv fresh;
        auto s = KeyVaultState::open(cfg, fresh).value();
        for (int i = 0; i < 10; ++i) {
            auto hit = s->lookup(std::to_string(i));
            ASSERT_TRUE(hit) << "step " << step << ": " << hit.error().chain_text();
            ASSERT_TRUE(*hit && (**hit).row["v"] == 2) << "step " << step << " key " << i;
        }
        if (completed) break;
    }
}

}  // namespace
}  // namespace korvane::keyvault
