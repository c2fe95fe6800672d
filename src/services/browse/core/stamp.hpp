// A file writer that hashes what the file accepts as it goes, so a written file's SHA-256 is known
// when writing ends without reading the file back.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/env/env.hpp"

namespace korvane::browse {

class DigestingFileWriter {
public:
    DigestingFileWriter(platform::env::Env& env, platform::env::File file) : env_(&env), file_(std::move(file)) {}

    // One write call: returns the number of bytes the file accepted (maybe fewer than offered) and
    // hashes exactly those. On an error nothing is hashed.
    Result<std::size_t> write(std::string_view bytes);

    // The SHA-256 of every accepted byte; ends the writer's hashing.
    platform::crypto::Digest finish() { return digest_.finish(); }

    platform::env::File& file() { return file_; }

private:
    platform::env::Env* env_;
    platform::env::File file_;
    platform::crypto::Sha256 digest_;
};

}  // namespace korvane::browse
