#include "services/browse/core/edit_mod.hpp"

namespace korvane::platform::records {

ReadResult<void> Codec<browse::FormulaCell>::read(Source& s, browse::FormulaCell& out, const Hints& h) {
    constexpr std::string_view kExpected = "tuple variant FormulaAttachment::Cell";
    auto tok = s.peek();
    if (!tok) return std::unexpected(tok.error());
    if (*tok != Token::array) return std::unexpected(s.invalid_type(kExpected));
    auto c = s.take_buffered();
    if (!c) return std::unexpected(c.error());
    if (c->items.size() != 2)
        return std::unexpected(s.value_error(fmt::format("invalid length {}, expected {} with 2 elements", c->items.size(), kExpected)));
    TreeSource rid(c->items[0], s.flavor());
    auto r = Codec<std::int64_t>::read(rid, out.rid, h);
    if (r) {
        TreeSource col(c->items[1], s.flavor());
        r = Codec<std::string>::read(col, out.col, h);
    }
    if (!r) return std::unexpected(s.value_error(r.error().message));
    return {};
}

void Codec<browse::FormulaCell>::write(Sink& k, const browse::FormulaCell& v) {
    k.begin_array();
    k.integer(v.rid);
    k.string(v.col);
    k.end_array();
}

}  // namespace korvane::platform::records

namespace korvane::browse {

std::string_view mod_op_name(const Mod& m) {
    return korvane_union_type(static_cast<const Mod*>(nullptr)).alts.at(m.index()).name;
}

std::string write_mods_compact(const std::vector<Mod>& mods) { return platform::records::write_json_record(mods); }

}  // namespace korvane::browse
