#include "platform/records/source.hpp"

#include <fmt/format.h>

namespace korvane::platform::records {

namespace jm = json::msg;

// ---------------------------------------------------------------------------------------------
// Shared helpers

std::string Source::describe(const Number& n) const {
    switch (n.kind) {
        case Number::Kind::u64: return fmt::format("integer `{}`", n.u);
        case Number::Kind::i64: return fmt::format("integer `{}`", n.i);
        case Number::Kind::f64: break;
    }
    return fmt::format("floating point `{}`", flavor() == Flavor::toml ? json::format_f64_plain(n.f) : json::format_f64(n.f));
}

std::string Source::path_text() const {
    std::string out;
    for (const auto& seg : path_) {
        if (seg.index) {
            out += '[';
            out += seg.text;
            out += ']';
        } else {
            if (!out.empty()) out += '.';
            out += seg.text;
        }
    }
    return out;
}

std::string describe_found(const Content& c, Flavor f) {
    switch (c.kind) {
        case Content::Kind::null: return f == Flavor::toml ? "unit value" : "null";
        case Content::Kind::boolean: return c.b ? "boolean `true`" : "boolean `false`";
        case Content::Kind::number:
            switch (c.n.kind) {
                case Number::Kind::u64: return fmt::format("integer `{}`", c.n.u);
                case Number::Kind::i64: return fmt::format("integer `{}`", c.n.i);
                case Number::Kind::f64:
                    return fmt::format("floating point `{}`", f == Flavor::toml ? json::format_f64_plain(c.n.f) : json::format_f64(c.n.f));
            }
            break;
        case Content::Kind::string: return "string " + json::debug_quote(c.s);
        case Content::Kind::array: return "sequence";
        case Content::Kind::object: return "map";
        case Content::Kind::datetime: return "a datetime";
    }
    return "value";
}

Content content_from_value(const json::Value& v) {
    Content c;
    switch (v.type()) {
        case json::Value::value_t::null:
        case json::Value::value_t::discarded: break;
        case json::Value::value_t::boolean:
            c.kind = Content::Kind::boolean;
            c.b = v.get<bool>();
            break;
        case json::Value::value_t::number_integer: {
            c.kind = Content::Kind::number;
            auto i = v.get<std::int64_t>();
            if (i >= 0) {
                c.n.kind = Number::Kind::u64;
                c.n.u = static_cast<std::uint64_t>(i);
            } else {
                c.n.kind = Number::Kind::i64;
                c.n.i = i;
            }
            break;
        }
        case json::Value::value_t::number_unsigned:
            c.kind = Content::Kind::number;
            c.n.kind = Number::Kind::u64;
            c.n.u = v.get<std::uint64_t>();
            break;
        case json::Value::value_t::number_float:
            c.kind = Content::Kind::number;
            c.n.kind = Number::Kind::f64;
            c.n.f = v.get<double>();
            break;
        case json::Value::value_t::string:
            c.kind = Content::Kind::string;
            c.s = v.get<std::string>();
            break;
        case json::Value::value_t::binary:
            c.kind = Content::Kind::array;
            for (auto b : v.get_binary()) {
                Content e;
                e.kind = Content::Kind::number;
                e.n.u = b;
                c.items.push_back(std::move(e));
            }
            break;
        case json::Value::value_t::array:
            c.kind = Content::Kind::array;
            c.items.reserve(v.size());
            for (const auto& e : v) c.items.push_back(content_from_value(e));
            break;
        case json::Value::value_t::object:
            c.kind = Content::Kind::object;
            c.members.reserve(v.size());
            for (const auto& [k, e] : v.items()) c.members.push_back({k, content_from_value(e)});
            break;
    }
    return c;
}

json::Value content_to_value(const Content& c) {
    switch (c.kind) {
        case Content::Kind::null: return nullptr;
        case Content::Kind::boolean: return c.b;
        case Content::Kind::number:
            switch (c.n.kind) {
                case Number::Kind::u64: return c.n.u;
                case Number::Kind::i64: return c.n.i;
                case Number::Kind::f64: return c.n.f;
            }
            break;
        case Content::Kind::string:
        case Content::Kind::datetime: return c.s;
        case Content::Kind::array: {
            json::Value a = json::Value::array();
            for (const auto& e : c.items) a.push_back(content_to_value(e));
            return a;
        }
        case Content::Kind::object: {
            json::Value o = json::Value::object();
            for (const auto& m : c.members) o[m.key] = content_to_value(m.value);
            return o;
        }
    }
    return nullptr;
}

namespace {

// Reads any value through the source's primitives, so paths and positions follow the source.
template <class Node, class Build>
ReadResult<Node> take_tree(Source& s, Build& build) {
    auto tok = s.peek();
    if (!tok) return std::unexpected(tok.error());
    switch (*tok) {
        case Token::null: {
            if (auto r = s.take_null(); !r) return std::unexpected(r.error());
            return build.null();
        }
        case Token::boolean: {
            auto b = s.take_bool();
            if (!b) return std::unexpected(b.error());
            return build.boolean(*b);
        }
        case Token::number: {
            auto n = s.take_number();
            if (!n) return std::unexpected(n.error());
            return build.number(*n);
        }
        case Token::string:
        case Token::datetime: {
            auto str = s.take_string();
            if (!str) return std::unexpected(str.error());
            return build.string(std::move(*str), *tok == Token::datetime);
        }
        case Token::array: {
            if (auto r = s.begin_array(); !r) return std::unexpected(r.error());
            Node arr = build.array();
            std::size_t i = 0;
            for (;;) {
                auto more = s.next_element();
                if (!more) {
                    s.close_after_error(more.error(), true);
                    return std::unexpected(more.error());
                }
                if (!*more) break;
                s.push_index(i++);
                auto e = take_tree<Node>(s, build);
                s.pop();
                if (!e) {
                    s.close_after_error(e.error(), true);
                    return e;
                }
                build.push(arr, std::move(*e));
            }
            if (auto r = s.end_array(); !r) return std::unexpected(r.error());
            return arr;
        }
        case Token::object: {
            if (auto r = s.begin_object(); !r) return std::unexpected(r.error());
            Node obj = build.object();
            std::string key;
            for (;;) {
                auto more = s.next_key(key);
                if (!more) {
                    s.close_after_error(more.error(), false);
                    return std::unexpected(more.error());
                }
                if (!*more) break;
                if (auto r = s.member_value(); !r) {
                    s.close_after_error(r.error(), false);
                    return std::unexpected(r.error());
                }
                s.push_key(key);
                auto e = take_tree<Node>(s, build);
                s.pop();
                if (!e) {
                    s.close_after_error(e.error(), false);
                    return e;
                }
                build.insert(obj, key, std::move(*e));
            }
            if (auto r = s.end_object(); !r) return std::unexpected(r.error());
            return obj;
        }
    }
    return std::unexpected(s.value_error("unreachable"));
}

struct ValueBuild {
    json::Value null() { return nullptr; }
    json::Value boolean(bool b) { return b; }
    json::Value number(const Number& n) {
        switch (n.kind) {
            case Number::Kind::u64: return n.u;
            case Number::Kind::i64: return n.i;
            case Number::Kind::f64: return n.f;
        }
        return nullptr;
    }
    json::Value string(std::string s, bool) { return json::Value(std::move(s)); }
    json::Value array() { return json::Value::array(); }
    json::Value object() { return json::Value::object(); }
    void push(json::Value& a, json::Value e) { a.push_back(std::move(e)); }
    void insert(json::Value& o, const std::string& k, json::Value e) { o[k] = std::move(e); }
};

struct ContentBuild {
    Content null() { return {}; }
    Content boolean(bool b) {
        Content c;
        c.kind = Content::Kind::boolean;
        c.b = b;
        return c;
    }
    Content number(const Number& n) {
        Content c;
        c.kind = Content::Kind::number;
        c.n = n;
        return c;
    }
    Content string(std::string s, bool datetime) {
        Content c;
        c.kind = datetime ? Content::Kind::datetime : Content::Kind::string;
        c.s = std::move(s);
        return c;
    }
    Content array() {
        Content c;
        c.kind = Content::Kind::array;
        return c;
    }
    Content object() {
        Content c;
        c.kind = Content::Kind::object;
        return c;
    }
    void push(Content& a, Content e) { a.items.push_back(std::move(e)); }
    void insert(Content& o, const std::string& k, Content e) { o.members.push_back({k, std::move(e)}); }
};

}  // namespace

ReadResult<json::Value> take_any(Source& s) {
    ValueBuild b;
    return take_tree<json::Value>(s, b);
}

ReadResult<Content> take_content(Source& s) {
    ContentBuild b;
    return take_tree<Content>(s, b);
}

// ---------------------------------------------------------------------------------------------
// JSON text

ReadError TextSource::with_path(ReadError e) const {
    if (e.path.empty()) e.path = path_text();
    return e;
}

// Failures while looking for the next key name the key as "?": it was not read.
ReadError TextSource::with_unknown_key(ReadError e) {
    path_.push_back({"?", false});
    e = with_path(std::move(e));
    path_.pop_back();
    return e;
}

ReadResult<Token> TextSource::peek() {
    int c = sc_.skip_ws();
    switch (c) {
        case -1: return std::unexpected(with_path(sc_.peek_error(ErrorClass::eof, jm::eof_value)));
        case 'n': return Token::null;
        case 't':
        case 'f': return Token::boolean;
        case '"': return Token::string;
        case '[': return Token::array;
        case '{': return Token::object;
        default:
            if (c == '-' || (c >= '0' && c <= '9')) return Token::number;
            return std::unexpected(with_path(sc_.peek_syntax(jm::expected_value)));
    }
}

ReadResult<void> TextSource::take_null() {
    sc_.bump();
    auto r = sc_.parse_ident("ull");
    if (!r) return std::unexpected(with_path(r.error()));
    return {};
}

ReadResult<bool> TextSource::take_bool() {
    bool v = sc_.peek() == 't';
    sc_.bump();
    auto r = sc_.parse_ident(v ? "rue" : "alse");
    if (!r) return std::unexpected(with_path(r.error()));
    return v;
}

ReadResult<Number> TextSource::take_number() {
    auto n = sc_.parse_number();
    if (!n) return std::unexpected(with_path(n.error()));
    return *n;
}

ReadResult<std::string> TextSource::take_string() {
    sc_.bump();
    std::string out;
    auto r = sc_.parse_string(out);
    if (!r) return std::unexpected(with_path(r.error()));
    return out;
}

// Consumes the scalar at the cursor and names it; arrays and objects are named without consuming.
ReadResult<std::string> TextSource::found_scalar() {
    auto tok = peek();
    if (!tok) return std::unexpected(tok.error());
    switch (*tok) {
        case Token::null: {
            if (auto r = take_null(); !r) return std::unexpected(r.error());
            return std::string("null");
        }
        case Token::boolean: {
            auto b = take_bool();
            if (!b) return std::unexpected(b.error());
            return std::string(*b ? "boolean `true`" : "boolean `false`");
        }
        case Token::number: {
            auto n = take_number();
            if (!n) return std::unexpected(n.error());
            return describe(*n);
        }
        case Token::string: {
            auto str = take_string();
            if (!str) return std::unexpected(str.error());
            return "string " + json::debug_quote(*str);
        }
        case Token::array: return std::string("sequence");
        case Token::object: return std::string("map");
        case Token::datetime: break;
    }
    return std::string("value");
}

ReadError TextSource::invalid_type(std::string_view expected) {
    auto found = found_scalar();
    if (!found) return found.error();
    return value_error(fmt::format("invalid type: {}, expected {}", *found, expected), ErrorClass::data);
}

ReadError TextSource::invalid_type_any(std::string_view expected) {
    int c = sc_.skip_ws();
    if (c != '[' && c != '{') return invalid_type(expected);
    if (auto r = sc_.enter(); !r) return with_path(r.error());
    sc_.bump();
    first_.push_back(true);
    ReadError e = container_error(fmt::format("invalid type: {}, expected {}", c == '[' ? "sequence" : "map", expected));
    close_after_error(e, c == '[');
    return e;
}

ReadError TextSource::value_error(std::string message, ErrorClass c) {
    ReadError e = with_path(sc_.error(c, message));
    return e;
}

ReadError TextSource::member_error(std::string message) {
    return with_path(ReadError{ErrorClass::data, std::move(message), {}, false, 0, 0});
}

ReadError TextSource::container_error(std::string message) {
    return with_path(ReadError{ErrorClass::data, std::move(message), {}, false, 0, 0});
}

void TextSource::close_after_error(ReadError& e, bool array) {
    int c = sc_.skip_ws();
    if (array) {
        if (c == ']') {
            sc_.bump();
        } else if (c == ',') {
            sc_.bump();
            sc_.skip_ws();
        }
    } else if (c == '}') {
        sc_.bump();
    }
    sc_.fix_position(e);
}

void TextSource::adopt(ReadError& e) {
    if (e.path.empty()) e.path = path_text();
    sc_.fix_position(e);
}

ReadResult<void> TextSource::begin_array() {
    if (auto r = sc_.enter(); !r) return std::unexpected(with_path(r.error()));
    sc_.bump();
    first_.push_back(true);
    return {};
}

ReadResult<bool> TextSource::next_element() {
    int c = sc_.skip_ws();
    if (c == ']') return false;
    bool first = first_.back();
    if (c == ',' && !first) {
        sc_.bump();
        c = sc_.skip_ws();
    } else if (c == -1) {
        return std::unexpected(with_path(sc_.peek_error(ErrorClass::eof, jm::eof_list)));
    } else if (!first) {
        return std::unexpected(with_path(sc_.peek_syntax(jm::expected_list_comma)));
    }
    first_.back() = false;
    if (c == ']') return std::unexpected(with_path(sc_.peek_syntax(jm::trailing_comma)));
    if (c == -1) return std::unexpected(with_path(sc_.peek_error(ErrorClass::eof, jm::eof_value)));
    return true;
}

ReadResult<void> TextSource::end_array() {
    int c = sc_.skip_ws();
    if (c == ']') {
        sc_.bump();
        sc_.leave();
        first_.pop_back();
        return {};
    }
    if (c == -1) return std::unexpected(with_path(sc_.peek_error(ErrorClass::eof, jm::eof_list)));
    if (c == ',') {
        sc_.bump();
        if (sc_.skip_ws() == ']') return std::unexpected(with_path(sc_.peek_syntax(jm::trailing_comma)));
    }
    return std::unexpected(with_path(sc_.peek_syntax(jm::trailing_characters)));
}

ReadResult<void> TextSource::begin_object() {
    if (auto r = sc_.enter(); !r) return std::unexpected(with_path(r.error()));
    sc_.bump();
    first_.push_back(true);
    return {};
}

ReadResult<bool> TextSource::next_key(std::string& key) {
    int c = sc_.skip_ws();
    if (c == '}') return false;
    bool first = first_.back();
    if (c == ',' && !first) {
        sc_.bump();
        c = sc_.skip_ws();
    } else if (c == -1) {
        return std::unexpected(with_unknown_key(sc_.peek_error(ErrorClass::eof, jm::eof_object)));
    } else if (!first) {
        return std::unexpected(with_unknown_key(sc_.peek_syntax(jm::expected_object_comma)));
    }
    first_.back() = false;
    if (c == '"') {
        sc_.bump();
        auto r = sc_.parse_string(key);
        if (!r) return std::unexpected(with_unknown_key(r.error()));
        return true;
    }
    if (c == '}') return std::unexpected(with_unknown_key(sc_.peek_syntax(jm::trailing_comma)));
    if (c == -1) return std::unexpected(with_unknown_key(sc_.peek_error(ErrorClass::eof, jm::eof_value)));
    return std::unexpected(with_unknown_key(sc_.peek_syntax(jm::key_must_be_string)));
}

ReadResult<void> TextSource::member_value() {
    int c = sc_.skip_ws();
    if (c == ':') {
        sc_.bump();
        return {};
    }
    if (c == -1) return std::unexpected(with_path(sc_.peek_error(ErrorClass::eof, jm::eof_object)));
    return std::unexpected(with_path(sc_.peek_syntax(jm::expected_colon)));
}

ReadResult<void> TextSource::end_object() {
    int c = sc_.skip_ws();
    if (c == '}') {
        sc_.bump();
        sc_.leave();
        first_.pop_back();
        return {};
    }
    if (c == -1) return std::unexpected(with_path(sc_.peek_error(ErrorClass::eof, jm::eof_object)));
    if (c == ',') return std::unexpected(with_path(sc_.peek_syntax(jm::trailing_comma)));
    return std::unexpected(with_path(sc_.peek_syntax(jm::trailing_characters)));
}

ReadResult<void> TextSource::skip() {
    auto r = sc_.skip_value();
    if (!r) return std::unexpected(with_path(r.error()));
    return {};
}

// The name is read as a value: anything but a string is a wrong type ("variant identifier").
// Until the name is read, failures name the key "?".
ReadResult<std::string> TextSource::variant_key() {
    path_.push_back({"?", false});
    ReadResult<std::string> out;
    auto tok = peek();
    if (!tok) {
        out = std::unexpected(tok.error());
    } else if (*tok == Token::string) {
        out = take_string();
    } else {
        out = std::unexpected(invalid_type("variant identifier"));
    }
    path_.pop_back();
    return out;
}

ReadResult<void> TextSource::end_variant_object() {
    int c = sc_.skip_ws();
    if (c == '}') {
        sc_.bump();
        sc_.leave();
        first_.pop_back();
        return {};
    }
    if (c == -1) return std::unexpected(with_path(sc_.error(ErrorClass::eof, jm::eof_object)));
    return std::unexpected(with_path(sc_.syntax(jm::expected_value)));
}

ReadError TextSource::bad_enum_value() { return with_path(sc_.peek_syntax(jm::expected_value)); }

// ---------------------------------------------------------------------------------------------
// Buffered trees

ReadError TreeSource::at(std::string message, std::uint32_t line, std::uint32_t column, ErrorClass c) const {
    ReadError e{c, std::move(message), {}, false, 0, 0};
    if (line != 0) {
        e.has_position = true;
        e.line = line;
        e.column = column;
    }
    return e;
}

const Content& TreeSource::take() {
    last_ = cur_;
    cur_ = nullptr;
    return *last_;
}

ReadResult<Token> TreeSource::peek() {
    if (!cur_) return std::unexpected(at(std::string(jm::expected_value), 0, 0, ErrorClass::syntax));
    return cur_->kind;
}

ReadResult<void> TreeSource::take_null() {
    take();
    return {};
}

ReadResult<bool> TreeSource::take_bool() { return take().b; }

ReadResult<Number> TreeSource::take_number() { return take().n; }

ReadResult<std::string> TreeSource::take_string() { return take().s; }

ReadError TreeSource::invalid_type(std::string_view expected) {
    const Content& c = take();
    return at(fmt::format("invalid type: {}, expected {}", describe_found(c, flavor_), expected), c.line, c.column);
}

ReadError TreeSource::value_error(std::string message, ErrorClass c) {
    return at(std::move(message), last_ ? last_->line : 0, last_ ? last_->column : 0, c);
}

ReadError TreeSource::member_error(std::string message) {
    if (!member_) return at(std::move(message), 0, 0);
    return at(std::move(message), member_->line, member_->column);
}

ReadError TreeSource::container_error(std::string message) {
    const Content* node = frames_.empty() ? last_ : frames_.back().node;
    return at(std::move(message), node ? node->line : 0, node ? node->column : 0);
}

ReadResult<void> TreeSource::begin_array() {
    if (frames_.size() + 1 >= static_cast<std::size_t>(json::Scanner::kDepthLimit))
        return std::unexpected(at(std::string(jm::recursion_limit), cur_->line, cur_->column, ErrorClass::syntax));
    frames_.push_back({&take(), 0});
    return {};
}

ReadResult<bool> TreeSource::next_element() {
    Frame& f = frames_.back();
    if (f.index >= f.node->items.size()) return false;
    cur_ = &f.node->items[f.index++];
    return true;
}

ReadResult<void> TreeSource::end_array() {
    Frame f = frames_.back();
    std::size_t total = f.node->items.size();
    if (f.index < total) {
        return std::unexpected(at(fmt::format("invalid length {}, expected {} element{} in sequence", total, f.index, f.index == 1 ? "" : "s"),
                                  f.node->line, f.node->column));
    }
    frames_.pop_back();
    return {};
}

ReadResult<void> TreeSource::begin_object() {
    if (frames_.size() + 1 >= static_cast<std::size_t>(json::Scanner::kDepthLimit))
        return std::unexpected(at(std::string(jm::recursion_limit), cur_->line, cur_->column, ErrorClass::syntax));
    frames_.push_back({&take(), 0});
    return {};
}

ReadResult<bool> TreeSource::next_key(std::string& key) {
    Frame& f = frames_.back();
    if (f.index >= f.node->members.size()) return false;
    member_ = &f.node->members[f.index++];
    key = member_->key;
    cur_ = &member_->value;
    return true;
}

ReadResult<void> TreeSource::end_object() {
    frames_.pop_back();
    return {};
}

ReadResult<void> TreeSource::begin_variant_object() {
    std::size_t n = cur_->members.size();
    if (n != 1) {
        const Content& c = take();
        if (flavor_ == Flavor::toml) {
            return std::unexpected(at(n == 0 ? "wanted exactly 1 element, found 0 elements" : "wanted exactly 1 element, more than 1 element",
                                      c.line, c.column));
        }
        return std::unexpected(at("invalid value: map, expected map with a single key", c.line, c.column));
    }
    return begin_object();
}

ReadError TreeSource::bad_enum_value() {
    if (flavor_ == Flavor::toml) {
        const Content& c = take();
        return at("wanted string or table", c.line, c.column);
    }
    return invalid_type("string or map");
}

ReadResult<std::string> TreeSource::variant_key() {
    std::string key;
    next_key(key);
    return key;
}

ReadResult<void> TreeSource::skip() {
    take();
    return {};
}

}  // namespace korvane::platform::records
