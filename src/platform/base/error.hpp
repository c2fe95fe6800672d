// Platform base: the error value, results and process-wide cells shared by every subsystem.
// Depends on the standard library only.
#pragma once

#include <expected>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace korvane {

// A failure: one display line plus an optional cause, so chains print as
// "error: outer" followed by numbered "caused by" lines.
class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }

    // Wraps this error as the cause of a new one carrying `context`.
    Error context(std::string context) const& { return Error(std::move(context), *this); }
    Error context(std::string context) && { return Error(std::move(context), std::move(*this)); }

    // Number of causes below this error.
    std::size_t depth() const;
    // The innermost error of the chain.
    const Error& root() const;
    // "outer: cause: cause ..." on one line, for logs and nested messages.
    std::string chain_text(std::string_view sep = ": ") const;

    friend bool operator==(const Error& a, const Error& b);

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Wraps the error of a failed step in a context message; a success passes through.
template <class T>
Result<T> with_context(Result<T> r, std::string_view context) {
    if (r) return r;
    return std::unexpected(std::move(r.error()).context(std::string(context)));
}

template <class T, class F>
    requires std::is_invocable_r_v<std::string, F>
Result<T> with_context(Result<T> r, F&& make_context) {
    if (r) return r;
    return std::unexpected(std::move(r.error()).context(make_context()));
}

// The lines that report a failed run on standard error:
// "error: {}\n" then "  {n}. caused by: {}\n" per cause.
std::string format_error_report(const Error& e);

}  // namespace korvane

#define KORVANE_CONCAT_INNER(a, b) a##b
#define KORVANE_CONCAT(a, b) KORVANE_CONCAT_INNER(a, b)

// Evaluates a Result expression; on failure returns its error from the enclosing function.
#define KV_TRY_VOID(expr)                                                  \
    do {                                                                   \
        auto&& kv_try_r_ = (expr);                                         \
        if (!kv_try_r_) return std::unexpected(std::move(kv_try_r_.error())); \
    } while (0)

// `KV_TRY(auto x, expr);` binds the value of a successful Result.
#define KV_TRY(decl, expr) KV_TRY_IMPL(decl, expr, KORVANE_CONCAT(kv_try_tmp_, __LINE__))
#define KV_TRY_IMPL(decl, expr, tmp)                                   \
    auto tmp = (expr);                                                 \
    if (!tmp) return std::unexpected(std::move(tmp.error()));          \
    decl = std::move(*tmp)
