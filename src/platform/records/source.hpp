#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace korvane::platform::records {

using json::ErrorClass;
using json::Number;
using ReadError = json::ParseError;
template <class T>
using ReadResult = std::expected<T, ReadError>;

// A buffered value: key order and repeated keys are kept, as an internally tagged union needs.
// Nodes read from TOML carry their source position (line 0: none).
struct Member;
struct Content {
    enum class Kind : std::uint8_t { null, boolean, number, string, array, object, datetime };
    Kind kind = Kind::null;
    bool b = false;
    Number n;
    std::string s;  // string, or a datetime's text
    std::vector<Content> items;
    std::vector<Member> members;
    std::uint32_t line = 0, column = 0;
};
struct Member {
    std::string key;
    Content value;
    std::uint32_t line = 0, column = 0;  // of the key
};

Content content_from_value(const json::Value& v);
json::Value content_to_value(const Content& c);

using Token = Content::Kind;

// How found values are named in messages: JSON readers write null and floats as 1e16,
// the TOML reader floats as 10000000000000000.0.
enum class Flavor : std::uint8_t { json, toml };

// Reading hints carried from a field declaration to its value reader.
struct Hints {
    bool usize = false;  // unsigned 64-bit values are named "usize" in messages, not "u64"
};

// The pull interface every value reader works on: JSON text read in one pass, or a buffered tree.
// Errors carry the path of the value being read where the source tracks paths (JSON text).
class Source {
public:
    virtual ~Source() = default;

    virtual Flavor flavor() const = 0;
    // Kind of the value at the cursor; JSON text fails here on EOF or a byte that starts no value.
    virtual ReadResult<Token> peek() = 0;
    virtual ReadResult<void> take_null() = 0;
    virtual ReadResult<bool> take_bool() = 0;
    virtual ReadResult<Number> take_number() = 0;
    // A string, or a datetime's text.
    virtual ReadResult<std::string> take_string() = 0;

    // "invalid type: {found}, expected {expected}" for the value at the cursor, as a reader of one
    // specific kind reports it (a scalar is consumed, an array or object is not entered).
    virtual ReadError invalid_type(std::string_view expected) = 0;
    // The same as a reader that accepts any kind reports it (an array or object is entered first).
    virtual ReadError invalid_type_any(std::string_view expected) = 0;
    // A failure about the value just taken.
    virtual ReadError value_error(std::string message, ErrorClass c = ErrorClass::data) = 0;
    // A failure about the current key of an object (unknown, repeated).
    virtual ReadError member_error(std::string message) = 0;
    // A failure about the open array or object (missing field, too few elements).
    virtual ReadError container_error(std::string message) = 0;
    // Ends the open container after a failure inside it and gives the failure its position.
    virtual void close_after_error(ReadError& e, bool array) = 0;
    // Takes over a failure of a nested read of buffered content: path and position of the cursor.
    virtual void adopt(ReadError& e) = 0;

    virtual ReadResult<void> begin_array() = 0;
    virtual ReadResult<bool> next_element() = 0;
    virtual ReadResult<void> end_array() = 0;
    virtual ReadResult<void> begin_object() = 0;
    virtual ReadResult<bool> next_key(std::string& key) = 0;
    virtual ReadResult<void> member_value() = 0;
    virtual ReadResult<void> end_object() = 0;
    virtual ReadResult<void> skip() = 0;

    // The object form of an enumeration, {"name": value}: opens it, reads the name, closes it.
    virtual ReadResult<void> begin_variant_object() = 0;
    virtual ReadResult<std::string> variant_key() = 0;
    virtual ReadResult<void> end_variant_object() = 0;
    // The failure for a value that is neither a name nor an object where an enumeration is read.
    virtual ReadError bad_enum_value() = 0;
    // The value at the cursor, buffered (a tree keeps its source positions).
    virtual ReadResult<Content> take_buffered() = 0;
    // Source position of the current key, where known.
    virtual void key_position(std::uint32_t& line, std::uint32_t& column) const = 0;

    // Text of a found number in this source's messages ("integer `5`", "floating point `1.5`").
    std::string describe(const Number& n) const;

    void push_key(std::string_view k) {
        if (track_path_) path_.push_back({std::string(k), false});
    }
    void push_index(std::size_t i) {
        if (track_path_) path_.push_back({std::to_string(i), true});
    }
    void pop() {
        if (track_path_) path_.pop_back();
    }
    std::string path_text() const;

protected:
    explicit Source(bool track_path) : track_path_(track_path) {}

    struct Segment {
        std::string text;
        bool index;
    };
    bool track_path_;
    std::vector<Segment> path_;
};

// Reads a generic value / a buffered value at the cursor of any source.
ReadResult<json::Value> take_any(Source& s);
ReadResult<Content> take_content(Source& s);

// JSON text read in one pass.
class TextSource final : public Source {
public:
    explicit TextSource(std::string_view text) : Source(true), sc_(text) {}

    json::Scanner& scanner() { return sc_; }

    Flavor flavor() const override { return Flavor::json; }
    ReadResult<Token> peek() override;
    ReadResult<void> take_null() override;
    ReadResult<bool> take_bool() override;
    ReadResult<Number> take_number() override;
    ReadResult<std::string> take_string() override;
    ReadError invalid_type(std::string_view expected) override;
    ReadError invalid_type_any(std::string_view expected) override;
    ReadError value_error(std::string message, ErrorClass c) override;
    ReadError member_error(std::string message) override;
    ReadError container_error(std::string message) override;
    void close_after_error(ReadError& e, bool array) override;
    void adopt(ReadError& e) override;
    ReadResult<void> begin_array() override;
    ReadResult<bool> next_element() override;
    ReadResult<void> end_array() override;
    ReadResult<void> begin_object() override;
    ReadResult<bool> next_key(std::string& key) override;
    ReadResult<void> member_value() override;
    ReadResult<void> end_object() override;
    ReadResult<void> skip() override;
    ReadResult<void> begin_variant_object() override { return begin_object(); }
    ReadResult<std::string> variant_key() override;
    ReadResult<void> end_variant_object() override;
    ReadError bad_enum_value() override;
    ReadResult<Content> take_buffered() override { return take_content(*this); }
    void key_position(std::uint32_t& line, std::uint32_t& column) const override { line = column = 0; }

private:
    ReadError with_path(ReadError e) const;
    ReadError with_unknown_key(ReadError e);
    ReadResult<std::string> found_scalar();

    json::Scanner sc_;
    std::vector<bool> first_;
};

// A buffered tree: JSON content (no positions, no paths) or TOML (positions of nodes and keys).
class TreeSource final : public Source {
public:
    TreeSource(const Content& root, Flavor flavor) : Source(false), flavor_(flavor), cur_(&root), last_(&root) {}

    Flavor flavor() const override { return flavor_; }
    ReadResult<Token> peek() override;
    ReadResult<void> take_null() override;
    ReadResult<bool> take_bool() override;
    ReadResult<Number> take_number() override;
    ReadResult<std::string> take_string() override;
    ReadError invalid_type(std::string_view expected) override;
    ReadError invalid_type_any(std::string_view expected) override { return invalid_type(expected); }
    ReadError value_error(std::string message, ErrorClass c) override;
    ReadError member_error(std::string message) override;
    ReadError container_error(std::string message) override;
    void close_after_error(ReadError&, bool) override {}
    void adopt(ReadError&) override {}
    ReadResult<void> begin_array() override;
    ReadResult<bool> next_element() override;
    ReadResult<void> end_array() override;
    ReadResult<void> begin_object() override;
    ReadResult<bool> next_key(std::string& key) override;
    ReadResult<void> member_value() override { return {}; }
    ReadResult<void> end_object() override;
    ReadResult<void> skip() override;
    ReadResult<void> begin_variant_object() override;
    ReadResult<std::string> variant_key() override;
    ReadResult<void> end_variant_object() override { return end_object(); }
    ReadError bad_enum_value() override;
    ReadResult<Content> take_buffered() override { return take(); }
    void key_position(std::uint32_t& line, std::uint32_t& column) const override {
        line = member_ ? member_->line : 0;
        column = member_ ? member_->column : 0;
    }

private:
    ReadError at(std::string message, std::uint32_t line, std::uint32_t column, ErrorClass c = ErrorClass::data) const;
    const Content& take();

    Flavor flavor_;
    const Content* cur_;
    const Content* last_;
    const Member* member_ = nullptr;
    struct Frame {
        const Content* node;
        std::size_t index;
    };
    std::vector<Frame> frames_;
};

// Describes a found value for "invalid type" messages.
std::string describe_found(const Content& c, Flavor f);

}  // namespace korvane::platform::records
