#include "platform/service/version.hpp"

namespace korvane::platform::service {

const std::string_view service_version_description =
    "Per-service version stamp, embedded in each service's `/status` (or\n"
    "`/stats`) response so operators can see, per running instance, both the\n"
    "shared binary build and the service's own API/data **contract version**.\n"
    "\n"
    "All services are the same binary, so `binary_version` / `git_sha_short` /\n"
    "`build_time` are shared (copied from [`BuildInfo`]). The distinguishing\n"
    "field is `contract_version`: a small integer each service owns and bumps\n"
    "when its wire/data contract changes in a way consumers must notice —\n"
    "mirroring the `chunker_version` / pipeline-plugin `_runtime_version`\n"
    "discipline documented in the top-level `README.md`. Bumping it is a\n"
    "deliberate signal, not an automatic side effect of a code edit.";

ServiceVersion service_version(std::string service, std::uint32_t contract_version) {
    ServiceVersion v;
    v.service = std::move(service);
    v.contract_version = contract_version;
    v.binary_version = KORVANE_VERSION;
    v.git_sha_short = KORVANE_GIT_SHA_SHORT;
    v.build_time = KORVANE_BUILD_TIME;
    return v;
}

}  // namespace korvane::platform::service
