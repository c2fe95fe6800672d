// Recent items: the caller reports each opening of a dataset, chat, insight or dashboard in a
// workspace, and lists the newest ones still visible there.
#include "platform/http/typed.hpp"
#include "services/api/db/db.hpp"
#include "services/api/handlers/accounts/rules.hpp"
#include "services/api/handlers/workspaces/common.hpp"
#include "services/api/handlers/workspaces/workspaces_routes.hpp"
#include "services/api/state.hpp"

namespace korvane::api::handlers::workspaces {

namespace http = platform::http;
using accounts::caller_of;
using platform::async::Task;

namespace {

enum class Kind { Dataset, Chat, Insight, Dashboard };
KORVANE_ENUM(Kind, "RecentKind", "dataset", "chat", "insight", "dashboard")

db::RecentKind store_kind(Kind k) { return static_cast<db::RecentKind>(static_cast<int>(k)); }
Kind api_kind(db::RecentKind k) { return static_cast<Kind>(static_cast<int>(k)); }

struct RecentOpenReq {
    std::int64_t workspace_id = 0;
    Kind kind = Kind::Dataset;
    std::int64_t object_id = 0;
};
KORVANE_RECORD(RecentOpenReq, "RecentOpen", skip_unknown,
    field("workspace_id", &RecentOpenReq::workspace_id),
    field("kind", &RecentOpenReq::kind),
    field("object_id", &RecentOpenReq::object_id))

struct RecentListQuery {
    std::int64_t workspace_id = 0;
    std::uint64_t limit = 6;
};
KORVANE_RECORD(RecentListQuery, "RecentListQuery", skip_unknown,
    field("workspace_id", &RecentListQuery::workspace_id),
    field("limit", &RecentListQuery::limit, default_value(std::uint64_t{6})))

struct RecentItemView {
    std::int64_t workspace_id = 0;
    Kind kind = Kind::Dataset;
    std::int64_t object_id = 0;
    std::string name;
    std::string opened_at;
};
KORVANE_RECORD(RecentItemView, "RecentItem", skip_unknown,
    field("workspace_id", &RecentItemView::workspace_id),
    field("kind", &RecentItemView::kind),
    field("object_id", &RecentItemView::object_id),
    field("name", &RecentItemView::name),
    field("opened_at", &RecentItemView::opened_at))

struct RecentList {
    std::vector<RecentItemView> items;
};
KORVANE_RECORD(RecentList, "RecentList", skip_unknown, field("items", &RecentList::items))

Task<ApiResult<RecentList>> handle_list(http::State<ApiState> st, http::Request& req,
                                        http::Query<RecentListQuery> query) {
    auto caller = caller_of(req);
    if (!caller) co_return std::unexpected(std::move(caller.error()));
    const std::int64_t wanted = query->limit == 0 ? 1 : static_cast<std::int64_t>(std::min<std::uint64_t>(query->limit, 100));
    auto db = st->db;
    auto job_1 = [db, user = caller->user.id, ws = query->workspace_id, wanted] {
        return db->list_recents(user, ws, wanted);
    };
    auto r = co_await store_job(std::move(job_1));
    if (!r) co_return std::unexpected(ApiError::internal(std::move(r.error().error)));
    if (!*r) co_return std::unexpected(ApiError::not_found("workspace"));
    RecentList out;
    for (auto& i : **r) {
        out.items.push_back(RecentItemView{i.workspace_id, api_kind(i.kind), i.object_id, std::move(i.name),
                                           std::move(i.opened_at)});
    }
    co_return out;
}

}  // namespace

http::Route list_recents(const std::shared_ptr<ApiState>& state) { return http::handle(state, &handle_list); }

http::Route record_recent(const std::shared_ptr<ApiState>& state) {
    http::Handler h = [state](http::Request& req) -> Task<http::Response> {
        auto body = co_await http::json_record<RecentOpenReq>(req);
        if (!body) co_return std::move(body.error());
        auto caller = caller_of(req);
        if (!caller) co_return http::error_response(caller.error());
        auto db = state->db;
        auto job_2 = [db, user = caller->user.id,
                                     open = db::RecentOpen{body->workspace_id, store_kind(body->kind), body->object_id}] {
            return db->record_recent(user, open);
        };
        auto r = co_await store_job(std::move(job_2));
        if (!r) co_return http::error_response(ApiError::internal(std::move(r.error().error)));
        if (!*r) co_return http::error_response(ApiError::not_found("recent item"));
        co_return http::Response(http::status::no_content);
    };
    auto doc = std::make_shared<http::RouteDoc>();
    doc->body = &platform::records::shape_of<RecentOpenReq>();
    doc->any_success_status = true;
    return http::Route{std::move(h), std::move(doc)};
}

}  // namespace korvane::api::handlers::workspaces
