// Streams one archive entry through expat: no tree is built, no document type or entity is accepted,
// and nesting is bounded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "workbook_import/zip_archive.hpp"

namespace korvane::workbook_import {

// Element and attribute names are matched by the part after the last ':'.
std::string_view xml_local_name(std::string_view qualified);
// The first attribute with this local name, already unescaped by the parser; null when absent.
const char* xml_attribute_value(const char** attrs, std::string_view local);

class XmlEventHandler {
public:
    virtual ~XmlEventHandler() = default;
    virtual void on_start(std::string_view local, const char** attrs) = 0;
    virtual void on_end(std::string_view local) = 0;
    virtual void on_text(std::string_view) {}

    // Called from an event to end the parse early: without an error it is a clean stop.
    void stop() { stopped_ = true; }
    void fail(Error e) {
        error_ = std::move(e);
        stopped_ = true;
    }
    bool stopped() const { return stopped_; }
    const std::optional<Error>& error() const { return error_; }

private:
    bool stopped_ = false;
    std::optional<Error> error_;
};

inline constexpr std::size_t MAX_XML_DEPTH = 256;

// Parses the entry to its end or until the handler stops; syntax errors name the entry and line.
Status parse_xml_entry(const ZipArchive& archive, std::string_view entry, XmlEventHandler& handler);

}  // namespace korvane::workbook_import
