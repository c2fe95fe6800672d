// Column dictionary binding record and dictionary key tokens.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/error.hpp"
#include "platform/records/record.hpp"

namespace korvane::browse {

namespace json = platform::json;

enum class ReferenceCatalogKeyKind { text, whole_number, number };
KORVANE_ENUM(ReferenceCatalogKeyKind, "ReferenceCatalogKeyKind", "text", "whole_number", "number")
enum class DictionaryNullPolicy { allow, reject };
KORVANE_ENUM(DictionaryNullPolicy, "DictionaryNullPolicy", "allow", "reject")
enum class DictionaryDisplayMode { label, key, key_and_label };
KORVANE_ENUM(DictionaryDisplayMode, "DictionaryDisplayMode", "label", "key", "key_and_label")
enum class DictionaryListDuplicates { reject, allow };
KORVANE_ENUM(DictionaryListDuplicates, "DictionaryListDuplicates", "reject", "allow")

struct DictionaryBinding {
    std::string binding_id;
    std::int64_t catalog_id = 0;
    std::uint64_t catalog_seq = 0;
    ReferenceCatalogKeyKind key_kind = ReferenceCatalogKeyKind::text;
    bool is_list = false;
    DictionaryNullPolicy null_policy = DictionaryNullPolicy::allow;
    DictionaryDisplayMode display_mode = DictionaryDisplayMode::label;
    DictionaryListDuplicates list_duplicates = DictionaryListDuplicates::reject;
    friend bool operator==(const DictionaryBinding&, const DictionaryBinding&) = default;
};
KORVANE_RECORD(DictionaryBinding, "DictionaryBinding", skip_unknown,
    KV_FIELD(DictionaryBinding, binding_id),
    KV_FIELD(DictionaryBinding, catalog_id),
    KV_FIELD(DictionaryBinding, catalog_seq),
    KV_FIELD(DictionaryBinding, key_kind),
    KV_FIELD(DictionaryBinding, is_list),
    KV_FIELD(DictionaryBinding, null_policy),
    KV_FIELD(DictionaryBinding, display_mode),
    KV_FIELD(DictionaryBinding, list_duplicates))

// The canonical token keys are compared by: "i:" + integer, "f:" + the float's 16 hex bit digits,
// "s:" + text.
Result<std::string> dictionary_key_text(ReferenceCatalogKeyKind kind, const json::Value& value);

}  // namespace korvane::browse
