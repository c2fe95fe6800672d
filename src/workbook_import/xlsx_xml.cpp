#include "workbook_import/xlsx_xml.hpp"

#include <cstring>
#include <expat.h>

namespace korvane::workbook_import {

std::string_view xml_local_name(std::string_view qualified) {
    const auto colon = qualified.rfind(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

const char* xml_attribute_value(const char** attrs, std::string_view local) {
    for (std::size_t i = 0; attrs && attrs[i]; i += 2)
        if (xml_local_name(attrs[i]) == local) return attrs[i + 1];
    return nullptr;
}

namespace {

struct ParseState {
    XML_Parser parser;
    XmlEventHandler* handler;
    std::size_t depth = 0;
    std::optional<Error> refusal;
};

void halt(ParseState& s, std::string why) {
    if (!s.refusal) s.refusal = Error(ErrorKind::InvalidInput, std::move(why));
    XML_StopParser(s.parser, XML_FALSE);
}

void XMLCALL on_start(void* ud, const XML_Char* name, const XML_Char** attrs) {
    auto& s = *static_cast<ParseState*>(ud);
    if (++s.depth > MAX_XML_DEPTH) return halt(s, fmt::format("elements nest deeper than {}", MAX_XML_DEPTH));
    s.handler->on_start(xml_local_name(name), attrs);
    if (s.handler->stopped()) XML_StopParser(s.parser, XML_FALSE);
}

void XMLCALL on_end(void* ud, const XML_Char* name) {
    auto& s = *static_cast<ParseState*>(ud);
    --s.depth;
    s.handler->on_end(xml_local_name(name));
    if (s.handler->stopped()) XML_StopParser(s.parser, XML_FALSE);
}

void XMLCALL on_text(void* ud, const XML_Char* text, int len) {
    auto& s = *static_cast<ParseState*>(ud);
    s.handler->on_text(std::string_view(text, static_cast<std::size_t>(len)));
    if (s.handler->stopped()) XML_StopParser(s.parser, XML_FALSE);
}

// Workbook parts never declare a document type; refusing one rules out entity expansion entirely.
void XMLCALL on_doctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    halt(*static_cast<ParseState*>(ud), "document type declarations are not accepted");
}

void XMLCALL on_entity_decl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                            const XML_Char*, const XML_Char*) {
    halt(*static_cast<ParseState*>(ud), "entity declarations are not accepted");
}

}  // namespace

Status parse_xml_entry(const ZipArchive& archive, std::string_view entry, XmlEventHandler& handler) {
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (!parser) return fail(ErrorKind::ResourceExhausted, "cannot create XML parser");
    ParseState state{parser, &handler};
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_text);
    XML_SetStartDoctypeDeclHandler(parser, on_doctype);
    XML_SetEntityDeclHandler(parser, on_entity_decl);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);

    std::optional<Error> parse_error;
    bool finished = false;
    auto where = [&] {
        return fmt::format("parsing {} in {} (line {})", entry, archive.path().string(),
                           XML_GetCurrentLineNumber(parser));
    };
    auto sink = [&](std::string_view chunk) {
        if (XML_Parse(parser, chunk.data(), static_cast<int>(chunk.size()), XML_FALSE) == XML_STATUS_OK) return true;
        if (!state.refusal && !handler.stopped())
            parse_error = Error(ErrorKind::InvalidInput, XML_ErrorString(XML_GetErrorCode(parser))).context(where());
        finished = true;
        return false;
    };
    Status read = archive.read_entry(entry, sink);
    if (read && !finished && XML_Parse(parser, nullptr, 0, XML_TRUE) != XML_STATUS_OK && !state.refusal &&
        !handler.stopped())
        parse_error = Error(ErrorKind::InvalidInput, XML_ErrorString(XML_GetErrorCode(parser))).context(where());
    Status out;
    if (!read) out = std::unexpected(read.error());
    else if (state.refusal) out = std::unexpected(std::move(*state.refusal).context(where()));
    else if (handler.error()) out = std::unexpected(*handler.error());
    else if (parse_error) out = std::unexpected(*parse_error);
    XML_ParserFree(parser);
    return out;
}

}  // namespace korvane::workbook_import
