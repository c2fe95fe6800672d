#include "platform/logging/logging.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"

namespace korvane::logging {
namespace {

namespace json = platform::json;
using platform::text::to_utf8_lossy;

// Log values come from anywhere (peer bodies, file names): strings are made valid on the way out.
constexpr auto kReplace = json::BadUtf8::replace;

struct State {
    std::shared_mutex mutex;
    bool installed = false;
    Filter filter = Filter::at(Level::Info);
    std::vector<Sink> sinks;
    std::atomic<int> max_level{static_cast<int>(Level::Info)};
};

State& state() {
    static State s;
    return s;
}

void console_sink(const Record& r) {
    std::string line = compact_line(r);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::optional<Level> parse_level(std::string_view w, bool& off) {
    std::string s(w);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    off = false;
    if (s == "trace") return Level::Trace;
    if (s == "debug") return Level::Debug;
    if (s == "info") return Level::Info;
    if (s == "warn") return Level::Warn;
    if (s == "error") return Level::Error;
    if (s == "off") off = true;
    return std::nullopt;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.')) return false;
    return true;
}

std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

std::string_view level_name_lower(Level level) {
    switch (level) {
        case Level::Trace: return "trace";
        case Level::Debug: return "debug";
        case Level::Info: return "info";
        case Level::Warn: return "warn";
        case Level::Error: return "error";
    }
    return "info";
}

Result<Filter> Filter::parse(std::string_view text) {
    Filter f;
    f.default_level_ = Level::Error;  // a filter that names only targets leaves the rest at error
    bool saw_default = false;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto comma = text.find(',', pos);
        std::string part = trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
        if (part.empty()) continue;
        bool off = false;
        auto eq = part.find('=');
        if (eq == std::string::npos) {
            auto lvl = parse_level(part, off);
            if (lvl || off) {
                f.default_level_ = lvl;
                saw_default = true;
            } else if (valid_target(part)) {
                f.directives_.push_back({part, Level::Trace});
            } else {
                return failf("invalid filter directive `{}`", part);
            }
            continue;
        }
        std::string target = trim(std::string_view(part).substr(0, eq));
        auto lvl = parse_level(trim(std::string_view(part).substr(eq + 1)), off);
        if (!valid_target(target) || (!lvl && !off)) return failf("invalid filter directive `{}`", part);
        f.directives_.push_back({target, lvl});
    }
    if (!saw_default && f.directives_.empty()) return fail("empty filter");
    return f;
}

Filter Filter::at(Level level) {
    Filter f;
    f.default_level_ = level;
    return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        bool covers = target == d.target ||
                      (target.starts_with(d.target) && target.substr(d.target.size()).starts_with("::"));
        if (covers && (!best || d.target.size() >= best->target.size())) best = &d;
    }
    std::optional<Level> min = best ? best->level : default_level_;
    return min && level >= *min;
}

std::optional<Level> Filter::max_level() const {
    std::optional<Level> m = default_level_;
    for (const auto& d : directives_)
        if (d.level && (!m || *d.level < *m)) m = d.level;
    return m;
}

void set_pipeline(Filter filter, std::vector<Sink> sinks) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    auto max = filter.max_level();
    s.filter = std::move(filter);
    s.sinks = std::move(sinks);
    s.installed = true;
    s.max_level.store(max ? static_cast<int>(*max) : static_cast<int>(Level::Error) + 1);
}

void set_sink(Sink sink, Level min_level) {
    std::vector<Sink> sinks;
    if (sink) sinks.push_back(std::move(sink));
    auto& s = state();
    std::unique_lock lock(s.mutex);
    s.filter = Filter::at(min_level);
    s.installed = static_cast<bool>(!sinks.empty());
    s.sinks = std::move(sinks);
    s.max_level.store(static_cast<int>(min_level));
}

bool enabled(Level level, std::string_view target) {
    auto& s = state();
    if (static_cast<int>(level) < s.max_level.load(std::memory_order_relaxed)) return false;
    std::shared_lock lock(s.mutex);
    return s.filter.enabled(level, target);
}

void log(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
    auto& s = state();
    if (static_cast<int>(level) < s.max_level.load(std::memory_order_relaxed)) return;
    std::shared_lock lock(s.mutex);
    if (!s.filter.enabled(level, target)) return;
    Record record{level, target, message, fields};
    if (!s.installed) {
        console_sink(record);
        return;
    }
    for (const auto& sink : s.sinks) sink(record);
}

std::string compact_line(const Record& r, bool ansi) {
    std::string line;
    if (ansi) {
        const char* colour = r.level == Level::Error  ? "\x1b[31m"
                             : r.level == Level::Warn ? "\x1b[33m"
                             : r.level == Level::Info ? "\x1b[32m"
                                                      : "\x1b[34m";
        line += colour;
        line += level_name(r.level);
        line += "\x1b[0m";
    } else {
        line += level_name(r.level);
    }
    line += ' ';
    line += r.message;
    for (const auto& f : r.fields) {
        line += ' ';
        if (ansi) line += "\x1b[3m";
        line += f.name;
        if (ansi) line += "\x1b[0m";
        line += '=';
        line += value_text(f.value);
    }
    return line;
}

std::string value_text(const nlohmann::json& value) {
    if (value.is_string()) return to_utf8_lossy(value.get_ref<const std::string&>());
    return json::to_text(value, kReplace);
}

std::string json_line(const Record& r, std::string_view timestamp) {
    nlohmann::json fields = nlohmann::json::object();
    fields["message"] = std::string(r.message);
    for (const auto& f : r.fields) fields[f.name] = f.value;
    json::Writer w(false, kReplace);
    w.begin_object();
    w.key("fields");
    w.value(fields);
    w.key("level");
    w.string(level_name(r.level));
    w.key("target");
    w.string(r.target);
    w.key("timestamp");
    w.string(timestamp);
    w.end_object();
    return w.take();
}

std::string json_line(const Record& r) { return json_line(r, utc_timestamp()); }

std::string utc_timestamp() { return platform::time::rfc3339(platform::time::now(), 6); }

namespace {
thread_local std::optional<std::string> t_request_id;
}  // namespace

std::optional<std::string> current_request_id() { return t_request_id; }

RequestIdScope::RequestIdScope(std::optional<std::string> id) : previous_(std::move(t_request_id)) {
    t_request_id = std::move(id);
}
RequestIdScope::~RequestIdScope() { t_request_id = std::move(previous_); }

}  // namespace korvane::logging
