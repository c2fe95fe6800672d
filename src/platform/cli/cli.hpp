// Command-line option parser: each command declares its options once as data (names, value kinds,
// environment fallbacks, defaults, help, conflicts, subcommands); help, usage and error texts are
// generated from that declaration. Depends on platform/base and platform/env.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.hpp"

namespace korvane::platform::cli {

// A parsed value. Ranged integers are held as int64, unsigned 64-bit numbers as uint64, enumeration
// words, texts and paths as strings, single characters as code points.
using Value = std::variant<std::string, std::uint64_t, std::int64_t, bool, char32_t>;

struct PossibleValue {
    std::string name;
    std::string help;
};

// Why a value reader refused a text. `reason` follows "invalid value '<v>' for '<arg>': ";
// `possible` lists the allowed words instead; `standalone` replaces the whole message.
struct ValueError {
    std::string reason;
    std::vector<std::string> possible;
    std::optional<std::string> standalone;
};

using ValueReader = std::function<std::expected<Value, ValueError>(std::string_view)>;

enum class ValueKind { text, path, u64, ranged, character, words, boolean, custom };

struct ValueParser {
    ValueKind kind = ValueKind::text;
    std::int64_t min = 0;
    std::int64_t max = 0;
    std::vector<PossibleValue> words;
    ValueReader custom;

    static ValueParser text() { return {}; }
    static ValueParser path() { return of(ValueKind::path); }
    static ValueParser u64() { return of(ValueKind::u64); }
    static ValueParser ranged(std::int64_t lo, std::int64_t hi) {
        ValueParser p = of(ValueKind::ranged);
        p.min = lo;
        p.max = hi;
        return p;
    }
    static ValueParser character() { return of(ValueKind::character); }
    static ValueParser one_of(std::vector<PossibleValue> words) {
        ValueParser p = of(ValueKind::words);
        p.words = std::move(words);
        return p;
    }
    static ValueParser one_of_words(std::initializer_list<std::string_view> words);
    static ValueParser custom_reader(ValueReader r) {
        ValueParser p = of(ValueKind::custom);
        p.custom = std::move(r);
        return p;
    }
    static ValueParser of(ValueKind k) {
        ValueParser p;
        p.kind = k;
        return p;
    }

    std::expected<Value, ValueError> read(std::string_view text) const;
};

// The readers behind the value kinds, usable on their own.
std::expected<std::uint64_t, ValueError> read_u64(std::string_view text);
std::expected<std::int64_t, ValueError> read_ranged(std::string_view text, std::int64_t min, std::int64_t max);
std::expected<char32_t, ValueError> read_char(std::string_view text);
std::expected<std::string, ValueError> read_text(std::string_view text);
// A flag's environment value: exactly "true" or "false".
std::expected<bool, ValueError> read_bool_word(std::string_view text);
bool is_valid_utf8(std::string_view text);

enum class Action {
    set,        // one value; a second occurrence is an error
    append,     // repeatable; values collect in command-line order
    set_true,   // a switch without value
    help,
    version,
};

struct Arg {
    std::string id;
    std::string long_name;            // without the dashes; empty for positionals
    char short_name = 0;
    std::optional<std::size_t> index;  // positional arguments: 0-based position
    std::string value_name;
    std::string help;
    std::optional<std::string> env;
    bool secret = false;               // the environment value is never shown or echoed
    std::optional<std::string> default_value;
    bool hide_default = false;
    bool hide_possible_values = false;
    bool hidden = false;
    bool required = false;
    bool zero_or_more = false;         // an occurrence takes every following non-option word
    std::optional<char> delimiter;     // each value is split at this character
    Action action = Action::set;
    ValueParser parser;
    std::vector<std::string> conflicts;
    std::vector<std::string> requires_;

    // An option `--<id with '-' for '_'> <ID>` taking one text value.
    static Arg option(std::string id);
    // A switch `--<id with '-' for '_'>`.
    static Arg flag(std::string id);
    static Arg positional(std::string id, std::size_t index);

    Arg& long_(std::string v) { long_name = std::move(v); return *this; }
    Arg& short_(char c) { short_name = c; return *this; }
    Arg& value(std::string v) { value_name = std::move(v); return *this; }
    Arg& with_help(std::string v) { help = std::move(v); return *this; }
    Arg& env_var(std::string v) { env = std::move(v); return *this; }
    Arg& secret_env(std::string v) { env = std::move(v); secret = true; return *this; }
    Arg& default_(std::string v) { default_value = std::move(v); return *this; }
    Arg& kind(ValueParser p) { parser = std::move(p); return *this; }
    Arg& repeat() { action = Action::append; return *this; }
    Arg& split_at(char c) { delimiter = c; action = Action::append; return *this; }
    Arg& any_count() { zero_or_more = true; action = Action::append; return *this; }
    Arg& must() { required = true; return *this; }
    Arg& hide() { hidden = true; return *this; }
    Arg& no_default_shown() { hide_default = true; return *this; }
    Arg& conflicts_with(std::vector<std::string> ids) {
        conflicts.insert(conflicts.end(), ids.begin(), ids.end());
        return *this;
    }
    Arg& requires_ids(std::vector<std::string> ids) {
        requires_.insert(requires_.end(), ids.begin(), ids.end());
        return *this;
    }

    bool is_positional() const { return index.has_value(); }
    bool takes_value() const { return action == Action::set || action == Action::append; }
};

struct ArgGroup {
    std::string id;
    std::vector<std::string> members;
    bool multiple = true;
    bool required = false;
};

struct Command {
    std::string name;  // declared name; the usage shows the program name taken from the words
    std::string about;
    std::string long_about;
    std::string after_help;
    std::string after_long_help;
    std::optional<std::string> version;
    std::vector<Arg> args;
    std::vector<ArgGroup> groups;
    std::vector<Command> subcommands;
    bool subcommand_required = false;
    bool help_when_empty = false;  // no words at all: the help on standard error, status 2

    explicit Command(std::string n = {}) : name(std::move(n)) {}
    Command& arg(Arg a) { args.push_back(std::move(a)); return *this; }
    Command& group(ArgGroup g) { groups.push_back(std::move(g)); return *this; }
    Command& subcommand(Command c) { subcommands.push_back(std::move(c)); return *this; }

    const Arg* find(std::string_view id) const;
};

enum class ValueSource { default_value, environment, command_line };

// The values matched for one command (and its chosen subcommand).
class Matches {
public:
    struct Entry {
        ValueSource source = ValueSource::default_value;
        std::vector<Value> values;
        std::size_t occurrences = 0;
        std::size_t first_position = 0;
    };

    bool present(std::string_view id) const;  // given on the command line or in the environment
    std::optional<ValueSource> source(std::string_view id) const;

    // Typed reads. A declared id without a value reads as absent (or fails with "the following
    // required argument was not provided: <id>" for get_required); a value of another type fails
    // with "Mismatch between definition and access of `<id>`. ...".
    template <class T>
    Result<std::optional<T>> get_one(std::string_view id) const;
    template <class T>
    Result<T> get_required(std::string_view id) const;
    // Every value in command-line order; absent when the argument has no value at all.
    template <class T>
    Result<std::optional<std::vector<T>>> get_many(std::string_view id) const;
    Result<bool> get_flag(std::string_view id) const { return get_required<bool>(id); }

    const std::string* subcommand_name() const { return sub_name_ ? &*sub_name_ : nullptr; }
    const Matches* subcommand_matches() const { return sub_.get(); }

    // Used by the parser.
    std::map<std::string, Entry, std::less<>> entries;
    std::vector<std::string> declared;
    std::optional<std::string> sub_name_;
    std::shared_ptr<const Matches> sub_;

private:
    Result<const Entry*> lookup(std::string_view id) const;
};

// How a parse ends without a record: the text to print and the exit status
// (0: help or version on standard output; 2: the message on standard error).
struct Exit {
    int status = 2;
    std::string text;
    bool to_stdout() const { return status == 0; }
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
// Reads the process environment.
EnvLookup process_env();

// Parses `words` (the program name first, e.g. "korvane query") against `cmd`.
std::expected<Matches, Exit> parse(const Command& cmd, std::span<const std::string> words,
                                   const EnvLookup& env = process_env());

// Renders a failure of a record reader with the command's usage, as a parse error is rendered.
Exit read_failure(const Command& cmd, std::span<const std::string> words, std::string_view message);

// The generated texts, for a program name `bin`.
std::string render_help(const Command& cmd, std::string_view bin, bool long_form, const EnvLookup& env);
std::string render_usage(const Command& cmd, std::string_view bin);

// Parses and reads a record in one step: a reader failure becomes an Exit with the usage.
template <class T, class Read>
std::expected<T, Exit> parse_record(const Command& cmd, std::span<const std::string> words, const EnvLookup& env,
                                    Read&& read) {
    auto m = parse(cmd, words, env);
    if (!m) return std::unexpected(std::move(m.error()));
    Result<T> rec = read(*m);
    if (!rec) return std::unexpected(read_failure(cmd, words, rec.error().message()));
    return std::move(*rec);
}

// Prints the exit text to its stream and ends the process with its status.
[[noreturn]] void exit_with(const Exit& e);

template <class T>
T value_or_exit(std::expected<T, Exit> r) {
    if (!r) exit_with(r.error());
    return std::move(*r);
}

// ---- template definitions ----

namespace detail {
template <class T>
constexpr std::string_view type_name() {
    if constexpr (std::is_same_v<T, std::string>) return "text";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<T, bool>) return "bool";
    else return "char";
}
std::string_view value_type_name(const Value& v);
Error mismatch(std::string_view id, std::string_view want, std::string_view have);
}  // namespace detail

template <class T>
Result<std::optional<T>> Matches::get_one(std::string_view id) const {
    KV_TRY(const Entry* e, lookup(id));
    if (!e || e->values.empty()) return std::optional<T>{};
    const Value& v = e->values.front();
    if (!std::holds_alternative<T>(v))
        return std::unexpected(detail::mismatch(id, detail::type_name<T>(), detail::value_type_name(v)));
    return std::optional<T>(std::get<T>(v));
}

template <class T>
Result<T> Matches::get_required(std::string_view id) const {
    KV_TRY(std::optional<T> v, get_one<T>(id));
    if (!v) return failf("the following required argument was not provided: {}", id);
    return std::move(*v);
}

template <class T>
Result<std::optional<std::vector<T>>> Matches::get_many(std::string_view id) const {
    KV_TRY(const Entry* e, lookup(id));
    if (!e) return std::optional<std::vector<T>>{};
    std::vector<T> out;
    out.reserve(e->values.size());
    for (const Value& v : e->values) {
        if (!std::holds_alternative<T>(v))
            return std::unexpected(detail::mismatch(id, detail::type_name<T>(), detail::value_type_name(v)));
        out.push_back(std::get<T>(v));
    }
    return std::optional<std::vector<T>>(std::move(out));
}

}  // namespace korvane::platform::cli
