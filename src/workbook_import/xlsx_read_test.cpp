#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <zip.h>

#include "workbook_import/cell_grid_reader.hpp"
#include "workbook_import/xlsx_package.hpp"
#include "workbook_import/xlsx_part_locator.hpp"

namespace korvane::workbook_import {
namespace {

namespace fs = std::filesystem;
using Entries = std::map<std::string, std::string>;

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "kv-xlsx-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
    }
    ~TempDir() { fs::remove_all(path_); }
    fs::path operator/(const std::string& n) const { return path_ / n; }

private:
    fs::path path_;
};

void write_zip(const fs::path& path, const Entries& entries) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    for (const auto& [name, body] : entries) {
        zip_source_t* src = zip_source_buffer(za, body.data(), body.size(), 0);
        ASSERT_NE(src, nullptr);
        ASSERT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
    }
    ASSERT_EQ(zip_close(za), 0);
}

const std::string kHead = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";

std::string workbook_xml(const std::vector<std::pair<std::string, std::string>>& sheets, bool date1904 = false) {
    std::string s = kHead + R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
                            R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)";
    if (date1904) s += R"(<workbookPr date1904="1"/>)";
    s += "<sheets>";
    int n = 1;
    for (const auto& [name, id] : sheets) s += "<sheet name=\"" + name + "\" sheetId=\"" + std::to_string(n++) + "\" r:id=\"" + id + "\"/>";
    return s + "</sheets></workbook>";
}

std::string rels_xml(const std::vector<std::pair<std::string, std::string>>& rels) {
    std::string s = kHead + R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    for (const auto& [id, target] : rels) {
        std::string type = target.find("sharedStrings") != std::string::npos ? "sharedStrings"
                           : target.find("styles") != std::string::npos    ? "styles"
                                                                           : "worksheet";
        s += "<Relationship Id=\"" + id + "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/" +
             type + "\" Target=\"" + target + "\"/>";
    }
    return s + "</Relationships>";
}

std::string sheet_xml(const std::string& data, const std::string& tail = "") {
    return kHead + R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" + data +
           "</sheetData>" + tail + "</worksheet>";
}

const std::string kStyles = kHead +
    R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<numFmts count="1"><numFmt numFmtId="164" formatCode="yyyy\-mm\-dd hh:mm"/></numFmts>)"
    R"(<cellXfs count="4"><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="46"/><xf numFmtId="164"/></cellXfs></styleSheet>)";

// One workbook with a data sheet "Data" and a second sheet "R&D".
Entries standard_workbook(const std::string& data_sheet, const std::string& strings) {
    return {
        {"xl/workbook.xml", workbook_xml({{"Data", "rId1"}, {"R&amp;D", "rId2"}})},
        {"xl/_rels/workbook.xml.rels",
         rels_xml({{"rId1", "worksheets/sheet1.xml"}, {"rId2", "/xl/worksheets/sheet2.xml"}, {"rId3", "sharedStrings.xml"},
                   {"rId4", "styles.xml"}})},
        {"xl/worksheets/sheet1.xml", data_sheet},
        {"xl/worksheets/sheet2.xml", sheet_xml(R"(<row r="1"><c r="A1"><v>7</v></c></row>)")},
        {"xl/sharedStrings.xml",
         kHead + R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)" + strings + "</sst>"},
        {"xl/styles.xml", kStyles},
    };
}

const std::string kStrings = R"(<si><t>  Region</t></si><si><r><t>Rich</t></r><r><t> text</t></r><rPh><t>skip</t></rPh></si><si><t>a &amp; b</t></si>)";

TEST(XlsxCellGrid, ReadsEveryValueKindIntoTheUsedRectangle) {
    TempDir dir;
    const auto path = dir / "book.xlsx";
    write_zip(path, standard_workbook(
                        sheet_xml(R"(<row r="5"><c r="C5" t="s"><v>0</v></c><c r="D5" t="s"><v>1</v></c>)"
                                  R"(<c r="E5" t="inlineStr"><is><t>inline</t></is></c></row>)"
                                  R"(<row r="6"><c r="C6"><v>42</v></c><c r="D6"><v>2.5</v></c><c r="E6" t="b"><v>1</v></c></row>)"
                                  R"(<row r="7"><c r="C7" t="e"><v>#DIV/0!</v></c><c r="D7" s="1"><v>45352</v></c>)"
                                  R"(<c r="E7" s="2"><v>0.5</v></c></row>)"
                                  R"(<row r="8"><c r="C8" s="3"><v>45352.5</v></c><c r="D8" t="s"><v>2</v></c>)"
                                  R"(<c r="E8"><f>C6*2</f><v>84</v></c></row>)"
                                  R"(<row r="9"><c r="D9"><v></v></c><c r="E9"><f>SUM(C6:C8)</f></c></row>)",
                                  R"(<mergeCells count="2"><mergeCell ref="A1:C5"/><mergeCell ref="Z1:Z2"/></mergeCells>)"),
                        kStrings));

    auto grid = read_sheet_cell_grid(path, std::string("data"), false, 0);
    ASSERT_TRUE(grid) << grid.error().chain_text();
    ASSERT_EQ(grid->rows.size(), 5u);
    EXPECT_EQ(grid->width, 3u);
    struct Want {
        std::size_t r, c;
        std::string text;
        CellKind kind;
    };
    const std::vector<Want> wants = {
        {0, 0, "  Region", CellKind::Text},  {0, 1, "Rich text", CellKind::Text},  {0, 2, "inline", CellKind::Text},
        {1, 0, "42", CellKind::Number},      {1, 1, "2.5", CellKind::Number},      {1, 2, "true", CellKind::Boolean},
        {2, 0, "#DIV/0!", CellKind::Error},  {2, 1, "2024-03-01", CellKind::Date}, {2, 2, "PT43200S", CellKind::Date},
        {3, 0, "2024-03-01T12:00:00", CellKind::Date}, {3, 1, "a & b", CellKind::Text}, {3, 2, "84", CellKind::Number},
        {4, 2, "", CellKind::Empty},
    };
    for (const auto& w : wants) {
        const GridCell& cell = grid->rows[w.r][w.c];
        EXPECT_EQ(cell.text, w.text) << w.r << "," << w.c;
        EXPECT_EQ(cell.kind, w.kind) << w.r << "," << w.c;
    }
    EXPECT_EQ(grid->rows[0][0].indent, 2);
    EXPECT_EQ(grid->rows[0][0].source_cell, (std::pair<std::uint32_t, std::uint32_t>{4, 2}));
    EXPECT_EQ(grid->rows[3][2].formula, std::optional<std::string>("C6*2"));
    // A formula with no cached value still extends the grid and is placed as an empty cell.
    EXPECT_EQ(grid->rows[4][2].formula, std::optional<std::string>("SUM(C6:C8)"));
    EXPECT_EQ(grid->rows[4][2].source_cell, (std::pair<std::uint32_t, std::uint32_t>{8, 4}));
    EXPECT_FALSE(grid->rows[4][0].source_cell);
    // A1:C5 touches only the grid's top-left cell; Z1:Z2 lies right of it.
    ASSERT_EQ(grid->merges.size(), 1u);
    EXPECT_EQ(grid->merges[0], (MergedRange{0, 0, 0, 0}));
}

TEST(XlsxCellGrid, WindowedReadStopsBelowTheWindow) {
    TempDir dir;
    const auto path = dir / "window.xlsx";
    std::string rows;
    for (int r = 11; r <= 20; ++r) rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"B" + std::to_string(r) + "\"><v>" + std::to_string(r) + "</v></c></row>";
    write_zip(path, standard_workbook(sheet_xml(rows), ""));
    auto grid = read_sheet_cell_grid(path, std::nullopt, true, 3);
    ASSERT_TRUE(grid) << grid.error().chain_text();
    ASSERT_EQ(grid->rows.size(), 3u);
    EXPECT_EQ(grid->rows[0][0].text, "11");
    EXPECT_EQ(grid->rows[2][0].text, "13");
}

TEST(XlsxCellGrid, EmptySheetAndSheetChoice) {
    TempDir dir;
    const auto path = dir / "empty.xlsx";
    write_zip(path, standard_workbook(sheet_xml(""), ""));
    auto grid = read_sheet_cell_grid(path, std::nullopt, false, 0);
    ASSERT_TRUE(grid) << grid.error().chain_text();
    EXPECT_TRUE(grid->rows.empty());
    EXPECT_EQ(grid->width, 0u);

    auto other = read_sheet_cell_grid(path, std::string("r&d"), false, 0);
    ASSERT_TRUE(other) << other.error().chain_text();
    EXPECT_EQ(other->rows.at(0).at(0).text, "7");

    auto missing = read_sheet_cell_grid(path, std::string("Nope"), false, 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain_text(),
              fmt::format("sheet 'Nope' not found in {}; available: [Data, R&D]", path.string()));
    // Only ASCII letters fold.
    EXPECT_FALSE(resolve_sheet_name({"Ärger"}, std::string("ärger"), "x.xlsx"));
    EXPECT_EQ(resolve_sheet_name({}, std::nullopt, "x.xlsx").error().message(), "x.xlsx: workbook has no sheets");
}

TEST(XlsxCellGrid, BadInputIsRefusedNamingFileSheetAndCell) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string sheet_data;
        std::string expect;  // part of the error chain after the file and sheet context
    };
    const std::vector<Case> cases = {
        {"strindex", R"(<row r="1"><c r="B1" t="s"><v>3</v></c></row>)",
         "cell B1: shared string index 3 is past the table of 3 strings"},
        {"colrange", R"(<row r="1"><c r="XFE1"><v>1</v></c></row>)", "cell reference 'XFE1' is outside the sheet"},
        {"rowrange", R"(<row r="1048577"><c r="A1048577"><v>1</v></c></row>)", "row number '1048577' is outside the sheet"},
        {"badnum", R"(<row r="2"><c r="C2"><v>12abc</v></c></row>)", "cell C2: number '12abc' cannot be read"},
        {"baderr", R"(<row r="2"><c r="D2" t="e"><v>#BOGUS</v></c></row>)", "cell D2: unknown error value '#BOGUS'"},
        {"badxml", R"(<row r="1"><c r="A1"><v>1</v></row>)", "parsing xl/worksheets/sheet1.xml in"},
    };
    for (const auto& c : cases) {
        const auto path = dir / (c.name + ".xlsx");
        write_zip(path, standard_workbook(sheet_xml(c.sheet_data), kStrings));
        auto grid = read_sheet_cell_grid(path, std::string("Data"), false, 0);
        ASSERT_FALSE(grid) << c.name;
        const std::string chain = grid.error().chain_text();
        EXPECT_TRUE(chain.starts_with(fmt::format("reading sheet 'Data' from {}: ", path.string()))) << chain;
        EXPECT_NE(chain.find(c.expect), std::string::npos) << chain;
    }
}

TEST(XlsxCellGrid, EntityDeclarationsAreRefused) {
    TempDir dir;
    const auto path = dir / "laughs.xlsx";
    std::string bomb = R"(<?xml version="1.0"?><!DOCTYPE x [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">]>)"
                       R"(<worksheet><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>&b;</t></is></c></row></sheetData></worksheet>)";
    write_zip(path, standard_workbook(bomb, ""));
    auto grid = read_sheet_cell_grid(path, std::nullopt, false, 0);
    ASSERT_FALSE(grid);
    EXPECT_NE(grid.error().chain_text().find("document type declarations are not accepted"), std::string::npos)
        << grid.error().chain_text();
}

TEST(XlsxCellGrid, TruncatedZipAndZipBombAreRefusedBeforeReading) {
    TempDir dir;
    const auto truncated = dir / "cut.xlsx";
    write_zip(truncated, standard_workbook(sheet_xml(R"(<row r="1"><c r="A1"><v>1</v></c></row>)"), kStrings));
    fs::resize_file(truncated, fs::file_size(truncated) / 2);
    auto cut = read_sheet_cell_grid(truncated, std::nullopt, false, 0);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().chain_text().starts_with(
        fmt::format("opening spreadsheet {}: opening xlsx zip archive: ", truncated.string())))
        << cut.error().chain_text();

    // 64 MiB of one repeated byte deflates to a few tens of kilobytes.
    const auto bomb = dir / "bomb.xlsx";
    Entries e = standard_workbook(sheet_xml(""), "");
    e["xl/worksheets/sheet1.xml"] = std::string(64u << 20, ' ');
    write_zip(bomb, e);
    ASSERT_LT(fs::file_size(bomb), 1u << 20);
    auto refused = read_sheet_cell_grid(bomb, std::nullopt, false, 0);
    ASSERT_FALSE(refused);
    const std::string chain = refused.error().chain_text();
    EXPECT_TRUE(chain.starts_with(fmt::format("opening spreadsheet {}: opening xlsx zip archive: entry xl/worksheets/sheet1.xml", bomb.string())))
        << chain;
    EXPECT_NE(chain.find("zip bomb"), std::string::npos) << chain;

    auto missing = read_sheet_cell_grid(dir / "absent.xlsx", std::nullopt, false, 0);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().chain_text().find("opening workbook"), std::string::npos);

    auto other = read_sheet_cell_grid(dir / "old.xls", std::nullopt, false, 0);
    ASSERT_FALSE(other);
    EXPECT_TRUE(other.error().is(ErrorKind::Unsupported));
}

TEST(XlsxCellGrid, CellBudgetFailsWhileReading) {
    TempDir dir;
    const auto path = dir / "wide.xlsx";
    // Two cells far apart span 1048576 x 16 cells, beyond the budget, though only two hold values.
    write_zip(path, standard_workbook(
                        sheet_xml(R"(<row r="1"><c r="A1"><v>1</v></c></row><row r="1048576"><c r="P1048576"><v>2</v></c></row>)"), ""));
    auto grid = read_sheet_cell_grid(path, std::nullopt, false, 0);
    ASSERT_FALSE(grid);
    EXPECT_EQ(grid.error().message(),
              "sheet 'Data' too large for the import engine: more than 8000000 cells. Import without a transform plan, "
              "or split the sheet.");
    // A window over the same sheet is not limited by the rectangle.
    auto head = read_sheet_cell_grid(path, std::nullopt, true, 500);
    ASSERT_TRUE(head) << head.error().chain_text();
    EXPECT_EQ(head->rows.size(), 1u);
}

TEST(WorksheetPartLocator, ResolvesAndRefuses) {
    TempDir dir;
    const auto path = dir / "loc.xlsx";
    Entries e;
    e["xl/workbook.xml"] = kHead + R"(<x:workbook xmlns:x="urn:x" xmlns:r="urn:r"><x:sheets>)"
                                   R"(<x:sheet name="Sheet1" r:id="rId1"/><x:sheet name="R&amp;D" r:id="rId2"/>)"
                                   R"(<x:sheet name="NoId"/><x:sheet name="Lost" r:id="rId7"/><x:sheet name="Bare" r:id="rId3"/>)"
                                   R"(<x:sheet name="Deep" r:id="rId4"/><x:sheet name="Plain" r:id="rId5"/></x:sheets></x:workbook>)";
    e["xl/_rels/workbook.xml.rels"] = kHead + R"(<p:Relationships xmlns:p="urn:p">)"
                                              R"(<p:Relationship Id="rId1" Target="/xl/worksheets/sheet2.xml"/>)"
                                              R"(<p:Relationship Id="rId2" Target="xl/worksheets/sheet2.xml"/>)"
                                              R"(<p:Relationship Id="rId3"/>)"
                                              R"(<p:Relationship Id="rId4" Target="//xl/a.xml"/>)"
                                              R"(<p:Relationship Id="rId5" Target="worksheets/sheet2.xml"/></p:Relationships>)";
    write_zip(path, e);
    EXPECT_EQ(resolve_worksheet_part(path, "Sheet1").value(), "xl/worksheets/sheet2.xml");
    EXPECT_EQ(resolve_worksheet_part(path, "R&D").value(), "xl/worksheets/sheet2.xml");
    EXPECT_EQ(resolve_worksheet_part(path, "Plain").value(), "xl/worksheets/sheet2.xml");
    EXPECT_EQ(resolve_worksheet_part(path, "Deep").value(), "xl/a.xml");
    EXPECT_EQ(resolve_worksheet_part(path, "sheet1").error().message(), "sheet 'sheet1' is absent from xl/workbook.xml");
    EXPECT_EQ(resolve_worksheet_part(path, "NoId").error().message(), "sheet 'NoId' is absent from xl/workbook.xml");
    EXPECT_EQ(resolve_worksheet_part(path, "Lost").error().message(), "worksheet relationship 'rId7' has no target");
    EXPECT_EQ(resolve_worksheet_part(path, "Bare").error().message(), "worksheet relationship has no Target");

    const auto not_zip = dir / "plain.xlsx";
    std::ofstream(not_zip) << "just text";
    auto r = resolve_worksheet_part(not_zip, "Sheet1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "opening xlsx zip archive");

    const auto no_rels = dir / "norels.xlsx";
    write_zip(no_rels, {{"xl/workbook.xml", e["xl/workbook.xml"]}});
    auto nr = resolve_worksheet_part(no_rels, "Sheet1");
    ASSERT_FALSE(nr);
    EXPECT_EQ(nr.error().message(), fmt::format("opening xl/_rels/workbook.xml.rels in {}", no_rels.string()));
}

}  // namespace
}  // namespace korvane::workbook_import
