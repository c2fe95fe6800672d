// Shared pieces of configuration handling: layering option values over a section, byte sizes, paths
// and reading one section alone. Depends on platform/base, platform/text and platform/records only.
#pragma once

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/config/byte_size.hpp"
#include "platform/text/text.hpp"

// The shared step of laying a configuration section under parsed options.
//
// An option record's member initialisers are its built-in defaults. A service states which section
// key lies under which option, one pair each, and the generic step lays them:
//
//   layer_section(args, section.flush,
//       under(&KeyVaultArgs::flush_interval_secs, &KeyVaultFlushConfig::interval_secs),
//       under(&KeyVaultArgs::flush_parallelism, &KeyVaultFlushConfig::parallelism));
//
// Rules that are not this one (switches that only turn on, blank texts that count as unset, values
// derived from others) stay explicit beside the call.
namespace korvane::platform::config {

// An option still exactly at its built-in default takes the section's key when the key is set.
template <class T, class D>
void layer_default(T& option, const D& builtin, const std::optional<T>& key) {
    if (key && option == builtin) option = *key;
}

// An optional option that was not given takes the section's key (which may be unset too).
template <class T>
void layer_absent(std::optional<T>& option, const std::optional<T>& key) {
    if (!option) option = key;
}

// How a key is laid under its option, besides the default rule.
enum class Rule : unsigned char {
    at_default,       // a set key replaces an option still at its built-in default
    at_default_path,  // the same, a text option compared with its default as a path ("./a/" is "./a")
    whenever_set,     // a set key replaces the option whatever it holds: the file decides
};
inline constexpr Rule as_path = Rule::at_default_path;
inline constexpr Rule whenever_set = Rule::whenever_set;

// One section key laid under one option. The key is a std::optional (set or not) or a plain value,
// which counts as always set.
template <class O, class OM, class S, class SM>
struct Under {
    OM O::*option;
    SM S::*key;
    Rule rule = Rule::at_default;
};

template <class O, class OM, class S, class SM>
constexpr Under<O, OM, S, SM> under(OM O::*option, SM S::*key, Rule rule = Rule::at_default) {
    return {option, key, rule};
}

namespace detail {

template <class T>
struct optional_value {
    using type = void;
};
template <class T>
struct optional_value<std::optional<T>> {
    using type = T;
};

// Whether an option still holds its built-in default. Floats within 2^-52 count as equal (an
// option text rounds differently from the constant), paths by their components.
template <class T>
bool at_builtin(const T& option, const T& builtin, bool path) {
    if constexpr (std::is_floating_point_v<T>) {
        return std::fabs(option - builtin) < 0x1p-52;
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        return text::same_path(option.native(), builtin.native());
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return path ? text::same_path(option, builtin) : option == builtin;
    } else {
        return option == builtin;
    }
}

// The option's value for a key's value: byte sizes become their count.
template <class T, class K>
T option_value(const K& key) {
    if constexpr (std::is_same_v<K, ByteSize>) return T(key.bytes);
    else return T(key);
}

}  // namespace detail

// Lays one key under its option: an optional option that was not given takes the key; any other
// option takes a set key while it still equals its member in `builtin` (or by the pair's rule).
template <class O, class OM, class S, class SM>
void layer_key(O& options, const O& builtin, const S& section, const Under<O, OM, S, SM>& u) {
    using KeyValue = typename detail::optional_value<SM>::type;
    using OptionValue = typename detail::optional_value<OM>::type;
    OM& option = options.*u.option;
    const SM& key = section.*u.key;
    const auto* value = [&] {
        if constexpr (std::is_void_v<KeyValue>) return &key;
        else return key ? &*key : nullptr;
    }();
    if (!value) return;
    if constexpr (!std::is_void_v<OptionValue>) {
        if (!option || u.rule == Rule::whenever_set) option = detail::option_value<OptionValue>(*value);
    } else if (u.rule == Rule::whenever_set ||
               detail::at_builtin(option, builtin.*u.option, u.rule == Rule::at_default_path)) {
        option = detail::option_value<OM>(*value);
    }
}

// Lays each pair's key under its option, comparing with the options' built-in defaults.
template <class O, class S, class... U>
void layer_section(O& options, const O& builtin, const S& section, const U&... pairs) {
    (layer_key(options, builtin, section, pairs), ...);
}

// The same with the built-in defaults of a value-initialised O.
template <class O, class S, class... U>
void layer_section(O& options, const S& section, const U&... pairs) {
    const O builtin{};
    layer_section(options, builtin, section, pairs...);
}

// Settings that no option gives: the section's set keys over the built-in defaults of O.
template <class O, class S, class... U>
O from_section(const S& section, const U&... pairs) {
    O settings{};
    layer_section(settings, section, pairs...);
    return settings;
}

}  // namespace korvane::platform::config
