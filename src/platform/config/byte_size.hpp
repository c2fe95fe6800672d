// Byte sizes of the configuration: a count of bytes written either as an integer or as a text of a
// decimal number and a unit ("16 MiB", "1.5 kb"; powers of 1000 without "i", of 1024 with it).
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/records/record.hpp"

namespace korvane::platform::config {

struct ByteSize {
    std::uint64_t bytes = 0;

    friend auto operator<=>(const ByteSize&, const ByteSize&) = default;
};

// Why a byte-size text was refused. The configuration reader reports every refusal as a value
// that is not a "parsable string"; the `--max-body-bytes` option shows `option_message()`.
struct ByteSizeTextError {
    enum class Kind { bad_number, bad_unit };
    Kind kind = Kind::bad_number;
    std::string text;  // the whole text as given
    std::string unit;  // the unit as written (bad_unit only)

    std::string option_message() const;
};

// Reads "4096", "+16", "16 MiB", "16mib", "1.5 KiB" and the like. The count is the exact product of
// the decimal number and the unit, cut to whole bytes; a count past 2^64-1 is held at 2^64-1.
std::expected<std::uint64_t, ByteSizeTextError> parse_byte_size_text(std::string_view text);

// The configuration reader of a byte size: a non-negative integer or a text as above.
Result<ByteSize> read_byte_size(const platform::records::Scalar& value);
platform::json::Value write_byte_size(const ByteSize& size);

KORVANE_SCALAR(ByteSize, "an integer or string", read_byte_size, write_byte_size)

}  // namespace korvane::platform::config
