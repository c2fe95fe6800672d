// Process start-up and command dispatch: the global --config scan, configuration loading, the
// command table and the completion events. Depends on every command's library.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/runtime.hpp"
#include "platform/base/error.hpp"

namespace korvane::cli {

struct GlobalArgs {
    std::vector<std::string> rest;
    std::optional<std::string> config;
    std::optional<std::string> command;
};

// Scans the arguments after the program path for --config; the first other word is the command.
// `env_config` is the value of KORVANE_CONFIG, if set.
Result<GlobalArgs> scan_global_args(const std::vector<std::string>& args,
                                    std::optional<std::string_view> env_config);

std::vector<std::string> build_service_argv(std::string_view program, const std::vector<std::string>& rest);
std::vector<std::string> build_command_argv(std::string_view program, const std::vector<std::string>& rest);

Error command_not_built(std::string_view word, std::string_view feature);

// Runs one command for the whole argument vector (program path first).
platform::async::Task<Status> run_cli(std::vector<std::string> argv);

// Awaits the dispatcher; a failure is reported on standard error and ends the process with status 1.
platform::async::Task<int> cli_main(std::vector<std::string> argv);

// Runs `body`; an exception escaping it prints "error: unexpected exception: <what>" on standard
// error (the report format of every failure) and ends the process with status 1, never terminate.
int guard_exceptions(const std::function<int()>& body);

// The process entry: builds the runtime and blocks on cli_main under guard_exceptions.
int process_main(int argc, char** argv);

}  // namespace korvane::cli
