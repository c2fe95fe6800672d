#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/cli/cli.hpp"
#include "platform/cli/render.hpp"
#include "platform/env/env.hpp"

// g++ 12 reports a moved std::variant holding a string as maybe uninitialized (a known false alarm).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace korvane::platform::cli {
namespace {

bool looks_like_option(std::string_view w) { return w.size() > 1 && w.front() == '-'; }

bool is_negative_number(std::string_view w) {
    return w.size() > 1 && w.front() == '-' &&
           std::all_of(w.begin() + 1, w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view program_name(std::string_view first) {
    auto slash = first.find_last_of('/');
    return slash == std::string_view::npos ? first : first.substr(slash + 1);
}

class Parser {
public:
    Parser(const Command& cmd, std::string bin, const EnvLookup& env) : cmd_(cmd), bin_(std::move(bin)), env_(env) {
        for (const Arg& a : cmd_.args)
            if (a.is_positional()) positionals_.push_back(&a);
        std::sort(positionals_.begin(), positionals_.end(),
                  [](const Arg* a, const Arg* b) { return *a->index < *b->index; });
        for (const Arg& a : cmd_.args) m_.declared.push_back(a.id);
        for (const ArgGroup& g : cmd_.groups) m_.declared.push_back(g.id);
    }

    std::expected<Matches, Exit> run(std::span<const std::string> rest) {
        if (cmd_.help_when_empty && rest.empty()) return std::unexpected(Exit{2, render_help(cmd_, bin_, false, env_)});
        bool options_ended = false;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            const std::string& w = rest[i];
            pos_ = i;
            if (!options_ended && w == "--") {
                options_ended = true;
                continue;
            }
            std::optional<Exit> stop;
            if (!options_ended && w.starts_with("--")) {
                stop = long_option(w, rest, i);
            } else if (!options_ended && looks_like_option(w)) {
                stop = short_options(w, rest, i);
            } else {
                if (!options_ended && !cmd_.subcommands.empty() && next_positional_ == 0) {
                    auto r = subcommand(w, rest.subspan(i + 1));
                    if (!r) return std::unexpected(std::move(r.error()));
                    if (*r) break;
                }
                stop = positional(w);
            }
            if (stop) return std::unexpected(std::move(*stop));
        }
        if (auto e = fill_from_env_and_defaults()) return std::unexpected(std::move(*e));
        if (auto e = validate()) return std::unexpected(std::move(*e));
        return std::move(m_);
    }

private:
    Exit error(std::string msg) const { return Exit{2, render_error(cmd_, bin_, msg)}; }

    const Arg* by_long(std::string_view name) const {
        for (const Arg& a : cmd_.args)
            if (!a.is_positional() && !a.long_name.empty() && a.long_name == name) return &a;
        return nullptr;
    }
    const Arg* by_short(char c) const {
        for (const Arg& a : cmd_.args)
            if (!a.is_positional() && a.short_name == c) return &a;
        return nullptr;
    }

    std::optional<Exit> long_option(const std::string& w, std::span<const std::string> rest, std::size_t& i) {
        std::string_view body = std::string_view(w).substr(2);
        std::optional<std::string_view> attached;
        if (auto eq = body.find('='); eq != std::string_view::npos) {
            attached = body.substr(eq + 1);
            body = body.substr(0, eq);
        }
        const Arg* a = by_long(body);
        if (!a) {
            if (body == "help") return builtin(Action::help, "--help", attached, true);
            if (body == "version" && cmd_.version) return builtin(Action::version, "--version", attached, true);
            return error(fmt::format("unexpected argument '--{}' found", body));
        }
        return occur(*a, attached, rest, i);
    }

    std::optional<Exit> short_options(const std::string& w, std::span<const std::string> rest, std::size_t& i) {
        for (std::size_t k = 1; k < w.size(); ++k) {
            char c = w[k];
            const Arg* a = by_short(c);
            std::string_view tail = std::string_view(w).substr(k + 1);
            if (!a) {
                if (c == 'h') return builtin(Action::help, "-h", std::nullopt, false);
                if (c == 'V' && cmd_.version) return builtin(Action::version, "-V", std::nullopt, false);
                return error(fmt::format("unexpected argument '-{}' found", std::string_view(&w[k], 1)));
            }
            if (a->takes_value()) {
                std::optional<std::string_view> attached;
                if (!tail.empty()) attached = tail.front() == '=' ? tail.substr(1) : tail;
                return occur(*a, attached, rest, i);
            }
            if (auto e = occur(*a, std::nullopt, rest, i)) return e;
        }
        return std::nullopt;
    }

    std::optional<Exit> builtin(Action act, std::string_view label, std::optional<std::string_view> attached,
                                bool long_form) {
        if (attached)
            return error(fmt::format("unexpected value '{}' for '{}' found; no more were expected", *attached, label));
        if (act == Action::version) return Exit{0, fmt::format("{} {}\n", cmd_.name, *cmd_.version)};
        return Exit{0, render_help(cmd_, bin_, long_form, env_)};
    }

    bool value_follows(const Arg& a, std::span<const std::string> rest, std::size_t i) const {
        if (i + 1 >= rest.size()) return false;
        const std::string& next = rest[i + 1];
        if (!looks_like_option(next)) return true;
        return a.parser.kind == ValueKind::ranged && a.parser.min < 0 && is_negative_number(next);
    }

    Matches::Entry& entry_for(const Arg& a, ValueSource src) {
        auto [it, fresh] = m_.entries.try_emplace(a.id);
        if (fresh) {
            it->second.source = src;
            it->second.first_position = src == ValueSource::command_line ? pos_ : kAfterWords + order_++;
        }
        return it->second;
    }

    std::optional<Exit> occur(const Arg& a, std::optional<std::string_view> attached, std::span<const std::string> rest,
                              std::size_t& i) {
        bool seen = m_.entries.contains(a.id);
        if (a.action == Action::set_true) {
            if (attached)
                return error(fmt::format("unexpected value '{}' for '{}' found; no more were expected", *attached,
                                         arg_label(a)));
            if (seen) return error(fmt::format("the argument '{}' cannot be used multiple times", arg_label(a)));
            Matches::Entry& e = entry_for(a, ValueSource::command_line);
            e.values.push_back(true);
            e.occurrences = 1;
            return std::nullopt;
        }
        if (a.action == Action::set && seen)
            return error(fmt::format("the argument '{}' cannot be used multiple times", arg_label(a)));
        Matches::Entry& e = entry_for(a, ValueSource::command_line);
        e.occurrences += 1;
        if (attached) return add_value(a, *attached, ValueSource::command_line);
        if (a.zero_or_more) {
            while (value_follows(a, rest, i)) {
                if (auto err = add_value(a, rest[++i], ValueSource::command_line)) return err;
            }
            return std::nullopt;
        }
        if (!value_follows(a, rest, i))
            return error(fmt::format("a value is required for '{}' but none was supplied", arg_label(a)));
        return add_value(a, rest[++i], ValueSource::command_line);
    }

    std::optional<Exit> add_value(const Arg& a, std::string_view raw, ValueSource src) {
        Matches::Entry& e = entry_for(a, src);
        auto one = [&](std::string_view item) -> std::optional<Exit> {
            auto v = a.parser.read(item);
            if (!v) return error(invalid_value_message(a, item, v.error()));
            e.values.push_back(std::move(*v));
            return std::nullopt;
        };
        if (!a.delimiter) return one(raw);
        std::size_t start = 0;
        while (true) {
            auto cut = raw.find(*a.delimiter, start);
            if (auto err = one(raw.substr(start, cut == std::string_view::npos ? cut : cut - start))) return err;
            if (cut == std::string_view::npos) break;
            start = cut + 1;
        }
        return std::nullopt;
    }

    // Ok(true): a subcommand took the rest of the words.
    std::expected<bool, Exit> subcommand(const std::string& w, std::span<const std::string> after) {
        if (w == "help") {
            const Command* target = &cmd_;
            std::string bin = bin_;
            for (const std::string& name : after) {
                const Command* next = nullptr;
                for (const Command& s : target->subcommands)
                    if (s.name == name) next = &s;
                if (!next) return std::unexpected(error(fmt::format("unrecognized subcommand '{}'", name)));
                target = next;
                bin += " " + name;
            }
            return std::unexpected(Exit{0, render_help(*target, bin, true, env_)});
        }
        for (const Command& s : cmd_.subcommands) {
            if (s.name != w) continue;
            Parser sub(s, bin_ + " " + s.name, env_);
            auto r = sub.run(after);
            if (!r) return std::unexpected(std::move(r.error()));
            m_.sub_name_ = s.name;
            m_.sub_ = std::make_shared<const Matches>(std::move(*r));
            return true;
        }
        if (positionals_.empty()) return std::unexpected(error(fmt::format("unrecognized subcommand '{}'", w)));
        return false;
    }

    std::optional<Exit> positional(const std::string& w) {
        if (next_positional_ >= positionals_.size())
            return error(fmt::format("unexpected argument '{}' found", w));
        const Arg& a = *positionals_[next_positional_];
        Matches::Entry& e = entry_for(a, ValueSource::command_line);
        e.occurrences += 1;
        if (a.action != Action::append) ++next_positional_;
        return add_value(a, w, ValueSource::command_line);
    }

    std::optional<Exit> fill_from_env_and_defaults() {
        for (const Arg& a : cmd_.args) {
            if (m_.entries.contains(a.id)) continue;
            if (a.env) {
                std::optional<std::string> v = env_(*a.env);
                if (v && !v->empty()) {
                    if (a.action == Action::set_true) {
                        auto b = read_bool_word(*v);
                        if (!b) return error(invalid_value_message(a, *v, b.error()));
                        // An environment "false" leaves the switch as if not given.
                        Matches::Entry& e = entry_for(a, *b ? ValueSource::environment : ValueSource::default_value);
                        e.values.push_back(*b);
                        continue;
                    }
                    if (auto err = add_value(a, *v, ValueSource::environment)) return err;
                    continue;
                }
            }
            if (a.action == Action::set_true) {
                bool on = a.default_value && *a.default_value == "true";
                entry_for(a, ValueSource::default_value).values.push_back(on);
            } else if (a.default_value) {
                if (auto err = add_value(a, *a.default_value, ValueSource::default_value)) return err;
            }
        }
        return std::nullopt;
    }

    bool given(std::string_view id) const { return m_.present(id); }

    std::optional<Exit> validate() {
        if (cmd_.subcommand_required && !m_.sub_name_) {
            std::string names;
            for (const Command& s : cmd_.subcommands) names += s.name + ", ";
            return error(fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}help]", bin_,
                                     names));
        }
        // Conflicts, reported for the argument given first.
        std::vector<const Arg*> present;
        for (const Arg& a : cmd_.args)
            if (given(a.id)) present.push_back(&a);
        std::stable_sort(present.begin(), present.end(), [&](const Arg* x, const Arg* y) {
            return m_.entries.find(x->id)->second.first_position < m_.entries.find(y->id)->second.first_position;
        });
        auto exclusive_group_mates = [&](const Arg& x, const Arg& y) {
            for (const ArgGroup& g : cmd_.groups) {
                if (g.multiple) continue;
                bool hx = std::find(g.members.begin(), g.members.end(), x.id) != g.members.end();
                bool hy = std::find(g.members.begin(), g.members.end(), y.id) != g.members.end();
                if (hx && hy) return true;
            }
            return false;
        };
        for (const Arg* a : present) {
            std::vector<const Arg*> against;
            for (const Arg* b : present) {
                if (b == a) continue;
                bool clash = std::find(a->conflicts.begin(), a->conflicts.end(), b->id) != a->conflicts.end() ||
                             std::find(b->conflicts.begin(), b->conflicts.end(), a->id) != b->conflicts.end() ||
                             exclusive_group_mates(*a, *b);
                if (clash) against.push_back(b);
            }
            if (against.size() == 1)
                return error(
                    fmt::format("the argument '{}' cannot be used with '{}'", arg_label(*a), arg_label(*against[0])));
            if (!against.empty()) {
                std::string list;
                for (const Arg* b : against) list += "\n  " + arg_label(*b);
                return error(fmt::format("the argument '{}' cannot be used with:{}", arg_label(*a), list));
            }
        }
        // Required arguments, in usage order, then those that given arguments require.
        std::vector<std::string> missing;
        auto has_value = [&](const Arg& a) {
            auto it = m_.entries.find(a.id);
            return it != m_.entries.end() && (a.action == Action::set_true || !it->second.values.empty() ||
                                               it->second.occurrences > 0);
        };
        auto add_missing = [&](std::string s) {
            if (std::find(missing.begin(), missing.end(), s) == missing.end()) missing.push_back(std::move(s));
        };
        for (const Arg& a : cmd_.args)
            if (a.required && !a.is_positional() && !has_value(a)) add_missing(arg_label(a));
        for (const Arg* a : positionals_)
            if (a->required && !has_value(*a)) add_missing(arg_label(*a));
        for (const Arg* a : present)
            for (const std::string& r : a->requires_)
                if (const Arg* t = cmd_.find(r); t && !given(t->id)) add_missing(arg_label(*t));
        for (const ArgGroup& g : cmd_.groups) {
            if (!g.required) continue;
            bool any = std::any_of(g.members.begin(), g.members.end(), [&](const std::string& id) { return given(id); });
            if (any) continue;
            std::string alt;
            for (const std::string& id : g.members)
                if (const Arg* t = cmd_.find(id)) alt += (alt.empty() ? "" : "|") + arg_label(*t);
            add_missing("<" + alt + ">");
        }
        if (!missing.empty()) {
            std::string list;
            for (const std::string& s : missing) list += "\n  " + s;
            return error(fmt::format("the following required arguments were not provided:{}", list));
        }
        return std::nullopt;
    }

    static constexpr std::size_t kAfterWords = std::size_t(1) << 40;

    const Command& cmd_;
    std::string bin_;
    const EnvLookup& env_;
    Matches m_;
    std::vector<const Arg*> positionals_;
    std::size_t next_positional_ = 0;
    std::size_t pos_ = 0;
    std::size_t order_ = 0;
};

}  // namespace

const Arg* Command::find(std::string_view id) const {
    for (const Arg& a : args)
        if (a.id == id) return &a;
    return nullptr;
}

namespace {
std::string kebab(std::string id) {
    std::replace(id.begin(), id.end(), '_', '-');
    return id;
}
std::string upper(std::string id) {
    for (char& c : id)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return id;
}
}  // namespace

Arg Arg::option(std::string id) {
    Arg a;
    a.long_name = kebab(id);
    a.value_name = upper(id);
    a.id = std::move(id);
    return a;
}

Arg Arg::flag(std::string id) {
    Arg a;
    a.long_name = kebab(id);
    a.id = std::move(id);
    a.action = Action::set_true;
    a.parser.kind = ValueKind::boolean;
    return a;
}

Arg Arg::positional(std::string id, std::size_t index) {
    Arg a;
    a.value_name = upper(id);
    a.id = std::move(id);
    a.index = index;
    return a;
}

bool Matches::present(std::string_view id) const {
    auto it = entries.find(id);
    return it != entries.end() && it->second.source != ValueSource::default_value;
}

std::optional<ValueSource> Matches::source(std::string_view id) const {
    auto it = entries.find(id);
    if (it == entries.end()) return std::nullopt;
    return it->second.source;
}

Result<const Matches::Entry*> Matches::lookup(std::string_view id) const {
    if (std::find(declared.begin(), declared.end(), id) == declared.end())
        return std::unexpected(
            Error(fmt::format("Mismatch between definition and access of `{}`. Unknown argument or group id.", id)));
    auto it = entries.find(id);
    return it == entries.end() ? nullptr : &it->second;
}

namespace detail {
std::string_view value_type_name(const Value& v) {
    switch (v.index()) {
        case 0: return "text";
        case 1: return "u64";
        case 2: return "i64";
        case 3: return "bool";
        default: return "char";
    }
}
Error mismatch(std::string_view id, std::string_view want, std::string_view have) {
    return Error(fmt::format("Mismatch between definition and access of `{}`. Could not downcast to {}, need to downcast to {}",
                             id, want, have));
}
}  // namespace detail

EnvLookup process_env() {
    return [](std::string_view name) { return env::system_env().get_env(name); };
}

std::expected<Matches, Exit> parse(const Command& cmd, std::span<const std::string> words, const EnvLookup& env) {
    std::string bin(words.empty() ? std::string_view(cmd.name) : program_name(words.front()));
    Parser p(cmd, bin, env);
    return p.run(words.empty() ? words : words.subspan(1));
}

Exit read_failure(const Command& cmd, std::span<const std::string> words, std::string_view message) {
    std::string bin(words.empty() ? std::string_view(cmd.name) : program_name(words.front()));
    return Exit{2, render_error(cmd, bin, message)};
}

void exit_with(const Exit& e) {
    FILE* out = e.to_stdout() ? stdout : stderr;
    std::fflush(stdout);
    std::fwrite(e.text.data(), 1, e.text.size(), out);
    std::fflush(out);
    std::_Exit(e.status);  // ends at once, as every other early exit of the process does
}

}  // namespace korvane::platform::cli
