// The common tail of every service command: bind, announce readiness (a log line and a "service.ready"
// event), serve the router until the interrupt, and drain, with or without a deadline.
// Depends on platform (async, http, logging) only; the event log receives reports through events.hpp.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/async/async.hpp"
#include "platform/base/error.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"
#include "platform/logging/logging.hpp"
#include "platform/service/shutdown.hpp"

namespace korvane::platform::service {

enum class ShutdownMode {
    graceful,  // on the interrupt: stop accepting, wait for every open connection
    grace,     // the same, for at most `ServeOptions::grace` (serve_until_shutdown)
    never,     // serve until the process ends
};

struct ServeOptions {
    std::string service;  // log target "korvane::services::<service>"
    std::string bind;     // the bind text as configured
    // The readiness log line ("korvane insights listening"); none writes no line.
    std::optional<std::string> listening_message;
    std::vector<logging::Field> log_fields;  // after `addr`
    // The readiness event's message; "{}" stands for the bound address.
    std::string ready_message;
    nlohmann::json ready_details = nlohmann::json::object();  // besides `bind`
    // Host names allowed, the first address that binds wins; the log line and the event then carry
    // `bind` as configured instead of `addr`.
    bool resolve_host_names = false;
    ShutdownMode shutdown = ShutdownMode::graceful;
    platform::async::Clock::duration grace = std::chrono::seconds(15);
    std::string parse_context;  // wraps the error of a bind text that is not an address literal
    std::string serve_context;  // wraps the server's error
};

// "127.0.0.1:8084" or "[::1]:8084".
std::string socket_address_text(const platform::http::tcp::endpoint& ep);

// Parses, binds, announces and serves. A failure before the announcement leaves nothing announced and
// nothing running.
platform::async::Task<Status> serve_service(ServeOptions options, platform::http::Router router);

// Serves a bound server until the interrupt, then waits for every connection.
platform::async::Task<Status> serve_until_ctrl_c(std::shared_ptr<platform::http::Server> server,
                                                  CtrlCListener listener);

// Serves a bound server until the interrupt, then drains for at most `grace`; past it, warns and
// returns success.
platform::async::Task<Status> serve_until_shutdown(std::shared_ptr<platform::http::Server> server,
                                                    CtrlCListener listener,
                                                    platform::async::Clock::duration grace);

}  // namespace korvane::platform::service
