#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/runtime.hpp"
#include "platform/base/error.hpp"

namespace korvane::cli {

// A parsed command, ready to run; empty while the command's run is not part of this build.
using CommandRun = std::function<platform::async::Task<Status>()>;

// A command's option parser. It reads an argument vector whose first element is the program name
// ("korvane query"); on --help it prints the help and ends the process with status 0, on a bad option
// it prints the message and ends it with status 2. A few parsers combine their options with a
// configuration section and may fail with an error value instead.
using CommandParser = std::function<Result<CommandRun>(const std::vector<std::string>& argv)>;

enum class CommandKind {
    Usage,         // -h, --help: the usage text when nothing follows
    Help,          // help [topic]
    NotBuilt,      // a command whose service this executable does not contain
    SelfUpdate,    // self-update, selfupdate
    UpdateHelper,  // update-helper
    Serve,         // serve: the API server with the UI beside it
    Run,           // a command with its own option parser and run
};

struct CommandEntry {
    std::string_view word;
    CommandKind kind;
    std::string_view source;   // canonical name, stamped on event-log records
    std::string_view program;  // first element of the parser's argument vector
    bool drops_serve;          // one leading `serve` word is removed before parsing
    std::string_view feature;  // for NotBuilt: the build feature named in the answer
};

// The command table, in matching order.
std::span<const CommandEntry> command_table();
const CommandEntry* find_command(std::string_view word);

// The answer of a command whose service this executable does not contain.
Error not_built_error(std::string_view word, std::string_view feature);

// The parser of a command by its canonical name, or null while that command is not built yet.
const CommandParser* find_parser(std::string_view canonical);

}  // namespace korvane::cli
