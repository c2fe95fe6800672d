// The audit log listing for holders of audit.read: newest first, optionally by action prefix.
#include <algorithm>

#include "platform/http/typed.hpp"
#include "services/api/handlers/accounts/accounts_routes.hpp"
#include "services/api/handlers/accounts/rules.hpp"
#include "services/api/handlers/auth/capability.hpp"
#include "services/api/handlers/auth/common.hpp"
#include "services/api/identity/platform_db.hpp"
#include "services/api/state.hpp"

namespace korvane::api::handlers::accounts {

namespace http = platform::http;
using auth::store_call;

namespace {

struct AuditListQuery {
    std::optional<std::string> action;
    std::optional<std::int64_t> limit;
};
KORVANE_RECORD(AuditListQuery, "AuditListQuery", skip_unknown,
    field("action", &AuditListQuery::action, skip_if_absent),
    field("limit", &AuditListQuery::limit, skip_if_absent))

// Absent values are written as null here.
struct AuditEventView {
    std::int64_t id = 0;
    identity::Timestamp ts;
    std::optional<std::int64_t> actor_user_id;
    std::string action;
    std::optional<std::string> resource;
    std::optional<nlohmann::json> detail;
};
KORVANE_RECORD(AuditEventView, "AuditEvent", skip_unknown,
    field("id", &AuditEventView::id),
    field("ts", &AuditEventView::ts),
    field("actor_user_id", &AuditEventView::actor_user_id),
    field("action", &AuditEventView::action),
    field("resource", &AuditEventView::resource),
    field("detail", &AuditEventView::detail))

struct AuditListResp {
    std::vector<AuditEventView> events;
};
KORVANE_RECORD(AuditListResp, "AuditListResp", skip_unknown, field("events", &AuditListResp::events))

Task<ApiResult<AuditListResp>> handle_list(http::State<ApiState> st, http::Request& req,
                                           http::Query<AuditListQuery> query) {
    auto caller = caller_of(req);
    if (!caller) co_return std::unexpected(std::move(caller.error()));
    std::string text_1 = std::string("audit.read");
    if (auto refused = co_await auth::require_capability(st.ptr, *caller, std::move(text_1))) {
        co_return std::unexpected(std::move(*refused));
    }
    const std::int64_t limit = query->limit ? std::clamp<std::int64_t>(*query->limit, 1, 1000) : 200;
    auto db = st->platform_db;
    auto job_2 = [db, action = query->action, limit] { return db->list_audit(action, limit); };
    auto r = co_await store_call(std::move(job_2));
    if (!r) co_return std::unexpected(std::move(r.error()));
    AuditListResp out;
    for (auto& e : *r) {
        out.events.push_back(AuditEventView{e.id, e.ts, e.actor_user_id, std::move(e.action), std::move(e.resource),
                                            std::move(e.detail)});
    }
    co_return out;
}

}  // namespace

http::Route list_audit(const std::shared_ptr<ApiState>& state) { return http::handle(state, &handle_list); }

}  // namespace korvane::api::handlers::accounts
