#include "services/browse/core/window.hpp"

#include <fmt/format.h>

namespace korvane::platform::records {

namespace {

struct VersionAt {
    std::uint64_t at = 0;
};
KORVANE_RECORD(VersionAt, "VersionRef::At", skip_unknown, KV_FIELD(VersionAt, at))

}  // namespace

ReadResult<void> Codec<browse::VersionRef>::read(Source& s, browse::VersionRef& out, const Hints& h) {
    auto tok = s.peek();
    if (!tok) return std::unexpected(tok.error());
    switch (*tok) {
        case Token::null:
            out.seq.reset();
            return s.take_null();
        case Token::string: {
            auto name = s.take_string();
            if (!name) return std::unexpected(name.error());
            if (*name != "head") return std::unexpected(s.value_error(fmt::format("unknown variant `{}`, expected `head` or `at`", *name)));
            out.seq.reset();
            return {};
        }
        case Token::number: {
            std::uint64_t n = 0;
            if (auto r = Codec<std::uint64_t>::read(s, n, h); !r) return r;
            out.seq = n;
            return {};
        }
        case Token::object: {
            VersionAt v;
            if (auto r = read_record(s, record_type_of<VersionAt>(), &v); !r) return r;
            out.seq = v.at;
            return {};
        }
        default:
            return std::unexpected(s.invalid_type("enum VersionRef"));
    }
}

void Codec<browse::VersionRef>::write(Sink& k, const browse::VersionRef& v) {
    if (!v.seq) {
        k.string("head");
        return;
    }
    k.begin_object();
    k.key("at");
    k.unsigned_integer(*v.seq);
    k.end_object();
}

}  // namespace korvane::platform::records
