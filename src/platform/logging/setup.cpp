#include "platform/logging/setup.hpp"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "platform/time/time.hpp"

namespace korvane::logging {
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

std::string pretty_lines(const logging::Record& r, bool ansi) {
    std::string out = "  ";
    out += ansi ? logging::compact_line({r.level, r.target, r.message, {}}, true)
                : logging::compact_line({r.level, r.target, r.message, {}}, false);
    out += '\n';
    for (const auto& f : r.fields)
        out += fmt::format("    {}: {}\n", f.name, logging::value_text(f.value));
    return out;
}

void write_stderr(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stderr); }

std::string utc_day() { return platform::time::date(platform::time::now()); }

// Appends JSON lines to "log.<UTC date>" in a directory, opening the next day's file after midnight.
class DailyFileSink {
public:
    static Result<std::shared_ptr<DailyFileSink>> open(const std::string& dir) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return failf("initializing rolling file appender failed: {}", ec.message());
        auto sink = std::shared_ptr<DailyFileSink>(new DailyFileSink(dir));
        std::lock_guard lock(sink->mutex_);
        if (!sink->roll()) return failf("initializing rolling file appender failed: {}", std::strerror(errno));
        return sink;
    }

    void write(const std::string& line) {
        std::lock_guard lock(mutex_);
        if (utc_day() != day_ && !roll()) return;
        if (!file_) return;
        std::fwrite(line.data(), 1, line.size(), file_);
        std::fputc('\n', file_);
        std::fflush(file_);
    }

    ~DailyFileSink() {
        if (file_) std::fclose(file_);
    }

private:
    explicit DailyFileSink(std::string dir) : dir_(std::move(dir)) {}

    bool roll() {
        day_ = utc_day();
        if (file_) std::fclose(file_);
        file_ = std::fopen((std::filesystem::path(dir_) / ("log." + day_)).c_str(), "ae");
        return file_ != nullptr;
    }

    std::mutex mutex_;
    std::string dir_;
    std::string day_;
    FILE* file_ = nullptr;
};

std::atomic<bool> g_installed{false};

}  // namespace

std::string daily_log_file_name() { return "log." + utc_day(); }

logging::Filter choose_filter(const logging::TracingConfig& section) {
    if (auto v = env(kLogFilterEnv); v && !trim_lower(*v).empty()) {
        auto f = logging::Filter::parse(*v);
        return f ? *f : logging::Filter::at(logging::Level::Info);
    }
    if (section.filter) {
        auto f = logging::Filter::parse(*section.filter);
        return f ? *f : logging::Filter::at(logging::Level::Info);
    }
    return logging::Filter::at(logging::Level::Info);
}

Status init_logging(const TracingConfig& section, std::optional<std::string> log_file, bool silent,
                    std::vector<Sink> extra_sinks) {
    if (g_installed.load()) return {};
    logging::Filter filter = choose_filter(section);
    std::optional<std::string> dir = log_file ? log_file : section.log_file;
    bool quiet = silent || section.silent.value_or(false);
    bool ansi = section.ansi.value_or(true);
    auto format = section.format.value_or(logging::TracingFormat::compact);

    std::vector<logging::Sink> sinks;
    if (dir) {
        KV_TRY(auto file, DailyFileSink::open(*dir));
        sinks.push_back([file](const logging::Record& r) { file->write(logging::json_line(r)); });
    } else if (!quiet) {
        switch (format) {
            case logging::TracingFormat::compact:
                sinks.push_back([ansi](const logging::Record& r) { write_stderr(logging::compact_line(r, ansi) + "\n"); });
                break;
            case logging::TracingFormat::pretty:
                sinks.push_back([ansi](const logging::Record& r) { write_stderr(pretty_lines(r, ansi)); });
                break;
            case logging::TracingFormat::json:
                sinks.push_back([](const logging::Record& r) { write_stderr(logging::json_line(r) + "\n"); });
                break;
        }
    }
    for (auto& s : extra_sinks) sinks.push_back(std::move(s));
    if (g_installed.exchange(true)) return {};
    logging::set_pipeline(std::move(filter), std::move(sinks));
    return {};
}

}  // namespace korvane::logging
