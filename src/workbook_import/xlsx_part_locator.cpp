#include "workbook_import/xlsx_part_locator.hpp"

#include <optional>

#include "workbook_import/xlsx_xml.hpp"
#include "workbook_import/zip_archive.hpp"

namespace korvane::workbook_import {

namespace {

constexpr std::string_view kWorkbookPart = "xl/workbook.xml";
constexpr std::string_view kWorkbookRels = "xl/_rels/workbook.xml.rels";

struct SheetFinder : XmlEventHandler {
    std::string_view wanted;
    bool found = false;
    std::optional<std::string> rel_id;
    void on_start(std::string_view local, const char** attrs) override {
        if (local != "sheet") return;
        const char* name = xml_attribute_value(attrs, "name");
        if (!name || wanted != name) return;
        found = true;
        if (const char* id = xml_attribute_value(attrs, "id")) rel_id = id;
        stop();
    }
    void on_end(std::string_view) override {}
};

struct RelFinder : XmlEventHandler {
    std::string_view wanted;
    bool found = false;
    std::optional<std::string> target;
    void on_start(std::string_view local, const char** attrs) override {
        if (local != "Relationship") return;
        const char* id = xml_attribute_value(attrs, "Id");
        if (!id || wanted != id) return;
        found = true;
        if (const char* t = xml_attribute_value(attrs, "Target")) target = t;
        stop();
    }
    void on_end(std::string_view) override {}
};


}  // namespace

std::string worksheet_target_to_entry(std::string_view target) {
    if (target.starts_with('/')) {
        while (target.starts_with('/')) target.remove_prefix(1);
        return std::string(target);
    }
    if (target.starts_with("xl/")) return std::string(target);
    return "xl/" + std::string(target);
}

Result<std::string> resolve_worksheet_part(const std::filesystem::path& workbook_path, std::string_view sheet_name) {
    std::string rel_id;
    {
        KV_TRY(ZipArchive archive, ZipArchive::open(workbook_path));
        SheetFinder finder;
        finder.wanted = sheet_name;
        KV_TRY_VOID(parse_xml_entry(archive, kWorkbookPart, finder));
        if (!finder.found || !finder.rel_id)
            return failf(ErrorKind::NotFound, "sheet '{}' is absent from xl/workbook.xml", sheet_name);
        rel_id = *finder.rel_id;
    }
    KV_TRY(ZipArchive archive, ZipArchive::open(workbook_path));
    RelFinder finder;
    finder.wanted = rel_id;
    KV_TRY_VOID(parse_xml_entry(archive, kWorkbookRels, finder));
    if (!finder.found) return failf(ErrorKind::InvalidInput, "worksheet relationship '{}' has no target", rel_id);
    if (!finder.target) return fail(ErrorKind::InvalidInput, "worksheet relationship has no Target");
    return worksheet_target_to_entry(*finder.target);
}

}  // namespace korvane::workbook_import
