// The audit log: append, list newest first, purge by age; entries are mirrored to the event ledger.
#include <charconv>

#include "event_log/event_log.hpp"
#include "services/api/identity/admin_internal.hpp"
#include "services/api/identity/platform_db.hpp"

namespace korvane::api::identity {

using platform::sqlite::Connection;

namespace {

std::optional<std::int64_t> dataset_id_of(const std::optional<std::string>& resource) {
    constexpr std::string_view kPrefix = "dataset:";
    if (!resource || !resource->starts_with(kPrefix)) return std::nullopt;
    std::string_view rest = std::string_view(*resource).substr(kPrefix.size());
    std::int64_t v = 0;
    if (!rest.empty() && rest.front() == '+') return std::nullopt;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec != std::errc() || p != rest.data() + rest.size() || rest.empty()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<event_log::Event> audit_ledger_event(const AuditEntry& entry, std::int64_t audit_id) {
    auto schema = audit_event_schema(entry.action);
    if (!schema) return std::nullopt;
    const bool warn = entry.action.find(".failed") != std::string::npos ||
                      entry.action.find(".denied") != std::string::npos;
    std::string message = entry.resource ? entry.action + " " + *entry.resource : entry.action;
    auto b = event_log::EventBuilder(warn ? event_log::EventLevel::Warn : event_log::EventLevel::Info, entry.action,
                                     std::move(message))
                 .target_schema(*schema)
                 .detail_i64("audit_id", audit_id)
                 .quiet(true);
    if (entry.actor_user_id) b = std::move(b).actor_user_id(*entry.actor_user_id);
    if (entry.resource) b = std::move(b).resource(*entry.resource);
    if (auto ds = dataset_id_of(entry.resource)) b = std::move(b).dataset_id(*ds);
    if (entry.detail) b = std::move(b).detail_value("audit_detail", *entry.detail);
    return std::move(b).build();
}

Result<std::int64_t> PlatformDb::insert_audit(const AuditEntry& entry) const {
    const std::string stamp = stored_time(now());
    std::optional<std::string> detail_json;
    if (entry.detail) {
        try {
            detail_json = entry.detail->dump();
        } catch (const std::exception&) {
            detail_json = std::string();
        }
    }
    KV_TRY(std::int64_t id, store_.with([&](Connection& c) -> Result<std::int64_t> {
        KV_TRY_VOID(c.exec("INSERT INTO audit_log (ts, actor_user_id, action, resource, detail_json) "
                           "VALUES (?1, ?2, ?3, ?4, ?5)",
                           stamp, entry.actor_user_id, entry.action, entry.resource, detail_json));
        return c.last_insert_rowid();
    }));
    // Emitted after the store lock is released, so the event queue is never entered under it.
    if (auto event = audit_ledger_event(entry, id)) event_log::emit_event_quiet(std::move(*event));
    return id;
}

Result<std::vector<AuditEvent>> PlatformDb::list_audit(const std::optional<std::string>& action_prefix,
                                                       std::int64_t limit) const {
    std::optional<std::string> pattern;
    if (action_prefix) pattern = *action_prefix + "%";
    const std::int64_t rows = std::max<std::int64_t>(limit, 1);
    const Instant read_at = now();
    return store_.with([&](Connection& c) -> Result<std::vector<AuditEvent>> {
        KV_TRY(auto st, c.prepare("SELECT id, ts, actor_user_id, action, resource, detail_json FROM audit_log "
                                  "WHERE (?1 IS NULL OR action LIKE ?1) ORDER BY id DESC LIMIT ?2"));
        KV_TRY_VOID(st.bind_all(pattern, rows));
        std::vector<AuditEvent> out;
        for (;;) {
            KV_TRY(bool row, st.step());
            if (!row) break;
            AuditEvent e;
            e.id = st.int64(0);
            e.ts = read_time(st.text(1), read_at);
            e.actor_user_id = st.opt_int64(2);
            e.action = st.text(3);
            e.resource = st.opt_text(4);
            if (auto text = st.opt_text(5)) {
                auto parsed = nlohmann::json::parse(*text, nullptr, false);
                if (!parsed.is_discarded()) e.detail = std::move(parsed);
            }
            out.push_back(std::move(e));
        }
        return out;
    });
}

Result<std::uint64_t> PlatformDb::purge_audit_older_than(std::int64_t retention_days) const {
    const std::int64_t days = std::max<std::int64_t>(retention_days, 1);
    // A cutoff before any stored time: nothing to delete.
    if (days > detail::kMaxAgeDays) return std::uint64_t{0};
    const std::string cutoff = stored_time(now() - std::chrono::days(days));
    return store_.with([&](Connection& c) -> Result<std::uint64_t> {
        KV_TRY(auto n, c.exec_changes("DELETE FROM audit_log WHERE ts < ?1", cutoff));
        return static_cast<std::uint64_t>(n);
    });
}

}  // namespace korvane::api::identity
