#include "services/api/presence/presence.hpp"

#include <functional>

#include "platform/crypto/crypto.hpp"
#include "platform/logging/logging.hpp"

namespace korvane::api::presence {

KORVANE_RECORD_IMPL(CellTarget, "CellTarget", refuse_unknown,
                    field("rid", &CellTarget::rid),
                    field("column_id", &CellTarget::column_id))
KORVANE_RECORD_IMPL(FormulaTarget, "FormulaTarget", refuse_unknown,
                    field("column_id", &FormulaTarget::column_id),
                    field("rid", &FormulaTarget::rid, skip_if_absent),
                    field("template_id", &FormulaTarget::template_id, skip_if_absent))
KORVANE_RECORD_IMPL(RangeActionTarget, "RangeActionTarget", refuse_unknown,
                    field("action", &RangeActionTarget::action),
                    field("column_ids", &RangeActionTarget::column_ids),
                    field("exact_rids", &RangeActionTarget::exact_rids, skip_if_absent),
                    field("row_count", &RangeActionTarget::row_count),
                    field("truncated", &RangeActionTarget::truncated))
KORVANE_RECORD_IMPL(EditorPresence, "EditorPresence", refuse_unknown,
                    field("editor_id", &EditorPresence::editor_id),
                    field("user_id", &EditorPresence::user_id),
                    field("label", &EditorPresence::label),
                    field("target", &EditorPresence::target))
KORVANE_RECORD_IMPL(EditingSnapshot, "EditingSnapshot", refuse_unknown,
                    field("revision", &EditingSnapshot::revision),
                    field("total", &EditingSnapshot::total),
                    field("truncated", &EditingSnapshot::truncated),
                    field("editors", &EditingSnapshot::editors))
KORVANE_RECORD_IMPL(PresenceViewer, "PresenceViewer", refuse_unknown,
                    field("user_id", &PresenceViewer::user_id),
                    field("label", &PresenceViewer::label))

namespace {

constexpr std::size_t max_id_bytes = 256;

bool column_id_ok(const std::string& id) { return !id.empty() && id.size() <= max_id_bytes; }

std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

void log_expired(std::size_t n) {
    if (n == 0) return;
    korvane::logging::info("grid_v3", "expired stale Dede R3 edit-presence leases",
                            {{"event", "grid.collab.edit_presence_expired"}, {"count", n}});
}

}  // namespace

Status validate_edit_target(const EditTarget& target) {
    return std::visit(
        [](const auto& t) -> Status {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, CellTarget>) {
                if (t.rid < 0 || !column_id_ok(t.column_id)) {
                    return fail(ErrorKind::InvalidInput, "cell edit target is invalid");
                }
            } else if constexpr (std::is_same_v<T, FormulaTarget>) {
                if (!column_id_ok(t.column_id) || (t.rid && *t.rid < 0) ||
                    (t.template_id && t.template_id->size() > max_id_bytes)) {
                    return fail(ErrorKind::InvalidInput, "formula edit target is invalid");
                }
            } else {
                bool ok = !t.column_ids.empty() && t.column_ids.size() <= 64 && t.row_count != 0;
                for (const auto& c : t.column_ids) ok = ok && column_id_ok(c);
                if (t.exact_rids) {
                    ok = ok && t.exact_rids->size() <= 256;
                    for (auto r : *t.exact_rids) ok = ok && r >= 0;
                }
                if (!ok) return fail(ErrorKind::InvalidInput, "range edit target exceeds its bounds");
            }
            return {};
        },
        static_cast<const EditTarget::variant&>(target));
}

ViewerGuard& ViewerGuard::operator=(ViewerGuard&& o) noexcept {
    if (this != &o) {
        release();
        registry_ = std::move(o.registry_);
        key_ = std::move(o.key_);
        user_id_ = o.user_id_;
        epoch_ = o.epoch_;
    }
    return *this;
}

ViewerGuard::~ViewerGuard() { release(); }

void ViewerGuard::release() {
    if (!registry_) return;
    auto r = std::move(registry_);
    registry_.reset();
    r->release_viewer(key_, user_id_, epoch_);
}

std::size_t EditPresence::KeyHash::operator()(const PresenceKey& k) const {
    return static_cast<std::size_t>(mix(std::hash<std::string>{}(k.dataset) ^ seed));
}

EditPresence::EditPresence(platform::env::Env& clock)
    : clock_(clock),
      leases_(0, KeyHash{platform::crypto::random_u64()}),
      viewers_(0, KeyHash{platform::crypto::random_u64()}) {}

std::shared_ptr<EditPresence> EditPresence::create(platform::env::Env& clock) {
    return std::make_shared<EditPresence>(clock);
}

std::size_t EditPresence::expire_locked(LeaseEntry& e, Instant now) {
    return std::erase_if(e.leases, [&](const auto& kv) {
        return now > kv.second.renewed && now - kv.second.renewed >= lease_ttl;
    });
}

void EditPresence::bump_locked(LeaseEntry& e) { e.revision = next_revision_.fetch_add(1); }

EditingSnapshot EditPresence::snapshot_locked(const LeaseEntry& e) {
    EditingSnapshot s;
    s.revision = e.revision;
    s.editors.reserve(e.leases.size());
    for (const auto& [id, lease] : e.leases) {
        s.editors.push_back(EditorPresence{.editor_id = id.second, .user_id = id.first, .label = lease.label,
                                           .target = lease.target});
    }
    s.total = s.editors.size();
    return s;
}

Result<EditingSnapshot> EditPresence::set(const PresenceKey& key, std::int64_t user_id, std::string label,
                                          std::string editor_id, EditTarget target) {
    KV_TRY_VOID(validate_edit_target(target));
    if (editor_id.empty() || editor_id.size() > max_editor_id_bytes) {
        return fail(ErrorKind::InvalidInput, "editor_id must contain 1..128 bytes");
    }
    Instant now = clock_.monotonic_now();
    std::size_t expired = 0;
    Result<EditingSnapshot> out;
    {
        std::lock_guard lock(leases_mu_);
        LeaseEntry& e = leases_[key];
        expired = expire_locked(e, now);
        auto id = std::make_pair(user_id, std::move(editor_id));
        auto it = e.leases.find(id);
        if (it == e.leases.end()) {
            std::size_t mine = 0;
            for (const auto& [k, _] : e.leases) mine += k.first == user_id ? 1 : 0;
            if (mine >= max_leases_per_user) {
                out = std::unexpected(Error(ErrorKind::ResourceExhausted,
                                            "too many edit leases for this user on this dataset")
                                          .with_code(std::string(user_cap_code)));
            } else if (e.leases.size() >= max_leases_per_dataset) {
                out = std::unexpected(Error(ErrorKind::ResourceExhausted, "too many edit leases on this dataset")
                                          .with_code(std::string(dataset_cap_code)));
            }
        }
        if (out) {
            bool visible = it == e.leases.end() || !(it->second.target == target) || it->second.label != label;
            e.leases.insert_or_assign(std::move(id), Lease{std::move(label), std::move(target), now});
            if (visible) bump_locked(e);
            out = snapshot_locked(e);
        }
    }
    log_expired(expired);
    return out;
}

bool EditPresence::touch(const PresenceKey& key, std::int64_t user_id, std::string_view editor_id) {
    Instant now = clock_.monotonic_now();
    std::lock_guard lock(leases_mu_);
    auto e = leases_.find(key);
    if (e == leases_.end()) return false;
    auto it = e->second.leases.find(std::make_pair(user_id, std::string(editor_id)));
    if (it == e->second.leases.end()) return false;
    it->second.renewed = now;
    return true;
}

bool EditPresence::clear(const PresenceKey& key, std::int64_t user_id, std::string_view editor_id) {
    std::lock_guard lock(leases_mu_);
    auto e = leases_.find(key);
    if (e == leases_.end()) return false;
    if (e->second.leases.erase(std::make_pair(user_id, std::string(editor_id))) == 0) return false;
    bump_locked(e->second);
    return true;
}

std::size_t EditPresence::clear_user(const PresenceKey& key, std::int64_t user_id) {
    std::lock_guard lock(leases_mu_);
    auto e = leases_.find(key);
    if (e == leases_.end()) return 0;
    auto n = std::erase_if(e->second.leases, [&](const auto& kv) { return kv.first.first == user_id; });
    if (n > 0) bump_locked(e->second);
    return n;
}

EditingSnapshot EditPresence::expire_leases(const PresenceKey& key) {
    Instant now = clock_.monotonic_now();
    std::size_t expired = 0;
    EditingSnapshot s;
    {
        std::lock_guard lock(leases_mu_);
        auto e = leases_.find(key);
        if (e == leases_.end()) return s;
        expired = expire_locked(e->second, now);
        if (expired > 0) bump_locked(e->second);
        s = snapshot_locked(e->second);
    }
    log_expired(expired);
    return s;
}

ViewerGuard EditPresence::register_viewer(const PresenceKey& key, std::int64_t user_id, std::string label) {
    Instant now = clock_.monotonic_now();
    std::uint64_t epoch = 0;
    {
        std::lock_guard lock(viewers_mu_);
        auto [it, created] = viewers_[key].try_emplace(user_id);
        Viewer& v = it->second;
        if (created) {
            v.label = std::move(label);
            v.epoch = next_viewer_epoch_++;
        }
        ++v.count;
        v.renewed = now;
        epoch = v.epoch;
    }
    return ViewerGuard(shared_from_this(), key, user_id, epoch);
}

std::vector<PresenceViewer> EditPresence::touch_viewers(const PresenceKey& key, std::int64_t user_id) {
    std::lock_guard lock(viewers_mu_);
    auto d = viewers_.find(key);
    if (d == viewers_.end()) return {};
    Instant now = clock_.monotonic_now();
    if (auto me = d->second.find(user_id); me != d->second.end()) me->second.renewed = now;
    std::erase_if(d->second, [&](const auto& kv) {
        return now > kv.second.renewed && now - kv.second.renewed >= viewer_ttl;
    });
    std::vector<PresenceViewer> out;
    out.reserve(d->second.size());
    for (const auto& [uid, v] : d->second) out.push_back(PresenceViewer{uid, v.label});
    if (d->second.empty()) viewers_.erase(d);
    return out;
}

void EditPresence::release_viewer(const PresenceKey& key, std::int64_t user_id, std::uint64_t epoch) {
    std::lock_guard lock(viewers_mu_);
    auto d = viewers_.find(key);
    if (d == viewers_.end()) return;
    // A viewer dropped by expiry and registered anew is another registration: leave it alone.
    if (auto v = d->second.find(user_id); v != d->second.end() && v->second.epoch == epoch) {
        if (v->second.count > 1) --v->second.count;
        else d->second.erase(v);
    }
    if (d->second.empty()) viewers_.erase(d);
}

}  // namespace korvane::api::presence
