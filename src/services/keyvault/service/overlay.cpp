#include "services/keyvault/service/overlay.hpp"

#include <algorithm>
#include <filesystem>
#include <fnmatch.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

#include <fmt/format.h>
#include <xxhash.h>

namespace korvane::keyvault {

namespace fs = std::filesystem;

std::uint64_t overlay_memory_estimate(std::uint64_t rows, std::uint64_t records) {
    auto mul = [](std::uint64_t a, std::uint64_t b) { return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b; };
    const auto x = mul(rows, 32), y = mul(records, 256);
    return x > UINT64_MAX - y ? UINT64_MAX : x + y;
}

OverlayStats disabled_overlay_stats() {
    OverlayStats s;
    s.last_reload_reason = "disabled";
    return s;
}

OverlayStats OverlayBase::stats() const {
    std::shared_lock g(stats_mu_);
    return stats_;
}

std::optional<std::string> OverlayBase::loaded_manifest_hash() const {
    std::shared_lock g(hash_mu_);
    return hash_;
}

void OverlayBase::note_reload_reason(std::string reason, const KeyVaultOverlaySettings& cfg) {
    std::unique_lock g(stats_mu_);
    if (!stats_.enabled) {
        stats_ = OverlayStats{};
        stats_.enabled = true;
        stats_.source_uri = cfg.uri.value_or("");
        stats_.poll_interval_secs = cfg.poll_secs;
    }
    stats_.last_reload_reason = std::move(reason);
}

void OverlayBase::set_meta(const OverlayStats& stats) {
    {
        std::unique_lock g(hash_mu_);
        hash_ = stats.manifest_hash;
    }
    std::unique_lock g(stats_mu_);
    stats_ = stats;
}

std::optional<Json> PatchOverlay::get(const std::string& key) const {
    std::shared_lock g(entries_mu_);
    if (auto it = entries_.find(key); it != entries_.end()) return it->second;
    return std::nullopt;
}

std::vector<Json> PatchOverlay::sample(std::uint64_t n) const {
    std::vector<Json> out;
    std::shared_lock g(entries_mu_);
    for (const auto& [k, v] : entries_) {
        if (out.size() >= n) break;
        out.push_back(v);
    }
    return out;
}

void PatchOverlay::install(Entries entries, const OverlayStats& stats) {
    Entries old;
    {
        std::unique_lock g(entries_mu_);
        old.swap(entries_);
        entries_ = std::move(entries);
    }
    set_meta(stats);
}

void PatchOverlay::disable() { install({}, disabled_overlay_stats()); }

bool MaskOverlay::is_masked(const std::string& key) const {
    std::shared_lock g(entries_mu_);
    return entries_.contains(key);
}

void MaskOverlay::install(Entries entries, const OverlayStats& stats) {
    Entries old;
    {
        std::unique_lock g(entries_mu_);
        old.swap(entries_);
        entries_ = std::move(entries);
    }
    set_meta(stats);
}

void MaskOverlay::disable() { install({}, disabled_overlay_stats()); }

namespace {

std::string trim_ws(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return std::string(s);
}

Result<std::string> read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return failf("open {}", path);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return failf("read {}", path);
    return ss.str();
}

// Rows of every listed file, keyed by the normalised text of `key_column`; rows without a key are
// counted and skipped.
template <class Add>
Status for_each_keyed_row(const OverlaySourceListing& listing, const std::string& key_column, KeyNormalization norm,
                          std::uint64_t& rows_read, Add add) {
    for (const auto& f : listing.files) {
        KV_TRY(auto bytes, read_whole(f.location));
        auto rows = read_parquet_rows_from_bytes(std::move(bytes));
        if (!rows) return std::unexpected(Error(fmt::format("parse overlay file {}", f.location), rows.error()));
        for (auto& row : *rows) {
            rows_read++;
            if (!row.is_object()) continue;
            auto it = row.find(key_column);
            if (it == row.end()) continue;
            auto text = json_scalar_to_string(*it);
            if (!text) continue;
            auto key = apply_normalization(norm, *text);
            if (key.empty()) continue;
            add(std::move(key), std::move(row));
        }
    }
    return {};
}

}  // namespace

Result<OverlaySourceListing> list_overlay_source(const KeyVaultOverlaySettings& cfg) {
    const auto uri = trim_ws(cfg.uri.value_or(""));
    if (uri.empty()) return failf("overlay uri is empty");
    std::string dir = uri;
    if (uri.starts_with("file://")) dir = uri.substr(7);
    else if (uri.find("://") != std::string::npos) {
        return std::unexpected(Error::unsupported(fmt::format("overlay uri {} is not supported by this build: use a local path", uri)));
    }
    std::error_code ec;
    OverlaySourceListing out;
    std::vector<OverlayFile> files;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (fnmatch(cfg.file_glob.c_str(), name.c_str(), 0) != 0) continue;
        struct stat st{};
        if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        files.push_back({it->path().string(), static_cast<std::uint64_t>(st.st_size),
                         static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec});
    }
    if (ec) return std::unexpected(Error(fmt::format("list overlay source {}", uri), Error::io(ec.message())));
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.location < b.location; });
    std::string listing;
    for (const auto& f : files) listing += fmt::format("{}\t{}\t{}\n", f.location, f.size, f.mtime_ns);
    out.manifest_hash = fmt::format("{:016x}", XXH64(listing.data(), listing.size(), 0));
    out.files = std::move(files);
    return out;
}

Result<PatchLoad> load_patch_entries(const OverlaySourceListing& listing, const std::string& key_column,
                                     KeyNormalization norm) {
    PatchLoad out;
    auto add = [&](std::string key, Json row) {
        if (!out.entries.try_emplace(std::move(key), std::move(row)).second) out.duplicates++;
    };
    KV_TRY_VOID(for_each_keyed_row(listing, key_column, norm, out.rows_read, add));
    return out;
}

Result<MaskLoad> load_mask_entries(const OverlaySourceListing& listing, const std::string& key_column,
                                   KeyNormalization norm) {
    MaskLoad out;
    auto add = [&](std::string key, Json) {
        if (!out.entries.insert(std::move(key)).second) out.duplicates++;
    };
    KV_TRY_VOID(for_each_keyed_row(listing, key_column, norm, out.rows_read, add));
    return out;
}

}  // namespace korvane::keyvault
