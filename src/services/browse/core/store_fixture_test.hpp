// A grid store over a five-row base in a temporary directory, for the commit tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

#include "platform/env/env.hpp"
#include "platform/sql/context.hpp"
#include "platform/sql/quote.hpp"
#include "services/browse/core/base_writer.hpp"
#include "services/browse/core/commit.hpp"
#include "services/browse/core/journal.hpp"
#include "services/browse/core/manifest.hpp"

namespace korvane::browse::fixture {

namespace env = platform::env;
namespace sql = platform::sql;
namespace rec = platform::records;

// Five rows: ids 0..4, a text, a whole number and an exact decimal.
inline constexpr std::string_view kBaseSql =
    "SELECT CAST(i AS BIGINT) AS __kr_rid, 'n' || i AS \"Name\", CAST(i * 10 AS BIGINT) AS \"Qty\", "
    "CAST(i AS DECIMAL(10,2)) + 0.5 AS \"Price\" FROM range(5) t(i)";

class Store {
public:
    Store() : ctx_(open_ctx()) {
        static std::atomic<int> n{0};
        dir_ = std::filesystem::temp_directory_path() / fmt::format("kv-gridcommit-{}-{}", ::getpid(), n++);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        auto rows = write_base_file(env::system_env(), ctx_.connection(), kBaseSql, dir_ / "base.parquet");
        EXPECT_TRUE(rows) << rows.error().chain_text();
        V3Manifest m;
        m.base_file = "base.parquet";
        auto w = write_manifest(env::system_env(), dir_, m);
        EXPECT_TRUE(w) << w.error().chain_text();
    }
    ~Store() { std::filesystem::remove_all(dir_); }

    const std::filesystem::path& dir() const { return dir_; }
    sql::Connection& conn() { return ctx_.connection(); }

    V3Manifest manifest(env::Env& os = env::system_env()) {
        auto m = read_manifest(os, dir_);
        EXPECT_TRUE(m && *m) << (m ? "no manifest" : m.error().chain_text());
        return m && *m ? **m : V3Manifest{};
    }

    std::expected<BatchResult, ApplyError> apply(std::string_view mods, std::optional<std::uint64_t> base = std::nullopt,
                                                 std::string batch_id = "", env::Env& os = env::system_env()) {
        ApplyReq req;
        req.base_seq = base ? *base : manifest().head_seq;
        req.batch_id = batch_id.empty() ? fmt::format("b{}", next_++) : batch_id;
        auto parsed = rec::read_json_record<std::vector<Mod>>(mods);
        EXPECT_TRUE(parsed) << parsed.error().message();
        req.mods = *parsed;
        req.origin = Origin::ui;
        return commit_batch(CommitTarget{&os, &conn(), dir_}, req, body_hash_of(req.mods));
    }

    // The layered table in display order, one line per row, cells joined by "|", null as "-".
    std::string table() {
        auto head = layered_head_sql(CommitTarget{&env::system_env(), &conn(), dir_});
        if (!head) return "error: " + head.error().chain_text();
        auto m = manifest();
        std::string order = "CAST(t.__kr_rid AS DOUBLE)";
        std::string join;
        auto refs = layer_refs_since_checkpoint(m, LayerKind::order);
        if (!refs.empty()) {
            std::vector<std::string> files;
            for (const auto& r : refs) files.push_back((dir_ / r.ref.file).string());
            std::string rp = *sql::read_parquet_sql(files);
            rp.insert(rp.size() - 1, ", file_row_number = true");
            join = fmt::format(" LEFT JOIN (SELECT __kr_rid, arg_max(__kr_order, (__kr_seq, file_row_number)) AS o FROM {} GROUP BY 1) AS o "
                               "USING (__kr_rid)",
                               rp);
            order = "coalesce(o.o, CAST(t.__kr_rid AS DOUBLE))";
        }
        auto q = conn().query(fmt::format("SELECT COLUMNS(t.*)::VARCHAR FROM ({}) AS t{} ORDER BY {}, t.__kr_rid", **head, join, order));
        if (!q) return "error: " + q.error().chain_text();
        auto rows = q->rows();
        if (!rows) return "error: " + rows.error().chain_text();
        std::string out;
        for (const auto& r : *rows) {
            std::string line;
            for (const auto& v : r) {
                if (!line.empty()) line += '|';
                line += std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "-";
            }
            out += line + "\n";
        }
        return out;
    }

    // Every file of the store with its bytes: a refused batch must leave it exactly so.
    std::map<std::string, std::string> snapshot() {
        std::map<std::string, std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
            if (!e.is_regular_file()) continue;
            std::ifstream f(e.path(), std::ios::binary);
            out[std::filesystem::relative(e.path(), dir_).string()] = std::string(std::istreambuf_iterator<char>(f), {});
        }
        return out;
    }

    std::vector<JournalEvent> journal() {
        std::vector<JournalEvent> out;
        std::ifstream f(journal_path(dir_));
        for (std::string line; std::getline(f, line);) {
            auto e = read_journal_line(line);
            EXPECT_TRUE(e) << line;
            if (e) out.push_back(*e);
        }
        return out;
    }

private:
    static sql::QueryContext open_ctx() {
        auto c = sql::QueryContext::open();
        if (!c) throw std::runtime_error(c.error().chain_text());
        return std::move(*c);
    }
    sql::QueryContext ctx_;
    std::filesystem::path dir_;
    int next_ = 0;
};

}  // namespace korvane::browse::fixture
