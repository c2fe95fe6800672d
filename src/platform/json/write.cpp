#include <charconv>
#include <cmath>

#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace korvane::platform::json {

std::string format_f64(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    // Scientific form gives the shortest round-trip digits and their exponent: "d.ddde+XX".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp10 = 0;
    std::string_view exp_text = sci.substr(e + 1);
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
    const int n = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // value = 0.d1..dn * 10^kk
    if (n <= kk && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - n), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

std::string format_f64_plain(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string out(buf, end);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

void append_quoted(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        const char* esc = nullptr;
        switch (c) {
            case '"': esc = "\\\""; break;
            case '\\': esc = "\\\\"; break;
            case '\b': esc = "\\b"; break;
            case '\f': esc = "\\f"; break;
            case '\n': esc = "\\n"; break;
            case '\r': esc = "\\r"; break;
            case '\t': esc = "\\t"; break;
            default:
                if (c >= 0x20) continue;
        }
        out.append(s.substr(start, i - start));
        if (esc) {
            out += esc;
        } else {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
        start = i + 1;
    }
    out.append(s.substr(start));
    out += '"';
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    Frame& f = stack_.back();
    if (!f.first) out_ += ',';
    f.first = false;
    if (pretty_) {
        out_ += '\n';
        out_.append(stack_.size() * 2, ' ');
    }
}

void Writer::open(char c) {
    before_value();
    out_ += c;
    stack_.push_back({});
}

void Writer::close(char c) {
    bool empty = stack_.back().first;
    stack_.pop_back();
    if (pretty_ && !empty) {
        out_ += '\n';
        out_.append(stack_.size() * 2, ' ');
    }
    out_ += c;
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::quoted(std::string_view s) {
    if (bad_utf8_ == BadUtf8::replace && !text::is_valid_utf8(s)) append_quoted(out_, text::to_utf8_lossy(s));
    else append_quoted(out_, s);
}

void Writer::key(std::string_view k) {
    before_value();
    quoted(k);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void Writer::integer(std::int64_t v) {
    before_value();
    out_ += std::to_string(v);
}

void Writer::unsigned_integer(std::uint64_t v) {
    before_value();
    out_ += std::to_string(v);
}

void Writer::number(double v) {
    before_value();
    out_ += std::isfinite(v) ? format_f64(v) : "null";
}

void Writer::string(std::string_view s) {
    before_value();
    quoted(s);
}

void Writer::value(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded: null(); break;
        case Value::value_t::boolean: boolean(v.get<bool>()); break;
        case Value::value_t::number_integer: integer(v.get<std::int64_t>()); break;
        case Value::value_t::number_unsigned: unsigned_integer(v.get<std::uint64_t>()); break;
        case Value::value_t::number_float: number(v.get<double>()); break;
        case Value::value_t::string: string(v.get_ref<const std::string&>()); break;
        case Value::value_t::binary: {
            begin_array();
            for (auto b : v.get_binary()) unsigned_integer(b);
            end_array();
            break;
        }
        case Value::value_t::array:
            begin_array();
            for (const auto& e : v) value(e);
            end_array();
            break;
        case Value::value_t::object:
            begin_object();
            for (const auto& [k, e] : v.items()) {
                key(k);
                value(e);
            }
            end_object();
            break;
    }
}

std::string to_text(const Value& v, BadUtf8 bad_utf8) {
    Writer w(false, bad_utf8);
    w.value(v);
    return w.take();
}

std::string to_pretty_text(const Value& v) {
    Writer w(true);
    w.value(v);
    return w.take();
}

}  // namespace korvane::platform::json
