#include "platform/http/multipart.hpp"

#include "platform/http/extract.hpp"

#include <boost/algorithm/string/predicate.hpp>

namespace korvane::platform::http {

namespace {

constexpr std::size_t max_part_headers = 16 * 1024;
const char* const parse_error = "Error parsing `multipart/form-data` request";

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The value of `name` among "; "-separated parameters, quotes removed.
std::optional<std::string> param(std::string_view header, std::string_view name) {
    std::size_t start = 0;
    while (start < header.size()) {
        std::size_t end = start;
        bool quoted = false;
        while (end < header.size() && (quoted || header[end] != ';')) {
            if (header[end] == '"') quoted = !quoted;
            if (quoted && header[end] == '\\') ++end;
            ++end;
        }
        auto item = trim(header.substr(start, end - start));
        start = end + 1;
        auto eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        if (!boost::algorithm::iequals(trim(item.substr(0, eq)), name)) continue;
        auto v = trim(item.substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
            std::string out;
            for (std::size_t i = 1; i + 1 < v.size(); ++i) {
                if (v[i] == '\\' && i + 2 < v.size()) ++i;
                out.push_back(v[i]);
            }
            return out;
        }
        return std::string(v);
    }
    return std::nullopt;
}

MultipartError error(std::string m = parse_error) { return MultipartError{status::bad_request, std::move(m)}; }

}  // namespace

Response MultipartError::response() const { return rejection(code, message); }

std::expected<Multipart, MultipartError> Multipart::from(Request& req) {
    auto ct = req.header(field::content_type).value_or("");
    auto mime = trim(ct.substr(0, ct.find(';')));
    if (!boost::algorithm::iequals(mime, "multipart/form-data")) {
        return std::unexpected(error("Invalid `boundary` for `multipart/form-data` request"));
    }
    auto b = param(ct.substr(ct.find(';') == std::string_view::npos ? ct.size() : ct.find(';') + 1), "boundary");
    if (!b || b->empty() || b->size() > 70) {
        return std::unexpected(error("Invalid `boundary` for `multipart/form-data` request"));
    }
    Multipart m(req, *b);
    m.buf_ = "\r\n";  // lets the first boundary match the same delimiter as the others
    return m;
}

asio::awaitable<std::expected<bool, MultipartError>> Multipart::fill() {
    if (eof_) co_return false;
    auto c = co_await req_->body_chunk();
    if (!c) {
        co_return std::unexpected(MultipartError{c.error().too_large ? status::payload_too_large : status::bad_request,
                                                 "Failed to buffer the request body: " + c.error().reason});
    }
    if (!*c) {
        eof_ = true;
        co_return false;
    }
    buf_ += **c;
    co_return true;
}

asio::awaitable<std::expected<std::optional<std::string>, MultipartError>> Multipart::chunk() {
    using R = std::expected<std::optional<std::string>, MultipartError>;
    if (state_ != State::data) co_return R(std::nullopt);
    for (;;) {
        auto p = buf_.find(delim_);
        if (p == 0) {
            // End of this field: "--" closes the body, CRLF opens the next part.
            while (buf_.size() < delim_.size() + 2) {
                auto f = co_await fill();
                if (!f) co_return std::unexpected(f.error());
                if (!*f) co_return std::unexpected(error());
            }
            auto tail = std::string_view(buf_).substr(delim_.size(), 2);
            if (tail == "--") {
                state_ = State::done;
            } else if (tail == "\r\n") {
                state_ = State::headers;
            } else {
                co_return std::unexpected(error());
            }
            buf_.erase(0, delim_.size() + 2);
            co_return R(std::nullopt);
        }
        if (p != std::string::npos) {
            std::string piece = buf_.substr(0, p);
            buf_.erase(0, p);
            co_return R(std::move(piece));
        }
        if (buf_.size() >= delim_.size()) {
            // Keep what could be the start of a delimiter split across reads.
            std::size_t safe = buf_.size() - (delim_.size() - 1);
            std::string piece = buf_.substr(0, safe);
            buf_.erase(0, safe);
            co_return R(std::move(piece));
        }
        auto f = co_await fill();
        if (!f) co_return std::unexpected(f.error());
        if (!*f) co_return std::unexpected(error());
    }
}

asio::awaitable<std::expected<std::string, MultipartError>> Multipart::bytes() {
    std::string out;
    for (;;) {
        auto c = co_await chunk();
        if (!c) co_return std::unexpected(c.error());
        if (!*c) co_return out;
        out += **c;
    }
}

asio::awaitable<std::expected<std::optional<MultipartField>, MultipartError>> Multipart::next_field() {
    using R = std::expected<std::optional<MultipartField>, MultipartError>;
    if (state_ == State::preamble) {
        // Everything before the first boundary is ignored.
        state_ = State::data;
        for (;;) {
            auto c = co_await chunk();
            if (!c) co_return std::unexpected(c.error());
            if (!*c) break;
        }
    }
    while (state_ == State::data) {
        auto c = co_await chunk();
        if (!c) co_return std::unexpected(c.error());
    }
    if (state_ == State::done) co_return R(std::nullopt);

    std::size_t end;
    for (;;) {
        end = buf_.rfind("\r\n", 0) == 0 ? 0 : buf_.find("\r\n\r\n");
        if (end != std::string::npos) break;
        if (buf_.size() > max_part_headers) co_return std::unexpected(error());
        auto f = co_await fill();
        if (!f) co_return std::unexpected(f.error());
        if (!*f) co_return std::unexpected(error());
    }
    MultipartField fld;
    std::string_view block(buf_.data(), end);
    std::size_t start = 0;
    while (start < block.size()) {
        auto nl = block.find("\r\n", start);
        auto line = block.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? block.size() : nl + 2;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) co_return std::unexpected(error());
        fld.headers.insert(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    buf_.erase(0, end == 0 ? 2 : end + 4);
    auto cd = fld.headers[field::content_disposition];
    if (!boost::algorithm::istarts_with(trim(cd), "form-data")) co_return std::unexpected(error());
    fld.name = param(cd, "name").value_or("");
    fld.filename = param(cd, "filename");
    if (auto it = fld.headers.find(field::content_type); it != fld.headers.end()) fld.content_type = std::string(it->value());
    state_ = State::data;
    co_return R(std::move(fld));
}

}  // namespace korvane::platform::http
