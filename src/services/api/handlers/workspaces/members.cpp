// Workspace members and sharing: who the owner (or an admin member) shares a workspace with, and the
// workspaces shared with the caller. Membership changes hold the access lock for writing.
#include <fmt/format.h>

#include "platform/http/typed.hpp"
#include "platform/text/text.hpp"
#include "services/api/db/db.hpp"
#include "services/api/handlers/accounts/rules.hpp"
#include "services/api/handlers/workspaces/common.hpp"
#include "services/api/handlers/workspaces/views.hpp"
#include "services/api/handlers/workspaces/workspaces_routes.hpp"
#include "services/api/identity/platform_db.hpp"
#include "services/api/state.hpp"

namespace korvane::api::handlers::workspaces {

namespace http = platform::http;
namespace text = platform::text;
using accounts::caller_of;
using accounts::CurrentUser;
using accounts::NoBody;
using platform::async::Task;

namespace {

enum class MemberRole { Viewer, Editor, Admin };
KORVANE_ENUM(MemberRole, "WorkspaceMemberRole", "viewer", "editor", "admin")

MemberRole member_role(db::ObjectRole r) {
    switch (r) {
        case db::ObjectRole::Viewer: return MemberRole::Viewer;
        case db::ObjectRole::Editor: return MemberRole::Editor;
        case db::ObjectRole::Admin: return MemberRole::Admin;
    }
    return MemberRole::Viewer;
}

db::ObjectRole object_role(MemberRole r) {
    switch (r) {
        case MemberRole::Viewer: return db::ObjectRole::Viewer;
        case MemberRole::Editor: return db::ObjectRole::Editor;
        case MemberRole::Admin: return db::ObjectRole::Admin;
    }
    return db::ObjectRole::Viewer;
}

std::string_view role_text(MemberRole r) { return db::object_role_text(object_role(r)); }

// Admin always includes export.
bool effective_export(bool stored, MemberRole role) { return stored || role == MemberRole::Admin; }

struct CreateMemberReq {
    std::string email;
    MemberRole role = MemberRole::Viewer;
    bool can_export = false;
};
KORVANE_RECORD(CreateMemberReq, "CreateMemberReq", skip_unknown,
    field("email", &CreateMemberReq::email),
    field("role", &CreateMemberReq::role),
    field("can_export", &CreateMemberReq::can_export, default_value(false)))

struct MemberView {
    std::int64_t user_id = 0;
    std::string email;
    MemberRole role = MemberRole::Viewer;
    bool can_export = false;
};
KORVANE_RECORD(MemberView, "MemberView", skip_unknown,
    field("user_id", &MemberView::user_id),
    field("email", &MemberView::email),
    field("role", &MemberView::role),
    field("can_export", &MemberView::can_export))

struct MembersListResp {
    std::vector<MemberView> members;
};
KORVANE_RECORD(MembersListResp, "MembersListResp", skip_unknown, field("members", &MembersListResp::members))

// The workspace's own fields at the top level, then the caller's membership and the owner.
struct SharedWorkspaceView {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::int64_t> owner_user_id;
    std::string slug;
    std::string storage_subdir;
    std::optional<std::string> outputs_path;
    std::optional<Timestamp> archived_at;
    Timestamp created_at;
    Timestamp updated_at;
    MemberRole role = MemberRole::Viewer;
    bool can_export = false;
    std::optional<std::string> owner_email;
    std::optional<std::string> owner_display_name;
};
KORVANE_RECORD(SharedWorkspaceView, "SharedWorkspaceView", skip_unknown,
    field("id", &SharedWorkspaceView::id),
    field("name", &SharedWorkspaceView::name),
    field("description", &SharedWorkspaceView::description, skip_if_absent),
    field("owner_user_id", &SharedWorkspaceView::owner_user_id),
    field("slug", &SharedWorkspaceView::slug),
    field("storage_subdir", &SharedWorkspaceView::storage_subdir),
    field("outputs_path", &SharedWorkspaceView::outputs_path, skip_if_absent),
    field("archived_at", &SharedWorkspaceView::archived_at, skip_if_absent),
    field("created_at", &SharedWorkspaceView::created_at),
    field("updated_at", &SharedWorkspaceView::updated_at),
    field("role", &SharedWorkspaceView::role),
    field("can_export", &SharedWorkspaceView::can_export),
    field("owner_email", &SharedWorkspaceView::owner_email, skip_if_absent),
    field("owner_display_name", &SharedWorkspaceView::owner_display_name, skip_if_absent))

struct SharedWorkspacesResp {
    std::vector<SharedWorkspaceView> workspaces;
};
KORVANE_RECORD(SharedWorkspacesResp, "SharedWorkspacesResp", skip_unknown,
    field("workspaces", &SharedWorkspacesResp::workspaces))

struct MemberPath {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
};
KORVANE_RECORD(MemberPath, "MemberPath", skip_unknown, field("id", &MemberPath::id),
               field("user_id", &MemberPath::user_id))

ApiError internal(StoreFailure f) { return ApiError::internal(std::move(f.error)); }

// The owner passes, and so does an admin member; other members are refused, everybody else is told
// the workspace does not exist. Platform administrators get no exception. Answers the owner's id.
Task<ApiResult<std::int64_t>> require_workspace_manager(const std::shared_ptr<ApiState>& state,
                                                        std::int64_t workspace_id, const CurrentUser& caller) {
    struct Seen {
        std::optional<db::Workspace> workspace;
        std::optional<db::RoleGrant> membership;
    };
    auto db = state->db;
    auto job_1 = [db, workspace_id, user = caller.user.id]() -> Result<Seen> {
        KV_TRY(auto w, db->workspace_by_id(workspace_id));
        KV_TRY(auto m, db->workspace_member_role(workspace_id, user));
        return Seen{std::move(w), m};
    };
    auto r = co_await store_job(std::move(job_1));
    if (!r) co_return std::unexpected(internal(std::move(r.error())));
    if (!r->workspace || !r->workspace->owner_user_id) co_return std::unexpected(ApiError::not_found("no such workspace"));
    const std::int64_t owner = *r->workspace->owner_user_id;
    if (owner == caller.user.id) co_return owner;
    if (!r->membership) co_return std::unexpected(ApiError::not_found("no such workspace"));
    if (r->membership->role == db::ObjectRole::Admin) co_return owner;
    co_return std::unexpected(ApiError::forbidden("you cannot manage this workspace's members"));
}

Task<ApiResult<MembersListResp>> handle_list(http::State<ApiState> st, http::Request& req,
                                             http::Path<WorkspacePath> path) {
    auto caller = caller_of(req);
    if (!caller) co_return std::unexpected(std::move(caller.error()));
    {
        auto ok = co_await require_workspace_manager(st.ptr, path->id, *caller);
        if (!ok) co_return std::unexpected(std::move(ok.error()));
    }
    auto db = st->db;
    auto job_2 = [db, id = path->id] { return db->workspace_members(id); };
    auto members = co_await store_job(std::move(job_2));
    if (!members) co_return std::unexpected(internal(std::move(members.error())));
    auto pdb = st->platform_db;
    // Deleted accounts and failed look-ups leave the address empty; the list never fails for them.
    auto job_3 = [pdb, ids = *members] {
        std::vector<std::string> out;
        for (const auto& m : ids) {
            std::string email;
            try {
                auto u = pdb->user_by_id(m.member_user_id);
                if (u && *u) email = (*u)->email;
            } catch (const std::exception&) {
            }
            out.push_back(std::move(email));
        }
        return out;
    };
    auto emails = co_await platform::async::blocking(std::move(job_3));
    MembersListResp out;
    for (std::size_t i = 0; i < members->size(); ++i) {
        const auto& m = (*members)[i];
        MemberRole role = member_role(m.role);
        out.members.push_back(MemberView{m.member_user_id, emails[i], role, effective_export(m.can_export, role)});
    }
    co_return out;
}

Task<ApiResult<http::Reply<MemberView>>> handle_create(http::State<ApiState> st, http::Request& req,
                                                       http::Path<WorkspacePath> path, http::Json<CreateMemberReq> body) {
    auto caller = caller_of(req);
    if (!caller) co_return std::unexpected(std::move(caller.error()));
    auto guard = co_await st->access_lock.write();
    std::int64_t owner = 0;
    {
        auto ok = co_await require_workspace_manager(st.ptr, path->id, *caller);
        if (!ok) co_return std::unexpected(std::move(ok.error()));
        owner = *ok;
    }
    std::string email(text::trim_unicode_ws(body->email));
    auto pdb = st->platform_db;
    auto job_4 = [pdb, email, id = caller->user.id, admin = caller->user.is_admin] {
        return pdb->directory_user_by_email(id, admin, email);
    };
    auto found = co_await store_job(std::move(job_4));
    if (!found) co_return std::unexpected(internal(std::move(found.error())));
    if (!*found) co_return std::unexpected(ApiError::not_found("no visible user with that email"));
    const identity::User member = **found;
    if (member.id == owner) co_return std::unexpected(ApiError::invalid_argument("that user already owns this workspace"));
    const bool can_export = effective_export(body->can_export, body->role);
    auto db = st->db;
    // The store repeats the manager check inside the write's transaction and records the granter.
    auto job_5 = [db, id = path->id, member_id = member.id, role = object_role(body->role),
                                       can_export, granter = db::Granter{caller->user.id, false}] {
        return db->upsert_workspace_member(id, member_id, role, can_export, granter);
    };
    auto written = co_await store_job(std::move(job_5));
    if (!written) co_return std::unexpected(internal(std::move(written.error())));
    if (*written == db::ShareWrite::NotFound) {
        co_return std::unexpected(ApiError::not_found(fmt::format("workspace {}", path->id)));
    }
    if (*written == db::ShareWrite::NotPermitted) {
        co_return std::unexpected(ApiError::forbidden("you cannot manage this workspace's members"));
    }
    std::string action = "workspace.share.grant";
    std::string resource = fmt::format("workspace:{}", path->id);
    nlohmann::json detail = {{"member_user_id", member.id}, {"role", role_text(body->role)}, {"can_export", can_export}};
    co_await accounts::record_entry_audit(st.ptr, caller->user.id, std::move(action), std::move(resource),
                                          std::move(detail));
    co_return http::Reply<MemberView>{.code = http::status::created,
                                      .body = MemberView{member.id, member.email, body->role, can_export}};
}

Task<ApiResult<void>> handle_revoke(std::shared_ptr<ApiState> state, CurrentUser caller, MemberPath path, NoBody) {
    auto guard = co_await state->access_lock.write();
    {
        auto ok = co_await require_workspace_manager(state, path.id, caller);
        if (!ok) co_return std::unexpected(std::move(ok.error()));
    }
    auto db = state->db;
    auto job_6 = [db, path] { return db->remove_workspace_member(path.id, path.user_id); };
    auto removed = co_await store_job(std::move(job_6));
    if (!removed) co_return std::unexpected(internal(std::move(removed.error())));
    if (!*removed) co_return std::unexpected(ApiError::not_found("no such membership"));
    std::string action = "workspace.share.revoke";
    std::string resource = fmt::format("workspace:{}", path.id);
    nlohmann::json detail = {{"member_user_id", path.user_id}};
    co_await accounts::record_entry_audit(state, caller.user.id, std::move(action), std::move(resource),
                                          std::move(detail));
    co_return ApiResult<void>{};
}

Task<ApiResult<SharedWorkspacesResp>> handle_shared(http::State<ApiState> st, http::Request& req) {
    auto caller = caller_of(req);
    if (!caller) co_return std::unexpected(std::move(caller.error()));
    auto db = st->db;
    auto pdb = st->platform_db;
    auto job_7 = [db, pdb, user = caller->user.id]() -> Result<SharedWorkspacesResp> {
        KV_TRY(auto ids, db->member_workspace_ids(user));
        SharedWorkspacesResp out;
        for (std::int64_t id : ids) {
            KV_TRY(auto w, db->workspace_by_id(id));
            if (!w) continue;
            KV_TRY(auto m, db->workspace_member_role(id, user));
            if (!m) continue;
            WorkspaceView v = workspace_view(*w);
            SharedWorkspaceView s{v.id,           v.name,         v.description, v.owner_user_id, v.slug,
                                  v.storage_subdir, std::nullopt, v.archived_at, v.created_at,    v.updated_at};
            s.role = member_role(m->role);
            s.can_export = effective_export(m->can_export, s.role);
            if (w->owner_user_id) {
                KV_TRY(auto owner, pdb->user_by_id(*w->owner_user_id));
                if (owner) {
                    s.owner_email = owner->email;
                    s.owner_display_name = owner->display_name;
                }
            }
            out.workspaces.push_back(std::move(s));
        }
        return out;
    };
    auto r = co_await store_job(std::move(job_7));
    if (!r) co_return std::unexpected(internal(std::move(r.error())));
    co_return std::move(*r);
}

}  // namespace

http::Route list_members(const std::shared_ptr<ApiState>& state) { return http::handle(state, &handle_list); }
http::Route create_member(const std::shared_ptr<ApiState>& state) { return http::handle(state, &handle_create); }
http::Route revoke_member(const std::shared_ptr<ApiState>& state) {
    return accounts::no_content_route<MemberPath, NoBody>(state, &handle_revoke);
}
http::Route list_shared_workspaces(const std::shared_ptr<ApiState>& state) {
    return http::handle(state, &handle_shared);
}

}  // namespace korvane::api::handlers::workspaces
