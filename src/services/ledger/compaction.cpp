#include "services/ledger/compaction.hpp"

#include "platform/logging/logging.hpp"
#include "services/ledger/tables.hpp"

namespace korvane::ledger {

namespace stdfs = std::filesystem;

namespace {
constexpr std::string_view kCompactTarget = "korvane::services::ledger::compact";
}  // namespace

std::optional<std::pair<std::string, std::string>> partition_key_from_path(const stdfs::path& path) {
    std::optional<std::string> date, bucket;
    for (const auto& component : path) {
        const std::string text = component.string();
        if (text.starts_with("date=")) date = text.substr(5);
        else if (text.starts_with("bucket=")) bucket = text.substr(7);
    }
    if (!date || !bucket) return std::nullopt;
    return std::pair{std::move(*date), std::move(*bucket)};
}

std::vector<RemoveFile> build_remove_actions(const stdfs::path& table_root, const std::vector<stdfs::path>& inputs,
                                             std::int64_t now_ms) {
    std::vector<RemoveFile> out;
    out.reserve(inputs.size());
    for (const auto& input : inputs) {
        auto r = input.begin(), root = table_root.begin();
        // A trailing separator on the root is an empty last component: it matches nothing to skip.
        auto root_end = table_root.end();
        if (root != root_end && std::prev(root_end)->empty()) --root_end;
        for (; root != root_end && r != input.end() && *root == *r; ++root, ++r) {
        }
        if (root != root_end || r == input.end()) {
            logging::warn(kCompactTarget, "skipping compaction input with mismatched root (canonicalisation drift)",
                          {{"input", input.string()}, {"table_root", table_root.string()}});
            continue;
        }
        std::string rel;
        for (; r != input.end(); ++r) {
            if (!rel.empty()) rel += '/';
            rel += r->string();
        }
        RemoveFile remove;
        remove.path = uri_path(rel);
        remove.deletion_timestamp = now_ms;
        remove.data_change = false;
        remove.extended_file_metadata = false;
        out.push_back(std::move(remove));
    }
    return out;
}

}  // namespace korvane::ledger
