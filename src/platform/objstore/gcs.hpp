// Google Cloud Storage stores: the JSON API with OAuth tokens from a service-account key.
#pragma once

#include <optional>
#include <string>

#include "platform/objstore/objstore.hpp"

namespace korvane::platform::objstore {

struct GcsConfig {
    std::string bucket;
    // A service-account key file (JSON with client_email, private_key, token_uri). Without one, requests go
    // out unauthenticated, which public buckets accept.
    std::optional<std::string> service_account_path;
    // "https://host[:port]"; absent: https://storage.googleapis.com. Plain http only on loopback.
    std::optional<std::string> endpoint;
};

// Builds the client; reads and checks the key file. Token requests go to the key's token_uri (https, or
// http on loopback).
Result<std::shared_ptr<ObjectStore>> make_gcs_store(GcsConfig config);

}  // namespace korvane::platform::objstore
