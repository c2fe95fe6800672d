#include "platform/cli/render.hpp"

#include <algorithm>

namespace korvane::platform::cli {
namespace {

constexpr std::size_t kLongIndent = 10;

std::size_t width(std::string_view s) {
    std::size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::string value_part(const Arg& a) {
    if (!a.takes_value()) return "";
    if (a.zero_or_more) return fmt::format(" [<{}>...]", a.value_name);
    return fmt::format(" <{}>", a.value_name);
}

bool shows_possible_values(const Arg& a) {
    return a.parser.kind == ValueKind::words && !a.hide_possible_values && !a.parser.words.empty();
}

bool values_have_help(const Arg& a) {
    return shows_possible_values(a) &&
           std::any_of(a.parser.words.begin(), a.parser.words.end(), [](const PossibleValue& p) { return !p.help.empty(); });
}

bool has_long_content(const Command& cmd) {
    if (!cmd.long_about.empty() || !cmd.after_long_help.empty()) return true;
    return std::any_of(cmd.args.begin(), cmd.args.end(), [](const Arg& a) { return !a.hidden && values_have_help(a); });
}

std::string quote_if_spaced(const std::string& v) {
    bool spaced = std::any_of(v.begin(), v.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n'; });
    return spaced ? fmt::format("\"{}\"", v) : v;
}

struct Row {
    Row() = default;
    Row(std::string s, std::string h) : label(std::move(s)), help(std::move(h)) {}
    std::string label;
    std::string help;
    std::vector<std::string> notes;  // [env: ...], [default: ...], [possible values: ...]
    std::vector<PossibleValue> described_values;
};

Row arg_row(const Arg& a, bool use_long, const EnvLookup& env) {
    Row r;
    if (a.is_positional()) {
        r.label = arg_label(a);
    } else {
        std::string lead = a.short_name ? fmt::format("-{}", a.short_name) : std::string();
        if (!a.long_name.empty()) lead = a.short_name ? lead + ", --" + a.long_name : "    --" + a.long_name;
        r.label = lead + value_part(a);
    }
    r.help = a.help;
    if (a.env) {
        if (a.secret) {
            r.notes.push_back(fmt::format("[env: {}]", *a.env));
        } else {
            std::optional<std::string> v = env(*a.env);
            r.notes.push_back(fmt::format("[env: {}={}]", *a.env, v.value_or("")));
        }
    }
    if (a.takes_value() && a.default_value && !a.hide_default)
        r.notes.push_back(fmt::format("[default: {}]", quote_if_spaced(*a.default_value)));
    if (shows_possible_values(a)) {
        if (use_long && values_have_help(a)) {
            r.described_values = a.parser.words;
        } else {
            std::string names;
            for (const PossibleValue& p : a.parser.words) names += (names.empty() ? "" : ", ") + p.name;
            r.notes.push_back(fmt::format("[possible values: {}]", names));
        }
    }
    return r;
}

std::string indent_lines(std::string_view text, std::size_t indent) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty()) out += std::string(indent, ' ') + std::string(line);
        out += '\n';
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// One row per line, help aligned in a column after the longest label.
std::string short_section(const std::vector<Row>& rows) {
    std::size_t longest = 0;
    for (const Row& r : rows) longest = std::max(longest, width(r.label));
    std::string out;
    for (const Row& r : rows) {
        std::string text = r.help;
        for (const std::string& n : r.notes) text += (text.empty() ? "" : " ") + n;
        out += "  " + r.label;
        if (!text.empty()) {
            out += std::string(longest - width(r.label) + 2, ' ');
            std::size_t nl = text.find('\n');
            out += text.substr(0, nl);
            out += '\n';
            if (nl != std::string::npos) out += indent_lines(text.substr(nl + 1), longest + 4);
        } else {
            out += '\n';
        }
    }
    return out;
}

// The label on its own line, the help and notes indented below it, a blank line between rows.
std::string long_section(const std::vector<Row>& rows) {
    std::string out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        if (i > 0) out += '\n';
        out += "  " + r.label + "\n";
        std::vector<std::string> parts;
        if (!r.help.empty()) parts.push_back(r.help);
        if (!r.notes.empty()) {
            std::string joined;
            for (const std::string& n : r.notes) joined += (joined.empty() ? "" : "\n") + n;
            parts.push_back(joined);
        }
        if (!r.described_values.empty()) {
            std::size_t longest = 0;
            for (const PossibleValue& p : r.described_values) longest = std::max(longest, width(p.name));
            std::string block = "Possible values:";
            for (const PossibleValue& p : r.described_values) {
                block += "\n- " + p.name + ":";
                if (!p.help.empty()) block += std::string(longest - width(p.name) + 1, ' ') + p.help;
            }
            parts.push_back(block);
        }
        std::string body;
        for (const std::string& p : parts) body += (body.empty() ? "" : "\n\n") + p;
        if (!body.empty()) out += indent_lines(body, kLongIndent);
    }
    return out;
}

}  // namespace

std::string arg_label(const Arg& a) {
    if (a.is_positional()) {
        std::string s = a.required ? fmt::format("<{}>", a.value_name) : fmt::format("[{}]", a.value_name);
        return a.action == Action::append ? s + "..." : s;
    }
    std::string name = a.long_name.empty() ? fmt::format("-{}", a.short_name) : "--" + a.long_name;
    return name + value_part(a);
}

std::string render_usage(const Command& cmd, std::string_view bin) {
    std::string s(bin);
    bool optional_options = std::any_of(cmd.args.begin(), cmd.args.end(), [](const Arg& a) {
        return !a.is_positional() && !a.required && !a.hidden;
    });
    if (optional_options) s += " [OPTIONS]";
    for (const Arg& a : cmd.args)
        if (!a.is_positional() && a.required) s += " " + arg_label(a);
    std::vector<const Arg*> pos;
    for (const Arg& a : cmd.args)
        if (a.is_positional() && !a.hidden) pos.push_back(&a);
    std::sort(pos.begin(), pos.end(), [](const Arg* x, const Arg* y) { return *x->index < *y->index; });
    for (const Arg* a : pos) s += " " + arg_label(*a);
    if (!cmd.subcommands.empty()) s += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return s;
}

std::string render_help(const Command& cmd, std::string_view bin, bool long_form, const EnvLookup& env) {
    const bool use_long = long_form && has_long_content(cmd);
    std::string out;
    const std::string& about = use_long && !cmd.long_about.empty() ? cmd.long_about : cmd.about;
    if (!about.empty()) out += about + "\n\n";
    out += "Usage: " + render_usage(cmd, bin) + "\n";

    if (!cmd.subcommands.empty()) {
        std::vector<Row> rows;
        for (const Command& s : cmd.subcommands) rows.push_back(Row(s.name, s.about));
        rows.push_back(Row("help", "Print this message or the help of the given subcommand(s)"));
        out += "\nCommands:\n" + short_section(rows);
    }

    std::vector<const Arg*> pos;
    for (const Arg& a : cmd.args)
        if (a.is_positional() && !a.hidden) pos.push_back(&a);
    std::sort(pos.begin(), pos.end(), [](const Arg* x, const Arg* y) { return *x->index < *y->index; });
    if (!pos.empty()) {
        std::vector<Row> rows;
        for (const Arg* a : pos) rows.push_back(arg_row(*a, use_long, env));
        out += "\nArguments:\n" + (use_long ? long_section(rows) : short_section(rows));
    }

    std::vector<Row> rows;
    for (const Arg& a : cmd.args)
        if (!a.is_positional() && !a.hidden) rows.push_back(arg_row(a, use_long, env));
    std::string help_text = "Print help";
    if (has_long_content(cmd))
        help_text = use_long ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')";
    rows.push_back(Row("-h, --help", help_text));
    if (cmd.version) rows.push_back(Row("-V, --version", "Print version"));
    out += "\nOptions:\n" + (use_long ? long_section(rows) : short_section(rows));

    const std::string& after = use_long && !cmd.after_long_help.empty() ? cmd.after_long_help : cmd.after_help;
    if (!after.empty()) {
        out += "\n" + after;
        if (out.back() != '\n') out += '\n';
    }
    return out;
}

std::string render_error(const Command& cmd, std::string_view bin, std::string_view message) {
    return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                       render_usage(cmd, bin));
}

std::string invalid_value_message(const Arg& a, std::string_view value, const ValueError& e) {
    if (e.standalone) return *e.standalone;
    // A secret is never echoed back.
    std::string quoted = a.secret ? std::string() : fmt::format(" '{}'", value);
    if (!e.possible.empty()) {
        std::string names;
        for (const std::string& p : e.possible) names += (names.empty() ? "" : ", ") + p;
        return fmt::format("invalid value{} for '{}'\n  [possible values: {}]", quoted, arg_label(a), names);
    }
    return fmt::format("invalid value{} for '{}': {}", quoted, arg_label(a), e.reason);
}

}  // namespace korvane::platform::cli
