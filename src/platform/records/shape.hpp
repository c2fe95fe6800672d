// The wire shape of every value type the codec reads and writes, derived from the same declarations,
// so readers of other forms (query strings, path segments) and the schema export cannot drift.
#pragma once

#include "platform/records/record.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::platform::records {

struct ValueShape {
    enum class Kind : std::uint8_t {
        boolean,
        integer,
        number,
        string,
        any,  // any JSON value
        optional,
        array,
        map,
        record,
        enumeration,
        tagged_union,
        scalar,
    };
    Kind kind = Kind::any;
    bool is_signed = false;  // integer
    std::uint8_t bits = 0;   // integer and number widths
    // Function pointers, so that recursive and not yet initialised declarations resolve on use.
    const ValueShape& (*element)() = nullptr;  // optional, array, map values
    const EnumType& (*key_names)() = nullptr;  // a map keyed by enumeration names
    const RecordType& (*record)() = nullptr;
    const EnumType& (*enumeration)() = nullptr;
    const UnionType& (*tagged_union)() = nullptr;
    std::string_view expecting;  // scalar: what its reader expects ("a byte size")
};

// Types with a codec of their own written elsewhere describe themselves by specialising this;
// undescribed ones show as any JSON value.
template <class T>
struct ShapeOf {
    static ValueShape make() { return {.kind = ValueShape::Kind::any}; }
};

template <class T>
const ValueShape& shape_of() {
    static const ValueShape s = ShapeOf<T>::make();
    return s;
}

namespace detail {
template <class T>
const RecordType& record_type_fn() {
    return record_type_of<T>();
}
template <class T>
const EnumType& enum_type_fn() {
    return korvane_enum_type(static_cast<const T*>(nullptr));
}
template <class T>
const UnionType& union_type_fn() {
    return korvane_union_type(static_cast<const T*>(nullptr));
}
}  // namespace detail

template <>
struct ShapeOf<bool> {
    static ValueShape make() { return {.kind = ValueShape::Kind::boolean}; }
};

template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct ShapeOf<I> {
    static ValueShape make() {
        return {.kind = ValueShape::Kind::integer, .is_signed = std::is_signed_v<I>, .bits = sizeof(I) * 8};
    }
};

template <class F>
    requires std::is_floating_point_v<F>
struct ShapeOf<F> {
    static ValueShape make() { return {.kind = ValueShape::Kind::number, .bits = sizeof(F) * 8}; }
};

template <>
struct ShapeOf<std::string> {
    static ValueShape make() { return {.kind = ValueShape::Kind::string}; }
};

template <>
struct ShapeOf<std::filesystem::path> {
    static ValueShape make() { return {.kind = ValueShape::Kind::string}; }
};

template <>
struct ShapeOf<json::Value> {
    static ValueShape make() { return {.kind = ValueShape::Kind::any}; }
};

template <>
struct ShapeOf<Content> {
    static ValueShape make() { return {.kind = ValueShape::Kind::any}; }
};

template <class T>
struct ShapeOf<std::optional<T>> {
    static ValueShape make() { return {.kind = ValueShape::Kind::optional, .element = &shape_of<T>}; }
};

template <class T, class A>
struct ShapeOf<std::vector<T, A>> {
    static ValueShape make() { return {.kind = ValueShape::Kind::array, .element = &shape_of<T>}; }
};

template <class T, class C, class A>
struct ShapeOf<std::map<std::string, T, C, A>> {
    static ValueShape make() { return {.kind = ValueShape::Kind::map, .element = &shape_of<T>}; }
};

template <DeclaredEnum K, class T, class C, class A>
struct ShapeOf<std::map<K, T, C, A>> {
    static ValueShape make() {
        return {.kind = ValueShape::Kind::map, .element = &shape_of<T>, .key_names = &detail::enum_type_fn<K>};
    }
};

template <DeclaredRecord T>
struct ShapeOf<T> {
    static ValueShape make() { return {.kind = ValueShape::Kind::record, .record = &detail::record_type_fn<T>}; }
};

template <DeclaredEnum T>
struct ShapeOf<T> {
    static ValueShape make() { return {.kind = ValueShape::Kind::enumeration, .enumeration = &detail::enum_type_fn<T>}; }
};

template <DeclaredUnion T>
struct ShapeOf<T> {
    static ValueShape make() {
        return {.kind = ValueShape::Kind::tagged_union, .tagged_union = &detail::union_type_fn<T>};
    }
};

template <DeclaredScalar T>
struct ShapeOf<T> {
    static ValueShape make() {
        return {.kind = ValueShape::Kind::scalar, .expecting = korvane_scalar_type(static_cast<const T*>(nullptr)).expecting};
    }
};

}  // namespace korvane::platform::records
