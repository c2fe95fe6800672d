#pragma once

#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace korvane::platform::records {

// Where a record writer puts its output: JSON text (members in declaration order) or an
// in-memory value (whose objects keep their keys in ascending byte order).
class Sink {
public:
    virtual ~Sink() = default;
    virtual void begin_object() = 0;
    virtual void end_object() = 0;
    virtual void key(std::string_view k) = 0;
    virtual void begin_array() = 0;
    virtual void end_array() = 0;
    virtual void null() = 0;
    virtual void boolean(bool b) = 0;
    virtual void integer(std::int64_t v) = 0;
    virtual void unsigned_integer(std::uint64_t v) = 0;
    virtual void number(double v) = 0;
    virtual void string(std::string_view s) = 0;
    virtual void value(const json::Value& v) = 0;
};

class TextSink final : public Sink {
public:
    explicit TextSink(bool pretty = false) : w_(pretty) {}
    std::string take() { return w_.take(); }

    void begin_object() override { w_.begin_object(); }
    void end_object() override { w_.end_object(); }
    void key(std::string_view k) override { w_.key(k); }
    void begin_array() override { w_.begin_array(); }
    void end_array() override { w_.end_array(); }
    void null() override { w_.null(); }
    void boolean(bool b) override { w_.boolean(b); }
    void integer(std::int64_t v) override { w_.integer(v); }
    void unsigned_integer(std::uint64_t v) override { w_.unsigned_integer(v); }
    void number(double v) override { w_.number(v); }
    void string(std::string_view s) override { w_.string(s); }
    void value(const json::Value& v) override { w_.value(v); }

private:
    json::Writer w_;
};

class ValueSink final : public Sink {
public:
    json::Value take() { return std::move(root_); }

    void begin_object() override { open(json::Value::object()); }
    void end_object() override { stack_.pop_back(); }
    void key(std::string_view k) override { key_ = std::string(k); }
    void begin_array() override { open(json::Value::array()); }
    void end_array() override { stack_.pop_back(); }
    void null() override { put(nullptr); }
    void boolean(bool b) override { put(b); }
    void integer(std::int64_t v) override { put(v); }
    void unsigned_integer(std::uint64_t v) override { put(v); }
    // Non-finite numbers have no JSON form.
    void number(double v) override { put(std::isfinite(v) ? json::Value(v) : json::Value(nullptr)); }
    void string(std::string_view s) override { put(std::string(s)); }
    void value(const json::Value& v) override { put(v); }

private:
    json::Value& put(json::Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return root_;
        }
        json::Value& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return top.back();
        }
        json::Value& slot = top[key_];
        slot = std::move(v);
        return slot;
    }
    void open(json::Value v) { stack_.push_back(&put(std::move(v))); }

    json::Value root_;
    std::vector<json::Value*> stack_;
    std::string key_;
};

}  // namespace korvane::platform::records
