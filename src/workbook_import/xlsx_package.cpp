#include "workbook_import/xlsx_package.hpp"

#include <charconv>
#include <cstring>
#include <cmath>
#include <map>
#include <optional>

#include "workbook_import/xlsx_part_locator.hpp"
#include "workbook_import/xlsx_xml.hpp"

namespace korvane::workbook_import {

namespace {

Error bad(std::string m) { return Error(ErrorKind::InvalidInput, std::move(m)); }

// Collects character data up to a cap, so one huge text node cannot exhaust memory.
struct TextBuffer {
    std::string text;
    bool active = false;
    bool overflow = false;
    void append(std::string_view s) {
        if (!active) return;
        if (text.size() + s.size() > MAX_CELL_TEXT_BYTES) overflow = true;
        else text.append(s);
    }
};

struct WorkbookPartReader : XmlEventHandler {
    std::vector<std::pair<std::string, std::string>> sheets;  // name, relationship id
    bool date1904 = false;
    void on_start(std::string_view local, const char** attrs) override {
        if (local == "workbookPr") {
            if (const char* v = xml_attribute_value(attrs, "date1904"))
                date1904 = std::string_view(v) == "1" || std::string_view(v) == "true";
        } else if (local == "sheet") {
            if (sheets.size() >= MAX_WORKBOOK_TABLE_ENTRIES)
                return fail(bad(fmt::format("workbook lists more than {} sheets", MAX_WORKBOOK_TABLE_ENTRIES)));
            const char* name = xml_attribute_value(attrs, "name");
            const char* id = xml_attribute_value(attrs, "id");
            sheets.emplace_back(name ? name : "", id ? id : "");
        }
    }
    void on_end(std::string_view) override {}
};

struct RelsReader : XmlEventHandler {
    std::map<std::string, std::string, std::less<>> targets;
    std::string shared_strings, styles;
    void on_start(std::string_view local, const char** attrs) override {
        if (local != "Relationship") return;
        if (targets.size() >= MAX_WORKBOOK_TABLE_ENTRIES)
            return fail(bad(fmt::format("workbook relationships exceed {} entries", MAX_WORKBOOK_TABLE_ENTRIES)));
        const char* id = xml_attribute_value(attrs, "Id");
        const char* target = xml_attribute_value(attrs, "Target");
        const char* type = xml_attribute_value(attrs, "Type");
        if (!id || !target) return;
        targets.emplace(id, target);
        const std::string_view t = type ? type : "";
        if (t.ends_with("/sharedStrings")) shared_strings = worksheet_target_to_entry(target);
        if (t.ends_with("/styles")) styles = worksheet_target_to_entry(target);
    }
    void on_end(std::string_view) override {}
};

struct SharedStringsReader : XmlEventHandler {
    std::vector<std::string>* out;
    TextBuffer buf;
    int phonetic_depth = 0;
    bool in_item = false;
    void on_start(std::string_view local, const char**) override {
        if (local == "si") {
            if (out->size() >= MAX_SHARED_STRINGS)
                return fail(bad(fmt::format("shared string table holds more than {} strings", MAX_SHARED_STRINGS)));
            in_item = true;
            buf.text.clear();
        } else if (local == "rPh") {
            ++phonetic_depth;
        } else if (local == "t" && in_item && phonetic_depth == 0) {
            buf.active = true;
        }
    }
    void on_end(std::string_view local) override {
        if (local == "t") buf.active = false;
        else if (local == "rPh") --phonetic_depth;
        else if (local == "si") {
            if (buf.overflow) return fail(bad(fmt::format("shared string {} is longer than {} bytes", out->size(), MAX_CELL_TEXT_BYTES)));
            out->push_back(std::move(buf.text));
            buf.text.clear();
            in_item = false;
        }
    }
    void on_text(std::string_view s) override { buf.append(s); }
};

// 0 plain, 1 date or time of day, 2 elapsed time.
std::uint8_t date_kind_of_code(std::string_view code) {
    const auto semi = code.find(';');
    if (semi != std::string_view::npos) code = code.substr(0, semi);
    bool date = false, elapsed = false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (c == '"') {
            const auto close = code.find('"', i + 1);
            if (close == std::string_view::npos) break;
            i = close;
        } else if (c == '\\' || c == '_' || c == '*') {
            ++i;
        } else if (c == '[') {
            const auto close = code.find(']', i + 1);
            if (close == std::string_view::npos) break;
            const std::string_view inner = code.substr(i + 1, close - i - 1);
            if (!inner.empty() && inner.find_first_not_of("hHmMsS") == std::string_view::npos) elapsed = true;
            i = close;
        } else {
            switch (c) {
                case 'y': case 'Y': case 'd': case 'D': case 'h': case 'H': case 's': case 'S': case 'm': case 'M':
                    date = true;
                    break;
                default:
                    break;
            }
        }
    }
    if (elapsed) return 2;
    return date ? 1 : 0;
}

std::uint8_t date_kind_of_builtin(unsigned id) {
    if (id == 46) return 2;
    if ((id >= 14 && id <= 22) || id == 45 || id == 47) return 1;
    return 0;
}

struct StylesReader : XmlEventHandler {
    std::map<unsigned, std::uint8_t> custom;
    std::vector<std::uint8_t>* out;
    bool in_xfs = false;
    void on_start(std::string_view local, const char** attrs) override {
        if (local == "numFmt") {
            if (custom.size() >= MAX_WORKBOOK_TABLE_ENTRIES)
                return fail(bad(fmt::format("styles define more than {} number formats", MAX_WORKBOOK_TABLE_ENTRIES)));
            const char* id = xml_attribute_value(attrs, "numFmtId");
            const char* code = xml_attribute_value(attrs, "formatCode");
            unsigned n = 0;
            if (id && code && std::from_chars(id, id + std::strlen(id), n).ec == std::errc{})
                custom[n] = date_kind_of_code(code);
        } else if (local == "cellXfs") {
            in_xfs = true;
        } else if (local == "xf" && in_xfs) {
            if (out->size() >= MAX_WORKBOOK_TABLE_ENTRIES)
                return fail(bad(fmt::format("styles define more than {} cell formats", MAX_WORKBOOK_TABLE_ENTRIES)));
            unsigned n = 0;
            const char* id = xml_attribute_value(attrs, "numFmtId");
            if (id) std::from_chars(id, id + std::strlen(id), n);
            auto it = custom.find(n);
            out->push_back(it != custom.end() ? it->second : date_kind_of_builtin(n));
        }
    }
    void on_end(std::string_view local) override {
        if (local == "cellXfs") in_xfs = false;
    }
};

template <class T>
bool parse_uint(std::string_view s, T& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && p == s.data() + s.size();
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_cell_reference(std::string_view ref) {
    std::size_t i = 0;
    if (i < ref.size() && ref[i] == '$') ++i;
    std::uint64_t col = 0;
    std::size_t letters = 0;
    while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
        const char c = static_cast<char>(ref[i] & ~0x20);
        col = col * 26 + static_cast<std::uint64_t>(c - 'A' + 1);
        if (++letters > 3) return std::nullopt;
        ++i;
    }
    if (letters == 0 || col - 1 > MAX_SHEET_COLUMN) return std::nullopt;
    if (i < ref.size() && ref[i] == '$') ++i;
    std::uint64_t row = 0;
    if (!parse_uint(ref.substr(i), row) || row == 0 || row - 1 > MAX_SHEET_ROW) return std::nullopt;
    return std::pair{static_cast<std::uint32_t>(row - 1), static_cast<std::uint32_t>(col - 1)};
}

std::string excel_column_letters(std::uint32_t col) {
    std::string out;
    std::uint64_t n = static_cast<std::uint64_t>(col) + 1;
    while (n > 0) {
        out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
        n = (n - 1) / 26;
    }
    return out;
}

Result<XlsxPackage> XlsxPackage::open(const std::filesystem::path& path) {
    XlsxPackage pkg;
    KV_TRY(pkg.archive_, ZipArchive::open(path));
    WorkbookPartReader wb;
    KV_TRY_VOID(parse_xml_entry(pkg.archive_, "xl/workbook.xml", wb));
    pkg.date1904_ = wb.date1904;
    RelsReader rels;
    KV_TRY_VOID(parse_xml_entry(pkg.archive_, "xl/_rels/workbook.xml.rels", rels));
    for (auto& [name, id] : wb.sheets) {
        auto it = rels.targets.find(id);
        pkg.sheets_.push_back({std::move(name), it == rels.targets.end() ? std::string() : worksheet_target_to_entry(it->second)});
    }
    if (!rels.shared_strings.empty() && pkg.archive_.has_entry(rels.shared_strings)) {
        SharedStringsReader ss;
        ss.out = &pkg.shared_strings_;
        KV_TRY_VOID(parse_xml_entry(pkg.archive_, rels.shared_strings, ss));
    }
    if (!rels.styles.empty() && pkg.archive_.has_entry(rels.styles)) {
        StylesReader st;
        st.out = &pkg.style_date_kind_;
        KV_TRY_VOID(parse_xml_entry(pkg.archive_, rels.styles, st));
    }
    return pkg;
}

class SheetScanner : public XmlEventHandler {
public:
    SheetScanner(const XlsxPackage& pkg, const std::function<Status(const XlsxCell&, bool&)>& sink) : pkg_(pkg), sink_(sink) {}

    void on_start(std::string_view local, const char** attrs) override {
        if (local == "row") {
            std::uint64_t r = 0;
            if (const char* rv = xml_attribute_value(attrs, "r")) {
                if (!parse_uint(std::string_view(rv), r) || r == 0 || r - 1 > MAX_SHEET_ROW)
                    return fail(bad(fmt::format("row number '{}' is outside the sheet (rows 1 to {})", rv, MAX_SHEET_ROW + 1)));
                row_ = static_cast<std::uint32_t>(r - 1);
            } else {
                if (seen_row_ && row_ >= MAX_SHEET_ROW) return fail(bad("sheet has more rows than a sheet can hold"));
                row_ = seen_row_ ? row_ + 1 : 0;
            }
            seen_row_ = true;
            next_col_ = 0;
        } else if (local == "c") {
            in_cell_ = true;
            value_.text.clear();
            formula_.text.clear();
            inline_.text.clear();
            value_.overflow = formula_.overflow = inline_.overflow = false;
            has_value_ = false;
            type_ = "n";
            style_ = 0;
            if (const char* t = xml_attribute_value(attrs, "t")) type_ = t;
            if (const char* s = xml_attribute_value(attrs, "s")) parse_uint(std::string_view(s), style_);
            if (const char* r = xml_attribute_value(attrs, "r")) {
                ref_ = r;
                auto pos = parse_cell_reference(ref_);
                if (!pos) {
                    return fail(bad(fmt::format("cell reference '{}' is outside the sheet (columns A to XFD, rows 1 to {})",
                                                ref_, MAX_SHEET_ROW + 1)));
                }
                cell_row_ = pos->first;
                cell_col_ = pos->second;
            } else {
                if (next_col_ > MAX_SHEET_COLUMN) return fail(bad(fmt::format("row {} has more columns than XFD", row_ + 1)));
                cell_row_ = row_;
                cell_col_ = next_col_;
                ref_ = excel_column_letters(cell_col_) + std::to_string(cell_row_ + 1);
            }
            next_col_ = cell_col_ + 1;
        } else if (!in_cell_) {
            return;
        } else if (local == "v") {
            value_.active = true;
            has_value_ = true;
        } else if (local == "f") {
            formula_.active = true;
        } else if (local == "rPh") {
            ++phonetic_depth_;
        } else if (local == "t" && phonetic_depth_ == 0) {
            inline_.active = true;
            has_value_ = true;
        }
    }

    void on_end(std::string_view local) override {
        if (!in_cell_) return;
        if (local == "v") value_.active = false;
        else if (local == "f") formula_.active = false;
        else if (local == "t") inline_.active = false;
        else if (local == "rPh") --phonetic_depth_;
        else if (local == "c") {
            in_cell_ = false;
            emit();
        }
    }

    void on_text(std::string_view s) override {
        value_.append(s);
        formula_.append(s);
        inline_.append(s);
    }

private:
    void cell_fail(std::string why) { fail(bad(fmt::format("cell {}: {}", ref_, why))); }

    void emit() {
        if (value_.overflow || formula_.overflow || inline_.overflow)
            return cell_fail(fmt::format("text is longer than {} bytes", MAX_CELL_TEXT_BYTES));
        XlsxCell cell{cell_row_, cell_col_, std::monostate{}, formula_.text};
        const std::string_view v = value_.text;
        if (type_ == "inlineStr") {
            if (has_value_) cell.value = inline_.text;
        } else if (!has_value_ || (v.empty() && type_ != "str")) {
        } else if (type_ == "s") {
            std::uint64_t idx = 0;
            if (!parse_uint(v, idx)) return cell_fail(fmt::format("shared string index '{}' is not a number", v));
            if (idx >= pkg_.shared_strings_.size())
                return cell_fail(fmt::format("shared string index {} is past the table of {} strings", idx,
                                             pkg_.shared_strings_.size()));
            cell.value = pkg_.shared_strings_[idx];
        } else if (type_ == "str") {
            cell.value = std::string(v);
        } else if (type_ == "b") {
            if (v == "1" || v == "true") cell.value = true;
            else if (v == "0" || v == "false") cell.value = false;
            else return cell_fail(fmt::format("boolean value '{}' is neither 0 nor 1", v));
        } else if (type_ == "e") {
            auto code = parse_cell_error(v);
            if (!code) return cell_fail(fmt::format("unknown error value '{}'", v));
            cell.value = *code;
        } else if (type_ == "d") {
            if (v.starts_with('P') || v.starts_with("-P")) cell.value = IsoDurationText{std::string(v)};
            else cell.value = IsoDateTimeText{std::string(v)};
        } else if (type_ == "n") {
            const std::uint8_t kind = style_ < pkg_.style_date_kind_.size() ? pkg_.style_date_kind_[style_] : 0;
            std::int64_t i = 0;
            double d = 0;
            auto [pi, eci] = std::from_chars(v.data(), v.data() + v.size(), i);
            if (kind == 0 && eci == std::errc{} && pi == v.data() + v.size()) {
                cell.value = i;
            } else {
                auto [pd, ecd] = std::from_chars(v.data(), v.data() + v.size(), d);
                if (v.empty() || ecd != std::errc{} || pd != v.data() + v.size())
                    return cell_fail(fmt::format("number '{}' cannot be read", v));
                if (kind == 0) cell.value = d;
                else cell.value = CellDateTime{d, kind == 2, pkg_.date1904_};
            }
        } else {
            return cell_fail(fmt::format("unknown cell type '{}'", type_));
        }
        bool stop_now = false;
        Status st = sink_(cell, stop_now);
        if (!st) return fail(std::move(st.error()));
        if (stop_now) stop();
    }

    const XlsxPackage& pkg_;
    const std::function<Status(const XlsxCell&, bool&)>& sink_;
    std::uint32_t row_ = 0;
    bool seen_row_ = false;
    std::uint32_t next_col_ = 0;
    bool in_cell_ = false;
    std::uint32_t cell_row_ = 0, cell_col_ = 0;
    std::string ref_, type_;
    std::uint64_t style_ = 0;
    bool has_value_ = false;
    int phonetic_depth_ = 0;
    TextBuffer value_, formula_, inline_;
};

Status XlsxPackage::scan_sheet(const XlsxSheet& sheet, const std::function<Status(const XlsxCell&, bool&)>& sink) const {
    if (sheet.part.empty()) return failf(ErrorKind::InvalidInput, "sheet '{}' has no worksheet part", sheet.name);
    SheetScanner scanner(*this, sink);
    return parse_xml_entry(archive_, sheet.part, scanner);
}

namespace {
struct MergeReader : XmlEventHandler {
    std::vector<MergedRange> out;
    void on_start(std::string_view local, const char** attrs) override {
        if (local != "mergeCell") return;
        if (out.size() >= MAX_WORKBOOK_TABLE_ENTRIES)
            return fail(bad(fmt::format("sheet has more than {} merged areas", MAX_WORKBOOK_TABLE_ENTRIES)));
        const char* ref = xml_attribute_value(attrs, "ref");
        if (!ref) return;
        const std::string_view r = ref;
        const auto colon = r.find(':');
        auto a = parse_cell_reference(r.substr(0, colon));
        auto b = colon == std::string_view::npos ? a : parse_cell_reference(r.substr(colon + 1));
        if (!a || !b) return fail(bad(fmt::format("merged area '{}' is outside the sheet", r)));
        out.push_back({std::min(a->first, b->first), std::min(a->second, b->second), std::max(a->first, b->first),
                       std::max(a->second, b->second)});
    }
    void on_end(std::string_view) override {}
};
}  // namespace

Result<std::vector<MergedRange>> XlsxPackage::merged_areas(const XlsxSheet& sheet) const {
    if (sheet.part.empty()) return failf(ErrorKind::InvalidInput, "sheet '{}' has no worksheet part", sheet.name);
    MergeReader reader;
    KV_TRY_VOID(parse_xml_entry(archive_, sheet.part, reader));
    return std::move(reader.out);
}

}  // namespace korvane::workbook_import
