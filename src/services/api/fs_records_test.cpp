#include "services/api/fs_records.hpp"

#include <gtest/gtest.h>

namespace korvane::api {
namespace {

namespace records = platform::records;

TEST(FsRecords, MembersInOrderAndNeverLeftOut) {
    EXPECT_EQ(records::write_json_record(FsUploadResp{"/d/a.csv", "/d", "a.csv", 12}),
              R"({"path":"/d/a.csv","dir":"/d","name":"a.csv","size":12})");
    EXPECT_EQ(records::write_json_record(SchemaFingerprint{"csv", 0, "0123456789ab", {}}),
              R"({"kind":"csv","columns":0,"signature":"0123456789ab","column_names":[]})");
}

}  // namespace
}  // namespace korvane::api
