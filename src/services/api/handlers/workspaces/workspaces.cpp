// The owner's side of workspaces: list, read, create, rename, delete and the owner's datasets homed
// in one. Every endpoint sees only the caller's own workspaces; another user's answers as missing.
#include <fmt/format.h>

#include "platform/http/typed.hpp"
#include "platform/text/text.hpp"
#include "services/api/db/db.hpp"
#include "services/api/handlers/accounts/rules.hpp"
#include "services/api/handlers/workspaces/common.hpp"
#include "services/api/handlers/workspaces/views.hpp"
#include "services/api/handlers/workspaces/workspaces_routes.hpp"
#include "services/api/state.hpp"
#include "services/api/workspace_paths.hpp"

namespace korvane::api::handlers::workspaces {

namespace http = platform::http;
namespace text = platform::text;
using accounts::caller_of;
using accounts::CurrentUser;
using accounts::NoBody;
using platform::async::Task;

namespace {

struct NewWorkspaceReq {
    std::string name;
    std::optional<std::string> description;
};
KORVANE_RECORD(NewWorkspaceReq, "NewWorkspace", skip_unknown,
    field("name", &NewWorkspaceReq::name),
    field("description", &NewWorkspaceReq::description, skip_if_absent))

struct WorkspacePatchReq {
    std::optional<std::string> name;
    std::optional<std::string> description;
};
KORVANE_RECORD(WorkspacePatchReq, "WorkspacePatch", skip_unknown,
    field("name", &WorkspacePatchReq::name, skip_if_absent),
    field("description", &WorkspacePatchReq::description, skip_if_absent))

struct WorkspaceListResp {
    std::vector<WorkspaceView> workspaces;
};
KORVANE_RECORD(WorkspaceListResp, "WorkspaceListResp", skip_unknown, field("workspaces", &WorkspaceListResp::workspaces))

struct WorkspaceDatasetsResp {
    std::vector<DatasetView> datasets;
};
KORVANE_RECORD(WorkspaceDatasetsResp, "WorkspaceDatasetsResp", skip_unknown,
    field("datasets", &WorkspaceDatasetsResp::datasets))

ApiError internal(StoreFailure f) { return ApiError::internal(std::move(f.error)); }

// A store refusal answered as the caller's mistake, prefixed as the endpoint says.
ApiError refused(StoreFailure f, std::string_view prefix) {
    if (f.join) return internal(std::move(f));
    return ApiError::invalid_argument(fmt::format("{}{}", prefix, f.error.chain_text()));
}

ApiError missing(std::int64_t id) { return ApiError::not_found(fmt::format("workspace {}", id)); }

// The workspace with its outputs directory created and named.
ApiResult<WorkspaceView> with_outputs_path(const ApiState& state, std::int64_t owner, const db::Workspace& w) {
    auto dirs = ensure_workspace_outputs_dir(state, owner, w.slug);
    if (!dirs) return std::unexpected(ApiError::internal(std::move(dirs.error()).context("workspace paths: ")));
    WorkspaceView v = workspace_view(w);
    v.outputs_path = dirs->outputs.string();
    return v;
}

Task<ApiResult<std::optional<db::Workspace>>> owned(const std::shared_ptr<ApiState>& state, std::int64_t owner,
                                                    std::int64_t id) {
    auto db = state->db;
    auto job_1 = [db, owner, id] { return db->workspace_for_owner(owner, id); };
    auto r = co_await store_job(std::move(job_1));
    if (!r) co_return std::unexpected(internal(std::move(r.error())));
    co_return std::move(*r);
}

Task<ApiResult<WorkspaceListResp>> handle_list(http::State<ApiState> st, http::Request& req) {
    auto caller = caller_of(req);
    if (!caller) co_return std::unexpected(std::move(caller.error()));
    auto db = st->db;
    auto job_2 = [db, owner = caller->user.id] { return db->workspaces_for_owner(owner); };
    auto r = co_await store_job(std::move(job_2));
    if (!r) co_return std::unexpected(internal(std::move(r.error())));
    WorkspaceListResp out;
    for (const auto& w : *r) {
        auto v = with_outputs_path(*st, caller->user.id, w);
        if (!v) co_return std::unexpected(std::move(v.error()));
        out.workspaces.push_back(std::move(*v));
    }
    co_return out;
}

Task<ApiResult<WorkspaceView>> handle_get(http::State<ApiState> st, http::Request& req, http::Path<WorkspacePath> path) {
    auto caller = caller_of(req);
    if (!caller) co_return std::unexpected(std::move(caller.error()));
    auto w = co_await owned(st.ptr, caller->user.id, path->id);
    if (!w) co_return std::unexpected(std::move(w.error()));
    if (!*w) co_return std::unexpected(missing(path->id));
    co_return with_outputs_path(*st, caller->user.id, **w);
}

Task<ApiResult<http::Reply<WorkspaceView>>> handle_create(http::State<ApiState> st, http::Request& req,
                                                           http::Json<NewWorkspaceReq> body) {
    auto caller = caller_of(req);
    if (!caller) co_return std::unexpected(std::move(caller.error()));
    std::string name(text::trim_unicode_ws(body->name));
    if (name.empty()) co_return std::unexpected(ApiError::invalid_argument("name is required"));
    auto db = st->db;
    auto job_3 = [db, owner = caller->user.id, input = db::NewWorkspace{name, body->description}] {
        return db->create_workspace(owner, input);
    };
    auto r = co_await store_job(std::move(job_3));
    if (!r) co_return std::unexpected(refused(std::move(r.error()), "workspaces_insert: "));
    auto v = with_outputs_path(*st, caller->user.id, *r);
    if (!v) co_return std::unexpected(std::move(v.error()));
    co_return http::Reply<WorkspaceView>{.code = http::status::created, .body = std::move(*v)};
}

Task<ApiResult<WorkspaceView>> handle_update(http::State<ApiState> st, http::Request& req,
                                             http::Path<WorkspacePath> path, http::Json<WorkspacePatchReq> body) {
    auto caller = caller_of(req);
    if (!caller) co_return std::unexpected(std::move(caller.error()));
    auto db = st->db;
    auto job_4 = [db, owner = caller->user.id, id = path->id,
                                 patch = db::WorkspacePatch{body->name, body->description}] {
        return db->update_workspace(owner, id, patch);
    };
    auto r = co_await store_job(std::move(job_4));
    if (!r) co_return std::unexpected(refused(std::move(r.error()), "workspaces_update: "));
    if (!*r) co_return std::unexpected(missing(path->id));
    co_return with_outputs_path(*st, caller->user.id, **r);
}

Task<ApiResult<void>> handle_delete(std::shared_ptr<ApiState> state, CurrentUser caller, WorkspacePath path, NoBody) {
    auto guard = co_await state->access_lock.write();
    auto db = state->db;
    auto job_5 = [db, owner = caller.user.id, id = path.id] { return db->delete_workspace(owner, id); };
    auto r = co_await store_job(std::move(job_5));
    if (!r) {
        if (r.error().join) co_return std::unexpected(internal(std::move(r.error())));
        // Still holding datasets, insights or chats: nothing was removed.
        if (r.error().error.is(ErrorKind::Conflict)) co_return std::unexpected(ApiError::conflict(r.error().error.message()));
        co_return std::unexpected(ApiError::invalid_argument(r.error().error.chain_text()));
    }
    if (!*r) co_return std::unexpected(missing(path.id));
    co_return ApiResult<void>{};
}

Task<ApiResult<WorkspaceDatasetsResp>> handle_datasets(http::State<ApiState> st, http::Request& req,
                                                       http::Path<WorkspacePath> path) {
    auto caller = caller_of(req);
    if (!caller) co_return std::unexpected(std::move(caller.error()));
    {
        auto w = co_await owned(st.ptr, caller->user.id, path->id);
        if (!w) co_return std::unexpected(std::move(w.error()));
        if (!*w) co_return std::unexpected(missing(path->id));
    }
    auto db = st->db;
    auto job_6 = [db, owner = caller->user.id, id = path->id]() -> Result<std::vector<db::Dataset>> {
        KV_TRY(auto still, db->workspace_for_owner(owner, id));
        if (!still) return std::vector<db::Dataset>{};
        return db->datasets_for_owner(owner, id);
    };
    auto r = co_await store_job(std::move(job_6));
    if (!r) co_return std::unexpected(internal(std::move(r.error())));
    WorkspaceDatasetsResp out;
    for (const auto& d : *r) out.datasets.push_back(dataset_view(d));
    co_return out;
}

}  // namespace

http::Route list_workspaces(const std::shared_ptr<ApiState>& state) { return http::handle(state, &handle_list); }
http::Route get_workspace(const std::shared_ptr<ApiState>& state) { return http::handle(state, &handle_get); }
http::Route create_workspace(const std::shared_ptr<ApiState>& state) { return http::handle(state, &handle_create); }
http::Route update_workspace(const std::shared_ptr<ApiState>& state) { return http::handle(state, &handle_update); }
http::Route delete_workspace(const std::shared_ptr<ApiState>& state) {
    return accounts::no_content_route<WorkspacePath, NoBody>(state, &handle_delete);
}
http::Route list_workspace_datasets(const std::shared_ptr<ApiState>& state) {
    return http::handle(state, &handle_datasets);
}

}  // namespace korvane::api::handlers::workspaces
