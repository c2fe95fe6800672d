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
               field("spec", &ValidateRequest::spec),
               field("spec_path", &ValidateRequest::spec_path),
               field("format", &ValidateRequest::format))

// Body of POST ".../columns/{column_id}/dictionary/create-from-values".
struct CreateColumnDictionaryFromValuesReq {
    std::string name;
    std::optional<std::string> null_policy;
    std::optional<std::string> display_mode;
    std::optional<std::string> list_duplicates;
};
KORVANE_RECORD(CreateColumnDictionaryFromValuesReq, "CreateColumnDictionaryFromValuesReq", skip_unknown,
               field("name", &CreateColumnDictionaryFromValuesReq::name),
               field("null_policy", &CreateColumnDictionaryFromValuesReq::null_policy),
               field("display_mode", &CreateColumnDictionaryFromValuesReq::display_mode),
               field("list_duplicates", &CreateColumnDictionaryFromValuesReq::list_duplicates))

// The marketplace connector's request; the one record here that refuses unknown keys.
struct MarketplaceRequest {
    std::string api_key;
    std::optional<std::string> date_from;
};
KORVANE_RECORD(MarketplaceRequest, "Request", refuse_unknown,
               field("api_key", &MarketplaceRequest::api_key),
               field("date_from", &MarketplaceRequest::date_from))

// Body of "/v3/table/merge-repin".
struct MergeRepinReq {
    std::string path;
    std::optional<std::int64_t> dataset_id;
    std::string join_id;
};
KORVANE_RECORD(MergeRepinReq, "MergeRepinReq", skip_unknown,
               field("path", &MergeRepinReq::path),
               field("dataset_id", &MergeRepinReq::dataset_id),
               field("join_id", &MergeRepinReq::join_id))

// Body of "/system/update".
struct UpdateReq {
    bool check_only = false;
    bool allow_downgrade = false;
    std::optional<std::string> channel;
    std::optional<std::string> url;
    std::optional<std::string> executor;
};
KORVANE_RECORD(UpdateReq, "UpdateReq", skip_unknown,
               field("check_only", &UpdateReq::check_only, default_value(false)),
               field("allow_downgrade", &UpdateReq::allow_downgrade, default_value(false)),
               field("channel", &UpdateReq::channel),
               field("url", &UpdateReq::url),
               field("executor", &UpdateReq::executor))

}  // namespace korvane::generated
