#pragma once

#include "platform/http/router.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::platform::http {

enum class Encoding { gzip, deflate, br, zstd };

std::string_view encoding_name(Encoding e);

// The encoding to use for an Accept-Encoding value: the highest quality among the four supported,
// the last listed winning a tie; nothing when none is acceptable.
std::optional<Encoding> choose_encoding(std::string_view accept_encoding);

// Whether a response may be compressed: not already encoded, a body of at least 32 bytes or of
// unknown length, and not gRPC, an event stream or an image other than SVG.
bool compressible(const Response& r);

// An incremental compressor; each call returns what is ready. Pieces given with finish=false are
// flushed so the peer can decode them at once.
class Encoder {
public:
    virtual ~Encoder() = default;
    virtual std::string update(std::string_view in, bool finish) = 0;
};

std::unique_ptr<Encoder> make_encoder(Encoding e);

// The response compression layer.
Layer compression();

}  // namespace korvane::platform::http
