#include "event_log/init.hpp"

#include "platform/env/env.hpp"

namespace korvane::event_log {
namespace {

std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n\v\f");
    return std::string(s.substr(b, e - b + 1));
}

std::optional<std::string> env(const char* name) {
    return platform::env::system_env().get_env(name);
}

void replace_unless_blank(const char* name, std::optional<std::string>& key) {
    if (auto v = env(name); v && !trim(*v).empty()) key = *v;
}

}  // namespace

event_log::EventLogConfig apply_event_log_env(event_log::EventLogConfig s) {
    if (auto v = env("KORVANE_EVENT_LOG_ENABLED")) {
        std::string w = trim(*v);
        for (char& c : w)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (w == "1" || w == "true" || w == "yes" || w == "on") s.enabled = true;
        else if (w.empty() || w == "0" || w == "false" || w == "no" || w == "off") s.enabled = false;
    }
    replace_unless_blank("KORVANE_EVENT_LOG_LEDGER_URL", s.ledger_url);
    replace_unless_blank("KORVANE_EVENT_LOG_API_TOKEN", s.api_token);
    if (auto v = env("KORVANE_EVENT_LOG_SCHEMA"); v && !trim(*v).empty()) s.schema = *v;
    replace_unless_blank("KORVANE_EVENT_LOG_SOURCE", s.source);
    return s;
}

FacilitySettings resolve_settings(const event_log::EventLogConfig& s) {
    FacilitySettings out;
    out.enabled = s.enabled.value_or(s.ledger_url.has_value());
    out.source = s.source.value_or("");
    switch (s.output) {
        case event_log::EventLogOutputSetting::both: out.output = EventLogOutput::Both; break;
        case event_log::EventLogOutputSetting::ledger: out.output = EventLogOutput::Ledger; break;
        case event_log::EventLogOutputSetting::tracing: out.output = EventLogOutput::Tracing; break;
    }
    out.deliver = out.output != EventLogOutput::Tracing && s.ledger_url.has_value();
    return out;
}

bool init_event_log(const event_log::EventLogConfig& section) {
    FacilitySettings settings = resolve_settings(apply_event_log_env(section));
    return install_facility(settings) && settings.deliver;
}

}  // namespace korvane::event_log
