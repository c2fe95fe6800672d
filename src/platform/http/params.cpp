#include "platform/http/params.hpp"

#include <charconv>
#include <stdexcept>

namespace korvane::platform::http {

namespace {

using records::Content;
using records::ValueShape;
using K = ValueShape::Kind;

const ValueShape& unwrap(const ValueShape& s) { return s.kind == K::optional ? s.element() : s; }

bool text_readable(const ValueShape& s) {
    switch (unwrap(s).kind) {
        case K::boolean:
        case K::integer:
        case K::number:
        case K::string:
        case K::enumeration:
        case K::scalar: return true;
        default: return false;
    }
}

std::expected<Content, std::string> integer(const std::string& text, const ValueShape& s) {
    std::string_view digits = text;
    if (!s.is_signed && !digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    const char* end = digits.data() + digits.size();
    Content c;
    c.kind = Content::Kind::number;
    std::errc ec{};
    const char* p = nullptr;
    bool too_large = false, too_small = false;
    if (s.is_signed) {
        std::int64_t v = 0;
        auto res = std::from_chars(digits.data(), end, v);
        p = res.ptr;
        ec = res.ec;
        if (ec == std::errc() && p == end) {
            const std::int64_t max = s.bits >= 64 ? INT64_MAX : (std::int64_t{1} << (s.bits - 1)) - 1;
            too_large = v > max;
            too_small = v < -max - 1;
            c.n = records::Number{.kind = v < 0 ? records::Number::Kind::i64 : records::Number::Kind::u64};
            if (v < 0) c.n.i = v;
            else c.n.u = static_cast<std::uint64_t>(v);
        }
    } else {
        std::uint64_t v = 0;
        auto res = std::from_chars(digits.data(), end, v);
        p = res.ptr;
        ec = res.ec;
        if (ec == std::errc() && p == end) {
            too_large = s.bits < 64 && v > (std::uint64_t{1} << s.bits) - 1;
            c.n = records::Number{.kind = records::Number::Kind::u64};
            c.n.u = v;
        }
    }
    if (ec == std::errc::result_out_of_range) {
        too_large = digits.front() != '-';
        too_small = !too_large;
    } else if (ec != std::errc() || p != end) {
        return std::unexpected(std::string("invalid digit found in string"));
    }
    if (too_large) return std::unexpected(std::string("number too large to fit in target type"));
    if (too_small) return std::unexpected(std::string("number too small to fit in target type"));
    return c;
}

std::expected<Content, std::string> value(const std::string& text, const ValueShape& shape) {
    const ValueShape& s = unwrap(shape);
    Content c;
    switch (s.kind) {
        case K::boolean:
            if (text != "true" && text != "false") {
                return std::unexpected(std::string("provided string was not `true` or `false`"));
            }
            c.kind = Content::Kind::boolean;
            c.b = text == "true";
            return c;
        case K::integer: return integer(text, s);
        case K::number: {
            double v = 0;
            auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            if (text.empty() || ec != std::errc() || p != text.data() + text.size()) {
                return std::unexpected(std::string("invalid float literal"));
            }
            c.kind = Content::Kind::number;
            c.n = records::Number{.kind = records::Number::Kind::f64};
            c.n.f = v;
            return c;
        }
        default:
            c.kind = Content::Kind::string;
            c.s = text;
            return c;
    }
}

}  // namespace

void check_param_record(const records::RecordType& t) {
    for (const auto& f : t.fields) {
        if (!text_readable(f.ops->shape())) {
            throw std::logic_error("record `" + t.name + "` cannot be read from text parameters: field `" + f.name +
                                   "` is not a scalar");
        }
    }
}

std::expected<void, std::string> read_param_record(const ParamPairs& pairs, const records::RecordType& t, void* out) {
    Content obj;
    obj.kind = Content::Kind::object;
    std::vector<bool> seen(t.fields.size(), false);
    for (const auto& [name, text] : pairs) {
        int i = t.find(name);
        records::Member m;
        m.key = name;
        if (i < 0) {
            m.value.kind = Content::Kind::string;
            m.value.s = text;
        } else {
            if (seen[static_cast<std::size_t>(i)]) return std::unexpected("duplicate field `" + name + "`");
            seen[static_cast<std::size_t>(i)] = true;
            auto v = value(text, t.fields[static_cast<std::size_t>(i)].ops->shape());
            if (!v) return std::unexpected(std::move(v.error()));
            m.value = std::move(*v);
        }
        obj.members.push_back(std::move(m));
    }
    records::TreeSource src(obj, records::Flavor::json);
    auto r = records::read_record(src, t, out);
    if (!r) return std::unexpected(r.error().text());
    return {};
}

}  // namespace korvane::platform::http
