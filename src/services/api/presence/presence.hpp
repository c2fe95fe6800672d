// Edit presence of the grid: who has a dataset open (viewers) and who is editing what (leases), in
// memory only. Expiry is lazy, done by the operations themselves; no background task sweeps.
// Depends on platform layers only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/env/env.hpp"
#include "platform/records/record.hpp"

namespace korvane::api::presence {

// One dataset in the registry, built by the grid handlers from the resolved dataset reference.
struct PresenceKey {
    std::string dataset;
    friend bool operator==(const PresenceKey&, const PresenceKey&) = default;
};

enum class EditRangeAction { paste, fill, clear, format };
KORVANE_ENUM(EditRangeAction, "EditRangeAction", "paste", "fill", "clear", "format")

struct CellTarget {
    std::int64_t rid = 0;
    std::string column_id;
    friend bool operator==(const CellTarget&, const CellTarget&) = default;
};
KORVANE_RECORD_DECL(CellTarget);

struct FormulaTarget {
    std::string column_id;
    std::optional<std::int64_t> rid;
    std::optional<std::string> template_id;
    friend bool operator==(const FormulaTarget&, const FormulaTarget&) = default;
};
KORVANE_RECORD_DECL(FormulaTarget);

struct RangeActionTarget {
    EditRangeAction action = EditRangeAction::paste;
    std::vector<std::string> column_ids;
    std::optional<std::vector<std::int64_t>> exact_rids;
    std::uint64_t row_count = 0;
    bool truncated = false;
    friend bool operator==(const RangeActionTarget&, const RangeActionTarget&) = default;
};
KORVANE_RECORD_DECL(RangeActionTarget);

// JSON form tagged by "kind": "cell", "formula_target", "range_action".
struct EditTarget : std::variant<CellTarget, FormulaTarget, RangeActionTarget> {
    using variant::variant;
};
KORVANE_UNION(EditTarget, "EditTarget", internally_tagged("kind"), "cell", "formula_target", "range_action")

// InvalidInput with "cell edit target is invalid", "formula edit target is invalid" or
// "range edit target exceeds its bounds".
Status validate_edit_target(const EditTarget& target);

struct EditorPresence {
    std::string editor_id;
    std::int64_t user_id = 0;
    std::string label;
    EditTarget target;
};
KORVANE_RECORD_DECL(EditorPresence);

struct EditingSnapshot {
    std::uint64_t revision = 0;
    std::uint64_t total = 0;
    bool truncated = false;
    std::vector<EditorPresence> editors;  // by user id, then editor id bytewise
};
KORVANE_RECORD_DECL(EditingSnapshot);

struct PresenceViewer {
    std::int64_t user_id = 0;
    std::string label;
    friend bool operator==(const PresenceViewer&, const PresenceViewer&) = default;
};
KORVANE_RECORD_DECL(PresenceViewer);

// Error codes of EditPresence::set beside InvalidInput: the route answers both with 429.
inline constexpr std::string_view user_cap_code = "edit_presence_user_cap";
inline constexpr std::string_view dataset_cap_code = "edit_presence_dataset_cap";

class EditPresence;

// One viewer registration; released when dropped or by release().
class ViewerGuard {
public:
    ViewerGuard() = default;
    ViewerGuard(ViewerGuard&& o) noexcept = default;
    ViewerGuard& operator=(ViewerGuard&& o) noexcept;
    ~ViewerGuard();
    void release();

private:
    friend class EditPresence;
    ViewerGuard(std::shared_ptr<EditPresence> registry, PresenceKey key, std::int64_t user_id, std::uint64_t epoch)
        : registry_(std::move(registry)), key_(std::move(key)), user_id_(user_id), epoch_(epoch) {}
    std::shared_ptr<EditPresence> registry_;
    PresenceKey key_;
    std::int64_t user_id_ = 0;
    std::uint64_t epoch_ = 0;
};

class EditPresence : public std::enable_shared_from_this<EditPresence> {
public:
    static constexpr auto lease_ttl = std::chrono::seconds(20);
    static constexpr auto viewer_ttl = std::chrono::seconds(45);
    static constexpr std::size_t max_leases_per_user = 16;
    static constexpr std::size_t max_leases_per_dataset = 256;
    static constexpr std::size_t max_editor_id_bytes = 128;

    // The monotonic clock is read through `clock`, which must outlive the registry.
    static std::shared_ptr<EditPresence> create(platform::env::Env& clock = platform::env::Env::system());

    // Starts or replaces the lease of (user, editor_id). Errors: InvalidInput with the target's or
    // editor id's message; ResourceExhausted with user_cap_code or dataset_cap_code.
    Result<EditingSnapshot> set(const PresenceKey& key, std::int64_t user_id, std::string label, std::string editor_id,
                                EditTarget target);
    // Renews an existing lease without expiring anything.
    bool touch(const PresenceKey& key, std::int64_t user_id, std::string_view editor_id);
    bool clear(const PresenceKey& key, std::int64_t user_id, std::string_view editor_id);
    std::size_t clear_user(const PresenceKey& key, std::int64_t user_id);
    // expire_edit_presence_leases: drops the dataset's expired leases and answers its snapshot.
    EditingSnapshot expire_leases(const PresenceKey& key);

    ViewerGuard register_viewer(const PresenceKey& key, std::int64_t user_id, std::string label);
    // Renews the user, drops viewers 45 s stale and lists the rest by user id.
    std::vector<PresenceViewer> touch_viewers(const PresenceKey& key, std::int64_t user_id);

    explicit EditPresence(platform::env::Env& clock);

private:
    friend class ViewerGuard;
    using Instant = std::chrono::steady_clock::time_point;
    struct KeyHash {
        std::uint64_t seed;
        std::size_t operator()(const PresenceKey& k) const;
    };
    struct Lease {
        std::string label;
        EditTarget target;
        Instant renewed;
    };
    struct LeaseEntry {
        std::map<std::pair<std::int64_t, std::string>, Lease> leases;  // ordered as snapshots list them
        std::uint64_t revision = 0;
    };
    struct Viewer {
        std::string label;
        Instant renewed;
        std::uint32_t count = 0;
        std::uint64_t epoch = 0;  // tells a registration apart from a later one of the same user
    };

    std::size_t expire_locked(LeaseEntry& e, Instant now);
    static EditingSnapshot snapshot_locked(const LeaseEntry& e);
    void bump_locked(LeaseEntry& e);
    void release_viewer(const PresenceKey& key, std::int64_t user_id, std::uint64_t epoch);

    platform::env::Env& clock_;
    std::mutex leases_mu_;
    std::unordered_map<PresenceKey, LeaseEntry, KeyHash> leases_;
    std::mutex viewers_mu_;
    std::unordered_map<PresenceKey, std::map<std::int64_t, Viewer>, KeyHash> viewers_;
    std::uint64_t next_viewer_epoch_ = 1;  // under viewers_mu_
    std::atomic<std::uint64_t> next_revision_{1};
};

}  // namespace korvane::api::presence
