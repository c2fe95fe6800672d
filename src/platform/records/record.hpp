// Records: one declaration per record drives its JSON text reader, its TOML reader, its reader of
// buffered values and its writers, with the system's record rules and messages.
// Depends on platform/json, nlohmann-json and toml++.
//
// Usage (at namespace scope, in the namespace of the type; the type must be default-constructible):
//
//   #include "platform/records/record.hpp"
//   namespace rec = korvane::platform::records;
//
//   struct CopyObject {
//       ObjectRef source;                      // a record declared the same way
//       std::int64_t expected_revision = 0;
//       std::optional<std::uint64_t> source_seq;
//       std::uint32_t limit = 0;
//       std::vector<std::string> tags;
//   };
//   KORVANE_RECORD(CopyObject, "CopyObject", refuse_unknown,     // or skip_unknown
//       field("source", &CopyObject::source),                    // required
//       field("expected_revision", &CopyObject::expected_revision),
//       field("source_seq", &CopyObject::source_seq),            // optional: a std::optional member
//       field("limit", &CopyObject::limit, default_value(100)),  // absent -> 100; null refused
//       field("tags", &CopyObject::tags, defaulted))             // absent -> T{} (here: empty)
//
//   Result<CopyObject> r = rec::read_json_record<CopyObject>(text);  // "a.b[0]: ... at line L column C"
//   std::string s = rec::write_json_record(*r);                       // members in declaration order
//   nlohmann::json v = rec::record_to_value(*r);                      // keys sorted
//   Result<CopyObject> t = rec::read_toml_record<CopyObject>(table, source_text);  // toml::table
//   Result<Root> root = rec::parse_toml_record<Root>(source_text);   // parse + read, framed errors
//   auto d = rec::read_json_detailed<CopyObject>(body, {.ignore_trailing = true});
//       // request bodies: d.error().category tells syntax/EOF failures from refused values
//
//   KV_FIELD(CopyObject, limit, default_value(100))    // the same as field("limit", &CopyObject::limit, ...)
//   KV_FIELD_KEY(CopyObject, source_seq, "seq")         // where the key is not the member's name
//
// Field options: default_value(v), defaulted, skip_if_absent (writer leaves a std::optional out when
// empty), skip_when(pred), as_usize (unsigned 64-bit named "usize" in messages instead of "u64");
// for schema exports only: describe(text), schema_type("object"), schema_format("date-time").
// Value types: bool, all integer widths, double, float, std::string, std::optional<T>,
// std::vector<T>, std::map<std::string, T>, nlohmann::json (any JSON), records, and:
//   KORVANE_ENUM(CellAlign, "CellAlign", "left", "center", "right")   // enumerators 0..n-1 in order
//   KORVANE_UNION(UnitDimension, "UnitDimension", internally_tagged("kind"),   // or externally_tagged
//       "unknown", "dimensionless", "factors")   // T is (or derives from) std::variant<Alts...>;
//                                                // record alternatives, zero-field ones are unit variants
//   KORVANE_SCALAR(ByteSize, "a byte size", read_fn, write_fn)
//       // Result<ByteSize> read_fn(const rec::Scalar&) sees one integer, float, string or bool value
//       // and may fail with its own message (fail("...")); nlohmann::json write_fn(const ByteSize&).
// A header that only declares may use KORVANE_RECORD_DECL(T) and put KORVANE_RECORD_IMPL(T, ...) in
// one .cpp; readers and writers of T must then be instantiated there too.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/json/json.hpp"
#include "platform/records/sink.hpp"
#include "platform/records/source.hpp"

namespace toml {
inline namespace v3 {
class node;
class table;
}  // namespace v3
}  // namespace toml

namespace korvane::platform::records {

template <class T>
struct Codec;

// What a value looks like on the wire (shape.hpp), for readers of other forms and schema export.
struct ValueShape;
template <class T>
const ValueShape& shape_of();

// ---------------------------------------------------------------------------------------------
// Type descriptions

enum class Presence : std::uint8_t { required, optional, defaulted };
enum class UnknownKeys : std::uint8_t { skip, refuse };

class FieldOps {
public:
    virtual ~FieldOps() = default;
    virtual ReadResult<void> read(Source& s, void* rec) const = 0;
    // Value of a field whose key is absent (optional: none; defaulted: the default).
    virtual void apply_absent(void* rec) const = 0;
    virtual bool skip_write(const void* rec) const = 0;
    virtual void write(Sink& k, const void* rec) const = 0;
    virtual const ValueShape& shape() const = 0;
};

struct FieldType {
    std::string name;
    Presence presence = Presence::required;
    std::unique_ptr<FieldOps> ops;
    // For schema exports only: the field's description, a machine-word count (as_usize), and a type
    // or format a document states where the value's own shape says less ("object" for a JSON value).
    std::string description;
    bool usize = false;
    std::string schema_type, schema_format;
};

struct RecordType {
    std::string name;
    UnknownKeys unknown = UnknownKeys::skip;
    std::vector<FieldType> fields;
    std::string expected_fields;  // the list form of the field names

    int find(std::string_view key) const;
};

struct EnumType {
    std::string name;
    std::vector<std::string> names;
    std::string expected_names;

    int find(std::string_view name) const;
};

enum class Tagging : std::uint8_t { external, internal };

class AltOps {
public:
    virtual ~AltOps() = default;
    // Makes alternative i the held one, default-constructed.
    virtual void emplace(void* u) const = 0;
    // Makes it the held one and reads its value (newtype variants).
    virtual ReadResult<void> read_value(Source& s, void* u) const = 0;
    virtual void* get(void* u) const = 0;
    virtual const void* get(const void* u) const = 0;
    virtual void write_value(Sink& k, const void* u) const = 0;
    // Shape of the value of a newtype variant.
    virtual const ValueShape& shape() const = 0;
};

struct AltType {
    std::string name;
    const RecordType* record = nullptr;  // struct variants (a record with no fields is a unit variant)
    bool unit = false;
    std::unique_ptr<AltOps> ops;
};

struct UnionType {
    std::string name;
    Tagging tagging = Tagging::external;
    std::string tag;
    std::vector<AltType> alts;
    std::string expected_names;
    std::size_t (*index)(const void* u) = nullptr;

    int find(std::string_view name) const;
};

// One scalar value handed to a custom value reader.
struct Scalar {
    Token kind = Token::null;
    bool b = false;
    Number n;
    std::string s;

    bool is_integer() const { return kind == Token::number && n.kind != Number::Kind::f64; }
    bool is_float() const { return kind == Token::number && n.kind == Number::Kind::f64; }
    bool is_string() const { return kind == Token::string; }
    bool is_bool() const { return kind == Token::boolean; }
};

template <class T>
struct ScalarType {
    std::string expecting;
    Result<T> (*read)(const Scalar&);
    json::Value (*write)(const T&);
};

// The list form of names: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string list_form(const std::vector<std::string>& names);

// Non-template engines, shared by every declaration.
ReadResult<void> read_record(Source& s, const RecordType& t, void* out, std::string_view kind = "struct");
void write_record(Sink& k, const RecordType& t, const void* rec);
void write_record_fields(Sink& k, const RecordType& t, const void* rec);
ReadResult<int> read_enum(Source& s, const EnumType& t);
ReadResult<void> read_union(Source& s, const UnionType& t, void* out);
void write_union(Sink& k, const UnionType& t, const void* u);
ReadResult<Scalar> read_scalar(Source& s, std::string_view expecting);
void write_scalar_value(Sink& k, const json::Value& v);

// ---------------------------------------------------------------------------------------------
// Finding declarations (by argument-dependent lookup on a pointer to the type)

template <class T>
concept DeclaredRecord = requires { { korvane_record_type(static_cast<const T*>(nullptr)) } -> std::same_as<const RecordType&>; };
template <class T>
concept DeclaredEnum = requires { { korvane_enum_type(static_cast<const T*>(nullptr)) } -> std::same_as<const EnumType&>; };
template <class T>
concept DeclaredUnion = requires { { korvane_union_type(static_cast<const T*>(nullptr)) } -> std::same_as<const UnionType&>; };
template <class T>
concept DeclaredScalar = requires { { korvane_scalar_type(static_cast<const T*>(nullptr)) } -> std::same_as<const ScalarType<T>&>; };

template <class T>
const RecordType& record_type_of() {
    return korvane_record_type(static_cast<const T*>(nullptr));
}

// ---------------------------------------------------------------------------------------------
// Value codecs

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class I>
constexpr std::string_view integer_name(const Hints& h) {
    if constexpr (std::is_signed_v<I>) {
        if constexpr (sizeof(I) == 1) return "i8";
        else if constexpr (sizeof(I) == 2) return "i16";
        else if constexpr (sizeof(I) == 4) return "i32";
        else return "i64";
    } else {
        if constexpr (sizeof(I) == 1) return "u8";
        else if constexpr (sizeof(I) == 2) return "u16";
        else if constexpr (sizeof(I) == 4) return "u32";
        else return h.usize ? "usize" : "u64";
    }
}

template <>
struct Codec<bool> {
    static ReadResult<void> read(Source& s, bool& out, const Hints&) {
        auto tok = s.peek();
        if (!tok) return std::unexpected(tok.error());
        if (*tok != Token::boolean) return std::unexpected(s.invalid_type("a boolean"));
        auto b = s.take_bool();
        if (!b) return std::unexpected(b.error());
        out = *b;
        return {};
    }
    static void write(Sink& k, bool v) { k.boolean(v); }
};

template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
    static ReadResult<void> read(Source& s, I& out, const Hints& h) {
        auto tok = s.peek();
        if (!tok) return std::unexpected(tok.error());
        const std::string_view name = integer_name<I>(h);
        if (*tok != Token::number) return std::unexpected(s.invalid_type(name));
        auto n = s.take_number();
        if (!n) return std::unexpected(n.error());
        bool fits = false;
        switch (n->kind) {
            case Number::Kind::f64:
                return std::unexpected(s.value_error(fmt::format("invalid type: {}, expected {}", s.describe(*n), name)));
            case Number::Kind::u64:
                fits = n->u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max());
                if (fits) out = static_cast<I>(n->u);
                break;
            case Number::Kind::i64:
                if constexpr (std::is_signed_v<I>) {
                    fits = n->i >= static_cast<std::int64_t>(std::numeric_limits<I>::min()) &&
                           n->i <= static_cast<std::int64_t>(std::numeric_limits<I>::max());
                    if (fits) out = static_cast<I>(n->i);
                }
                break;
        }
        if (!fits) return std::unexpected(s.value_error(fmt::format("invalid value: {}, expected {}", s.describe(*n), name)));
        return {};
    }
    static void write(Sink& k, I v) {
        if constexpr (std::is_signed_v<I>) k.integer(v);
        else k.unsigned_integer(v);
    }
};

template <class F>
    requires std::is_floating_point_v<F>
struct Codec<F> {
    static ReadResult<void> read(Source& s, F& out, const Hints&) {
        auto tok = s.peek();
        if (!tok) return std::unexpected(tok.error());
        const std::string_view name = sizeof(F) == 4 ? "f32" : "f64";
        if (*tok != Token::number) return std::unexpected(s.invalid_type(name));
        auto n = s.take_number();
        if (!n) return std::unexpected(n.error());
        switch (n->kind) {
            case Number::Kind::u64: out = static_cast<F>(n->u); break;
            case Number::Kind::i64: out = static_cast<F>(n->i); break;
            case Number::Kind::f64: out = static_cast<F>(n->f); break;
        }
        return {};
    }
    static void write(Sink& k, F v) { k.number(static_cast<double>(v)); }
};

template <>
struct Codec<std::string> {
    static ReadResult<void> read(Source& s, std::string& out, const Hints&) {
        auto tok = s.peek();
        if (!tok) return std::unexpected(tok.error());
        if (*tok != Token::string) return std::unexpected(s.invalid_type("a string"));
        auto str = s.take_string();
        if (!str) return std::unexpected(str.error());
        out = std::move(*str);
        return {};
    }
    static void write(Sink& k, const std::string& v) { k.string(v); }
};

template <>
struct Codec<json::Value> {
    static ReadResult<void> read(Source& s, json::Value& out, const Hints&) {
        auto v = take_any(s);
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
        return {};
    }
    static void write(Sink& k, const json::Value& v) { k.value(v); }
};

template <class T>
struct Codec<std::optional<T>> {
    static ReadResult<void> read(Source& s, std::optional<T>& out, const Hints& h) {
        auto tok = s.peek();
        if (!tok) return std::unexpected(tok.error());
        if (*tok == Token::null) {
            out.reset();
            return s.take_null();
        }
        out.emplace();
        return Codec<T>::read(s, *out, h);
    }
    static void write(Sink& k, const std::optional<T>& v) {
        if (v) Codec<T>::write(k, *v);
        else k.null();
    }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
    static ReadResult<void> read(Source& s, std::vector<T, A>& out, const Hints& h) {
        auto tok = s.peek();
        if (!tok) return std::unexpected(tok.error());
        if (*tok != Token::array) return std::unexpected(s.invalid_type("a sequence"));
        if (auto r = s.begin_array(); !r) return r;
        out.clear();
        for (std::size_t i = 0;; ++i) {
            auto more = s.next_element();
            if (!more) {
                s.close_after_error(more.error(), true);
                return std::unexpected(more.error());
            }
            if (!*more) break;
            s.push_index(i);
            T elem{};
            auto r = Codec<T>::read(s, elem, h);
            s.pop();
            if (!r) {
                s.close_after_error(r.error(), true);
                return r;
            }
            out.push_back(std::move(elem));
        }
        return s.end_array();
    }
    static void write(Sink& k, const std::vector<T, A>& v) {
        k.begin_array();
        for (const auto& e : v) Codec<T>::write(k, e);
        k.end_array();
    }
};

// A repeated key is no failure: the later value replaces the earlier one.
template <class T, class C, class A>
struct Codec<std::map<std::string, T, C, A>> {
    static ReadResult<void> read(Source& s, std::map<std::string, T, C, A>& out, const Hints& h) {
        auto tok = s.peek();
        if (!tok) return std::unexpected(tok.error());
        if (*tok != Token::object) return std::unexpected(s.invalid_type("a map"));
        if (auto r = s.begin_object(); !r) return r;
        out.clear();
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
                return r;
            }
            s.push_key(key);
            T value{};
            auto r = Codec<T>::read(s, value, h);
            s.pop();
            if (!r) {
                s.close_after_error(r.error(), false);
                return r;
            }
            out.insert_or_assign(key, std::move(value));
        }
        return s.end_object();
    }
    static void write(Sink& k, const std::map<std::string, T, C, A>& v) {
        k.begin_object();
        for (const auto& [key, e] : v) {
            k.key(key);
            Codec<T>::write(k, e);
        }
        k.end_object();
    }
};

// An object keyed by the names of an enumeration; a repeated key replaces the earlier value.
template <DeclaredEnum K, class T, class C, class A>
struct Codec<std::map<K, T, C, A>> {
    static ReadResult<void> read(Source& s, std::map<K, T, C, A>& out, const Hints& h) {
        auto tok = s.peek();
        if (!tok) return std::unexpected(tok.error());
        if (*tok != Token::object) return std::unexpected(s.invalid_type("a map"));
        if (auto r = s.begin_object(); !r) return r;
        out.clear();
        const EnumType& names = korvane_enum_type(static_cast<const K*>(nullptr));
        std::string key;
        for (;;) {
            auto more = s.next_key(key);
            if (!more) {
                s.close_after_error(more.error(), false);
                return std::unexpected(more.error());
            }
            if (!*more) break;
            s.push_key(key);
            int idx = names.find(key);
            ReadResult<void> r;
            if (idx < 0) {
                r = std::unexpected(s.member_error(names.expected_names.empty()
                                                       ? fmt::format("unknown variant `{}`, there are no variants", key)
                                                       : fmt::format("unknown variant `{}`, expected {}", key, names.expected_names)));
            } else {
                s.pop();
                r = s.member_value();
                s.push_key(key);
            }
            T value{};
            if (r) r = Codec<T>::read(s, value, h);
            s.pop();
            if (!r) {
                s.close_after_error(r.error(), false);
                return r;
            }
            out.insert_or_assign(static_cast<K>(idx), std::move(value));
        }
        return s.end_object();
    }
    static void write(Sink& k, const std::map<K, T, C, A>& v) {
        const EnumType& names = korvane_enum_type(static_cast<const K*>(nullptr));
        k.begin_object();
        for (const auto& [key, e] : v) {
            k.key(names.names.at(static_cast<std::size_t>(key)));
            Codec<T>::write(k, e);
        }
        k.end_object();
    }
};

// A buffered value, kept as read (key order and repeated keys included).
template <>
struct Codec<Content> {
    static ReadResult<void> read(Source& s, Content& out, const Hints&) {
        auto c = s.take_buffered();
        if (!c) return std::unexpected(c.error());
        out = std::move(*c);
        return {};
    }
    static void write(Sink& k, const Content& v) { k.value(content_to_value(v)); }
};

template <DeclaredRecord T>
struct Codec<T> {
    static ReadResult<void> read(Source& s, T& out, const Hints&) { return read_record(s, record_type_of<T>(), &out); }
    static void write(Sink& k, const T& v) { write_record(k, record_type_of<T>(), &v); }
};

template <DeclaredEnum T>
struct Codec<T> {
    static ReadResult<void> read(Source& s, T& out, const Hints&) {
        auto i = read_enum(s, korvane_enum_type(static_cast<const T*>(nullptr)));
        if (!i) return std::unexpected(i.error());
        out = static_cast<T>(*i);
        return {};
    }
    static void write(Sink& k, const T& v) { k.string(enum_name(v)); }
    static const std::string& enum_name(T v) {
        return korvane_enum_type(static_cast<const T*>(nullptr)).names.at(static_cast<std::size_t>(v));
    }
};

template <DeclaredUnion T>
struct Codec<T> {
    static ReadResult<void> read(Source& s, T& out, const Hints&) {
        return read_union(s, korvane_union_type(static_cast<const T*>(nullptr)), &out);
    }
    static void write(Sink& k, const T& v) { write_union(k, korvane_union_type(static_cast<const T*>(nullptr)), &v); }
};

template <DeclaredScalar T>
struct Codec<T> {
    static ReadResult<void> read(Source& s, T& out, const Hints&) {
        const ScalarType<T>& t = korvane_scalar_type(static_cast<const T*>(nullptr));
        auto sc = read_scalar(s, t.expecting);
        if (!sc) return std::unexpected(sc.error());
        auto v = t.read(*sc);
        if (!v) return std::unexpected(s.value_error(v.error().message()));
        out = std::move(*v);
        return {};
    }
    static void write(Sink& k, const T& v) {
        const ScalarType<T>& t = korvane_scalar_type(static_cast<const T*>(nullptr));
        write_scalar_value(k, t.write(v));
    }
};

// The name of an enumeration value as written.
template <DeclaredEnum T>
const std::string& enum_name(T v) {
    return Codec<T>::enum_name(v);
}

// ---------------------------------------------------------------------------------------------
// Declarations

namespace declare {

inline constexpr UnknownKeys skip_unknown = UnknownKeys::skip;
inline constexpr UnknownKeys refuse_unknown = UnknownKeys::refuse;

template <class V>
struct DefaultValue {
    V value;
};
template <class V>
DefaultValue<std::decay_t<V>> default_value(V&& v) {
    return {std::forward<V>(v)};
}
struct Defaulted {};
inline constexpr Defaulted defaulted{};
struct SkipIfAbsent {};
inline constexpr SkipIfAbsent skip_if_absent{};
struct AsUsize {};
inline constexpr AsUsize as_usize{};
struct Describe {
    std::string_view text;
};
inline Describe describe(std::string_view text) { return {text}; }
struct SchemaHint {
    std::string_view type;
    std::string_view format;
};
inline SchemaHint schema_type(std::string_view type) { return {type, {}}; }
inline SchemaHint schema_format(std::string_view format) { return {{}, format}; }
template <class P>
struct SkipWhen {
    P pred;
};
template <class P>
SkipWhen<std::decay_t<P>> skip_when(P&& p) {
    return {std::forward<P>(p)};
}

}  // namespace declare

namespace detail {

template <class R, class M>
class MemberField final : public FieldOps {
public:
    explicit MemberField(M R::*member) : member_(member) {}

    ReadResult<void> read(Source& s, void* rec) const override { return Codec<M>::read(s, static_cast<R*>(rec)->*member_, hints_); }
    void apply_absent(void* rec) const override {
        M& m = static_cast<R*>(rec)->*member_;
        if (default_) m = *default_;
        else m = M{};
    }
    bool skip_write(const void* rec) const override { return skip_ && skip_(static_cast<const R*>(rec)->*member_); }
    void write(Sink& k, const void* rec) const override { Codec<M>::write(k, static_cast<const R*>(rec)->*member_); }
    const ValueShape& shape() const override { return shape_of<M>(); }

    void option(Presence& p, const declare::Defaulted&) {
        p = Presence::defaulted;
        default_.emplace();
    }
    template <class V>
    void option(Presence& p, const declare::DefaultValue<V>& d) {
        p = Presence::defaulted;
        default_.emplace(M(d.value));
    }
    void option(Presence&, const declare::SkipIfAbsent&) {
        static_assert(is_optional<M>::value, "skip_if_absent needs a std::optional member");
        if constexpr (is_optional<M>::value) skip_ = [](const M& m) { return !m.has_value(); };
    }
    template <class P>
    void option(Presence&, const declare::SkipWhen<P>& s) {
        skip_ = s.pred;
    }
    void option(Presence&, const declare::AsUsize&) { hints_.usize = true; }
    void option(Presence&, const declare::Describe&) {}
    void option(Presence&, const declare::SchemaHint&) {}

private:
    M R::*member_;
    Hints hints_;
    std::optional<M> default_;
    std::function<bool(const M&)> skip_;
};

template <class U>
struct variant_of {
    template <class... A>
    static std::variant<A...> test(const std::variant<A...>&);
    using type = decltype(test(std::declval<const U&>()));
};

template <class U, std::size_t I>
class Alt final : public AltOps {
public:
    using V = typename variant_of<U>::type;
    using A = std::variant_alternative_t<I, V>;

    void emplace(void* u) const override { static_cast<V&>(*static_cast<U*>(u)).template emplace<I>(); }
    ReadResult<void> read_value(Source& s, void* u) const override {
        if constexpr (std::is_same_v<A, std::monostate>) {
            emplace(u);
            return {};
        } else {
            auto& v = static_cast<V&>(*static_cast<U*>(u));
            return Codec<A>::read(s, v.template emplace<I>(), Hints{});
        }
    }
    void* get(void* u) const override { return &std::get<I>(static_cast<V&>(*static_cast<U*>(u))); }
    const void* get(const void* u) const override { return &std::get<I>(static_cast<const V&>(*static_cast<const U*>(u))); }
    void write_value(Sink& k, const void* u) const override {
        if constexpr (std::is_same_v<A, std::monostate>) {
            k.null();
        } else {
            Codec<A>::write(k, std::get<I>(static_cast<const V&>(*static_cast<const U*>(u))));
        }
    }
    const ValueShape& shape() const override {
        if constexpr (std::is_same_v<A, std::monostate>) return shape_of<json::Value>();
        else return shape_of<A>();
    }
};

template <class U, std::size_t I>
AltType make_alt(std::string name) {
    using A = typename Alt<U, I>::A;
    AltType alt;
    alt.name = std::move(name);
    if constexpr (std::is_same_v<A, std::monostate>) {
        alt.unit = true;
    } else if constexpr (DeclaredRecord<A>) {
        alt.record = &record_type_of<A>();
        alt.unit = alt.record->fields.empty();
    }
    alt.ops = std::make_unique<Alt<U, I>>();
    return alt;
}

template <class O>
void note_field(FieldType&, const O&) {}
inline void note_field(FieldType& f, const declare::AsUsize&) { f.usize = true; }
inline void note_field(FieldType& f, const declare::Describe& d) { f.description = std::string(d.text); }
inline void note_field(FieldType& f, const declare::SchemaHint& h) {
    if (!h.type.empty()) f.schema_type = std::string(h.type);
    if (!h.format.empty()) f.schema_format = std::string(h.format);
}

void finish_record(RecordType& t);
void finish_enum(EnumType& t);
void finish_union(UnionType& t);

}  // namespace detail

namespace declare {

template <class R, class M, class... Opts>
FieldType field(std::string_view name, M R::*member, const Opts&... opts) {
    auto ops = std::make_unique<detail::MemberField<R, M>>(member);
    FieldType f;
    f.name = std::string(name);
    f.presence = is_optional<M>::value ? Presence::optional : Presence::required;
    (ops->option(f.presence, opts), ...);
    (detail::note_field(f, opts), ...);
    f.ops = std::move(ops);
    return f;
}

struct TaggingDecl {
    Tagging tagging;
    std::string tag;
};
inline TaggingDecl internally_tagged(std::string tag) { return {Tagging::internal, std::move(tag)}; }
inline const TaggingDecl externally_tagged{Tagging::external, {}};

}  // namespace declare

template <class R, class... F>
RecordType make_record(std::string_view name, UnknownKeys unknown, F&&... fields) {
    RecordType t;
    t.name = std::string(name);
    t.unknown = unknown;
    (t.fields.push_back(std::forward<F>(fields)), ...);
    detail::finish_record(t);
    return t;
}

template <class E, class... N>
EnumType make_enum(std::string_view name, N&&... names) {
    EnumType t;
    t.name = std::string(name);
    (t.names.emplace_back(std::forward<N>(names)), ...);
    detail::finish_enum(t);
    return t;
}

template <class U, class... N>
UnionType make_union(std::string_view name, const declare::TaggingDecl& tagging, N&&... names) {
    using V = typename detail::variant_of<U>::type;
    static_assert(std::variant_size_v<V> == sizeof...(N), "one name per alternative, in order");
    UnionType t;
    t.name = std::string(name);
    t.tagging = tagging.tagging;
    t.tag = tagging.tag;
    std::string list[] = {std::string(names)...};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (t.alts.push_back(detail::make_alt<U, I>(std::move(list[I]))), ...);
    }(std::make_index_sequence<sizeof...(N)>{});
    t.index = [](const void* u) { return static_cast<const V&>(*static_cast<const U*>(u)).index(); };
    detail::finish_union(t);
    return t;
}

// ---------------------------------------------------------------------------------------------
// Reading and writing

struct ReadOptions {
    // Text after the value is not examined (request bodies); otherwise it is "trailing characters".
    bool ignore_trailing = false;
};

// Reads a value of T from JSON text; the failure keeps its class, path and position.
template <class T>
std::expected<T, ReadError> read_json_detailed(std::string_view text, ReadOptions opts = {}) {
    TextSource src(text);
    T out{};
    auto r = Codec<T>::read(src, out, Hints{});
    if (!r) return std::unexpected(std::move(r.error()));
    if (!opts.ignore_trailing && src.scanner().skip_ws() != -1)
        return std::unexpected(src.scanner().peek_error(ErrorClass::syntax, json::msg::trailing_characters));
    return out;
}

template <class T>
Result<T> read_json_record(std::string_view text, ReadOptions opts = {}) {
    auto r = read_json_detailed<T>(text, opts);
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

// Reads from buffered content (a value already parsed): no paths, no positions.
template <class T>
Result<T> read_content_record(const Content& c) {
    TreeSource src(c, Flavor::json);
    T out{};
    auto r = Codec<T>::read(src, out, Hints{});
    if (!r) return fail(r.error().text());
    return out;
}

// Buffers JSON text as content (repeated keys kept); failures as in read_json_record.
Result<Content> parse_content(std::string_view text);

template <class T>
Result<T> read_value_record(const json::Value& v) {
    return read_content_record<T>(content_from_value(v));
}

template <class T>
void write_to(Sink& k, const T& v) {
    Codec<T>::write(k, v);
}

// Compact JSON text, members in declaration order.
template <class T>
std::string write_json_record(const T& v) {
    TextSink k(false);
    Codec<T>::write(k, v);
    return k.take();
}

template <class T>
std::string write_json_record_pretty(const T& v) {
    TextSink k(true);
    Codec<T>::write(k, v);
    return k.take();
}

// An in-memory value: its objects hold their keys in ascending byte order.
template <class T>
json::Value record_to_value(const T& v) {
    ValueSink k;
    Codec<T>::write(k, v);
    return k.take();
}

// ---------------------------------------------------------------------------------------------
// TOML

// The buffered form of a TOML node, with source positions.
Content toml_to_content(const toml::node& n);
// "TOML parse error at line {L}, column {C}\n  |\n{L} | {line}\n  |   ^\n{message}\n".
std::string toml_error_text(std::string_view message, std::size_t line, std::size_t column, std::string_view source_text);
std::string toml_error_text(const ReadError& e, std::string_view source_text);
// Parses TOML text; syntax errors come framed like read errors.
Result<std::shared_ptr<toml::table>> parse_toml(std::string_view text);

template <class T>
Result<T> read_toml_content(const Content& c, std::string_view source_text) {
    TreeSource src(c, Flavor::toml);
    T out{};
    auto r = Codec<T>::read(src, out, Hints{});
    if (!r) return fail(toml_error_text(r.error(), source_text));
    return out;
}

// Reads a TOML table (or any node) as T; failures name the position of the offending value.
Content toml_table_to_content(const toml::table& t);
template <class T>
Result<T> read_toml_record(const toml::table& t, std::string_view source_text) {
    return read_toml_content<T>(toml_table_to_content(t), source_text);
}
template <class T>
Result<T> read_toml_record(const toml::node& n, std::string_view source_text) {
    return read_toml_content<T>(toml_to_content(n), source_text);
}

// Parses the text and reads its root table as T.
Result<Content> parse_toml_content(std::string_view text);
template <class T>
Result<T> parse_toml_record(std::string_view text) {
    KV_TRY(auto c, parse_toml_content(text));
    return read_toml_content<T>(c, text);
}

// Reads the sub-table `key` of `root` as T; absent gives no value.
Result<std::optional<Content>> toml_section_content(const toml::table& root, std::string_view key);
template <class T>
Result<std::optional<T>> read_toml_section(const toml::table& root, std::string_view key, std::string_view source_text) {
    KV_TRY(auto c, toml_section_content(root, key));
    if (!c) return std::optional<T>();
    KV_TRY(T v, read_toml_content<T>(*c, source_text));
    return std::optional<T>(std::move(v));
}

}  // namespace korvane::platform::records

// Declares the record T (see the header comment). Use at namespace scope in T's namespace.
#define KORVANE_RECORD(T, NAME, ...)                                                                              \
    [[maybe_unused]] inline const ::korvane::platform::records::RecordType& korvane_record_type(const T*) {       \
        using namespace ::korvane::platform::records::declare;                                                    \
        static const ::korvane::platform::records::RecordType t = ::korvane::platform::records::make_record<T>(NAME, __VA_ARGS__); \
        return t;                                                                                                 \
    }

#define KORVANE_RECORD_DECL(T) const ::korvane::platform::records::RecordType& korvane_record_type(const T*)

#define KORVANE_RECORD_IMPL(T, NAME, ...)                                                                         \
    const ::korvane::platform::records::RecordType& korvane_record_type(const T*) {                               \
        using namespace ::korvane::platform::records::declare;                                                    \
        static const ::korvane::platform::records::RecordType t = ::korvane::platform::records::make_record<T>(NAME, __VA_ARGS__); \
        return t;                                                                                                 \
    }

// One field whose key is its member's name, with any field options after it.
#define KV_FIELD(T, m, ...) ::korvane::platform::records::declare::field(#m, &T::m __VA_OPT__(, ) __VA_ARGS__)
// One field read and written under `KEY`.
#define KV_FIELD_KEY(T, m, KEY, ...) ::korvane::platform::records::declare::field(KEY, &T::m __VA_OPT__(, ) __VA_ARGS__)

// Declares the enumeration T by its names, which stand for the enumerators 0..n-1 in order.
#define KORVANE_ENUM(T, NAME, ...)                                                                                \
    [[maybe_unused]] inline const ::korvane::platform::records::EnumType& korvane_enum_type(const T*) {           \
        static const ::korvane::platform::records::EnumType t = ::korvane::platform::records::make_enum<T>(NAME, __VA_ARGS__); \
        return t;                                                                                                 \
    }

// Declares the tagged union T (std::variant or derived from one) by one name per alternative.
#define KORVANE_UNION(T, NAME, TAGGING, ...)                                                                      \
    [[maybe_unused]] inline const ::korvane::platform::records::UnionType& korvane_union_type(const T*) {         \
        using namespace ::korvane::platform::records::declare;                                                    \
        static const ::korvane::platform::records::UnionType t =                                                  \
            ::korvane::platform::records::make_union<T>(NAME, TAGGING, __VA_ARGS__);                              \
        return t;                                                                                                 \
    }

// Declares a value type read from one scalar by `READ` and written as the JSON value `WRITE` returns.
#define KORVANE_SCALAR(T, EXPECTING, READ, WRITE)                                                                 \
    [[maybe_unused]] inline const ::korvane::platform::records::ScalarType<T>& korvane_scalar_type(const T*) {    \
        static const ::korvane::platform::records::ScalarType<T> t{EXPECTING, READ, WRITE};                       \
        return t;                                                                                                 \
    }

#include "platform/records/shape.hpp"  // IWYU pragma: export
