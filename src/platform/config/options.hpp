// Reading parsed command-line options into an option record: one (id, member) pair per option,
// the value read by the member's type. Depends on platform/cli.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/cli/cli.hpp"

namespace korvane::platform::config {

template <class A, class M>
struct OptionInto {
    std::string_view id;
    M A::*member;
};

template <class A, class M>
constexpr OptionInto<A, M> option_into(std::string_view id, M A::*member) {
    return {id, member};
}

namespace detail {

// The type the parser holds for a member of type M: paths travel as text.
template <class M>
using parsed_t = std::conditional_t<std::is_same_v<M, std::filesystem::path>, std::string, M>;

template <class M>
struct option_kind {
    static Result<M> read(const cli::Matches& m, std::string_view id) {
        if constexpr (std::is_same_v<M, bool>) {
            return m.get_flag(id);
        } else {
            KV_TRY(parsed_t<M> v, m.get_required<parsed_t<M>>(id));
            return M(std::move(v));
        }
    }
};
template <class T>
struct option_kind<std::optional<T>> {
    static Result<std::optional<T>> read(const cli::Matches& m, std::string_view id) {
        KV_TRY(std::optional<parsed_t<T>> v, m.get_one<parsed_t<T>>(id));
        if (!v) return std::optional<T>();
        return std::optional<T>(T(std::move(*v)));
    }
};

}  // namespace detail

// Reads each option into its member in the order given; bool members are flags, std::optional
// members may be absent, every other one must have a value (its default at least). The first
// failure ends the reading.
template <class A, class... M>
Status read_options(const cli::Matches& m, A& out, const OptionInto<A, M>&... options) {
    Status st;
    (void)((st = [&]() -> Status {
                KV_TRY(out.*options.member, detail::option_kind<M>::read(m, options.id));
                return {};
            }())
               .has_value() &&
           ...);
    return st;
}

}  // namespace korvane::platform::config

// The option whose id is the member's name.
#define KV_OPTION(A, m) ::korvane::platform::config::option_into(#m, &A::m)
