#include "services/ledger/filter.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "platform/sql/quote.hpp"
#include "platform/text/text.hpp"

namespace korvane::ledger {

namespace sql = platform::sql;
using platform::json::Value;

namespace {

using platform::text::trim_unicode_ws;

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An optional sign and ASCII digits within the signed 64-bit range.
std::optional<std::int64_t> read_integer(std::string_view s) {
    std::string_view digits = s;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (!all_digits(digits)) return std::nullopt;
    if (s.front() == '+') s.remove_prefix(1);
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return l(x) == l(y);
           });
}

// Digits with an optional point and fraction, or a point and digits, an optional exponent; or
// inf, infinity, nan in any case; each after an optional sign.
std::optional<double> read_float(std::string_view s) {
    std::string_view body = s;
    bool neg = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        neg = body.front() == '-';
        body.remove_prefix(1);
    }
    if (iequals_ascii(body, "inf") || iequals_ascii(body, "infinity"))
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (iequals_ascii(body, "nan")) return neg ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    if (p != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone out of range: overflow is infinite, underflow zero.
        bool big = body.find_first_of("eE") == std::string_view::npos ||
                   body[body.find_first_of("eE") + 1] != '-';
        v = big ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return neg ? -v : v;
}

std::string plain_float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::string sign;
    if (sci.front() == '-') {
        sign = "-";
        sci.remove_prefix(1);
    }
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp = 0;
    std::string_view es = sci.substr(e + 1);
    if (!es.empty() && es.front() == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    if (digits == "0") return sign + "0";
    if (exp >= 0) {
        auto int_len = static_cast<std::size_t>(exp) + 1;
        if (digits.size() <= int_len) return sign + digits + std::string(int_len - digits.size(), '0');
        return sign + digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
    return sign + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
}

std::string strip_all(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return std::string(s);
}

std::string lower_unicode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        std::size_t n = platform::text::decode_utf8(s, i, cp);
        if (n == 0) {
            out += s[i];
            ++i;
            continue;
        }
        platform::text::append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
        i += n;
    }
    return out;
}

bool holds(int ord, CompareOp op) {
    switch (op) {
        case CompareOp::Eq: return ord == 0;
        case CompareOp::Ne: return ord != 0;
        case CompareOp::Gt: return ord > 0;
        case CompareOp::Gte: return ord >= 0;
        case CompareOp::Lt: return ord < 0;
        case CompareOp::Lte: return ord <= 0;
    }
    return true;
}

int compare_bytes(std::string_view a, std::string_view b) {
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int compare_doubles(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return 0;
    return a < b ? -1 : a > b ? 1 : 0;
}

// The ordering of a partition text t against a value v.
int compare_partition_value(std::string_view t, const FilterValue& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
        if (auto ti = read_integer(t)) return *ti < *i ? -1 : *ti > *i ? 1 : 0;
    }
    if (std::holds_alternative<std::int64_t>(v) || std::holds_alternative<double>(v)) {
        if (auto tf = read_float(t)) {
            double x = std::holds_alternative<double>(v) ? std::get<double>(v) : static_cast<double>(std::get<std::int64_t>(v));
            return compare_doubles(*tf, x);
        }
    }
    return compare_bytes(t, canonical_text(v));
}

bool partition_value_equals(std::string_view t, const FilterValue& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
        if (auto ti = read_integer(t)) return *ti == *i;
    }
    return t == canonical_text(v);
}

std::optional<std::int64_t> json_i64(const Value& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

double json_double(const Value& v) {
    if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
    return v.get<double>();
}

// The ordering of two statistics values; nothing when they are of kinds that do not compare.
std::optional<int> compare_stat_values(const Value& a, const Value& b) {
    auto ia = json_i64(a), ib = json_i64(b);
    if (ia && ib) return *ia < *ib ? -1 : *ia > *ib ? 1 : 0;
    if (a.is_number() && b.is_number()) return compare_doubles(json_double(a), json_double(b));
    if (a.is_boolean() && b.is_boolean()) return static_cast<int>(a.get<bool>()) - static_cast<int>(b.get<bool>());
    if (a.is_string() && b.is_string()) return compare_bytes(a.get_ref<const std::string&>(), b.get_ref<const std::string&>());
    return std::nullopt;
}

bool stats_may_match(CompareOp op, const FileStats& stats, const std::string& field, const FilterValue& value) {
    auto lo = stats.min_values.find(field);
    auto hi = stats.max_values.find(field);
    if (lo == stats.min_values.end() || hi == stats.max_values.end()) return true;
    Value v;
    if (const auto* b = std::get_if<bool>(&value)) v = *b;
    else if (const auto* i = std::get_if<std::int64_t>(&value)) v = *i;
    else if (const auto* d = std::get_if<double>(&value)) {
        if (!std::isfinite(*d)) return true;
        v = *d;
    } else v = std::get<std::string>(value);
    // Values of another kind than the column's statistics prove nothing.
    auto min_vs = compare_stat_values(lo->second, v);
    auto max_vs = compare_stat_values(hi->second, v);
    switch (op) {
        case CompareOp::Eq: return !min_vs || !max_vs || (*min_vs <= 0 && *max_vs >= 0);
        case CompareOp::Ne: return true;
        case CompareOp::Gt: return !max_vs || *max_vs > 0;
        case CompareOp::Gte: return !max_vs || *max_vs >= 0;
        case CompareOp::Lt: return !min_vs || *min_vs < 0;
        case CompareOp::Lte: return !min_vs || *min_vs <= 0;
    }
    return true;
}

const std::string* leaf_field(const Predicate& p) {
    return std::visit(
        [](const auto& n) -> const std::string* {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, Predicate::And> || std::is_same_v<T, Predicate::Or>) return nullptr;
            else return &n.field;
        },
        p.node);
}

// The verdict of a leaf on a partition column with text t.
bool leaf_on_partition(const Predicate& p, std::string_view t) {
    if (const auto* c = std::get_if<Predicate::Compare>(&p.node)) return holds(compare_partition_value(t, c->value), c->op);
    if (const auto* in = std::get_if<Predicate::In>(&p.node)) {
        bool any = std::any_of(in->values.begin(), in->values.end(), [&](const FilterValue& v) { return partition_value_equals(t, v); });
        return in->negated ? !any : any;
    }
    if (const auto* n = std::get_if<Predicate::IsNull>(&p.node)) return n->negated;
    const auto& ct = std::get<Predicate::Contains>(p.node);
    return lower_unicode(t).find(lower_unicode(ct.pattern)) != std::string::npos;
}

bool leaf_on_stats(const Predicate& p, const FileStats& stats) {
    if (const auto* c = std::get_if<Predicate::Compare>(&p.node)) return stats_may_match(c->op, stats, c->field, c->value);
    if (const auto* in = std::get_if<Predicate::In>(&p.node)) {
        if (in->negated) return true;
        return std::any_of(in->values.begin(), in->values.end(),
                           [&](const FilterValue& v) { return stats_may_match(CompareOp::Eq, stats, in->field, v); });
    }
    if (const auto* n = std::get_if<Predicate::IsNull>(&p.node)) {
        auto it = stats.null_count.find(n->field);
        // Without a null count nothing is known about nulls.
        if (it == stats.null_count.end()) return true;
        return n->negated ? stats.num_records > it->second : it->second > 0;
    }
    return true;
}

// ---- SQL ----

std::string_view sql_op(CompareOp op) {
    switch (op) {
        case CompareOp::Eq: return "=";
        case CompareOp::Ne: return "<>";
        case CompareOp::Gt: return ">";
        case CompareOp::Gte: return ">=";
        case CompareOp::Lt: return "<";
        case CompareOp::Lte: return "<=";
    }
    return "=";
}

Result<std::string> text_literal(std::string_view s) { return sql::quote_literal(s); }

std::string float_literal(double d) {
    if (std::isnan(d)) return "CAST('NaN' AS DOUBLE)";
    if (std::isinf(d)) return d < 0 ? "CAST('-inf' AS DOUBLE)" : "CAST('inf' AS DOUBLE)";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    return fmt::format("CAST('{}' AS DOUBLE)", std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

// The column side and the literal of a comparison, in a type they share without a failing cast.
struct Operands {
    std::string column;
    std::string literal;
};

Result<Operands> operands(const SqlColumn& col, const FilterValue& v) {
    bool numeric_col = col.type == ColumnType::int64 || col.type == ColumnType::float64;
    if (numeric_col) {
        if (const auto* i = std::get_if<std::int64_t>(&v)) return Operands{col.expr, fmt::format("CAST({} AS BIGINT)", *i)};
        if (const auto* d = std::get_if<double>(&v)) return Operands{col.expr, float_literal(*d)};
    }
    if (col.type == ColumnType::boolean) {
        if (const auto* b = std::get_if<bool>(&v)) return Operands{col.expr, *b ? "TRUE" : "FALSE"};
    }
    KV_TRY(std::string lit, text_literal(canonical_text(v)));
    if (col.type == ColumnType::utf8) return Operands{col.expr, std::move(lit)};
    return Operands{fmt::format("CAST({} AS VARCHAR)", col.expr), std::move(lit)};
}

std::string like_pattern(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        if (c == '\\') escaped += "\\\\";
        else escaped += c;
    }
    std::string out;
    for (char c : escaped) {
        if (c == '%') out += "\\%";
        else out += c;
    }
    escaped.clear();
    for (char c : out) {
        if (c == '_') escaped += "\\_";
        else escaped += c;
    }
    return "%" + escaped + "%";
}

Result<std::string> leaf_sql(const Predicate& p, const SqlColumnLookup& lookup) {
    const std::string& field = *leaf_field(p);
    std::optional<SqlColumn> col = lookup(field);
    if (const auto* c = std::get_if<Predicate::Compare>(&p.node)) {
        if (!col) return std::string("NULL");
        KV_TRY(Operands o, operands(*col, c->value));
        return fmt::format("({} {} {})", o.column, sql_op(c->op), o.literal);
    }
    if (const auto* in = std::get_if<Predicate::In>(&p.node)) {
        if (in->values.empty()) return std::string(in->negated ? "TRUE" : "FALSE");
        if (!col) return std::string("NULL");
        // Items grouped by the form their column side takes, so each IN list has one type.
        std::map<std::string, std::vector<std::string>> lists;
        std::vector<std::string> order;
        for (const auto& v : in->values) {
            KV_TRY(Operands o, operands(*col, v));
            if (!lists.contains(o.column)) order.push_back(o.column);
            lists[o.column].push_back(std::move(o.literal));
        }
        std::string out;
        for (const auto& column : order) {
            std::string items;
            for (const auto& l : lists[column]) items += (items.empty() ? "" : ", ") + l;
            std::string one = fmt::format("({} {}IN ({}))", column, in->negated ? "NOT " : "", items);
            out = out.empty() ? one : fmt::format("({} {} {})", out, in->negated ? "AND" : "OR", one);
        }
        return out;
    }
    if (const auto* n = std::get_if<Predicate::IsNull>(&p.node)) {
        if (!col) return std::string(n->negated ? "FALSE" : "TRUE");
        return fmt::format("({} IS {}NULL)", col->expr, n->negated ? "NOT " : "");
    }
    const auto& ct = std::get<Predicate::Contains>(p.node);
    if (!col) return std::string("NULL");
    KV_TRY(std::string pattern, text_literal(like_pattern(ct.pattern)));
    std::string column = col->type == ColumnType::utf8 ? col->expr : fmt::format("CAST({} AS VARCHAR)", col->expr);
    return fmt::format("({} ILIKE {} ESCAPE '\\')", column, pattern);
}

bool values_equal(const FilterValue& a, const FilterValue& b) {
    if (a.index() != b.index()) return false;
    if (const auto* d = std::get_if<double>(&a)) {
        double e = std::get<double>(b);
        return *d == e || (std::isnan(*d) && std::isnan(e));
    }
    return a == b;
}

// ---- Parsing ----

std::expected<Predicate, FilterError> parse_clause(std::string_view clause) {
    std::size_t c1 = clause.find(':');
    if (c1 == std::string_view::npos) return std::unexpected(FilterError{FilterError::Kind::Malformed, std::string(clause), {}});
    std::string_view field = trim_unicode_ws(clause.substr(0, c1));
    std::string_view rest = clause.substr(c1 + 1);
    std::size_t c2 = rest.find(':');
    std::string_view op = trim_unicode_ws(rest.substr(0, c2));
    std::string_view value = c2 == std::string_view::npos ? std::string_view() : trim_unicode_ws(rest.substr(c2 + 1));
    static const std::pair<std::string_view, CompareOp> kCompare[] = {
        {"eq", CompareOp::Eq}, {"ne", CompareOp::Ne},   {"gt", CompareOp::Gt},
        {"gte", CompareOp::Gte}, {"lt", CompareOp::Lt}, {"lte", CompareOp::Lte}};
    for (const auto& [name, cop] : kCompare)
        if (op == name) return Predicate{Predicate::Compare{std::string(field), cop, parse_filter_value(value)}};
    if (op == "in" || op == "notin") return Predicate{Predicate::In{std::string(field), parse_in_list(value), op == "notin"}};
    if (op == "is_null" || op == "is_not_null") return Predicate{Predicate::IsNull{std::string(field), op == "is_not_null"}};
    if (op == "contains") {
        if (value.empty()) return std::unexpected(FilterError{FilterError::Kind::Malformed, std::string(clause), {}});
        return Predicate{Predicate::Contains{std::string(field), std::string(value)}};
    }
    return std::unexpected(FilterError{FilterError::Kind::BadOperator, std::string(clause), std::string(op)});
}

}  // namespace

// ---- Values ----

std::string canonical_text(const FilterValue& v) {
    if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&v)) return plain_float_text(*d);
    return std::get<std::string>(v);
}

FilterValue parse_filter_value(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    if (auto i = read_integer(text)) return *i;
    if (auto d = read_float(text)) return *d;
    return strip_all(strip_all(text, '\''), '"');
}

std::vector<FilterValue> parse_in_list(std::string_view text) {
    text = trim_unicode_ws(text);
    while (!text.empty() && text.front() == '[') text.remove_prefix(1);
    while (!text.empty() && text.back() == ']') text.remove_suffix(1);
    std::vector<FilterValue> out;
    while (true) {
        std::size_t semi = text.find(';');
        std::string_view item = trim_unicode_ws(text.substr(0, semi));
        if (!item.empty()) out.push_back(parse_filter_value(item));
        if (semi == std::string_view::npos) break;
        text.remove_prefix(semi + 1);
    }
    return out;
}

std::optional<std::string> resolve_filter_column(std::string_view field, const std::map<std::string, ColumnType>& columns) {
    if (columns.contains(std::string(field))) return std::string(field);
    std::string name;
    if (field.size() >= 2 && field.front() == '"' && field.back() == '"') {
        std::string_view inner = field.substr(1, field.size() - 2);
        for (std::size_t i = 0; i < inner.size(); ++i) {
            if (inner[i] == '"') {
                if (i + 1 >= inner.size() || inner[i + 1] != '"') return std::nullopt;
                ++i;
            }
            name += inner[i];
        }
    } else {
        if (field.empty() || field.find_first_of(".\" ") != std::string_view::npos) return std::nullopt;
        for (char c : field) name += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (columns.contains(name)) return name;
    for (const auto& [col, type] : columns)
        if (iequals_ascii(col, name)) return col;
    return std::nullopt;
}

// ---- Predicate ----

Result<std::string> Predicate::to_sql(const SqlColumnLookup& lookup) const {
    const std::vector<Predicate>* members = nullptr;
    std::string_view joiner;
    if (const auto* a = std::get_if<And>(&node)) members = &a->members, joiner = "AND";
    else if (const auto* o = std::get_if<Or>(&node)) members = &o->members, joiner = "OR";
    if (!members) return leaf_sql(*this, lookup);
    if (members->empty()) return std::unexpected(Error("Predicate::And/Or never constructed with zero items"));
    KV_TRY(std::string out, (*members)[0].to_sql(lookup));
    for (std::size_t i = 1; i < members->size(); ++i) {
        KV_TRY(std::string next, (*members)[i].to_sql(lookup));
        out = fmt::format("({} {} {})", out, joiner, next);
    }
    return out;
}

Simplified Predicate::simplify_with_partitions(const PartitionValues& partitions) const {
    auto group = [&](const std::vector<Predicate>& members, bool is_and) -> Simplified {
        std::vector<Predicate> rest;
        for (const auto& m : members) {
            Simplified s = m.simplify_with_partitions(partitions);
            if (s.kind == Simplified::Kind::Residual) rest.push_back(std::move(*s.residual));
            else if ((s.kind == Simplified::Kind::Never) == is_and) return is_and ? Simplified::never() : Simplified::always();
        }
        if (rest.empty()) return is_and ? Simplified::always() : Simplified::never();
        if (rest.size() == 1) return Simplified::of(std::move(rest[0]));
        if (is_and) return Simplified::of(Predicate{And{std::move(rest)}});
        return Simplified::of(Predicate{Or{std::move(rest)}});
    };
    if (const auto* a = std::get_if<And>(&node)) return group(a->members, true);
    if (const auto* o = std::get_if<Or>(&node)) return group(o->members, false);
    const std::string& field = *leaf_field(*this);
    auto it = partitions.find(field);
    if (it == partitions.end()) return Simplified::of(*this);
    return leaf_on_partition(*this, it->second) ? Simplified::always() : Simplified::never();
}

bool Predicate::may_match(const PartitionValues& partitions, const FileStats* stats) const {
    if (const auto* a = std::get_if<And>(&node))
        return std::all_of(a->members.begin(), a->members.end(), [&](const Predicate& m) { return m.may_match(partitions, stats); });
    if (const auto* o = std::get_if<Or>(&node))
        return std::any_of(o->members.begin(), o->members.end(), [&](const Predicate& m) { return m.may_match(partitions, stats); });
    const std::string& field = *leaf_field(*this);
    if (auto it = partitions.find(field); it != partitions.end()) return leaf_on_partition(*this, it->second);
    if (!stats) return true;
    return leaf_on_stats(*this, *stats);
}

bool Predicate::references_field(std::string_view field) const {
    if (const auto* a = std::get_if<And>(&node))
        return std::any_of(a->members.begin(), a->members.end(), [&](const Predicate& m) { return m.references_field(field); });
    if (const auto* o = std::get_if<Or>(&node))
        return std::any_of(o->members.begin(), o->members.end(), [&](const Predicate& m) { return m.references_field(field); });
    return *leaf_field(*this) == field;
}

bool operator==(const Predicate& a, const Predicate& b) {
    if (a.node.index() != b.node.index()) return false;
    auto same_members = [](const std::vector<Predicate>& x, const std::vector<Predicate>& y) {
        return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
    };
    return std::visit(
        [&](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            const T& y = std::get<T>(b.node);
            if constexpr (std::is_same_v<T, Predicate::And> || std::is_same_v<T, Predicate::Or>) return same_members(x.members, y.members);
            else if constexpr (std::is_same_v<T, Predicate::Compare>) return x.field == y.field && x.op == y.op && values_equal(x.value, y.value);
            else if constexpr (std::is_same_v<T, Predicate::In>)
                return x.field == y.field && x.negated == y.negated && x.values.size() == y.values.size() &&
                       std::equal(x.values.begin(), x.values.end(), y.values.begin(), values_equal);
            else if constexpr (std::is_same_v<T, Predicate::IsNull>) return x.field == y.field && x.negated == y.negated;
            else return x.field == y.field && x.pattern == y.pattern;
        },
        a.node);
}

// ---- Parsing ----

std::string FilterError::message() const {
    if (kind == Kind::Malformed) return fmt::format("malformed clause `{}`: expected `field:op:value`", clause);
    return fmt::format("unknown operator `{}` in clause `{}`; valid: eq, ne, gt, gte, lt, lte, in, notin, is_null, is_not_null",
                       op, clause);
}

std::expected<std::optional<Predicate>, FilterError> parse_filter_clauses(std::string_view text) {
    std::vector<Predicate> groups;
    while (true) {
        std::size_t comma = text.find(',');
        std::string_view group = trim_unicode_ws(text.substr(0, comma));
        std::vector<Predicate> alternatives;
        while (!group.empty()) {
            std::size_t bar = group.find('|');
            std::string_view clause = trim_unicode_ws(group.substr(0, bar));
            if (!clause.empty()) {
                auto p = parse_clause(clause);
                if (!p) return std::unexpected(std::move(p.error()));
                alternatives.push_back(std::move(*p));
            }
            if (bar == std::string_view::npos) break;
            group.remove_prefix(bar + 1);
        }
        if (alternatives.size() == 1) groups.push_back(std::move(alternatives[0]));
        else if (alternatives.size() > 1) groups.push_back(Predicate{Predicate::Or{std::move(alternatives)}});
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (groups.empty()) return std::optional<Predicate>();
    if (groups.size() == 1) return std::optional<Predicate>(std::move(groups[0]));
    return std::optional<Predicate>(Predicate{Predicate::And{std::move(groups)}});
}

}  // namespace korvane::ledger
