// The two read routes of the ledger: GET {schema}/rows and GET {schema}/scan-estimate.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/http/typed.hpp"
#include "platform/records/record.hpp"
#include "services/ledger/state.hpp"

namespace korvane::ledger {

struct SchemaPath {
    std::string schema;
};
KORVANE_RECORD(SchemaPath, "SchemaPath", skip_unknown, KV_FIELD(SchemaPath, schema))

struct ScanEstimateRequest {
    std::optional<std::string> index;
    std::optional<std::string> filter;
};
KORVANE_RECORD(ScanEstimateRequest, "ScanEstimateRequest", skip_unknown,
    KV_FIELD(ScanEstimateRequest, index, skip_if_absent),
    KV_FIELD(ScanEstimateRequest, filter, skip_if_absent))

// Mounted as GET "/api/v1/ledger/{schema}/rows".
platform::http::Route get_rows(std::shared_ptr<AppState> state);
// Mounted as GET "/api/v1/ledger/{schema}/scan-estimate".
platform::http::Route get_scan_estimate(std::shared_ptr<AppState> state);

}  // namespace korvane::ledger
