#include "platform/base/error.hpp"

namespace korvane {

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
