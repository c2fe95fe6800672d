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

// What failed, in terms a caller can act on; the HTTP layer maps each kind to a status in one place.
// Planning, Execution and ObjectStore are the data commands' own kinds; they display with their prefixes.
enum class ErrorKind {
    Internal,           // a fault of ours, or not classified
    InvalidInput,       // the caller's request or data is wrong
    NotFound,
    AlreadyExists,
    Conflict,           // a revision or state check failed; retrying after re-reading may succeed
    PermissionDenied,
    Unauthenticated,
    Unavailable,        // a peer or resource is not reachable now
    Timeout,
    Cancelled,
    Io,                 // the operating system refused a file or device operation
    Corruption,         // stored data is damaged
    Unsupported,
    ResourceExhausted,  // a budget, quota or limit was reached
    Planning,           // a statement or its options were refused before anything ran
    Execution,          // a statement failed while running
    ObjectStore,        // an object store could not be reached or built
};

// "invalid_input", "not_found", ...: the snake_case name of the kind.
std::string_view to_string(ErrorKind kind);

// A failure: one display line plus an optional cause, so chains print as
// "error: outer" followed by numbered "caused by" lines, a kind and an optional short machine code.
class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind) {}
    // A wrapper takes the kind and code of its cause.
    Error(std::string message, Error cause)
        : message_(std::move(message)),
          kind_(cause.kind_),
          code_(cause.code_),
          cause_(std::make_shared<const Error>(std::move(cause))) {}
    // A wrapper that says what failed in its own terms; the cause's code is kept.
    Error(ErrorKind kind, std::string message, Error cause) : Error(std::move(message), std::move(cause)) {
        kind_ = kind;
    }

    static Error internal(std::string m) { return Error(ErrorKind::Internal, std::move(m)); }
    static Error invalid_input(std::string m) { return Error(ErrorKind::InvalidInput, std::move(m)); }
    static Error not_found(std::string m) { return Error(ErrorKind::NotFound, std::move(m)); }
    static Error already_exists(std::string m) { return Error(ErrorKind::AlreadyExists, std::move(m)); }
    static Error conflict(std::string m) { return Error(ErrorKind::Conflict, std::move(m)); }
    static Error permission_denied(std::string m) { return Error(ErrorKind::PermissionDenied, std::move(m)); }
    static Error unauthenticated(std::string m) { return Error(ErrorKind::Unauthenticated, std::move(m)); }
    static Error unavailable(std::string m) { return Error(ErrorKind::Unavailable, std::move(m)); }
    static Error timeout(std::string m) { return Error(ErrorKind::Timeout, std::move(m)); }
    static Error cancelled(std::string m) { return Error(ErrorKind::Cancelled, std::move(m)); }
    static Error io(std::string m) { return Error(ErrorKind::Io, std::move(m)); }
    static Error corruption(std::string m) { return Error(ErrorKind::Corruption, std::move(m)); }
    static Error unsupported(std::string m) { return Error(ErrorKind::Unsupported, std::move(m)); }
    static Error resource_exhausted(std::string m) { return Error(ErrorKind::ResourceExhausted, std::move(m)); }
    static Error planning(std::string m) { return Error(ErrorKind::Planning, std::move(m)); }
    static Error execution(std::string m) { return Error(ErrorKind::Execution, std::move(m)); }
    static Error object_store(std::string m) { return Error(ErrorKind::ObjectStore, std::move(m)); }

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }
    // The kind of this error: set where it was made, otherwise taken from its cause when wrapped,
    // so context never hides what failed. root_kind() is the innermost error's own kind.
    ErrorKind kind() const { return kind_; }
    ErrorKind root_kind() const { return root().kind_; }
    bool is(ErrorKind kind) const { return kind_ == kind; }
    // A short machine code ("bucket_missing"); empty when none was given. Wrappers keep it.
    const std::string& code() const { return code_; }
    Error with_code(std::string code) const& {
        Error e = *this;
        e.code_ = std::move(code);
        return e;
    }
    Error with_code(std::string code) && {
        code_ = std::move(code);
        return std::move(*this);
    }

    // Wraps this error as the cause of a new one carrying `context`.
    Error context(std::string context) const& { return Error(std::move(context), *this); }
    Error context(std::string context) && { return Error(std::move(context), std::move(*this)); }

    // Number of causes below this error.
    std::size_t depth() const;
    // The innermost error of the chain.
    const Error& root() const;
    // "outer: cause: cause ..." on one line, for logs and nested messages.
    std::string chain_text(std::string_view sep = ": ") const;

    // Compares the display texts of the chains; kinds and codes are not part of equality.
    friend bool operator==(const Error& a, const Error& b);

private:
    std::string message_;
    ErrorKind kind_ = ErrorKind::Internal;
    std::string code_;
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

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return std::unexpected(Error(kind, std::move(message)));
}

template <class... Args>
std::unexpected<Error> failf(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected(Error(kind, fmt::format(f, std::forward<Args>(args)...)));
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
