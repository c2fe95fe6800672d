// Helpers of the option sets: each command declares its options once on a Command and reads a
// successful parse back into a plain record through these.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/cli/cli.hpp"

namespace korvane::platform::cli {

// The machine's logical processor count as decimal text, read once per process.
const std::string& logical_processor_count_text();

// A declared enumeration word read back as the enum member at the word's index.
template <class E, std::size_t N>
Result<E> read_word(const Matches& m, std::string_view id, const std::array<std::string_view, N>& words) {
    KV_TRY(std::string w, m.get_required<std::string>(id));
    for (std::size_t i = 0; i < N; ++i)
        if (words[i] == w) return static_cast<E>(i);
    return failf("Mismatch between definition and access of `{}`. Unknown word {}", id, w);
}

template <std::size_t N>
ValueParser words_parser(const std::array<std::string_view, N>& words) {
    std::vector<PossibleValue> pv;
    for (std::string_view w : words) pv.push_back({std::string(w), {}});
    return ValueParser::one_of(std::move(pv));
}

// Parses `words` with a command's declaration and reader; help, version and errors end the process.
template <class T>
T parse_or_exit(std::expected<T, Exit> r) {
    return value_or_exit(std::move(r));
}

// The one entry through which a command turns its words (display name first) into its record. The
// declaration is built afresh for each call; a read failure is rendered against a fresh declaration
// too, so that it carries the command's usage line. Help ends with status 0, any failure with 2.
template <class T, class Build, class Read>
std::expected<T, Exit> try_parse_command_args(Build&& build, Read&& read,
                                                             std::span<const std::string> words,
                                                             const EnvLookup& env) {
    auto m = parse(build(), words, env);
    if (!m) return std::unexpected(std::move(m.error()));
    Result<T> rec = read(*m);
    if (!rec) return std::unexpected(read_failure(build(), words, rec.error().message()));
    return std::move(*rec);
}

// The same, printing and ending the process instead of returning a failure.
template <class T, class Build, class Read>
T parse_command_args(Build&& build, Read&& read, std::span<const std::string> words) {
    return parse_or_exit(try_parse_command_args<T>(std::forward<Build>(build), std::forward<Read>(read), words,
                                                   process_env()));
}

}  // namespace korvane::platform::cli
