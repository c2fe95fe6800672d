#include <algorithm>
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
