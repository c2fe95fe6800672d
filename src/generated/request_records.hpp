#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/records/record.hpp"

namespace korvane::generated {

// Body of POST "/api/v1/pipelines/validate"; the endpoint decides what is missing.
struct ValidateRequest {
    std::optional<std::string> spec;
    std::optional<std::string> spec_path;
    std::optional<std::string> format;
};
KORVANE_RECORD(ValidateRequest, "ValidateRequest", skip_unknown,
               KV_FIELD(ValidateRequest, spec),
               KV_FIELD(ValidateRequest, spec_path),
               KV_FIELD(ValidateRequest, format))

// Body of POST ".../columns/{column_id}/dictionary/create-from-values".
struct CreateColumnDictionaryFromValuesReq {
    std::string name;
    std::optional<std::string> null_policy;
    std::optional<std::string> display_mode;
    std::optional<std::string> list_duplicates;
};
KORVANE_RECORD(CreateColumnDictionaryFromValuesReq, "CreateColumnDictionaryFromValuesReq", skip_unknown,
               KV_FIELD(CreateColumnDictionaryFromValuesReq, name),
               KV_FIELD(CreateColumnDictionaryFromValuesReq, null_policy),
               KV_FIELD(CreateColumnDictionaryFromValuesReq, display_mode),
               KV_FIELD(CreateColumnDictionaryFromValuesReq, list_duplicates))

// The marketplace connector's request; the one record here that refuses unknown keys.
struct MarketplaceRequest {
    std::string api_key;
    std::optional<std::string> date_from;
};
KORVANE_RECORD(MarketplaceRequest, "Request", refuse_unknown,
               KV_FIELD(MarketplaceRequest, api_key),
               KV_FIELD(MarketplaceRequest, date_from))

// Body of "/v3/table/merge-repin".
struct MergeRepinReq {
    std::string path;
    std::optional<std::int64_t> dataset_id;
    std::string join_id;
};
KORVANE_RECORD(MergeRepinReq, "MergeRepinReq", skip_unknown,
               KV_FIELD(MergeRepinReq, path),
               KV_FIELD(MergeRepinReq, dataset_id),
               KV_FIELD(MergeRepinReq, join_id))

// Body of "/system/update".
struct UpdateReq {
    bool check_only = false;
    bool allow_downgrade = false;
    std::optional<std::string> channel;
    std::optional<std::string> url;
    std::optional<std::string> executor;
};
KORVANE_RECORD(UpdateReq, "UpdateReq", skip_unknown,
               KV_FIELD(UpdateReq, check_only, default_value(false)),
               KV_FIELD(UpdateReq, allow_downgrade, default_value(false)),
               KV_FIELD(UpdateReq, channel),
               KV_FIELD(UpdateReq, url),
               KV_FIELD(UpdateReq, executor))

}  // namespace korvane::generated
