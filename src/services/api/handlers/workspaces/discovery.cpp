// Discovery: a paged catalogue of the caller's datasets in one of the caller's workspaces, with a
// hash of the whole catalogue so a client can tell an unchanged one. Pages are bounded by count and
// by bytes.
#include <algorithm>

#include "platform/crypto/crypto.hpp"
#include "platform/http/typed.hpp"
#include "services/api/db/db.hpp"
#include "services/api/handlers/accounts/rules.hpp"
#include "services/api/handlers/auth/capability.hpp"
#include "services/api/handlers/workspaces/common.hpp"
#include "services/api/handlers/workspaces/discovery.hpp"
#include "services/api/handlers/workspaces/views.hpp"
#include "services/api/handlers/workspaces/workspaces_routes.hpp"
#include "services/api/state.hpp"

namespace korvane::api::handlers::workspaces {

namespace http = platform::http;
using accounts::caller_of;
using platform::async::Task;

namespace {

constexpr std::uint64_t page_budget = 6000;
constexpr std::uint64_t entry_overhead = 64;

struct DiscoveryQuery {
    std::uint64_t offset = 0;
    std::uint64_t limit = 20;
};
KORVANE_RECORD(DiscoveryQuery, "DiscoveryQuery", skip_unknown,
    field("offset", &DiscoveryQuery::offset, default_value(std::uint64_t{0})),
    field("limit", &DiscoveryQuery::limit, default_value(std::uint64_t{20})))

void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

DiscoveryCatalogResp catalog_page(std::vector<db::Dataset> rows, std::uint64_t offset, std::uint64_t limit) {
    std::sort(rows.begin(), rows.end(), [](const db::Dataset& a, const db::Dataset& b) { return a.id < b.id; });
    std::string fed;
    for (const auto& d : rows) {
        put_u64(fed, static_cast<std::uint64_t>(d.id));
        put_u64(fed, d.name.size());
        fed += d.name;
        put_u64(fed, d.format.size());
        fed += d.format;
        put_u64(fed, static_cast<std::uint64_t>(d.parent_dataset_id.value_or(0)));
    }
    DiscoveryCatalogResp out;
    out.total = rows.size();
    out.offset = offset;
    out.catalog_hash = platform::crypto::hex_lower(platform::crypto::sha256(fed));
    std::uint64_t cost = 0;
    for (std::uint64_t i = offset; i < rows.size() && out.datasets.size() < limit; ++i) {
        const auto& d = rows[i];
        const std::uint64_t c = d.name.size() + d.format.size() + entry_overhead;
        // The first entry of a page is always taken, so every page makes progress.
        if (!out.datasets.empty() && cost + c > page_budget) break;
        cost += c;
        out.datasets.push_back(DiscoveryCatalogEntry{d.id, d.name, d.format, d.parent_dataset_id});
    }
    const std::uint64_t taken = out.datasets.size();
    const std::uint64_t next = offset > UINT64_MAX - taken ? UINT64_MAX : offset + taken;
    if (next < out.total) out.next_offset = next;
    return out;
}

namespace {

Task<ApiResult<DiscoveryCatalogResp>> handle_catalog(http::State<ApiState> st, http::Request& req,
                                                     http::Path<WorkspacePath> path, http::Query<DiscoveryQuery> query) {
    auto caller = caller_of(req);
    if (!caller) co_return std::unexpected(std::move(caller.error()));
    if (query->limit < 1 || query->limit > 100) {
        co_return std::unexpected(ApiError::invalid_argument("limit must be between 1 and 100"));
    }
    std::string key = "datasets.view";
    if (auto refused = co_await auth::require_capability(st.ptr, *caller, std::move(key))) {
        co_return std::unexpected(std::move(*refused));
    }
    auto guard = co_await st->access_lock.read();
    auto rows = co_await load_workspace_datasets(st.ptr, caller->user.id, path->id);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    co_return catalog_page(std::move(*rows), query->offset, query->limit);
}

}  // namespace

Task<ApiResult<std::vector<db::Dataset>>> load_workspace_datasets(std::shared_ptr<ApiState> state, std::int64_t owner,
                                                                  std::int64_t workspace_id) {
    struct Loaded {
        bool found = false;
        std::vector<db::Dataset> rows;
    };
    auto db = state->db;
    auto job = [db, owner, workspace_id]() -> Result<Loaded> {
        KV_TRY(auto w, db->workspace_for_owner(owner, workspace_id));
        if (!w) return Loaded{};
        KV_TRY(auto still, db->workspace_for_owner(owner, workspace_id));
        if (!still) return Loaded{true, {}};
        KV_TRY(auto rows, db->datasets_for_owner(owner, workspace_id));
        return Loaded{true, std::move(rows)};
    };
    auto r = co_await store_job(std::move(job));
    if (!r) co_return std::unexpected(ApiError::internal(std::move(r.error().error)));
    if (!r->found) co_return std::unexpected(ApiError::not_found("workspace"));
    co_return std::move(r->rows);
}


http::Route discovery_catalog(const std::shared_ptr<ApiState>& state) { return http::handle(state, &handle_catalog); }

}  // namespace korvane::api::handlers::workspaces
