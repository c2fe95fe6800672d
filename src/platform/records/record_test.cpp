#include "platform/records/record.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <string>

namespace korvane::platform::records::test {

struct ObjectRef {
    std::string bucket;
    std::string key;
};
KORVANE_RECORD(ObjectRef, "ObjectRef", refuse_unknown, field("bucket", &ObjectRef::bucket), field("key", &ObjectRef::key))

struct CopyObject {
    ObjectRef source;
    std::int64_t expected_revision = 0;
    std::optional<std::uint64_t> source_seq;
    std::optional<std::int64_t> folder_id;
    std::string name;
    std::string mutation_id;
};
KORVANE_RECORD(CopyObject, "CopyObject", refuse_unknown,
               field("source", &CopyObject::source),
               field("expected_revision", &CopyObject::expected_revision),
               field("source_seq", &CopyObject::source_seq),
               field("folder_id", &CopyObject::folder_id),
               field("name", &CopyObject::name),
               field("mutation_id", &CopyObject::mutation_id))

struct Empty {};
KORVANE_RECORD(Empty, "Empty", refuse_unknown)

struct AccessChange {
    std::string user;
    std::uint8_t level = 0;
};
KORVANE_RECORD(AccessChange, "AccessChange", skip_unknown, field("user", &AccessChange::user), field("level", &AccessChange::level))

struct Plan {
    std::vector<AccessChange> access_changes;
};
KORVANE_RECORD(Plan, "Plan", skip_unknown, field("access_changes", &Plan::access_changes))

enum class Align { left, center, right };
KORVANE_ENUM(Align, "Align", "left", "center", "right")

struct Widths {
    std::uint16_t a = 0;
    std::uint32_t b = 0;
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    std::int8_t c = 0;
    double ratio = 0;
    std::map<std::string, std::int32_t> caps;
    std::optional<Align> align;
    nlohmann::json extra;
    std::optional<Plan> plan;
    std::optional<Empty> empty;
};
KORVANE_RECORD(Widths, "Widths", skip_unknown,
               field("a", &Widths::a, defaulted),
               field("b", &Widths::b, default_value(7)),
               field("count", &Widths::count, defaulted, as_usize),
               field("bytes", &Widths::bytes, defaulted),
               field("c", &Widths::c, defaulted),
               field("ratio", &Widths::ratio, default_value(0.5)),
               field("caps", &Widths::caps, defaulted),
               field("align", &Widths::align),
               field("extra", &Widths::extra, defaulted),
               field("plan", &Widths::plan, skip_if_absent),
               field("empty", &Widths::empty, skip_if_absent))

std::string read_copy(std::string_view text) {
    auto r = read_json_record<CopyObject>(text);
    return r ? write_json_record(*r) : r.error().message();
}

std::string read_widths(std::string_view text) {
    auto r = read_json_record<Widths>(text);
    return r ? write_json_record(*r) : r.error().message();
}

constexpr const char* kSource = R"("source":{"bucket":"b","key":"k"})";

std::string copy_body(std::string_view rest) { return std::string("{") + kSource + std::string(rest) + "}"; }

TEST(RecordRead, CopyObjectMessages) {
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {"{}", "missing field `source` at line 1 column 2"},
        {copy_body(R"(,"expected_revision":1)"), "missing field `name` at line 1 column 57"},
        // A key differing only in case is unknown, reported before later members are looked at.
        {copy_body(R"(,"Name":"x","bogus")"),
         "Name: unknown field `Name`, expected one of `source`, `expected_revision`, `source_seq`, `folder_id`, `name`, "
         "`mutation_id` at line 1 column 41"},
        {copy_body(R"(,"name":"n","name":"n")"), "duplicate field `name` at line 1 column 52"},
        {copy_body(R"(,"name":"n","name" : 5)"), "duplicate field `name` at line 1 column 53"},
        {copy_body(R"(,"expected_revision":3.0)"), "expected_revision: invalid type: floating point `3.0`, expected i64 at line 1 column 58"},
        {copy_body(R"(,"expected_revision":1,"name":null)"), "name: invalid type: null, expected a string at line 1 column 68"},
        {copy_body(R"(,"source_seq":-1)"), "source_seq: invalid value: integer `-1`, expected u64 at line 1 column 50"},
        {copy_body(R"(,"source_seq":"1")"), "source_seq: invalid type: string \"1\", expected u64 at line 1 column 51"},
        {copy_body(R"(,"expected_revision":9223372036854775808)"),
         "expected_revision: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 74"},
        {copy_body(R"(,"expected_revision":[1])"), "expected_revision: invalid type: sequence, expected i64 at line 1 column 55"},
        {R"({"source":{"bucket":"b","Key":"k"}})", "source.Key: unknown field `Key`, expected `bucket` or `key` at line 1 column 29"},
        {R"({"source":"b"})", "source: invalid type: string \"b\", expected struct ObjectRef at line 1 column 13"},
        {R"("x")", "invalid type: string \"x\", expected struct CopyObject at line 1 column 3"},
        {R"(null)", "invalid type: null, expected struct CopyObject at line 1 column 4"},
        // Array form.
        {"[]", "invalid length 0, expected struct CopyObject with 6 elements at line 1 column 2"},
        {R"([{"bucket":"b","key":"k"},1])", "invalid length 2, expected struct CopyObject with 6 elements at line 1 column 28"},
        {R"([{"bucket":"b","key":"k"},1,null,null,"n","m",7])", "trailing characters at line 1 column 47"},
        {R"([{"bucket":"b","key":"k"},1,null,null,"n","m",])", "trailing comma at line 1 column 47"},
        {R"([{"bucket":"b","key":"k"},"1"])", "[1]: invalid type: string \"1\", expected i64 at line 1 column 29"},
        // Syntax inside the record.
        {copy_body(R"( "x":1)"), "?: expected `,` or `}` at line 1 column 36"},
        {copy_body(","), "?: trailing comma at line 1 column 36"},
        {copy_body(R"(,"name")"), "expected `:` at line 1 column 42"},
        {copy_body(R"(,"expected_revision":1,"name":"n","mutation_id":"m")") + " x", "trailing characters at line 1 column 88"},
        {R"({"source":{"bucket":"b","key":"k"})", "?: EOF while parsing an object at line 1 column 34"},
        {"{\n  \"source\": {\n    \"bucket\": 1\n  }\n}", "source.bucket: invalid type: integer `1`, expected a string at line 3 column 15"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_copy(c.text), c.want) << c.text;
}

TEST(RecordRead, PresenceRules) {
    // Optional fields: null and absence are the same.
    std::string full = copy_body(R"(,"expected_revision":3,"folder_id":null,"name":"n","mutation_id":"m")");
    std::string absent = copy_body(R"(,"expected_revision":3,"name":"n","mutation_id":"m")");
    EXPECT_EQ(read_copy(full), read_copy(absent));
    EXPECT_EQ(read_copy(absent),
              R"({"source":{"bucket":"b","key":"k"},"expected_revision":3,"source_seq":null,"folder_id":null,"name":"n","mutation_id":"m"})");
    // Defaults apply when absent; a defaulted field refuses null.
    EXPECT_EQ(read_widths("{}"), R"({"a":0,"b":7,"count":0,"bytes":0,"c":0,"ratio":0.5,"caps":{},"align":null,"extra":null})");
    EXPECT_EQ(read_widths(R"({"b":null})"), "b: invalid type: null, expected u32 at line 1 column 9");
    // Any JSON value takes null as a value.
    EXPECT_EQ(read_widths(R"({"extra":null,"ratio":2})"), R"({"a":0,"b":7,"count":0,"bytes":0,"c":0,"ratio":2.0,"caps":{},"align":null,"extra":null})");
    // Array form: fields with a default may be left off the end.
    EXPECT_EQ(read_widths("[1,2,3,4,5,6.5,{}]"), "invalid length 7, expected struct Widths with 11 elements at line 1 column 18");
    // `extra` has a default, `plan` (optional) has none: the array ends too early at `plan`.
    EXPECT_EQ(read_widths("[1,2,3,4,5,6.5,{},null]"), "invalid length 9, expected struct Widths with 11 elements at line 1 column 23");
    EXPECT_EQ(read_widths("[1,2,3,4,5,6.5,{},null,null,null,null]"),
              R"({"a":1,"b":2,"count":3,"bytes":4,"c":5,"ratio":6.5,"caps":{},"align":null,"extra":null})");
    EXPECT_EQ(read_json_record<Empty>("{}").has_value(), true);
    EXPECT_EQ(read_json_record<Empty>(R"({"x":1})").error().message(), "x: unknown field `x`, there are no fields at line 1 column 4");
}

TEST(RecordRead, ValueTypes) {
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {R"({"a":65536})", "a: invalid value: integer `65536`, expected u16 at line 1 column 10"},
        {R"({"b":4294967296})", "b: invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
        {R"({"count":-1})", "count: invalid value: integer `-1`, expected usize at line 1 column 11"},
        {R"({"count":1.5})", "count: invalid type: floating point `1.5`, expected usize at line 1 column 12"},
        {R"({"bytes":1.0})", "bytes: invalid type: floating point `1.0`, expected u64 at line 1 column 12"},
        {R"({"c":-129})", "c: invalid value: integer `-129`, expected i8 at line 1 column 9"},
        {R"({"ratio":"1"})", "ratio: invalid type: string \"1\", expected f64 at line 1 column 12"},
        {R"({"ratio":true})", "ratio: invalid type: boolean `true`, expected f64 at line 1 column 13"},
        {R"({"caps":[]})", "caps: invalid type: sequence, expected a map at line 1 column 8"},
        {R"({"caps":{"x":1,"y":1e3}})", "caps.y: invalid type: floating point `1000.0`, expected i32 at line 1 column 22"},
        {R"({"align":"Center"})", "align.Center: unknown variant `Center`, expected one of `left`, `center`, `right` at line 1 column 17"},
        {R"({"align":1})", "align: expected value at line 1 column 10"},
        {R"({"align":{"middle":null}})", "align.middle: unknown variant `middle`, expected one of `left`, `center`, `right` at line 1 column 18"},
        {R"({"align":{"left":1}})", "align.left: invalid type: integer `1`, expected unit at line 1 column 18"},
        {R"({"align":{"left":null,"right":null}})", "align: expected value at line 1 column 21"},
        {R"({"align":{}})", "align.?: expected value at line 1 column 11"},
        {R"({"plan":{"access_changes":[{"user":"u","level":1},{"user":"v","level":300}]}})",
         "plan.access_changes[1].level: invalid value: integer `300`, expected u8 at line 1 column 73"},
        {R"({"extra":{"a":[1,}})", "extra.a[1]: expected value at line 1 column 18"},
        {R"({"unknown":{"a":[1,2}})", "unknown: expected `,` or `]` at line 1 column 21"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_widths(c.text), c.want) << c.text;

    auto ok = read_json_record<Widths>(
        R"({"caps":{"x":1,"x":2},"align":{"right":null},"extra":{"z":1,"a":[1.5,"s"]},"plan":{"access_changes":[]},"junk":[{"deep":[]}]})");
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(ok->caps.at("x"), 2);
    EXPECT_EQ(ok->align, Align::right);
    EXPECT_EQ(json::to_text(ok->extra), R"({"a":[1.5,"s"],"z":1})");
}

struct Weights {
    std::map<Align, double> by_align;
};
KORVANE_RECORD(Weights, "Weights", skip_unknown, field("by_align", &Weights::by_align))

TEST(RecordRead, ObjectsKeyedByNames) {
    auto w = read_json_record<Weights>(R"({"by_align":{"right":1,"left":0.5,"right":2}})");
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(write_json_record(*w), R"({"by_align":{"left":0.5,"right":2.0}})");
    EXPECT_EQ(read_json_record<Weights>(R"({"by_align":{"up":1}})").error().message(),
              "by_align.up: unknown variant `up`, expected one of `left`, `center`, `right` at line 1 column 17");
}

TEST(RecordRead, PathOfNestedFailures) {
    // The path names the keys outward in, with positions of array elements.
    auto r = read_json_detailed<Plan>(R"({"access_changes":[{"user":"u","level":1},{"user":5}]})");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().path, "access_changes[1].user");
    EXPECT_EQ(r.error().category, ErrorClass::data);
    auto syntax = read_json_detailed<Plan>(R"({"access_changes":[{"user":"u"]})");
    ASSERT_FALSE(syntax.has_value());
    EXPECT_EQ(syntax.error().category, ErrorClass::syntax);
    auto eof = read_json_detailed<Plan>(R"({"access_changes":[)");
    ASSERT_FALSE(eof.has_value());
    EXPECT_EQ(eof.error().category, ErrorClass::eof);
    EXPECT_EQ(eof.error().text(), "access_changes: EOF while parsing a list at line 1 column 19");
}

TEST(RecordRead, NestingLimit) {
    auto nested = [](int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); };
    // The record is level 1: 126 arrays inside it reach level 127.
    EXPECT_TRUE(read_json_record<Widths>(R"({"extra":)" + nested(126) + "}").has_value());
    std::string path = "extra";
    for (int i = 0; i < 126; ++i) path += "[0]";
    EXPECT_EQ(read_widths(R"({"extra":)" + nested(127) + "}"), path + ": recursion limit exceeded at line 1 column 136");
    // A skipped value counts like a read one.
    EXPECT_EQ(read_widths(R"({"skipped":)" + nested(127) + "}"), "skipped: recursion limit exceeded at line 1 column 138");
}

// An unknown field's value is refused where a known field's value would be, with the same message.
TEST(RecordRead, SkippedValuesPassTheReadersChecks) {
    struct Case {
        std::string value;
        std::string message;  // after "<key>: "
    } cases[] = {
        {"\"a\xff\"", "invalid unicode code point"},
        {"\"\xc0\xaf\"", "invalid unicode code point"},       // overlong
        {"\"\xed\xa0\x80\"", "invalid unicode code point"},   // encoded surrogate
        {R"("\ud800")", "unexpected end of hex escape"},
        {R"("\udc00")", "lone leading surrogate in hex escape"},
        {R"(["\ud800x"])", "unexpected end of hex escape"},
        {"1e400", "number out of range"},
        {R"({"a":[-1e999]})", "number out of range"},
    };
    for (const auto& c : cases) {
        const std::string known = read_widths(R"({"extra":)" + c.value + "}");
        const std::string unknown = read_widths(R"({"skipped":)" + c.value + "}");
        // The known field's path goes into the value; the skipped one stays at its key.
        EXPECT_TRUE(known.starts_with("extra") && known.find(": " + c.message + " at line 1") != std::string::npos)
            << c.value << " -> " << known;
        EXPECT_TRUE(unknown.starts_with("skipped: " + c.message + " at line 1")) << c.value << " -> " << unknown;
    }
}

TEST(RecordRead, TrailingTextOfRequestBodies) {
    std::string body = copy_body(R"(,"expected_revision":1,"name":"n","mutation_id":"m")");
    EXPECT_FALSE(read_json_record<CopyObject>(body + "garbage").has_value());
    EXPECT_TRUE(read_json_record<CopyObject>(body + "garbage", ReadOptions{.ignore_trailing = true}).has_value());
}

// ---------------------------------------------------------------------------------------------
// Tagged unions

struct Factors {
    std::map<std::string, std::int16_t> factors;
};
KORVANE_RECORD(Factors, "Dimension::Factors", refuse_unknown, field("factors", &Factors::factors))
struct Unknown {};
KORVANE_RECORD(Unknown, "Dimension::Unknown", skip_unknown)

struct Dimension : std::variant<Unknown, Factors> {
    using variant::variant;
};
KORVANE_UNION(Dimension, "Dimension", internally_tagged("kind"), "unknown", "factors")

struct Point {
    std::int64_t x = 0;
    std::int64_t y = 0;
};
KORVANE_RECORD(Point, "Shape::Point", skip_unknown, field("x", &Point::x), field("y", &Point::y))

using Shape = std::variant<std::monostate, std::string, Point>;
KORVANE_UNION(Shape, "Shape", externally_tagged, "none", "label", "point")

struct Holder {
    std::optional<Dimension> dimension;
    std::vector<Shape> shapes;
};
KORVANE_RECORD(Holder, "Holder", skip_unknown, field("dimension", &Holder::dimension, skip_if_absent), field("shapes", &Holder::shapes, defaulted))

std::string read_holder(std::string_view text) {
    auto r = read_json_record<Holder>(text);
    return r ? write_json_record(*r) : r.error().message();
}

TEST(Unions, InternallyTagged) {
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {R"({"dimension":{"kind":"unknown","anything":[1]}})", R"({"dimension":{"kind":"unknown"},"shapes":[]})"},
        {R"({"dimension":{"factors":{"b":-1,"a":2},"kind":"factors"}})", R"({"dimension":{"kind":"factors","factors":{"a":2,"b":-1}},"shapes":[]})"},
        {R"({"dimension":["factors",{"m":1}]})", R"({"dimension":{"kind":"factors","factors":{"m":1}},"shapes":[]})"},
        {R"({"dimension":{"kind":"cubic"}})", "dimension.kind: unknown variant `cubic`, expected `unknown` or `factors` at line 1 column 28"},
        {R"({"dimension":{"kind":0}})", R"({"dimension":{"kind":"unknown"},"shapes":[]})"},
        {R"({"dimension":{"kind":5}})", "dimension.kind: invalid value: integer `5`, expected variant index 0 <= i < 2 at line 1 column 22"},
        {R"({"dimension":{"kind":true}})", "dimension.kind: invalid type: boolean `true`, expected variant identifier at line 1 column 25"},
        {R"({"dimension":{"factors":{}}})", "dimension: missing field `kind` at line 1 column 27"},
        {R"({"dimension":{"kind":"unknown","kind":"unknown"}})", "dimension: duplicate field `kind` at line 1 column 37"},
        {R"({"dimension":{"kind":"factors"}})", "dimension: missing field `factors` at line 1 column 31"},
        {R"({"dimension":{"kind":"factors","factors":{"m":1.5}}})", "dimension: invalid type: floating point `1.5`, expected i16 at line 1 column 51"},
        {R"({"dimension":{"kind":"factors","factors":{},"x":1}})",
         "dimension: unknown field `x`, expected `factors` at line 1 column 50"},
        {R"({"dimension":"factors"})", "dimension: invalid type: string \"factors\", expected internally tagged enum Dimension at line 1 column 22"},
        {R"({"dimension":[]})", "dimension: invalid length 0, expected internally tagged enum Dimension at line 1 column 15"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_holder(c.text), c.want) << c.text;
    // The tagged value becomes a plain value with its keys sorted.
    Holder h;
    h.dimension = Dimension(Factors{{{"z", 1}, {"a", -2}}});
    EXPECT_EQ(json::to_text(record_to_value(h)), R"({"dimension":{"factors":{"a":-2,"z":1},"kind":"factors"},"shapes":[]})");
}

TEST(Unions, ExternallyTagged) {
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {R"({"shapes":["none",{"none":null},{"label":"x"},{"point":{"x":1,"y":2}},{"point":[3,4]}]})",
         R"({"shapes":["none","none",{"label":"x"},{"point":{"x":1,"y":2}},{"point":{"x":3,"y":4}}]})"},
        {R"({"shapes":["label"]})", "shapes[0].label: invalid type: unit variant, expected newtype variant at line 1 column 18"},
        {R"({"shapes":["point"]})", "shapes[0].point: invalid type: unit variant, expected struct variant at line 1 column 18"},
        {R"({"shapes":[{"point":{"x":1}}]})", "shapes[0].point: missing field `y` at line 1 column 27"},
        {R"({"shapes":[{"point":[1]}]})", "shapes[0].point: invalid length 1, expected struct variant Shape::Point with 2 elements at line 1 column 23"},
        {R"({"shapes":[{"point":"p"}]})", "shapes[0].point: invalid type: string \"p\", expected struct variant Shape::Point at line 1 column 23"},
        {R"({"shapes":[{"circle":1}]})", "shapes[0].circle: unknown variant `circle`, expected one of `none`, `label`, `point` at line 1 column 20"},
        {R"({"shapes":[{"label":"x","point":1}]})", "shapes[0]: expected value at line 1 column 23"},
        {R"({"shapes":[3]})", "shapes[0]: expected value at line 1 column 12"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_holder(c.text), c.want) << c.text;
}

// ---------------------------------------------------------------------------------------------
// Custom scalar values

struct Size {
    std::uint64_t bytes = 0;
};
Result<Size> read_size(const Scalar& s) {
    if (s.is_integer() && s.n.kind == Number::Kind::u64) return Size{s.n.u};
    if (s.is_string() && s.s == "16 MiB") return Size{16u << 20};
    return fail("invalid size");
}
nlohmann::json write_size(const Size& s) { return s.bytes; }
KORVANE_SCALAR(Size, "a byte size", read_size, write_size)

struct Limits {
    Size max_body;
    std::optional<Size> spill;
};
KORVANE_RECORD(Limits, "Limits", refuse_unknown, field("max_body", &Limits::max_body, default_value(Size{1024})), field("spill", &Limits::spill))

TEST(Scalars, OwnReaderAndMessages) {
    auto ok = read_json_record<Limits>(R"({"max_body":"16 MiB","spill":5})");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->max_body.bytes, 16u << 20);
    EXPECT_EQ(write_json_record(*ok), R"({"max_body":16777216,"spill":5})");
    EXPECT_EQ(read_json_record<Limits>(R"({"max_body":"lots"})").error().message(), "max_body: invalid size at line 1 column 18");
    EXPECT_EQ(read_json_record<Limits>(R"({"max_body":null})").error().message(),
              "max_body: invalid type: null, expected a byte size at line 1 column 16");
    EXPECT_EQ(read_json_record<Limits>(R"({"max_body":[1]})").error().message(),
              "max_body: invalid type: sequence, expected a byte size at line 1 column 13");
    EXPECT_EQ(read_json_record<Limits>(R"({"max_body":{}})").error().message(),
              "max_body: invalid type: map, expected a byte size at line 1 column 14");
}

// ---------------------------------------------------------------------------------------------
// Writers

TEST(RecordWrite, OrderNullsAndSkips) {
    Widths w;
    w.ratio = 1e16;
    w.align = Align::center;
    w.caps = {{"b", 1}, {"a", 2}};
    w.plan = Plan{{{"u", 3}}};
    EXPECT_EQ(write_json_record(w),
              R"({"a":0,"b":0,"count":0,"bytes":0,"c":0,"ratio":1e16,"caps":{"a":2,"b":1},"align":"center","extra":null,)"
              R"("plan":{"access_changes":[{"user":"u","level":3}]}})");
    EXPECT_EQ(json::to_text(record_to_value(w)),
              R"({"a":0,"align":"center","b":0,"bytes":0,"c":0,"caps":{"a":2,"b":1},"count":0,"extra":null,)"
              R"("plan":{"access_changes":[{"level":3,"user":"u"}]},"ratio":1e16})");
    ObjectRef ref{"b", "k"};
    EXPECT_EQ(write_json_record_pretty(ref), "{\n  \"bucket\": \"b\",\n  \"key\": \"k\"\n}");
    // What is written reads back the same.
    auto back = read_json_record<Widths>(write_json_record(w));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(write_json_record(*back), write_json_record(w));
}

// ---------------------------------------------------------------------------------------------
// Buffered values

TEST(BufferedRead, MessagesWithoutPosition) {
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {R"({"bucket":"b","key":"k"})", R"({"bucket":"b","key":"k"})"},
        {R"({"bucket":"b"})", "missing field `key`"},
        {R"({"bucket":"b","key":1})", "invalid type: integer `1`, expected a string"},
        {R"(["b","k","x"])", "invalid length 3, expected 2 elements in sequence"},
        {R"(["b"])", "invalid length 1, expected struct ObjectRef with 2 elements"},
        {R"(7)", "invalid type: integer `7`, expected struct ObjectRef"},
        {R"({"bucket":"b","key":"k","x":null})", "unknown field `x`, expected `bucket` or `key`"},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.text);
        ASSERT_TRUE(v.has_value());
        auto r = read_value_record<ObjectRef>(*v);
        EXPECT_EQ(r ? write_json_record(*r) : r.error().message(), c.want) << c.text;
    }
    auto e = json::parse(R"({"align":5})");
    EXPECT_EQ(read_value_record<Widths>(*e).error().message(), "invalid type: integer `5`, expected string or map");
    e = json::parse(R"({"align":{"left":null,"right":null}})");
    EXPECT_EQ(read_value_record<Widths>(*e).error().message(), "invalid value: map, expected map with a single key");
}

// ---------------------------------------------------------------------------------------------
// TOML

struct Flow {
    std::uint64_t max_rows = 0;
    std::optional<std::string> name;
    std::vector<std::string> tags;
    std::map<std::string, std::int64_t> limits;
    double ratio = 0;
    std::optional<Align> align;
    Size spill;
};
KORVANE_RECORD(Flow, "FlowConfig", refuse_unknown,
               field("max_rows", &Flow::max_rows, default_value(10)),
               field("name", &Flow::name),
               field("tags", &Flow::tags, defaulted),
               field("limits", &Flow::limits, defaulted),
               field("ratio", &Flow::ratio, default_value(0.5)),
               field("align", &Flow::align),
               field("spill", &Flow::spill, defaulted))

struct Required {
    std::string path;
};
KORVANE_RECORD(Required, "Required", skip_unknown, field("path", &Required::path))

struct Root {
    std::optional<Flow> flow;
    std::optional<Required> store;
};
KORVANE_RECORD(Root, "AppConfig", skip_unknown, field("flow", &Root::flow), field("store", &Root::store))

std::string read_root(std::string_view text) {
    auto r = parse_toml_record<Root>(text);
    return r ? write_json_record(*r) : r.error().message();
}

std::string frame(int line, int column, std::string_view source_line, std::string_view message) {
    return "TOML parse error at line " + std::to_string(line) + ", column " + std::to_string(column) + "\n  |\n" + std::to_string(line) +
           " | " + std::string(source_line) + "\n  |" + std::string(static_cast<std::size_t>(column), ' ') + "^\n" + std::string(message) + "\n";
}

TEST(TomlRead, SectionsAndMessages) {
    EXPECT_EQ(read_root("other = 1\n[flow]\nmax_rows = 5\nname = \"n\"\ntags = [\"a\"]\nlimits = { a = -1 }\nratio = 2\nalign = \"left\"\n"),
              R"({"flow":{"max_rows":5,"name":"n","tags":["a"],"limits":{"a":-1},"ratio":2.0,"align":"left","spill":0},"store":null})");
    EXPECT_EQ(read_root(""), R"({"flow":null,"store":null})");
    EXPECT_EQ(read_root("[flow]\n"), R"({"flow":{"max_rows":10,"name":null,"tags":[],"limits":{},"ratio":0.5,"align":null,"spill":0},"store":null})");
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {"flow = 3\n", frame(1, 8, "flow = 3", "invalid type: integer `3`, expected struct FlowConfig")},
        {"[flow]\nmax_rows = -1\n", frame(2, 12, "max_rows = -1", "invalid value: integer `-1`, expected u64")},
        {"[flow]\nmax_rows = 1.0\n", frame(2, 12, "max_rows = 1.0", "invalid type: floating point `1.0`, expected u64")},
        {"[flow]\nratio = \"x\"\n", frame(2, 9, "ratio = \"x\"", "invalid type: string \"x\", expected f64")},
        {"[flow]\nname = true\n", frame(2, 8, "name = true", "invalid type: boolean `true`, expected a string")},
        {"[flow]\ntags = [[1]]\n", frame(2, 9, "tags = [[1]]", "invalid type: sequence, expected a string")},
        {"[flow]\ntags = {}\n", frame(2, 8, "tags = {}", "invalid type: map, expected a sequence")},
        {"[flow]\nname = 1979-05-27\n", frame(2, 8, "name = 1979-05-27", "invalid type: a datetime, expected a string")},
        {"[flow]\nzeta = 1\nbogus = 2\n",
         frame(2, 1, "zeta = 1", "unknown field `zeta`, expected one of `max_rows`, `name`, `tags`, `limits`, `ratio`, `align`, `spill`")},
        {"[flow]\nalign = \"Left\"\n", frame(2, 9, "align = \"Left\"", "unknown variant `Left`, expected one of `left`, `center`, `right`")},
        {"[flow]\nspill = \"huge\"\n", frame(2, 9, "spill = \"huge\"", "invalid size")},
        {"[store]\nother = 1\n", frame(1, 1, "[store]", "missing field `path`")},
        {"[flow]\nmax_rows = inf\n", frame(2, 12, "max_rows = inf", "invalid type: floating point `inf`, expected u64")},
        {"[flow]\nmax_rows = 1e16\n", frame(2, 12, "max_rows = 1e16", "invalid type: floating point `10000000000000000.0`, expected u64")},
        {"x = \n", frame(1, 5, "x = ", "Error while parsing key-value pair: expected value, saw '\\n'")},
    };
    for (const auto& c : cases) EXPECT_EQ(read_root(c.text), c.want) << c.text;
}

// toml++ reaches undefined behaviour on such bytes, so they are refused before it sees them.
TEST(TomlRead, NonAsciiOutsideStringsAndCommentsIsRefusedWithItsPosition) {
    const std::string msg = "unexpected non-ASCII character outside a string or comment";
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {"a = 1 é\n", frame(1, 7, "a = 1 é", msg)},
        {"é", frame(1, 1, "é", msg)},
        {"a = \"é\" é\n", frame(1, 9, "a = \"é\" é", msg)},
        {"a = \"x\\\" é\" é\n", frame(1, 13, "a = \"x\\\" é\" é", msg)},
        {"s = \"\"\"\né \"\" \"\"\"\"\"\nb = é\n", frame(3, 5, "b = é", msg)},
        {"s = '''\né ''''\n[é]\n", frame(3, 2, "[é]", msg)},
        {"# é\nx = 1 # é\né = 2\n", frame(3, 1, "é = 2", msg)},
    };
    for (const auto& c : cases) EXPECT_EQ(read_root(c.text), c.want) << c.text;
    const std::string accepted[] = {
        "# é\nt = 'é' # é\n",
        "\"é\" = \"\\\"é\"\n",
        "s = \"\"\"\né \\\"\"\" é\n\"\"\"\nl = '''é\n'''\n",
    };
    for (const auto& text : accepted) EXPECT_EQ(read_root(text), R"({"flow":null,"store":null})") << text;
}

TEST(TomlRead, WideLineNumbersAndSections) {
    std::string text(9, '\n');
    text += "[flow]\nmax_rows = \"x\"\n";
    EXPECT_EQ(read_root(text), "TOML parse error at line 11, column 12\n   |\n11 | max_rows = \"x\"\n   |            ^\n"
                               "invalid type: string \"x\", expected u64\n");
    auto table = toml::parse("[flow]\nmax_rows = 3\n");
    auto flow = read_toml_section<Flow>(table, "flow", "[flow]\nmax_rows = 3\n");
    ASSERT_TRUE(flow.has_value());
    ASSERT_TRUE(flow->has_value());
    EXPECT_EQ((*flow)->max_rows, 3u);
    auto none = read_toml_section<Flow>(table, "absent", "");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    auto root = read_toml_record<Root>(table, "[flow]\nmax_rows = 3\n");
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->flow->max_rows, 3u);
}

}  // namespace korvane::platform::records::test
