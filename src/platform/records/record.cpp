#include "platform/records/record.hpp"

#include <fmt/format.h>

namespace korvane::platform::records {

std::string list_form(const std::vector<std::string>& names) {
    switch (names.size()) {
        case 0: return {};
        case 1: return fmt::format("`{}`", names[0]);
        case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
        default: break;
    }
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

int RecordType::find(std::string_view key) const {
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].name == key) return static_cast<int>(i);
    return -1;
}

int EnumType::find(std::string_view n) const {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == n) return static_cast<int>(i);
    return -1;
}

int UnionType::find(std::string_view n) const {
    for (std::size_t i = 0; i < alts.size(); ++i)
        if (alts[i].name == n) return static_cast<int>(i);
    return -1;
}

namespace detail {

void finish_record(RecordType& t) {
    std::vector<std::string> names;
    for (const auto& f : t.fields) names.push_back(f.name);
    t.expected_fields = list_form(names);
}

void finish_enum(EnumType& t) { t.expected_names = list_form(t.names); }

void finish_union(UnionType& t) {
    std::vector<std::string> names;
    for (const auto& a : t.alts) names.push_back(a.name);
    t.expected_names = list_form(names);
}

}  // namespace detail

namespace {

std::string unknown_variant(std::string_view name, const std::string& expected) {
    if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
    return fmt::format("unknown variant `{}`, expected {}", name, expected);
}

// An unknown name fails with the name as the last step of the path.
ReadError unknown_name(Source& s, const std::string& name, const std::string& expected) {
    s.push_key(name);
    ReadError e = s.value_error(unknown_variant(name, expected));
    s.pop();
    return e;
}

// The value of a unit variant written as an object: null.
ReadResult<void> read_unit(Source& s) {
    auto tok = s.peek();
    if (!tok) return std::unexpected(tok.error());
    if (*tok != Token::null) return std::unexpected(s.invalid_type("unit"));
    return s.take_null();
}

ReadResult<void> read_record_map(Source& s, const RecordType& t, void* out) {
    std::vector<bool> seen(t.fields.size(), false);
    std::string key;
    for (;;) {
        auto more = s.next_key(key);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        int idx = t.find(key);
        if (idx < 0) {
            if (t.unknown == UnknownKeys::refuse) {
                s.push_key(key);
                ReadError e = s.member_error(t.fields.empty() ? fmt::format("unknown field `{}`, there are no fields", key)
                                                              : fmt::format("unknown field `{}`, expected {}", key, t.expected_fields));
                s.pop();
                return std::unexpected(std::move(e));
            }
            if (auto r = s.member_value(); !r) return r;
            s.push_key(key);
            auto r = s.skip();
            s.pop();
            if (!r) return r;
            continue;
        }
        auto i = static_cast<std::size_t>(idx);
        if (seen[i]) return std::unexpected(s.member_error(fmt::format("duplicate field `{}`", key)));
        if (auto r = s.member_value(); !r) return r;
        s.push_key(key);
        auto r = t.fields[i].ops->read(s, out);
        s.pop();
        if (!r) return r;
        seen[i] = true;
    }
    for (std::size_t i = 0; i < t.fields.size(); ++i) {
        if (seen[i]) continue;
        const FieldType& f = t.fields[i];
        if (f.presence == Presence::required) return std::unexpected(s.container_error(fmt::format("missing field `{}`", f.name)));
        f.ops->apply_absent(out);
    }
    return {};
}

ReadResult<void> read_record_seq(Source& s, const RecordType& t, void* out, std::string_view kind) {
    const std::size_t n = t.fields.size();
    std::size_t i = 0;
    for (; i < n; ++i) {
        auto more = s.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        s.push_index(i);
        auto r = t.fields[i].ops->read(s, out);
        s.pop();
        if (!r) return r;
    }
    for (; i < n; ++i) {
        const FieldType& f = t.fields[i];
        if (f.presence != Presence::defaulted)
            return std::unexpected(s.container_error(
                fmt::format("invalid length {}, expected {} {} with {} element{}", i, kind, t.name, n, n == 1 ? "" : "s")));
        f.ops->apply_absent(out);
    }
    return {};
}

ReadResult<int> identify_variant(Source& s, const UnionType& u, const Content& c) {
    if (c.kind == Content::Kind::string) {
        int idx = u.find(c.s);
        if (idx < 0) return std::unexpected(s.value_error(unknown_variant(c.s, u.expected_names)));
        return idx;
    }
    if (c.kind == Content::Kind::number && c.n.kind == Number::Kind::u64) {
        if (c.n.u >= u.alts.size())
            return std::unexpected(s.value_error(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", c.n.u, u.alts.size())));
        return static_cast<int>(c.n.u);
    }
    return std::unexpected(s.value_error(fmt::format("invalid type: {}, expected variant identifier", describe_found(c, s.flavor()))));
}

ReadResult<void> read_variant_value(Source& s, const AltType& alt, void* out) {
    if (alt.unit) {
        if (auto r = read_unit(s); !r) return r;
        alt.ops->emplace(out);
        return {};
    }
    if (alt.record) {
        alt.ops->emplace(out);
        return read_record(s, *alt.record, alt.ops->get(out), "struct variant");
    }
    return alt.ops->read_value(s, out);
}

ReadResult<void> read_external(Source& s, const UnionType& u, void* out) {
    auto tok = s.peek();
    if (!tok) return std::unexpected(tok.error());
    if (*tok == Token::string) {
        auto name = s.take_string();
        if (!name) return std::unexpected(name.error());
        int idx = u.find(*name);
        if (idx < 0) return std::unexpected(unknown_name(s, *name, u.expected_names));
        const AltType& alt = u.alts[static_cast<std::size_t>(idx)];
        if (alt.unit) {
            alt.ops->emplace(out);
            return {};
        }
        s.push_key(*name);
        ReadError e = s.value_error(fmt::format("invalid type: unit variant, expected {}", alt.record ? "struct variant" : "newtype variant"));
        s.pop();
        return std::unexpected(std::move(e));
    }
    if (*tok != Token::object) return std::unexpected(s.bad_enum_value());
    if (auto r = s.begin_variant_object(); !r) return r;
    auto name = s.variant_key();
    if (!name) return std::unexpected(name.error());
    int idx = u.find(*name);
    if (idx < 0) return std::unexpected(unknown_name(s, *name, u.expected_names));
    s.push_key(*name);
    auto r = s.member_value();
    if (r) r = read_variant_value(s, u.alts[static_cast<std::size_t>(idx)], out);
    s.pop();
    if (!r) return r;
    return s.end_variant_object();
}

ReadResult<void> read_internal(Source& s, const UnionType& u, void* out) {
    auto tok = s.peek();
    if (!tok) return std::unexpected(tok.error());
    const std::string expecting = "internally tagged enum " + u.name;
    Content rest;
    int idx = -1;
    if (*tok == Token::object) {
        if (auto r = s.begin_object(); !r) return r;
        rest.kind = Content::Kind::object;
        auto r = [&]() -> ReadResult<void> {
            std::string key;
            for (;;) {
                auto more = s.next_key(key);
                if (!more) return std::unexpected(more.error());
                if (!*more) break;
                const bool is_tag = key == u.tag;
                if (is_tag && idx >= 0) return std::unexpected(s.member_error(fmt::format("duplicate field `{}`", u.tag)));
                Member m;
                m.key = key;
                s.key_position(m.line, m.column);
                if (auto c = s.member_value(); !c) return c;
                s.push_key(key);
                auto c = s.take_buffered();
                ReadResult<int> id = 0;
                if (c && is_tag) id = identify_variant(s, u, *c);
                s.pop();
                if (!c) return std::unexpected(c.error());
                if (!id) return std::unexpected(id.error());
                if (is_tag) {
                    idx = *id;
                } else {
                    m.value = std::move(*c);
                    rest.members.push_back(std::move(m));
                }
            }
            if (idx < 0) return std::unexpected(s.container_error(fmt::format("missing field `{}`", u.tag)));
            return {};
        }();
        if (!r) {
            s.close_after_error(r.error(), false);
            return r;
        }
        if (auto e = s.end_object(); !e) return e;
    } else if (*tok == Token::array) {
        if (auto r = s.begin_array(); !r) return r;
        rest.kind = Content::Kind::array;
        auto r = [&]() -> ReadResult<void> {
            for (std::size_t i = 0;; ++i) {
                auto more = s.next_element();
                if (!more) return std::unexpected(more.error());
                if (!*more) break;
                s.push_index(i);
                auto c = s.take_buffered();
                ReadResult<int> id = 0;
                if (c && i == 0) id = identify_variant(s, u, *c);
                s.pop();
                if (!c) return std::unexpected(c.error());
                if (!id) return std::unexpected(id.error());
                if (i == 0) idx = *id;
                else rest.items.push_back(std::move(*c));
            }
            if (idx < 0) return std::unexpected(s.container_error(fmt::format("invalid length 0, expected {}", expecting)));
            return {};
        }();
        if (!r) {
            s.close_after_error(r.error(), true);
            return r;
        }
        if (auto e = s.end_array(); !e) return e;
    } else {
        return std::unexpected(s.invalid_type(expecting));
    }
    const AltType& alt = u.alts[static_cast<std::size_t>(idx)];
    // A unit variant ignores the other keys, unless it is declared as a record refusing them.
    if (alt.unit && !(alt.record && alt.record->unknown == UnknownKeys::refuse)) {
        alt.ops->emplace(out);
        return {};
    }
    // The variant's own fields come from the buffered rest: failures there carry the path and
    // position of the whole union.
    TreeSource inner(rest, s.flavor());
    ReadResult<void> r;
    if (alt.record) {
        alt.ops->emplace(out);
        r = read_record(inner, *alt.record, alt.ops->get(out), "struct variant");
    } else {
        r = alt.ops->read_value(inner, out);
    }
    if (!r) s.adopt(r.error());
    return r;
}

}  // namespace

ReadResult<void> read_record(Source& s, const RecordType& t, void* out, std::string_view kind) {
    auto tok = s.peek();
    if (!tok) return std::unexpected(tok.error());
    if (*tok == Token::object) {
        if (auto r = s.begin_object(); !r) return r;
        auto r = read_record_map(s, t, out);
        if (!r) {
            s.close_after_error(r.error(), false);
            return r;
        }
        return s.end_object();
    }
    if (*tok == Token::array) {
        if (auto r = s.begin_array(); !r) return r;
        auto r = read_record_seq(s, t, out, kind);
        if (!r) {
            s.close_after_error(r.error(), true);
            return r;
        }
        return s.end_array();
    }
    return std::unexpected(s.invalid_type(fmt::format("{} {}", kind, t.name)));
}

void write_record_fields(Sink& k, const RecordType& t, const void* rec) {
    for (const auto& f : t.fields) {
        if (f.ops->skip_write(rec)) continue;
        k.key(f.name);
        f.ops->write(k, rec);
    }
}

void write_record(Sink& k, const RecordType& t, const void* rec) {
    k.begin_object();
    write_record_fields(k, t, rec);
    k.end_object();
}

ReadResult<int> read_enum(Source& s, const EnumType& t) {
    auto tok = s.peek();
    if (!tok) return std::unexpected(tok.error());
    if (*tok == Token::string) {
        auto name = s.take_string();
        if (!name) return std::unexpected(name.error());
        int idx = t.find(*name);
        if (idx < 0) return std::unexpected(unknown_name(s, *name, t.expected_names));
        return idx;
    }
    if (*tok != Token::object) return std::unexpected(s.bad_enum_value());
    if (auto r = s.begin_variant_object(); !r) return std::unexpected(r.error());
    auto name = s.variant_key();
    if (!name) return std::unexpected(name.error());
    int idx = t.find(*name);
    if (idx < 0) return std::unexpected(unknown_name(s, *name, t.expected_names));
    s.push_key(*name);
    auto r = s.member_value();
    if (r) r = read_unit(s);
    s.pop();
    if (!r) return std::unexpected(r.error());
    if (auto e = s.end_variant_object(); !e) return std::unexpected(e.error());
    return idx;
}

ReadResult<void> read_union(Source& s, const UnionType& u, void* out) {
    return u.tagging == Tagging::internal ? read_internal(s, u, out) : read_external(s, u, out);
}

void write_union(Sink& k, const UnionType& u, const void* v) {
    const AltType& alt = u.alts.at(u.index(v));
    if (u.tagging == Tagging::internal) {
        k.begin_object();
        k.key(u.tag);
        k.string(alt.name);
        if (alt.record) write_record_fields(k, *alt.record, alt.ops->get(v));
        k.end_object();
        return;
    }
    if (alt.unit) {
        k.string(alt.name);
        return;
    }
    k.begin_object();
    k.key(alt.name);
    if (alt.record) write_record(k, *alt.record, alt.ops->get(v));
    else alt.ops->write_value(k, v);
    k.end_object();
}

ReadResult<Scalar> read_scalar(Source& s, std::string_view expecting) {
    auto tok = s.peek();
    if (!tok) return std::unexpected(tok.error());
    Scalar out;
    out.kind = *tok;
    switch (*tok) {
        case Token::boolean: {
            auto b = s.take_bool();
            if (!b) return std::unexpected(b.error());
            out.b = *b;
            return out;
        }
        case Token::number: {
            auto n = s.take_number();
            if (!n) return std::unexpected(n.error());
            out.n = *n;
            return out;
        }
        case Token::string: {
            auto str = s.take_string();
            if (!str) return std::unexpected(str.error());
            out.s = std::move(*str);
            return out;
        }
        case Token::array:
        case Token::object: return std::unexpected(s.invalid_type_any(expecting));
        case Token::null:
        case Token::datetime: break;
    }
    return std::unexpected(s.invalid_type(expecting));
}

void write_scalar_value(Sink& k, const json::Value& v) { k.value(v); }

Result<Content> parse_content(std::string_view text) { return read_json_record<Content>(text); }

}  // namespace korvane::platform::records
