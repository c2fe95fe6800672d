#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include <fcntl.h>

#include <xxhash.h>

#include "commands/shared/data_io.hpp"
#include "platform/env/env.hpp"
#include "platform/logging/logging.hpp"
#include "platform/sql/quote.hpp"
#include "platform/text/text.hpp"

namespace korvane::commands::shared {

namespace sql = platform::sql;
namespace env = platform::env;

// ---- the option value ----

std::optional<std::string_view> strip_prefix_ignore_ascii_case(std::string_view text, std::string_view prefix8) {
    if (text.size() < prefix8.size()) return std::nullopt;
    for (std::size_t i = 0; i < prefix8.size(); ++i) {
        unsigned char a = static_cast<unsigned char>(text[i]);
        unsigned char b = static_cast<unsigned char>(prefix8[i]);
        auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; };
        if (lower(a) != lower(b)) return std::nullopt;
    }
    return text.substr(prefix8.size());
}

std::pair<std::string, std::string> parse_filter_by_file_contents(std::string_view value,
                                                                  std::string_view default_action) {
    for (std::string_view action : {std::string_view("include"), std::string_view("exclude")}) {
        std::string prefix = std::string(action) + ":";
        if (auto rest = strip_prefix_ignore_ascii_case(value, prefix); rest && rest->find(':') != std::string_view::npos)
            return {std::string(action), std::string(*rest)};
    }
    return {std::string(default_action), std::string(value)};
}

// ---- matching ----

SubstringMatcher::SubstringMatcher(const std::vector<std::string>& patterns) {
    nodes_.emplace_back();
    for (const auto& p : patterns) {
        if (p.empty()) {
            empty_pattern_ = true;
            continue;
        }
        std::uint32_t s = 0;
        for (unsigned char c : p) {
            auto& next = nodes_[s].next;
            auto it = std::lower_bound(next.begin(), next.end(), c,
                                       [](const auto& e, unsigned char b) { return e.first < b; });
            if (it != next.end() && it->first == c) {
                s = it->second;
            } else {
                auto id = static_cast<std::uint32_t>(nodes_.size());
                next.insert(it, {c, id});
                nodes_.emplace_back();
                s = id;
            }
        }
        nodes_[s].terminal = true;
    }
    // Breadth-first failure links; a node is terminal when any suffix of it is a pattern.
    std::deque<std::uint32_t> queue;
    for (auto [c, child] : nodes_[0].next) queue.push_back(child);
    while (!queue.empty()) {
        std::uint32_t s = queue.front();
        queue.pop_front();
        for (auto [c, child] : nodes_[s].next) {
            std::uint32_t f = nodes_[s].fail;
            std::uint32_t target = 0;
            for (;;) {
                const auto& next = nodes_[f].next;
                auto it = std::lower_bound(next.begin(), next.end(), c,
                                           [](const auto& e, unsigned char b) { return e.first < b; });
                if (it != next.end() && it->first == c && it->second != child) {
                    target = it->second;
                    break;
                }
                if (f == 0) break;
                f = nodes_[f].fail;
            }
            nodes_[child].fail = target;
            nodes_[child].terminal = nodes_[child].terminal || nodes_[target].terminal;
            queue.push_back(child);
        }
    }
}

std::uint32_t SubstringMatcher::step(std::uint32_t s, unsigned char c) const {
    for (;;) {
        const auto& next = nodes_[s].next;
        auto it =
            std::lower_bound(next.begin(), next.end(), c, [](const auto& e, unsigned char b) { return e.first < b; });
        if (it != next.end() && it->first == c) return it->second;
        if (s == 0) return 0;
        s = nodes_[s].fail;
    }
}

bool SubstringMatcher::matches(std::string_view text) const {
    if (empty_pattern_) return true;
    std::uint32_t s = 0;
    for (unsigned char c : text) {
        s = step(s, c);
        if (nodes_[s].terminal) return true;
    }
    return false;
}

bool PatternSet::matches(std::string_view text) const {
    if (mode == Mode::Exact) return exact->contains(std::string(text));
    return substring->matches(text);
}

// ---- loading ----

namespace {

using platform::text::trim_unicode_ws;

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

Result<std::string> read_local_text(const std::string& shown, const std::string& path) {
    env::Env& os = env::system_env();
    auto could_not = [&](int err) {
        return std::unexpected(sql::execution_error(fmt::format("Could not read {}: {}", shown, std::strerror(err))));
    };
    int fd = os.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return could_not(errno);
    std::string text;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = os.read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A directory opens but reads nothing: it counts as an empty file, as it always has.
        if (n < 0 && errno == EISDIR) break;
        if (n < 0) {
            int err = errno;
            os.close(fd);
            return could_not(err);
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    os.close(fd);
    if (!platform::text::is_valid_utf8(text))
        return std::unexpected(
            sql::execution_error(fmt::format("Could not read {}: stream did not contain valid UTF-8", shown)));
    return text;
}

// Only the lower-case schemes name objects; "S3://..." is a local path.
bool is_object_url(std::string_view path) { return path.starts_with("s3://") || path.starts_with("gs://"); }

Result<std::string> read_pattern_file(const std::string& path, const RunStores& stores) {
    if (is_object_url(path)) {
        auto it = stores.remote_texts.find(path);
        if (it == stores.remote_texts.end()) return failf("pattern file {} was not read before planning", path);
        return it->second;
    }
    if (path.starts_with("file://")) {
        std::string_view rest = std::string_view(path).substr(7);
        // Only file URLs with an empty or "localhost" host denote local paths.
        if (rest.starts_with("localhost/")) rest.remove_prefix(9);
        if (!rest.starts_with("/")) return std::unexpected(sql::execution_error(fmt::format("Invalid file URL {}", path)));
        return read_local_text(path, std::string(rest));
    }
    return read_local_text(path, path);
}

std::vector<std::string> pattern_paths(std::string_view list) {
    std::vector<std::string> paths;
    for (std::size_t p = 0; p <= list.size();) {
        std::size_t e = list.find(';', p);
        if (e == std::string_view::npos) e = list.size();
        std::string_view piece = trim_unicode_ws(list.substr(p, e - p));
        if (!piece.empty()) paths.emplace_back(piece);
        p = e + 1;
    }
    return paths;
}

std::string invalid_spec(std::string_view value) {
    return fmt::format(
        "Invalid filter spec '{}'. Expected format: COL:PATH or COL:PATH1;PATH2 (optionally prefixed with include: or "
        "exclude:)",
        value);
}

}  // namespace

Task<void> prefetch_pattern_files(RunStores& stores, CommonArgs common) {
    std::vector<std::string> remote;
    for (const auto& value : common.filter_by_file_contents) {
        auto [action, rest] = parse_filter_by_file_contents(value, common.filter_action);
        std::size_t colon = rest.find(':');
        if (colon == std::string::npos) continue;  // refused when the filters are loaded
        for (auto& path : pattern_paths(std::string_view(rest).substr(colon + 1)))
            if (is_object_url(path) && !stores.remote_texts.contains(path)) remote.push_back(std::move(path));
    }
    for (auto& path : remote) {
        if (stores.remote_texts.contains(path)) continue;
        auto text = co_await read_object_text(path, common);
        stores.remote_texts.emplace(std::move(path), std::move(text));
    }
}

std::vector<std::string> split_patterns(std::string_view text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        bool last = end == std::string_view::npos;
        std::string_view line = text.substr(pos, last ? std::string_view::npos : end - pos);
        if (!last && line.ends_with('\r')) line.remove_suffix(1);
        line = trim_unicode_ws(line);
        if (!line.empty()) out.emplace_back(line);
        if (last) break;
        pos = end + 1;
    }
    return out;
}

Result<std::vector<FileContentFilter>> load_file_content_filters(const std::vector<std::string>& values,
                                                                 std::string_view default_action,
                                                                 std::string_view match_mode,
                                                                 const RunStores& stores, std::string_view log_target) {
    bool exact = match_mode.size() == 5 && strip_prefix_ignore_ascii_case(match_mode, "exact").has_value();
    std::vector<FileContentFilter> out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string& value = values[i];
        auto [action, rest] = parse_filter_by_file_contents(value, default_action);
        std::size_t colon = rest.find(':');
        if (colon == std::string::npos) return std::unexpected(sql::planning_error(invalid_spec(value)));
        std::string column = rest.substr(0, colon);
        std::vector<std::string> paths = pattern_paths(std::string_view(rest).substr(colon + 1));
        if (paths.empty()) return std::unexpected(sql::planning_error(invalid_spec(value)));
        std::vector<std::string> patterns;
        for (const auto& path : paths) {
            KV_TRY(std::string text, read_pattern_file(path, stores));
            auto found = split_patterns(text);
            if (found.empty()) {
                logging::warn(log_target, fmt::format("Filter file '{}' is empty. Skipping.", path));
                continue;
            }
            logging::info(log_target,
                          fmt::format("filter file {}: loaded {} patterns for column {}", path, found.size(), column));
            for (auto& p : found) patterns.push_back(std::move(p));
        }
        if (patterns.empty()) continue;
        FileContentFilter f;
        XXH3_state_t* st = XXH3_createState();
        XXH3_64bits_reset(st);
        for (const auto& p : patterns) {
            XXH3_64bits_update(st, p.data(), p.size());
            XXH3_64bits_update(st, "\n", 1);
        }
        f.patterns.fingerprint = fmt::format("{}:{:016x}:{}", exact ? "exact" : "substring", XXH3_64bits_digest(st),
                                             patterns.size());
        XXH3_freeState(st);
        if (exact) {
            f.patterns.mode = PatternSet::Mode::Exact;
            f.patterns.exact =
                std::make_shared<const std::unordered_set<std::string>>(patterns.begin(), patterns.end());
            f.function_name = fmt::format("__equals_any_file_{}", i);
        } else {
            f.patterns.mode = PatternSet::Mode::Substring;
            f.patterns.substring = std::make_shared<const SubstringMatcher>(patterns);
            f.function_name = fmt::format("__contains_any_file_{}", i);
        }
        f.column = column;
        f.exclude = action.size() == 7 && strip_prefix_ignore_ascii_case(action, "exclude").has_value();
        out.push_back(std::move(f));
    }
    return out;
}

// ---- applying ----

Result<Frame> apply_file_content_filters(QueryContext& ctx, Frame frame, const std::vector<FileContentFilter>& filters) {
    for (const auto& f : filters) {
        const Field* col = find_column(frame, f.column);
        if (!col)
            return std::unexpected(
                sql::planning_error(fmt::format("column '{}' not found for --filter-by-file-contents", f.column)));
        bool is_list = col->type_id == DUCKDB_TYPE_LIST;
        if (is_list && !col->list_of_text)
            return std::unexpected(sql::planning_error(fmt::format(
                "column '{}' for --filter-by-file-contents must be List<Utf8> or LargeList<Utf8>", f.column)));
        auto patterns = f.patterns;
        auto pred = std::make_shared<const sql::TextPredicate>(
            [patterns](std::string_view text) { return patterns.matches(text); });
        KV_TRY_VOID(ctx.register_text_predicate(f.function_name, is_list, f.patterns.fingerprint, std::move(pred)));
        // The column is addressed by its exact name, quoted, so its spelling cannot change the statement.
        KV_TRY(std::string ref, sql::quote_identifier(f.column));
        std::string cond = is_list ? fmt::format("{}({})", f.function_name, ref)
                                   : fmt::format("{}(CAST({} AS VARCHAR))", f.function_name, ref);
        if (f.exclude) cond = "NOT " + cond;
        KV_TRY(frame, make_frame(ctx, fmt::format("SELECT * FROM ({}) AS t WHERE {}", frame.sql, cond)));
    }
    return frame;
}

}  // namespace korvane::commands::shared
