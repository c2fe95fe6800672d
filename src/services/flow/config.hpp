// The flow service's `[flow]` section. Depends on platform/records only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include "platform/records/record.hpp"

// `[flow]`: read, type-checked and kept so one file serves every build; nothing here acts on it.
namespace korvane::flow {

struct FlowApiConfig {
    std::optional<std::string> bind;
    friend bool operator==(const FlowApiConfig&, const FlowApiConfig&) = default;
};

struct RedisConfig {
    std::optional<std::string> url;
    std::optional<std::string> key_prefix;
    friend bool operator==(const RedisConfig&, const RedisConfig&) = default;
};

struct FlowWorkerConfig {
    std::optional<std::string> worker_id;
    std::optional<std::size_t> max_jobs;
    std::optional<std::size_t> lease_ttl_seconds;
    friend bool operator==(const FlowWorkerConfig&, const FlowWorkerConfig&) = default;
};

struct FlowConfig {
    FlowApiConfig api;
    RedisConfig redis;
    FlowWorkerConfig worker;
    friend bool operator==(const FlowConfig&, const FlowConfig&) = default;
};

KORVANE_RECORD(FlowApiConfig, "FlowApiConfig", skip_unknown,
    KV_FIELD(FlowApiConfig, bind))
KORVANE_RECORD(RedisConfig, "RedisConfig", skip_unknown,
    KV_FIELD(RedisConfig, url),
    KV_FIELD(RedisConfig, key_prefix))
KORVANE_RECORD(FlowWorkerConfig, "FlowWorkerConfig", skip_unknown,
    KV_FIELD(FlowWorkerConfig, worker_id),
    KV_FIELD(FlowWorkerConfig, max_jobs, as_usize),
    KV_FIELD(FlowWorkerConfig, lease_ttl_seconds, as_usize))
KORVANE_RECORD(FlowConfig, "FlowConfig", skip_unknown,
    KV_FIELD(FlowConfig, api, defaulted),
    KV_FIELD(FlowConfig, redis, defaulted),
    KV_FIELD(FlowConfig, worker, defaulted))

}  // namespace korvane::flow
