#include "services/api/read_source.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "platform/async/runtime.hpp"
#include "services/api/state.hpp"

namespace korvane::api {

namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::optional<fs::path> canonical_of(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

fs::path canonical_or_same(const fs::path& p) { return canonical_of(p).value_or(p); }

// Whole components: /data/a is inside /data and /data/a, never inside /data/ab or /dat.
bool is_within(const fs::path& p, const fs::path& root) {
    auto pi = p.begin();
    for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
        if (ri->empty()) continue;  // a trailing separator
        if (pi == p.end() || *pi != *ri) return false;
    }
    return true;
}

std::size_t component_count(const fs::path& p) { return static_cast<std::size_t>(std::distance(p.begin(), p.end())); }

ApiError forbidden_outside(std::string_view raw) {
    return ApiError::forbidden(fmt::format(
        "path '{}' is outside the workspace data folder and is not a registered dataset. The agent can only read "
        "registered datasets and files under the workspace folder. Refusing to read this path.",
        raw));
}

ApiError access_changed() { return ApiError::forbidden("dataset access changed while the path was being resolved"); }

// The allowed root with "~" expanded, canonical where it can be.
fs::path allowed_root(const std::string& configured) {
    std::string expanded = configured;
    if (!expanded.empty() && expanded.front() == '~' && (expanded.size() == 1 || expanded[1] == '/')) {
        if (const char* home = std::getenv("HOME")) expanded = std::string(home) + expanded.substr(1);
    }
    return canonical_or_same(expanded);
}


Result<std::vector<db::Dataset>> visible_datasets(const db::Db& db, std::int64_t caller) {
    std::vector<db::Dataset> out;
    auto add = [&](db::Dataset d) {
        for (const auto& o : out)
            if (o.id == d.id) return;
        out.push_back(std::move(d));
    };
    {
        auto owned = db.datasets_for_owner(caller, std::nullopt);
        if (!owned) return std::unexpected(std::move(owned.error()).context("list datasets"));
        for (auto& d : *owned) add(std::move(d));
    }
    {
        auto ids = db.granted_dataset_ids(caller);
        if (!ids) return std::unexpected(std::move(ids.error()).context("granted datasets"));
        for (auto id : *ids) {
            auto row = db.dataset_by_id(id);
            if (row && *row && (*row)->owner_user_id) add(std::move((*row)->dataset));
        }
    }
    {
        auto ws = db.member_workspace_ids(caller);
        if (!ws) return std::unexpected(std::move(ws.error()).context("member workspaces"));
        if (!ws->empty()) {
            auto rows = db.datasets_in_workspaces(*ws);
            if (!rows) return std::unexpected(std::move(rows.error()).context("member workspace datasets"));
            for (auto& r : *rows)
                if (r.owner_user_id) add(std::move(r.dataset));
        }
    }
    return out;
}

struct Match {
    db::Dataset dataset;
    fs::path path;
    db::DatasetAccess access;
};

}  // namespace

ApiResult<ReadSource> resolve_read_source_blocking(const ApiState& state, std::int64_t caller_id,
                                                   const std::string& raw, bool historical) {
    std::string_view text = trim(raw);
    while (text.starts_with("file://")) text.remove_prefix(7);
    if (text.empty()) return std::unexpected(ApiError::invalid_argument("path is required"));

    fs::path stripped{std::string(text)};
    for (const auto& part : stripped) {
        if (part == "..")
            return std::unexpected(ApiError::forbidden(fmt::format("path '{}' contains '..' segments and is rejected", raw)));
    }

    fs::path workspace = fs::path(state.settings.workspaces_root) / std::to_string(caller_id);
    auto workspace_canon = canonical_of(workspace);
    // A relative path names a place in the caller's own workspace data folder.
    fs::path candidate = stripped.is_absolute() ? stripped : workspace_canon.value_or(workspace) / stripped;
    fs::path resolved = canonical_or_same(candidate);

    if (is_private_research_path(resolved))
        return std::unexpected(ApiError::forbidden("research storage requires an authorized artifact reference"));

    auto visible = visible_datasets(*state.db, caller_id);
    if (!visible) return std::unexpected(ApiError::internal(std::move(visible.error())));

    bool in_workspace = workspace_canon && is_within(resolved, *workspace_canon);
    std::vector<Match> matches;
    bool in_registration = false;
    for (auto& d : *visible) {
        fs::path reg{d.path};
        if (reg.is_relative()) {
            std::error_code ec;
            reg = fs::absolute(reg, ec);
        }
        reg = canonical_or_same(reg);
        if (!is_within(resolved, reg)) continue;
        in_registration = true;
        auto access = state.db->dataset_access(caller_id, d.id);
        if (!access) return std::unexpected(ApiError::internal(std::move(access.error()).context("resolve dataset access")));
        if (!*access) continue;
        matches.push_back(Match{std::move(d), std::move(reg), std::move(**access)});
    }
    if (!in_workspace && !in_registration) return std::unexpected(forbidden_outside(raw));

    if (is_private_research_path(resolved))
        return std::unexpected(ApiError::forbidden("research storage requires an authorized artifact reference"));
    if (state.settings.fs_root) {
        fs::path root = allowed_root(*state.settings.fs_root);
        if (!is_within(resolved, root))
            return std::unexpected(ApiError::forbidden(
                fmt::format("path '{}' is outside the allowed root ({})", raw, root.string())));
    }

    std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
        if (a.access.is_owner != b.access.is_owner) return a.access.is_owner;
        auto ca = component_count(a.path), cb = component_count(b.path);
        if (ca != cb) return ca > cb;
        if (a.access.caps.size() != b.access.caps.size()) return a.access.caps.size() > b.access.caps.size();
        return a.dataset.id < b.dataset.id;
    });

    ReadSource out;
    out.canonical_path = resolved.string();
    const Match* chosen = nullptr;
    if (workspace_canon && in_workspace) {
        bool owned = std::any_of(matches.begin(), matches.end(), [](const Match& m) { return m.access.is_owner; });
        if (owned) chosen = &matches.front();
    } else {
        if (matches.empty()) return std::unexpected(access_changed());
        chosen = &matches.front();
    }
    if (chosen) {
        auto again = state.db->dataset_access(caller_id, chosen->dataset.id);
        if (!again) return std::unexpected(ApiError::internal(std::move(again.error()).context("resolve dataset access")));
        if (!*again) return std::unexpected(access_changed());
        out.registered = resolved == chosen->path;
        out.dataset_id = chosen->dataset.id;
        out.owner_user_id = (*again)->storage_owner_user_id;
        out.caps = std::move((*again)->caps);
    } else {
        // A file of the caller's own that no registration covers: the caller holds every right on it.
        out.owner_user_id = caller_id;
        out.caps = {"datasets.view", "browse.read", "datasets.export", "datasets.edit",
                    "browse.write",  "datasets.share", "datasets.administer"};
    }

    if (historical)
        return std::unexpected(ApiError::invalid_argument("historical (at_seq) reads are not available on this endpoint"));

    if (text.find("://") != std::string_view::npos)
        return std::unexpected(ApiError::invalid_argument(
            fmt::format("bad path '{}': remote paths are not supported yet: {}", raw, text)));
    auto files = collect_parquet_files(resolved, state.settings.scan_row_budget, state.settings.max_files_per_scan);
    if (!files) return std::unexpected(ApiError::invalid_argument(fmt::format("file discovery failed: {}", files.error().chain_text())));
    out.files = std::move(*files);
    return out;
}

platform::async::Task<ApiResult<ReadSource>> resolve_grid_read_source(std::shared_ptr<ApiState> state,
                                                                      std::int64_t caller_id, std::string path,
                                                                      bool historical) {
    auto work = [state, caller_id, path = std::move(path), historical]() -> ApiResult<ReadSource> {
        try {
            return resolve_read_source_blocking(*state, caller_id, path, historical);
        } catch (const std::exception& e) {
            return std::unexpected(ApiError::internal(Error(std::string("join: task panicked: ") + e.what())));
        }
    };
    auto out = co_await platform::async::blocking(std::move(work));
    co_return out;
}

}  // namespace korvane::api
