// Row mappers, names, roles and the small value rules every store operation shares.
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "platform/text/text.hpp"
#include "services/api/db/db.hpp"
#include "services/api/db/internal.hpp"

namespace korvane::api::db {

namespace text = platform::text;

std::string now_text() { return platform::time::stored(platform::time::now()); }

Instant parse_timestamp(std::string_view value) {
    if (auto t = platform::time::parse_rfc3339(value)) return *t;
    return platform::time::now();
}

Status require_columns(const Statement& st, std::initializer_list<int> columns) {
    for (int col : columns) {
        if (st.is_null(col)) {
            return std::unexpected(
                Error(ErrorKind::Corruption, fmt::format("column {} ({}) is null", col, st.column_name(col))));
        }
    }
    return {};
}

bool RoleGrantMax::add(std::optional<RoleGrant> source) {
    if (!source) return false;
    if (!best) {
        best = source;
    } else {
        best->role = std::max(best->role, source->role);
        best->can_export = best->can_export || source->can_export;
    }
    return true;
}

std::string RegisterDatasetError::message() const {
    switch (kind) {
        case Kind::Store:
        case Kind::Write:
            return error ? error->chain_text() : std::string("store failure");
        case Kind::Vanished:
            return fmt::format("dataset {} vanished", vanished_dataset_id);
    }
    return {};
}

bool DatasetAccess::has(std::string_view cap) const {
    return std::find(caps.begin(), caps.end(), cap) != caps.end();
}

// ---- names ----

namespace {

std::string icu_to_utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// Joins the white-space separated pieces of `s` with one blank.
std::string collapse_white_space(std::string_view s) {
    std::string out;
    bool pending_blank = false;
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        std::size_t len = text::decode_utf8(s, i, cp);
        if (len == 0) {
            // Invalid bytes are kept as they are; they never match white space.
            if (pending_blank && !out.empty()) out.push_back(' ');
            pending_blank = false;
            out.push_back(s[i]);
            ++i;
            continue;
        }
        if (text::is_white_space(cp)) {
            pending_blank = true;
        } else {
            if (pending_blank && !out.empty()) out.push_back(' ');
            pending_blank = false;
            out.append(s.substr(i, len));
        }
        i += len;
    }
    return out;
}

}  // namespace

std::string normalize_display_name(std::string_view name) {
    const std::string_view trimmed = text::trim_unicode_ws(name);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    std::string normalized;
    if (U_SUCCESS(status) && nfkc != nullptr) {
        icu::UnicodeString src = icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), trimmed.size()));
        icu::UnicodeString dst = nfkc->normalize(src, status);
        normalized = U_SUCCESS(status) ? icu_to_utf8(dst) : std::string(trimmed);
    } else {
        normalized = std::string(trimmed);
    }
    return collapse_white_space(normalized);
}

std::string name_key(std::string_view name) {
    const std::string_view trimmed = text::trim_unicode_ws(name);
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), trimmed.size()));
    s.toLower(icu::Locale::getRoot());
    return icu_to_utf8(s);
}

// ---- roles and modes ----

std::optional<ObjectRole> parse_object_role(std::string_view t) {
    if (t == "viewer" || t == "exporter") return ObjectRole::Viewer;
    if (t == "editor") return ObjectRole::Editor;
    if (t == "admin") return ObjectRole::Admin;
    return std::nullopt;
}

std::string_view object_role_text(ObjectRole role) {
    switch (role) {
        case ObjectRole::Viewer: return "viewer";
        case ObjectRole::Editor: return "editor";
        case ObjectRole::Admin: return "admin";
    }
    return "viewer";
}

std::optional<DatasetMaskRuleMode> parse_mask_rule_mode(std::string_view t) {
    if (t == "rectangle") return DatasetMaskRuleMode::Rectangle;
    if (t == "rows") return DatasetMaskRuleMode::Rows;
    if (t == "rows_except") return DatasetMaskRuleMode::RowsExcept;
    if (t == "outside_rectangle") return DatasetMaskRuleMode::OutsideRectangle;
    return std::nullopt;
}

std::string_view mask_rule_mode_text(DatasetMaskRuleMode mode) {
    switch (mode) {
        case DatasetMaskRuleMode::Rectangle: return "rectangle";
        case DatasetMaskRuleMode::Rows: return "rows";
        case DatasetMaskRuleMode::RowsExcept: return "rows_except";
        case DatasetMaskRuleMode::OutsideRectangle: return "outside_rectangle";
    }
    return "rectangle";
}

std::string_view reference_catalog_key_kind_text(ReferenceCatalogKeyKind kind) {
    switch (kind) {
        case ReferenceCatalogKeyKind::Text: return "text";
        case ReferenceCatalogKeyKind::WholeNumber: return "whole_number";
        case ReferenceCatalogKeyKind::Number: return "number";
    }
    return "text";
}

std::vector<std::string> dataset_access_capabilities(ObjectRole role, bool can_export) {
    switch (role) {
        case ObjectRole::Viewer:
            if (can_export) return {"datasets.view", "browse.read", "datasets.export"};
            return {"datasets.view", "browse.read"};
        case ObjectRole::Editor:
            if (can_export) return {"datasets.view", "browse.read", "datasets.export", "datasets.edit", "browse.write"};
            return {"datasets.view", "browse.read", "datasets.edit", "browse.write"};
        case ObjectRole::Admin:
            return {"datasets.view",  "browse.read",    "datasets.export",    "datasets.edit",
                    "browse.write",   "datasets.share", "datasets.administer"};
    }
    return {};
}

std::vector<std::string> drop_connector_caps(std::vector<std::string> caps, bool connector_managed) {
    if (!connector_managed) return caps;
    std::erase_if(caps, [](const std::string& c) { return c == "browse.write" || c == "datasets.administer"; });
    return caps;
}

std::vector<std::string> owner_capability_names(bool connector_managed) {
    auto caps = dataset_access_capabilities(ObjectRole::Admin, true);
    caps.emplace_back("datasets.delete");
    return drop_connector_caps(std::move(caps), connector_managed);
}

// ---- mappers ----

namespace {

std::optional<std::int64_t> lenient_int(const Statement& st, int col) {
    if (st.is_null(col)) return std::nullopt;
    const std::string t = st.text(col);
    try {
        std::size_t used = 0;
        const long long v = std::stoll(t, &used);
        if (used != t.size()) return std::nullopt;
        return v;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<Instant> opt_time(const Statement& st, int col) {
    if (st.is_null(col)) return std::nullopt;
    return parse_timestamp(st.text(col));
}

}  // namespace

Result<Dataset> dataset_from_row(const Statement& st) {
    KV_TRY_VOID(require_columns(st, {0, 1, 2, 3, 6}));
    Dataset d;
    d.id = st.int64(0);
    d.name = st.text(1);
    d.path = st.text(2);
    d.format = st.text(3);
    d.notes = st.opt_text(4);
    d.workspace_id = st.opt_int64(5);
    d.created_at = parse_timestamp(st.text(6));
    d.parent_dataset_id = lenient_int(st, 7);
    d.fork_seq = lenient_int(st, 8);
    if (auto origin = st.opt_text(9)) {
        auto parsed = nlohmann::json::parse(*origin, nullptr, false);
        if (!parsed.is_discarded()) d.origin_json = std::move(parsed);
    }
    return d;
}

Result<Insight> map_insight_row(const Statement& st) {
    KV_TRY_VOID(require_columns(st, {0, 1, 2, 3, 9, 10}));
    Insight i;
    i.id = st.int64(0);
    i.name = st.text(1);
    i.is_default = st.int64(2) != 0;
    i.config_json = st.text(3);
    i.dataset_id = st.opt_int64(4);
    i.dataset_path = st.opt_text(5);
    i.widget_kind = st.opt_text(6);
    i.widget_version = st.opt_int64(7);
    i.workspace_id = st.opt_int64(8);
    i.created_at = parse_timestamp(st.text(9));
    i.updated_at = parse_timestamp(st.text(10));
    return i;
}

Result<Chat> map_chat_row(const Statement& st) {
    KV_TRY_VOID(require_columns(st, {0, 1, 6, 10, 11, 12, 13, 14}));
    Chat c;
    c.id = st.int64(0);
    c.name = st.text(1);
    c.agent_service_id = st.opt_int64(2);
    c.profile = st.opt_text(3);
    c.workspace_id = st.opt_int64(4);
    c.pack_id = st.opt_text(5);
    c.work_mode = st.text(6);
    c.runspace_id = st.opt_int64(7);
    c.research_id = st.opt_int64(8);
    c.agent_session_id = st.opt_text(9);
    c.agent_event_seq = st.int64(10);
    c.messages_json = st.text(11);
    c.tool_runs_json = st.text(12);
    c.created_at = parse_timestamp(st.text(13));
    c.updated_at = parse_timestamp(st.text(14));
    return c;
}

Result<ChatMessageRecord> map_chat_message_row(const Statement& st) {
    KV_TRY_VOID(require_columns(st, {0, 1, 2, 3, 4, 6}));
    ChatMessageRecord m;
    m.id = st.int64(0);
    m.chat_id = st.int64(1);
    m.role = st.text(2);
    m.content = st.text(3);
    m.agent_kind = st.text(4);
    m.turn_id = st.opt_text(5);
    const std::string created = st.text(6);
    if (auto t = platform::time::parse_rfc3339(created)) {
        m.created_at = *t;
    } else if (auto sql_form = platform::time::parse_rfc3339(created + "Z")) {
        // SQLite's own datetime('now') form: "YYYY-MM-DD HH:MM:SS", UTC.
        m.created_at = *sql_form;
    } else {
        m.created_at = platform::time::now();
    }
    return m;
}

Result<ServiceRow> map_service_row(const Statement& st) {
    KV_TRY_VOID(require_columns(st, {0, 1, 2, 3, 4, 7}));
    ServiceRow s;
    s.id = st.int64(0);
    s.name = st.text(1);
    s.kind = st.text(2);
    s.parquet_path = st.text(3);
    s.bind = st.text(4);
    s.notes = st.opt_text(5);
    s.config_toml = st.opt_text(6);
    s.created_at = parse_timestamp(st.text(7));
    s.svc_token = st.opt_text(8);
    return s;
}

Result<ImplementationPlan> map_implementation_plan_row(const Statement& st) {
    KV_TRY_VOID(require_columns(st, {0, 1, 3, 4, 5, 6, 7, 8, 10, 11}));
    ImplementationPlan p;
    p.id = st.int64(0);
    p.workspace_id = st.int64(1);
    p.chat_id = st.opt_int64(2);
    p.title = st.text(3);
    p.objective = st.text(4);
    p.status = st.text(5);
    p.current_revision = st.int64(6);
    p.content_markdown = st.text(7);
    p.steps_json = st.text(8);
    p.source_message_index = st.opt_int64(9);
    p.created_at = parse_timestamp(st.text(10));
    p.updated_at = parse_timestamp(st.text(11));
    return p;
}

Result<Workspace> map_workspace_row(const Statement& st) {
    KV_TRY_VOID(require_columns(st, {0, 1, 7, 8}));
    Workspace w;
    w.id = st.int64(0);
    w.name = st.text(1);
    w.description = st.opt_text(2);
    w.owner_user_id = st.opt_int64(3);
    w.slug = st.text(4);
    w.storage_subdir = st.text(5);
    if (auto archived = st.opt_text(6)) w.archived_at = platform::time::parse_rfc3339(*archived);
    w.created_at = parse_timestamp(st.text(7));
    w.updated_at = parse_timestamp(st.text(8));
    return w;
}

Result<FilterPreset> filter_preset_from_row(const Statement& st) {
    KV_TRY_VOID(require_columns(st, {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12}));
    FilterPreset p;
    const std::string visibility = st.text(6);
    if (visibility == "private") {
        p.visibility = FilterPresetVisibility::Private;
    } else if (visibility == "workspace") {
        p.visibility = FilterPresetVisibility::Workspace;
    } else {
        return std::unexpected(
            Error(ErrorKind::Corruption, fmt::format("unknown filter preset visibility '{}'", visibility)));
    }
    p.id = st.int64(0);
    p.workspace_id = st.int64(1);
    p.dataset_id = st.int64(2);
    p.owner_user_id = st.int64(3);
    p.name = st.text(4);
    p.description = st.opt_text(5);
    p.current_revision = st.int64(7);
    p.row_version = st.int64(8);
    p.created_by = st.int64(9);
    p.created_at = parse_timestamp(st.text(10));
    p.updated_by = st.int64(11);
    p.updated_at = parse_timestamp(st.text(12));
    p.archived_at = opt_time(st, 13);
    return p;
}

Result<FilterPresetAclEntry> filter_preset_acl_from_row(const Statement& st) {
    KV_TRY_VOID(require_columns(st, {0, 1, 2, 3, 4, 5}));
    FilterPresetAclEntry e;
    const std::string role = st.text(2);
    if (role == "viewer") {
        e.role = FilterPresetAclRole::Viewer;
    } else if (role == "editor") {
        e.role = FilterPresetAclRole::Editor;
    } else {
        return std::unexpected(Error(ErrorKind::Corruption, fmt::format("unknown filter preset ACL role '{}'", role)));
    }
    e.preset_id = st.int64(0);
    e.user_id = st.int64(1);
    e.granted_by = st.int64(3);
    e.granted_at = parse_timestamp(st.text(4));
    e.updated_at = parse_timestamp(st.text(5));
    return e;
}

Result<ReferenceCatalog> reference_catalog_from_row(const Statement& st) {
    KV_TRY_VOID(require_columns(st, {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12}));
    ReferenceCatalog c;
    const std::string kind = st.text(8);
    if (kind == "text") {
        c.key_kind = ReferenceCatalogKeyKind::Text;
    } else if (kind == "whole_number") {
        c.key_kind = ReferenceCatalogKeyKind::WholeNumber;
    } else if (kind == "number") {
        c.key_kind = ReferenceCatalogKeyKind::Number;
    } else {
        return std::unexpected(
            Error(ErrorKind::Corruption, fmt::format("unknown reference catalog key kind '{}'", kind)));
    }
    // An archive time that does not parse reads as not archived.
    if (auto archived = st.opt_text(13)) c.archived_at = platform::time::parse_rfc3339(*archived);
    c.id = st.int64(0);
    c.workspace_id = st.int64(1);
    c.dataset_id = st.int64(2);
    c.name = st.text(3);
    c.key_column = st.text(4);
    c.label_column = st.text(5);
    c.active_column = st.opt_text(6);
    c.order_column = st.opt_text(7);
    c.managed = st.int64(9) != 0;
    c.created_by = st.int64(10);
    c.created_at = parse_timestamp(st.text(11));
    c.updated_at = parse_timestamp(st.text(12));
    return c;
}

Result<ReferenceBindingIndex> map_reference_binding_row(const Statement& st) {
    KV_TRY_VOID(require_columns(st, {0, 1, 2, 3, 4, 5, 6}));
    ReferenceBindingIndex b;
    b.catalog_id = st.int64(0);
    b.target_dataset_id = st.int64(1);
    b.target_column_id = st.text(2);
    b.target_head_seq = static_cast<std::uint64_t>(std::max<std::int64_t>(0, st.int64(3)));
    b.catalog_seq = static_cast<std::uint64_t>(std::max<std::int64_t>(0, st.int64(4)));
    b.binding_id = st.text(5);
    b.updated_at = parse_timestamp(st.text(6));
    return b;
}

Result<ToolSettingRow> map_tool_setting_row(const Statement& st) {
    KV_TRY_VOID(require_columns(st, {0, 1, 7}));
    ToolSettingRow r;
    r.tool = st.text(0);
    r.enabled = st.int64(1) != 0;
    if (auto v = st.opt_int64(2)) r.agent_exposed = *v != 0;
    if (auto caps = st.opt_text(3)) {
        auto parsed = nlohmann::json::parse(*caps, nullptr, false);
        if (parsed.is_array() &&
            std::all_of(parsed.begin(), parsed.end(), [](const nlohmann::json& v) { return v.is_string(); })) {
            for (const auto& v : parsed) r.required_caps.push_back(v.get<std::string>());
        }
    }
    r.approval_override = st.opt_text(4);
    for (auto [col, out] : {std::pair{5, &r.budget}, std::pair{6, &r.config}}) {
        if (auto t = st.opt_text(col)) {
            auto parsed = nlohmann::json::parse(*t, nullptr, false);
            if (!parsed.is_discarded()) *out = std::move(parsed);
        }
    }
    r.updated_at = st.text(7);
    return r;
}

Status validate_implementation_plan(std::string_view title, std::string_view content, std::string_view steps_json) {
    if (text::is_blank(title)) return fail(ErrorKind::InvalidInput, "plan title must not be empty");
    if (text::is_blank(content)) return fail(ErrorKind::InvalidInput, "plan content must not be empty");
    nlohmann::json steps;
    try {
        steps = nlohmann::json::parse(steps_json);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(
            Error(ErrorKind::InvalidInput, "steps_json is not valid JSON", Error(ErrorKind::InvalidInput, e.what())));
    }
    if (!steps.is_array()) return fail(ErrorKind::InvalidInput, "steps_json must contain a JSON array");
    return {};
}

}  // namespace korvane::api::db
