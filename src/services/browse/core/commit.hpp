// The commit of one edit batch into a dataset's edit store: replay and base checks, column changes,
// row ids and order, target and value checks, old values for the journal, then publication: layer
// files, the journal, and manifest.json last. A refusal happens before the first write; a failure
// after the journal append cuts the journal back, so the store is the old one or the new one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/env/env.hpp"
#include "platform/sql/sql.hpp"
#include "services/browse/core/batch_records.hpp"

namespace korvane::browse {

// Lower-case hex SHA-256 of the batch's operations as one compact JSON array.
std::string body_hash_of(const std::vector<Mod>& mods);

struct CommitTarget {
    platform::env::Env* os = nullptr;
    // A connection of the SQL engine, used by one commit at a time.
    platform::sql::Connection* conn = nullptr;
    std::filesystem::path store_dir;
};

// The caller holds the store's write lock (and the process the grid writer lock) from before this
// call until it returns.
std::expected<BatchResult, ApplyError> commit_batch(const CommitTarget& t, const ApplyReq& batch, const std::string& body_hash);

// The layered table at the head as SQL text (stored column names, hidden columns included), or none
// when the store has no manifest.
Result<std::optional<std::string>> layered_head_sql(const CommitTarget& t);

// The SQL type a type name stands for ("whole number", "Int64", "BIGINT" -> "BIGINT"), or none.
std::optional<std::string> sql_type_for_arrow(std::string_view name);

}  // namespace korvane::browse
