// Shared pieces of configuration handling: layering option values over a section, byte sizes, paths
// and reading one section alone. Depends on platform/base and platform/records only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The shared step of laying a configuration section under parsed options.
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

}  // namespace korvane::platform::config
