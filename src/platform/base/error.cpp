#include "platform/base/error.hpp"

namespace korvane {

std::string_view to_string(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Internal: return "internal";
        case ErrorKind::InvalidInput: return "invalid_input";
        case ErrorKind::NotFound: return "not_found";
        case ErrorKind::AlreadyExists: return "already_exists";
        case ErrorKind::Conflict: return "conflict";
        case ErrorKind::PermissionDenied: return "permission_denied";
        case ErrorKind::Unauthenticated: return "unauthenticated";
        case ErrorKind::Unavailable: return "unavailable";
        case ErrorKind::Timeout: return "timeout";
        case ErrorKind::Cancelled: return "cancelled";
        case ErrorKind::Io: return "io";
        case ErrorKind::Corruption: return "corruption";
        case ErrorKind::Unsupported: return "unsupported";
        case ErrorKind::ResourceExhausted: return "resource_exhausted";
        case ErrorKind::Planning: return "planning";
        case ErrorKind::Execution: return "execution";
        case ErrorKind::ObjectStore: return "object_store";
    }
    return "internal";
}

std::size_t Error::depth() const {
    std::size_t n = 0;
    for (const Error* c = cause(); c; c = c->cause()) ++n;
    return n;
}

const Error& Error::root() const {
    const Error* e = this;
    while (e->cause()) e = e->cause();
    return *e;
}

std::string Error::chain_text(std::string_view sep) const {
    std::string out = message_;
    for (const Error* c = cause(); c; c = c->cause()) {
        out += sep;
        out += c->message();
    }
    return out;
}

bool operator==(const Error& a, const Error& b) {
    if (a.message_ != b.message_) return false;
    if (!a.cause_ || !b.cause_) return !a.cause_ && !b.cause_;
    return *a.cause_ == *b.cause_;
}

std::string format_error_report(const Error& e) {
    std::string out = fmt::format("error: {}\n", e.message());
    std::size_t n = 1;
    for (const Error* c = e.cause(); c; c = c->cause(), ++n) out += fmt::format("  {}. caused by: {}\n", n, c->message());
    return out;
}

}  // namespace korvane
