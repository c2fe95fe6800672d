#include "platform/http/extract.hpp"

#include <boost/algorithm/string/predicate.hpp>

#include <charconv>

namespace korvane::platform::http {

Response rejection(status s, std::string text) { return Response::text(s, std::move(text)); }

bool is_json_content_type(std::string_view ct) {
    auto semi = ct.find(';');
    auto mime = ct.substr(0, semi);
    while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
    while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.remove_prefix(1);
    auto slash = mime.find('/');
    if (slash == std::string_view::npos) return false;
    auto type = mime.substr(0, slash);
    auto sub = mime.substr(slash + 1);
    if (!boost::algorithm::iequals(type, "application")) return false;
    return boost::algorithm::iequals(sub, "json") || boost::algorithm::iends_with(sub, "+json");
}

Response body_rejection(const BodyError& e) {
    return rejection(e.too_large ? status::payload_too_large : status::bad_request,
                     "Failed to buffer the request body: " + e.reason);
}

QueryPairs parse_query(std::string_view q) {
    QueryPairs out;
    std::size_t start = 0;
    while (start <= q.size()) {
        auto amp = q.find('&', start);
        auto part = q.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!part.empty()) {
            auto eq = part.find('=');
            if (eq == std::string_view::npos) {
                out.emplace_back(percent_decode(part, true), std::string());
            } else {
                out.emplace_back(percent_decode(part.substr(0, eq), true), percent_decode(part.substr(eq + 1), true));
            }
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

std::expected<const std::string*, std::string> QueryFields::find(std::string_view name) const {
    const std::string* found = nullptr;
    for (const auto& [k, v] : pairs_) {
        if (k != name) continue;
        if (found) return std::unexpected("duplicate field `" + std::string(name) + "`");
        found = &v;
    }
    return found;
}

std::expected<std::optional<std::string>, std::string> QueryFields::str(std::string_view name) const {
    auto f = find(name);
    if (!f) return std::unexpected(f.error());
    if (!*f) return std::optional<std::string>();
    return std::optional<std::string>(**f);
}

namespace {
template <class N>
std::expected<std::optional<N>, std::string> number(const std::expected<const std::string*, std::string>& f) {
    if (!f) return std::unexpected(f.error());
    if (!*f) return std::optional<N>();
    const std::string& s = **f;
    std::string_view digits = s;
    if constexpr (std::is_unsigned_v<N>) {
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    }
    if (digits.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    N v{};
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc::result_out_of_range) {
        return std::unexpected(std::string(digits.front() == '-' ? "number too small to fit in target type"
                                                                 : "number too large to fit in target type"));
    }
    if (ec != std::errc() || p != digits.data() + digits.size()) {
        return std::unexpected(std::string("invalid digit found in string"));
    }
    return std::optional<N>(v);
}
}  // namespace

std::expected<std::optional<std::uint64_t>, std::string> QueryFields::u64(std::string_view name) const {
    return number<std::uint64_t>(find(name));
}

std::expected<std::optional<std::int64_t>, std::string> QueryFields::i64(std::string_view name) const {
    return number<std::int64_t>(find(name));
}

std::expected<std::optional<bool>, std::string> QueryFields::boolean(std::string_view name) const {
    auto f = find(name);
    if (!f) return std::unexpected(f.error());
    if (!*f) return std::optional<bool>();
    if (**f == "true") return std::optional<bool>(true);
    if (**f == "false") return std::optional<bool>(false);
    return std::unexpected(std::string("provided string was not `true` or `false`"));
}

}  // namespace korvane::platform::http
