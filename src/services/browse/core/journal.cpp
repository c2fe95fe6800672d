#include "services/browse/core/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/fs/fs.hpp"

namespace korvane::browse {

namespace env = platform::env;
namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kTailWindow = 65536;

Error step(std::string_view what, const Error& e) { return Error(fmt::format("{}: {}", what, e.chain_text())); }

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

bool blank(std::string_view s) {
    return s.find_first_not_of(" \t\r\n\f") == std::string_view::npos;
}

Result<env::File> open_log(env::Env& os, const stdfs::path& p, int flags) {
    int fd = os.open(p.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(env::os_error(errno));
    return env::File(os, fd);
}

// The seq of the journal's last parseable event, if any.
std::optional<std::uint64_t> last_seq(env::Env& os, const stdfs::path& p) {
    auto f = open_log(os, p, O_RDONLY | O_NONBLOCK);
    if (!f) return std::nullopt;
    struct stat st {};
    if (os.fstat(f->fd(), &st) != 0 || st.st_size == 0) return std::nullopt;
    auto size = static_cast<std::size_t>(st.st_size);
    std::size_t from = size > kTailWindow ? size - kTailWindow : 0;
    std::string buf(size - from, '\0');
    auto n = env::pread_full(os, f->fd(), buf.data(), buf.size(), static_cast<off_t>(from));
    if (!n) return std::nullopt;
    buf.resize(*n);
    if (from > 0) {
        std::size_t skip = 0;
        while (skip < buf.size() && (static_cast<unsigned char>(buf[skip]) & 0xc0) == 0x80) ++skip;
        buf.erase(0, skip);
    }
    auto lines = split_lines(buf);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (blank(*it)) continue;
        auto e = read_journal_line(*it);
        if (!e) return std::nullopt;
        return e->seq;
    }
    return std::nullopt;
}

// Replaces the log with `text` through log.jsonl.tmp.
Status replace_log(env::Env& os, const stdfs::path& dir, std::string_view text, std::string_view create_step, std::string_view write_step,
                   std::string_view sync_step, std::string_view commit_step) {
    const auto tmp = dir / "log.jsonl.tmp";
    {
        auto f = open_log(os, tmp, O_WRONLY | O_CREAT | O_TRUNC);
        if (!f) return std::unexpected(step(create_step, f.error()));
        if (auto w = env::write_all(os, f->fd(), text); !w) return std::unexpected(step(write_step, w.error()));
        if (os.fsync(f->fd()) != 0) return std::unexpected(step(sync_step, env::os_error(errno)));
        if (auto c = f->close(); !c) return std::unexpected(step(sync_step, c.error()));
    }
    if (os.rename(tmp.c_str(), (dir / "log.jsonl").c_str()) != 0) return std::unexpected(step(commit_step, env::os_error(errno)));
    if (auto s = platform::fs::sync_directory(dir, os); !s) return std::unexpected(step(commit_step, s.error()));
    return {};
}

Status ensure_dir(env::Env& os, const stdfs::path& dir) {
    if (auto s = platform::fs::create_dirs_durable(dir, os); !s) return std::unexpected(step("create journal dir", s.error()));
    return {};
}

}  // namespace

std::string journal_line(const JournalEvent& e) { return platform::records::write_json_record(e); }

Result<JournalEvent> read_journal_line(std::string_view line) { return platform::records::read_json_record<JournalEvent>(line); }

stdfs::path journal_path(const stdfs::path& store_dir) { return store_dir / "journal" / "log.jsonl"; }

bool journal_log_exists(env::Env& os, const stdfs::path& store_dir) {
    auto p = journal_path(store_dir);
    int fd = os.open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return false;
    env::File f(os, fd);
    struct stat st {};
    return os.fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::uint64_t> journal_append_commit(env::Env& os, const stdfs::path& store_dir, std::uint64_t seq, std::vector<JournalEvent> events) {
    const auto dir = store_dir / "journal";
    const auto log = dir / "log.jsonl";
    if (events.empty()) return 0;
    KV_TRY_VOID(ensure_dir(os, dir));
    if (auto last = last_seq(os, log); last && *last >= seq) {
        auto text = env::read_file(os, log);
        if (!text) return std::unexpected(step("read journal log", text.error()));
        std::string kept;
        for (auto line : split_lines(*text)) {
            auto e = read_journal_line(line);
            if (e && e->seq >= seq) continue;
            kept.append(line);
            kept += '\n';
        }
        // The text after the last line feed is no line of its own.
        if (!text->empty() && text->back() == '\n' && kept.size() >= 1) kept.pop_back();
        KV_TRY_VOID(replace_log(os, dir, kept, "create journal tmp", "rewrite journal", "fsync journal tmp", "commit journal rewrite"));
    }
    std::string buf;
    for (std::size_t i = 0; i < events.size(); ++i) {
        events[i].seq = seq;
        events[i].idx = static_cast<std::uint32_t>(i);
        buf += journal_line(events[i]);
        buf += '\n';
    }
    struct stat existing {};
    const bool created = os.stat(log.c_str(), &existing) != 0;
    auto f = open_log(os, log, O_WRONLY | O_CREAT | O_APPEND);
    if (!f) return std::unexpected(step("open journal log", f.error()));
    struct stat st {};
    if (os.fstat(f->fd(), &st) != 0) return std::unexpected(step("open journal log", env::os_error(errno)));
    const auto before = static_cast<std::uint64_t>(st.st_size);
    auto undo = [&](Error e) -> Result<std::uint64_t> {
        // Whatever part of the append reached the file goes again.
        (void)os.ftruncate(f->fd(), static_cast<off_t>(before));
        return std::unexpected(std::move(e));
    };
    if (auto w = env::write_all(os, f->fd(), buf); !w) return undo(step("append journal", w.error()));
    if (os.fsync(f->fd()) != 0) return undo(step("fsync journal", env::os_error(errno)));
    // A new log is an entry of its directory: flushed too, or a crash takes the whole file.
    if (created)
        if (auto s = platform::fs::sync_directory(dir, os); !s) return undo(step("fsync journal", s.error()));
    if (auto c = f->close(); !c) return std::unexpected(step("fsync journal", c.error()));
    return before;
}

Status journal_truncate(env::Env& os, const stdfs::path& store_dir, std::uint64_t length) {
    auto f = open_log(os, journal_path(store_dir), O_WRONLY);
    if (!f) return std::unexpected(step("truncate journal", f.error()));
    if (os.ftruncate(f->fd(), static_cast<off_t>(length)) != 0) return std::unexpected(step("truncate journal", env::os_error(errno)));
    if (os.fsync(f->fd()) != 0) return std::unexpected(step("truncate journal", env::os_error(errno)));
    return {};
}

Status journal_backfill(env::Env& os, const stdfs::path& store_dir, const std::vector<JournalEvent>& events) {
    if (journal_log_exists(os, store_dir) || events.empty()) return {};
    const auto dir = store_dir / "journal";
    KV_TRY_VOID(ensure_dir(os, dir));
    std::string buf;
    for (const auto& e : events) {
        buf += journal_line(e);
        buf += '\n';
    }
    return replace_log(os, dir, buf, "create journal", "write journal backfill", "fsync journal backfill", "commit journal backfill");
}

std::vector<std::string> commit_change_words(const V3Commit& c) {
    if (c.restore) return {"restore"};
    if (c.compact) return {"compact"};
    std::vector<std::string> out;
    auto add = [&](std::string w) {
        if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(std::move(w));
    };
    for (const auto& l : c.layers) {
        switch (l.kind) {
            case LayerKind::value: add("edit"); break;
            case LayerKind::del: add("delete"); break;
            case LayerKind::append: add("append"); break;
            case LayerKind::style: add("style"); break;
            case LayerKind::number_format: add("format"); break;
            case LayerKind::comment: add("comment"); break;
            case LayerKind::tag: add("tag"); break;
            case LayerKind::formula: add("formula"); break;
            case LayerKind::cell_formula: add("cell_formula"); break;
            case LayerKind::join: add("merge"); break;
            case LayerKind::order: add(c.minted_rids.empty() ? "move" : "insert"); break;
        }
    }
    if (c.renames) out.push_back("rename");
    if (c.retypes) out.push_back("retype");
    if (c.dropped) out.push_back("drop");
    if (c.reorder) out.push_back("reorder");
    if (c.formats) out.push_back("format");
    if (c.dictionaries) out.push_back("dictionary");
    return out;
}

std::vector<JournalEvent> journal_backfill_events(const V3Manifest& m) {
    std::vector<JournalEvent> out;
    for (const auto& c : m.versions) {
        JournalEvent e;
        e.seq = c.seq;
        e.actor_id = c.actor_user_id;
        e.at = c.committed_at;
        if (c.compact) {
            e.kind = JournalKind::compact;
            e.from_seq = c.compact->from_seq;
            e.to_seq = c.compact->to_seq;
            e.squashed_versions = c.compact->squashed_versions;
            e.value_layers = c.compact->value_layers;
            out.push_back(std::move(e));
            continue;
        }
        if (c.restore) {
            e.kind = JournalKind::restore;
            e.from_seq = c.restore->from_seq;
            out.push_back(std::move(e));
            continue;
        }
        e.kind = JournalKind::legacy_commit;
        e.batch_id = c.batch_id;
        e.kinds = commit_change_words(c);
        e.cols = c.touched_cols;
        e.minted = static_cast<std::uint32_t>(c.minted_rids.size());
        e.approx = true;
        out.push_back(std::move(e));
        std::uint32_t k = 0;
        for (auto rid : c.minted_rids) {
            JournalEvent r;
            r.seq = c.seq;
            r.idx = ++k;
            r.kind = JournalKind::row_append;
            r.rid = rid;
            r.approx = true;
            out.push_back(std::move(r));
        }
    }
    return out;
}

}  // namespace korvane::browse
