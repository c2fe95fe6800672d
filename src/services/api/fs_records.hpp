// The JSON forms shared by the file-system endpoints: the answer to an upload and the schema
// fingerprint that groups scanned files of the same shape. Every member is always written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/records/record.hpp"

namespace korvane::api {

struct FsUploadResp {
    std::string path;
    std::string dir;
    std::string name;
    std::uint64_t size = 0;
};
KORVANE_RECORD(FsUploadResp, "FsUploadResp", refuse_unknown, field("path", &FsUploadResp::path),
               field("dir", &FsUploadResp::dir), field("name", &FsUploadResp::name),
               field("size", &FsUploadResp::size))

struct SchemaFingerprint {
    std::string kind;
    std::uint64_t columns = 0;
    std::string signature;
    std::vector<std::string> column_names;  // at most 12, as a hint
};
KORVANE_RECORD(SchemaFingerprint, "SchemaFingerprint", refuse_unknown, field("kind", &SchemaFingerprint::kind),
               field("columns", &SchemaFingerprint::columns), field("signature", &SchemaFingerprint::signature),
               field("column_names", &SchemaFingerprint::column_names))

}  // namespace korvane::api
