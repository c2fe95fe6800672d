// The version stamp every service reports: the shared build of this executable and the service's own
// contract version. One declaration serves every service's answer and API document.
#pragma once

#include <cstdint>
#include <string>

#include "platform/records/record.hpp"

namespace korvane::platform::service {

struct ServiceVersion {
    std::string service;
    std::uint32_t contract_version = 0;
    std::string binary_version;
    std::string git_sha_short;
    std::string build_time;
};

// The schema description of `ServiceVersion`, shared by every API document that publishes it.
extern const std::string_view service_version_description;

// The stamp of `service` at `contract_version`, with this executable's build identity.
ServiceVersion service_version(std::string service, std::uint32_t contract_version);

KORVANE_RECORD(ServiceVersion, "ServiceVersion", skip_unknown,
               KV_FIELD(ServiceVersion, service,
                        describe("Service kind, e.g. `\"embed\"`, `\"keyvault\"`. Matches the supervisor\n"
                                 "`kind` so the UI can cross-check the panel it's rendering.")),
               KV_FIELD(ServiceVersion, contract_version,
                        describe("The service's own contract version. Bump on a breaking change to\n"
                                 "this service's HTTP/data contract.")),
               KV_FIELD(ServiceVersion, binary_version,
                        describe("Shared binary SemVer (`KORVANE_VERSION`).")),
               KV_FIELD(ServiceVersion, git_sha_short,
                        describe("Shared abbreviated git commit (or `\"unknown\"`).")),
               KV_FIELD(ServiceVersion, build_time,
                        describe("Shared UTC build timestamp.")))

}  // namespace korvane::platform::service
