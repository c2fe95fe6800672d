#include "event_log/log_bridge.hpp"

#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "event_log/event_log.hpp"
#include "platform/logging/setup.hpp"

namespace korvane::event_log {
namespace {

std::string trim_lower(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n\v\f");
    std::string out(s.substr(b, e - b + 1));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

thread_local bool t_in_bridge = false;

void bridge(const logging::Record& r, logging::Level min) {
    if (r.level < min || r.target == "event_log" || t_in_bridge) return;
    t_in_bridge = true;
    std::string message(r.message);
    nlohmann::json detail = nlohmann::json::object();
    for (const auto& f : r.fields) {
        const bool rendered = f.value.is_object() || f.value.is_array();
        if (f.name == "message" && (f.value.is_string() || rendered)) {
            message = logging::value_text(f.value);
            continue;
        }
        if (f.value.is_number_float() && !std::isfinite(f.value.get<double>())) detail[f.name] = nullptr;
        // Structured values reach the ledger as their text, as the console shows them.
        else if (rendered) detail[f.name] = logging::value_text(f.value);
        else detail[f.name] = f.value;
    }
    detail["target"] = std::string(r.target);
    if (r.level == logging::Level::Trace || r.level == logging::Level::Debug)
        detail["tlevel"] = std::string(logging::level_name_lower(r.level));
    auto level = r.level == logging::Level::Error  ? EventLevel::Error
                 : r.level == logging::Level::Warn ? EventLevel::Warn
                                                   : EventLevel::Info;
    emit_log_record(level, std::move(message), logging::value_text(detail));
    t_in_bridge = false;
}

}  // namespace

bool ledger_bridge_enabled(const logging::TracingConfig& section) {
    if (auto v = env("KORVANE_LEDGER_BRIDGE")) {
        std::string w = trim_lower(*v);
        return w == "1" || w == "on" || w == "yes" || w == "true";
    }
    return section.ledger_bridge.value_or(false);
}

logging::Level ledger_bridge_level(const logging::TracingConfig& section) {
    std::string w;
    if (auto v = env("KORVANE_LEDGER_LEVEL"); v && !trim_lower(*v).empty()) w = trim_lower(*v);
    else if (section.ledger_level) w = trim_lower(*section.ledger_level);
    else return logging::Level::Info;
    if (w == "trace") return logging::Level::Trace;
    if (w == "debug") return logging::Level::Debug;
    if (w == "warn" || w == "warning") return logging::Level::Warn;
    if (w == "error") return logging::Level::Error;
    return logging::Level::Info;
}

Status init_tracing_with(const logging::TracingConfig& section, std::optional<std::string> log_file, bool silent) {
    std::vector<logging::Sink> extra;
    if (ledger_bridge_enabled(section)) {
        logging::Level min = ledger_bridge_level(section);
        extra.push_back([min](const logging::Record& r) { bridge(r, min); });
    }
    return logging::init_logging(section, std::move(log_file), silent, std::move(extra));
}

}  // namespace korvane::event_log
