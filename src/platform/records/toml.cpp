#include <algorithm>
#include <optional>
#include <string>
#include <fmt/format.h>
#include <sstream>
#include <toml++/toml.h>

#include "platform/records/record.hpp"

namespace korvane::platform::records {

namespace {

Content from_node(const toml::node& n);

Content table_content(const toml::table& t) {
    Content c;
    c.kind = Content::Kind::object;
    c.line = t.source().begin.line;
    c.column = t.source().begin.column;
    for (const auto& [k, v] : t) {
        Member m;
        m.key = std::string(k.str());
        m.line = k.source().begin.line;
        m.column = k.source().begin.column;
        m.value = from_node(v);
        c.members.push_back(std::move(m));
    }
    // The table keeps keys sorted; messages follow the document's order.
    std::stable_sort(c.members.begin(), c.members.end(), [](const Member& a, const Member& b) {
        if (a.line == 0 || b.line == 0) return false;
        return std::tie(a.line, a.column) < std::tie(b.line, b.column);
    });
    return c;
}

template <class T>
std::string streamed(const T& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

Content from_node(const toml::node& n) {
    Content c;
    c.line = n.source().begin.line;
    c.column = n.source().begin.column;
    switch (n.type()) {
        case toml::node_type::table: return table_content(*n.as_table());
        case toml::node_type::array:
            c.kind = Content::Kind::array;
            for (const auto& e : *n.as_array()) c.items.push_back(from_node(e));
            break;
        case toml::node_type::string:
            c.kind = Content::Kind::string;
            c.s = n.as_string()->get();
            break;
        case toml::node_type::integer: {
            c.kind = Content::Kind::number;
            std::int64_t i = n.as_integer()->get();
            if (i >= 0) {
                c.n.kind = Number::Kind::u64;
                c.n.u = static_cast<std::uint64_t>(i);
            } else {
                c.n.kind = Number::Kind::i64;
                c.n.i = i;
            }
            break;
        }
        case toml::node_type::floating_point:
            c.kind = Content::Kind::number;
            c.n.kind = Number::Kind::f64;
            c.n.f = n.as_floating_point()->get();
            break;
        case toml::node_type::boolean:
            c.kind = Content::Kind::boolean;
            c.b = n.as_boolean()->get();
            break;
        case toml::node_type::date:
            c.kind = Content::Kind::datetime;
            c.s = streamed(n.as_date()->get());
            break;
        case toml::node_type::time:
            c.kind = Content::Kind::datetime;
            c.s = streamed(n.as_time()->get());
            break;
        case toml::node_type::date_time:
            c.kind = Content::Kind::datetime;
            c.s = streamed(n.as_date_time()->get());
            break;
        case toml::node_type::none: break;
    }
    return c;
}

struct Position {
    std::size_t line;
    std::size_t column;
};

// toml++ 3.3 reaches undefined behaviour on a non-ASCII byte outside strings and comments, so such
// input never reaches it. Columns count code points from 1, as the library's do.
std::optional<Position> non_ascii_outside_strings(std::string_view text) {
    enum class State { code, comment, basic, literal, multi_basic, multi_literal } state = State::code;
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char ch = static_cast<unsigned char>(text[i]);
        const std::string_view rest = text.substr(i);
        const bool escape = ch == '\\' && i + 1 < text.size() && text[i + 1] != '\n';
        std::size_t skip = 0;  // further bytes taken with this one
        switch (state) {
            case State::code:
                if (ch >= 0x80) return Position{line, column};
                if (ch == '#') {
                    state = State::comment;
                } else if (rest.starts_with(R"(""")")) {
                    state = State::multi_basic;
                    skip = 2;
                } else if (rest.starts_with("'''")) {
                    state = State::multi_literal;
                    skip = 2;
                } else if (ch == '"') {
                    state = State::basic;
                } else if (ch == '\'') {
                    state = State::literal;
                }
                break;
            case State::comment:
                if (ch == '\n') state = State::code;
                break;
            case State::basic:
                if (escape) skip = 1;
                else if (ch == '"' || ch == '\n') state = State::code;
                break;
            case State::literal:
                if (ch == '\'' || ch == '\n') state = State::code;
                break;
            case State::multi_basic:
            case State::multi_literal: {
                const char quote = state == State::multi_basic ? '"' : '\'';
                if (state == State::multi_basic && escape) {
                    skip = 1;
                } else if (rest.starts_with(std::string(3, quote))) {
                    // Up to two quotes before the closing three belong to the string.
                    skip = 2;
                    while (skip < 4 && i + skip + 1 < text.size() && text[i + skip + 1] == quote) ++skip;
                    state = State::code;
                }
                break;
            }
        }
        for (std::size_t k = 0; k <= skip && i + k < text.size(); ++k) {
            const unsigned char c = static_cast<unsigned char>(text[i + k]);
            if (c == '\n') {
                line += 1;
                column = 1;
            } else if ((c & 0xC0) != 0x80) {
                column += 1;
            }
        }
        i += skip;
    }
    return std::nullopt;
}

}  // namespace

Content toml_to_content(const toml::node& n) { return from_node(n); }

Content toml_table_to_content(const toml::table& t) { return table_content(t); }

std::string toml_error_text(std::string_view message, std::size_t line, std::size_t column, std::string_view source_text) {
    if (line == 0) return fmt::format("{}\n", message);
    std::string_view content;
    std::size_t start = 0;
    for (std::size_t l = 1; l < line && start != std::string_view::npos; ++l) {
        start = source_text.find('\n', start);
        if (start != std::string_view::npos) ++start;
    }
    if (start != std::string_view::npos && start <= source_text.size()) {
        content = source_text.substr(start);
        content = content.substr(0, content.find('\n'));
        if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    }
    const std::string number = std::to_string(line);
    const std::string gutter(number.size() + 1, ' ');
    return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}^\n{}\n", line, column, gutter, number, content, gutter,
                       std::string(column, ' '), message);
}

std::string toml_error_text(const ReadError& e, std::string_view source_text) {
    if (!e.has_position) return toml_error_text(e.message, 0, 0, source_text);
    return toml_error_text(e.message, e.line, e.column, source_text);
}

Result<std::shared_ptr<toml::table>> parse_toml(std::string_view text) {
    if (auto bad = non_ascii_outside_strings(text))
        return fail(toml_error_text("unexpected non-ASCII character outside a string or comment", bad->line, bad->column, text));
    try {
        return std::make_shared<toml::table>(toml::parse(text));
    } catch (const toml::parse_error& e) {
        return fail(toml_error_text(e.description(), e.source().begin.line, e.source().begin.column, text));
    }
}

Result<Content> parse_toml_content(std::string_view text) {
    KV_TRY(auto table, parse_toml(text));
    return table_content(*table);
}

Result<std::optional<Content>> toml_section_content(const toml::table& root, std::string_view key) {
    const toml::node* n = root.get(key);
    if (!n) return std::optional<Content>();
    return std::optional<Content>(from_node(*n));
}

}  // namespace korvane::platform::records
