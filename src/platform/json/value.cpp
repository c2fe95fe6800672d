#include "platform/json/json.hpp"

namespace korvane::platform::json {

namespace {

ParseResult<Value> read_array(Scanner& s) {
    Value arr = Value::array();
    bool first = true;
    for (;;) {
        int c = s.skip_ws();
        if (c == ']') break;
        if (c == -1) return std::unexpected(s.peek_error(ErrorClass::eof, msg::eof_list));
        if (!first) {
            if (c != ',') return std::unexpected(s.peek_syntax(msg::expected_list_comma));
            s.bump();
            c = s.skip_ws();
            if (c == ']') return std::unexpected(s.peek_syntax(msg::trailing_comma));
        }
        first = false;
        auto v = read_value(s);
        if (!v) return v;
        arr.push_back(std::move(*v));
    }
    s.bump();
    return arr;
}

ParseResult<Value> read_object(Scanner& s) {
    Value obj = Value::object();
    bool first = true;
    std::string key;
    for (;;) {
        int c = s.skip_ws();
        if (c == '}') break;
        if (c == -1) return std::unexpected(s.peek_error(ErrorClass::eof, msg::eof_object));
        if (!first) {
            if (c != ',') return std::unexpected(s.peek_syntax(msg::expected_object_comma));
            s.bump();
            c = s.skip_ws();
        }
        first = false;
        if (c == '}') return std::unexpected(s.peek_syntax(msg::trailing_comma));
        if (c == -1) return std::unexpected(s.peek_error(ErrorClass::eof, msg::eof_value));
        if (c != '"') return std::unexpected(s.peek_syntax(msg::key_must_be_string));
        s.bump();
        if (auto r = s.parse_string(key); !r) return std::unexpected(r.error());
        int colon = s.skip_ws();
        if (colon == -1) return std::unexpected(s.peek_error(ErrorClass::eof, msg::eof_object));
        if (colon != ':') return std::unexpected(s.peek_syntax(msg::expected_colon));
        s.bump();
        auto v = read_value(s);
        if (!v) return v;
        obj[key] = std::move(*v);
    }
    s.bump();
    return obj;
}

}  // namespace

ParseResult<Value> read_value(Scanner& s) {
    int c = s.skip_ws();
    switch (c) {
        case -1: return std::unexpected(s.peek_error(ErrorClass::eof, msg::eof_value));
        case 'n':
            s.bump();
            if (auto r = s.parse_ident("ull"); !r) return std::unexpected(r.error());
            return Value(nullptr);
        case 't':
            s.bump();
            if (auto r = s.parse_ident("rue"); !r) return std::unexpected(r.error());
            return Value(true);
        case 'f':
            s.bump();
            if (auto r = s.parse_ident("alse"); !r) return std::unexpected(r.error());
            return Value(false);
        case '"': {
            s.bump();
            std::string str;
            if (auto r = s.parse_string(str); !r) return std::unexpected(r.error());
            return Value(std::move(str));
        }
        case '[':
        case '{': {
            if (auto r = s.enter(); !r) return std::unexpected(r.error());
            s.bump();
            auto v = c == '[' ? read_array(s) : read_object(s);
            s.leave();
            return v;
        }
        default: break;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = s.parse_number();
        if (!n) return std::unexpected(n.error());
        switch (n->kind) {
            case Number::Kind::u64: return Value(n->u);
            case Number::Kind::i64: return Value(n->i);
            case Number::Kind::f64: return Value(n->f);
        }
    }
    return std::unexpected(s.peek_syntax(msg::expected_value));
}

ParseResult<void> Scanner::skip_value() {
    auto v = read_value(*this);
    if (!v) return std::unexpected(std::move(v.error()));
    return {};
}

ParseResult<Value> parse_value(std::string_view text) {
    Scanner s(text);
    auto v = read_value(s);
    if (!v) return v;
    if (s.skip_ws() != -1) return std::unexpected(s.peek_syntax(msg::trailing_characters));
    return v;
}

Result<Value> parse(std::string_view text) {
    auto v = parse_value(text);
    if (!v) return fail(v.error().text());
    return std::move(*v);
}

}  // namespace korvane::platform::json
