#include "services/ledger/quarantine.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>

#include <fmt/format.h>

#include "platform/logging/logging.hpp"

namespace korvane::ledger {

namespace stdfs = std::filesystem;
namespace penv = platform::env;
using platform::json::Value;

namespace {

constexpr std::string_view kTarget = "korvane::services::ledger::quarantine";
constexpr std::uint64_t kTailWindow = 8u << 20;

std::optional<std::chrono::sys_days> parse_day(std::string_view s) {
    int y = 0;
    unsigned m = 0, d = 0;
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    auto digits = [&](std::size_t a, std::size_t n) {
        return std::all_of(s.begin() + static_cast<long>(a), s.begin() + static_cast<long>(a + n),
                           [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(0, 4) || !digits(5, 2) || !digits(8, 2)) return std::nullopt;
    y = std::stoi(std::string(s.substr(0, 4)));
    m = static_cast<unsigned>(std::stoi(std::string(s.substr(5, 2))));
    d = static_cast<unsigned>(std::stoi(std::string(s.substr(8, 2))));
    std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
    if (!ymd.ok()) return std::nullopt;
    return std::chrono::sys_days(ymd);
}

std::int64_t millis(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string utc_day_text(std::chrono::system_clock::time_point t) {
    std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

Quarantine::Quarantine(penv::Env& env, const LedgerQuarantineSettings& s)
    : env_(&env),
      enabled_(s.enabled),
      root_(s.root),
      include_payload_(s.include_payload),
      max_bytes_per_day_(s.max_bytes_per_day),
      retention_days_(s.retention_days) {}

void Quarantine::record_reject(std::string_view schema_id, std::string_view reason, std::string_view message,
                               std::optional<std::string_view> raw, const Value* event) {
    std::string day = utc_day_text(env_->now());
    if (!enabled_) {
        dropped_.fetch_add(1);
        logging::debug(kTarget, "quarantine disabled, dropping rejected event",
                       {{"reason", std::string(reason)}, {"message", std::string(message)}});
        return;
    }
    Value rec = Value::object();
    rec["schema"] = std::string(schema_id);
    rec["reason"] = std::string(reason);
    rec["message"] = std::string(message);
    rec["rejected_at_ms"] = millis(env_->now());
    if (include_payload_) {
        if (raw) rec["raw"] = std::string(*raw);
        if (event) rec["event"] = *event;
    }
    std::string line;
    try {
        line = platform::json::to_text(rec);
    } catch (const std::exception& e) {
        dropped_.fetch_add(1);
        logging::warn(kTarget, "failed to serialize quarantine record", {{"error", e.what()}});
        return;
    }
    auto write_failed = [&](std::string error) {
        dropped_.fetch_add(1);
        logging::warn(kTarget, "quarantine write failed", {{"error", std::move(error)}, {"schema_id", std::string(schema_id)}});
    };
    std::unique_lock lk(mu_);
    auto key = std::make_pair(std::string(schema_id), day);
    auto it = files_.find(key);
    if (it == files_.end()) {
        stdfs::path dir = root_ / ("schema=" + key.first) / ("date=" + day);
        if (auto made = penv::create_dirs(*env_, dir); !made) {
            lk.unlock();
            return write_failed(made.error().chain_text());
        }
        stdfs::path file = dir / "rejects.jsonl";
        std::uint64_t start = 0;
        if (auto st = penv::stat_if_exists(*env_, file); st && *st) start = static_cast<std::uint64_t>((*st)->st_size);
        auto f = penv::open_file(*env_, file, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (!f) {
            lk.unlock();
            return write_failed(f.error().chain_text());
        }
        it = files_.emplace(key, DayFile{std::move(*f), start, false}).first;
    }
    DayFile& df = it->second;
    if (max_bytes_per_day_ && df.bytes + line.size() + 1 > *max_bytes_per_day_) {
        bool warn = !df.cap_warned;
        df.cap_warned = true;
        lk.unlock();
        if (warn)
            logging::warn(kTarget, "quarantine day-file hit max_bytes_per_day; further rejects dropped for today",
                          {{"schema_id", std::string(schema_id)}, {"day", day}, {"cap_bytes", *max_bytes_per_day_}});
        dropped_.fetch_add(1);
        return;
    }
    line += '\n';
    if (auto w = penv::write_all(*env_, df.file.fd(), line); !w) {
        lk.unlock();
        return write_failed(w.error().chain_text());
    }
    df.bytes += line.size();
    lk.unlock();
    quarantined_.fetch_add(1);
}

std::vector<Value> Quarantine::tail(std::string_view schema_id, std::size_t limit) const {
    std::vector<Value> out;
    if (limit == 0) return out;
    stdfs::path sdir = root_ / ("schema=" + std::string(schema_id));
    auto names = penv::list_dir(*env_, sdir);
    if (!names) return out;
    std::vector<std::string> days;
    for (auto& n : *names)
        if (n.starts_with("date=")) days.push_back(std::move(n));
    std::sort(days.rbegin(), days.rend());
    out.reserve(std::min<std::size_t>(limit, 256));
    for (const auto& d : days) {
        if (out.size() >= limit) break;
        auto f = penv::open_file(*env_, sdir / d / "rejects.jsonl", O_RDONLY);
        if (!f) continue;
        struct stat st {};
        if (env_->fstat(f->fd(), &st) != 0) continue;
        auto size = static_cast<std::uint64_t>(st.st_size);
        std::uint64_t from = size > kTailWindow ? size - kTailWindow : 0;
        std::string bytes(size - from, '\0');
        auto got = penv::pread_full(*env_, f->fd(), bytes.data(), bytes.size(), static_cast<off_t>(from));
        if (!got) continue;
        bytes.resize(*got);
        std::vector<std::string_view> lines;
        std::string_view rest(bytes);
        bool first = true;
        while (!rest.empty()) {
            std::size_t nl = rest.find('\n');
            std::string_view l = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
            bool skip = first && from > 0;
            first = false;
            if (skip) continue;
            if (l.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) continue;
            lines.push_back(l);
        }
        std::reverse(lines.begin(), lines.end());
        std::size_t want = limit - out.size();
        if (lines.size() > want) lines.resize(want);
        for (auto l : lines) {
            auto v = platform::json::parse(l);
            if (v) out.push_back(std::move(*v));
            if (out.size() >= limit) break;
        }
    }
    return out;
}

std::uint64_t Quarantine::retention_sweep() {
    return retention_sweep_at(std::chrono::floor<std::chrono::days>(env_->now()));
}

std::uint64_t Quarantine::retention_sweep_at(std::chrono::sys_days today) {
    if (!retention_days_) return 0;
    auto n = static_cast<std::int64_t>(*retention_days_);
    auto schemas = penv::list_dir(*env_, root_);
    if (!schemas) return 0;
    std::uint64_t count = 0;
    for (const auto& s : *schemas) {
        if (!s.starts_with("schema=")) continue;
        auto days = penv::list_dir(*env_, root_ / s);
        if (!days) continue;
        for (const auto& d : *days) {
            if (!d.starts_with("date=")) continue;
            auto day = parse_day(std::string_view(d).substr(5));
            if (!day) continue;
            if ((today - *day).count() < n) continue;
            stdfs::path dir = root_ / s / d;
            if (auto removed = penv::remove_all(*env_, dir); !removed) {
                logging::warn(kTarget, "quarantine retention sweep failed to remove day dir",
                              {{"error", removed.error().chain_text()}, {"dir", dir.string()}});
                continue;
            }
            {
                std::lock_guard lk(mu_);
                files_.erase({s.substr(7), d.substr(5)});
            }
            ++count;
        }
    }
    return count;
}

}  // namespace korvane::ledger
