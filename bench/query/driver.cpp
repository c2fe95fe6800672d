// `korvane query` without the dispatcher, for builds in which the command is not wired yet:
// the same option parser and run function.
#include <cstdio>
#include <string>
#include <vector>

#include "commands/query/query.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> words{"korvane query"};
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    auto args = korvane::commands::query::parse_query_args(words);
    korvane::platform::async::Runtime runtime;
    auto s = runtime.block_on(korvane::commands::query::run_query(args));
    if (!s) {
        std::fputs(korvane::format_error_report(s.error()).c_str(), stderr);
        return 1;
    }
    return 0;
}
