// The records of a window request: the version it reads, its sort keys and its filter tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/records/record.hpp"
#include "services/browse/core/edit_mod.hpp"
#include "services/browse/core/filter.hpp"
#include "services/browse/core/presentation.hpp"

namespace korvane::browse {

// The alignment of a cell style, a column presentation and an imported column presentation.
using CellAlign = ColumnAlign;

// The head, or one sequence number. Written as "head" or {"at": n}; read also from null (the head)
// and from a bare non-negative integer.
struct VersionRef {
    std::optional<std::uint64_t> seq;

    static VersionRef head() { return {}; }
    static VersionRef at(std::uint64_t s) { return {s}; }
    friend bool operator==(const VersionRef&, const VersionRef&) = default;
};

struct Sort {
    std::string field;
    bool desc = false;
    friend bool operator==(const Sort&, const Sort&) = default;
};
KORVANE_RECORD(Sort, "Sort", skip_unknown, KV_FIELD(Sort, field), KV_FIELD(Sort, desc, defaulted))

struct Window {
    VersionRef at;
    std::uint64_t offset = 0;
    std::uint64_t limit = 0;
    std::vector<Sort> sort;
    std::vector<Filter> filter;
    std::optional<std::string> search;
    friend bool operator==(const Window&, const Window&) = default;
};

}  // namespace korvane::browse

template <>
struct korvane::platform::records::Codec<korvane::browse::VersionRef> {
    static ReadResult<void> read(Source& s, korvane::browse::VersionRef& out, const Hints& h);
    static void write(Sink& k, const korvane::browse::VersionRef& v);
};

namespace korvane::browse {

KORVANE_RECORD(Window, "Window", skip_unknown,
    KV_FIELD(Window, at, defaulted),
    KV_FIELD(Window, offset, defaulted),
    KV_FIELD(Window, limit),
    KV_FIELD(Window, sort, defaulted),
    KV_FIELD(Window, filter, defaulted),
    KV_FIELD(Window, search))

}  // namespace korvane::browse
