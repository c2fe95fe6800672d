// Structured logging facade: records with a target, a level, a message and fields, passed through one
// process-wide filter to the installed outputs. Depends on platform/base, platform/text, platform/time
// and platform/json.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/error.hpp"

namespace korvane::logging {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);        // "TRACE" ... "ERROR"
std::string_view level_name_lower(Level level);  // "trace" ... "error"

struct Field {
    std::string name;
    nlohmann::json value;
};

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    const std::vector<Field>& fields;
};

// Comma-separated directives: a bare level sets the default, "target=level" sets it for a target and
// its children ("korvane::services" covers "korvane::services::ledger"); "off" silences.
class Filter {
public:
    static Result<Filter> parse(std::string_view text);
    static Filter at(Level level);
    bool enabled(Level level, std::string_view target) const;
    // The most verbose level any directive lets through (for a quick first check).
    std::optional<Level> max_level() const;

private:
    struct Directive {
        std::string target;
        std::optional<Level> level;  // nullopt: off
    };
    std::optional<Level> default_level_ = Level::Info;
    std::vector<Directive> directives_;
};

using Sink = std::function<void(const Record&)>;

// Installs the process-wide pipeline: the filter first, then every sink in order. Without a call,
// records at info and above go to standard error, one compact line each.
void set_pipeline(Filter filter, std::vector<Sink> sinks);
// Test helper: one sink and a minimum level.
void set_sink(Sink sink, Level min_level);

bool enabled(Level level, std::string_view target = {});
void log(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields = {});

// "LEVEL message key=value ..." as the compact console shows it.
std::string compact_line(const Record& record, bool ansi = false);
// A field value as consoles show it: a string bare, anything else as compact JSON. Invalid UTF-8 is
// replaced, never passed on or thrown on.
std::string value_text(const nlohmann::json& value);
// One JSON object: {"fields":{"message":...,<fields>},"level":...,"target":...,"timestamp":...},
// keys in ascending byte order at every level; a field named "message" replaces the message.
std::string json_line(const Record& record, std::string_view timestamp);
std::string json_line(const Record& record);
// The current UTC time as RFC 3339 with microseconds.
std::string utc_timestamp();

// The id of the HTTP request served by the calling task, if any. The HTTP request log layer keeps it
// set on every resumption of the request's task, so it holds across suspensions.
std::optional<std::string> current_request_id();
// Marks the request the calling thread serves until the guard ends.
class RequestIdScope {
public:
    explicit RequestIdScope(std::optional<std::string> id);
    ~RequestIdScope();
    RequestIdScope(const RequestIdScope&) = delete;
    RequestIdScope& operator=(const RequestIdScope&) = delete;

private:
    std::optional<std::string> previous_;
};

inline void info(std::string_view target, std::string_view message, const std::vector<Field>& fields = {}) {
    log(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, const std::vector<Field>& fields = {}) {
    log(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, const std::vector<Field>& fields = {}) {
    log(Level::Error, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, const std::vector<Field>& fields = {}) {
    log(Level::Debug, target, message, fields);
}

}  // namespace korvane::logging
