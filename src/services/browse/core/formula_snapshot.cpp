#include "services/browse/core/formula_snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "platform/crypto/crypto.hpp"
#include "platform/fs/fs.hpp"

namespace korvane::browse {

namespace env = platform::env;
namespace crypto = platform::crypto;

namespace {

void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The size of a layer file named in the manifest, when it can be read; names that could leave the
// store directory are never looked up.
std::optional<std::uint64_t> layer_size(env::Env& os, const std::filesystem::path& dir, const std::string& file) {
    if (!platform::fs::is_safe_path_component(file)) return std::nullopt;
    struct stat st {};
    if (os.stat((dir / file).c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::string uuid_v4() {
    std::string b = crypto::random_bytes(16);
    b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
    b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
    const std::string h = crypto::hex_lower(b);
    return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

constexpr std::uint32_t kNoRunCookie = 12346;
constexpr std::size_t kArrayMax = 4096;

// One 32-bit bitmap in the portable roaring form, from its sorted low halves.
void serialize_bitmap32(std::string& out, const std::vector<std::uint32_t>& lows) {
    std::vector<std::pair<std::uint16_t, std::vector<std::uint16_t>>> containers;
    for (std::uint32_t v : lows) {
        const auto key = static_cast<std::uint16_t>(v >> 16);
        if (containers.empty() || containers.back().first != key) containers.emplace_back(key, std::vector<std::uint16_t>{});
        containers.back().second.push_back(static_cast<std::uint16_t>(v & 0xFFFF));
    }
    put_le(out, kNoRunCookie, 4);
    put_le(out, containers.size(), 4);
    for (const auto& [key, vals] : containers) {
        put_le(out, key, 2);
        put_le(out, vals.size() - 1, 2);
    }
    // Offsets count from the start of this bitmap's bytes.
    std::size_t offset = 8 + containers.size() * 8;
    for (const auto& [key, vals] : containers) {
        put_le(out, offset, 4);
        offset += vals.size() <= kArrayMax ? vals.size() * 2 : 8192;
    }
    for (const auto& [key, vals] : containers) {
        if (vals.size() <= kArrayMax) {
            for (std::uint16_t v : vals) put_le(out, v, 2);
        } else {
            std::array<std::uint64_t, 1024> words{};
            for (std::uint16_t v : vals) words[v >> 6] |= std::uint64_t{1} << (v & 63);
            for (std::uint64_t w : words) put_le(out, w, 8);
        }
    }
}

}  // namespace

Result<std::string> formula_demand_snapshot_id(env::Env& os, const std::filesystem::path& store_dir, const V3Manifest& manifest,
                                               std::string_view generation_id, std::optional<std::uint64_t> pinned_seq, std::uint64_t value,
                                               std::string_view demand_key, std::optional<std::string_view> scope_label) {
    const std::uint64_t pinned = pinned_seq.value_or(manifest.head_seq);
    crypto::Sha256 h;
    const auto with_nul = [&](std::string_view s) {
        h.update(s);
        h.update(std::string_view("\0", 1));
    };
    with_nul("grid-v3-formula-demand-snapshot-v2");
    with_nul(generation_id);
    with_nul(demand_key);
    h.update(scope_label.value_or("local"));
    std::string le;
    put_le(le, value, 8);
    h.update(le);
    h.update(manifest.base_file);
    for (const V3Commit& c : manifest.versions) {
        if (c.seq > pinned) continue;
        with_nul(c.body_hash);
        if (c.base_file) h.update(*c.base_file);
        for (const LayerRef& l : c.layers) {
            const char ordinal = static_cast<char>(static_cast<int>(l.kind));
            h.update(std::string_view(&ordinal, 1));
            h.update(l.file);
            if (auto size = layer_size(os, store_dir, l.file)) {
                std::string b;
                put_le(b, *size, 8);
                h.update(b);
            }
        }
    }
    return "sha256:" + crypto::hex_lower(h.finish());
}

std::string formula_base_rid_index_name(std::string_view base_file) { return std::string(base_file) + ".formula-rids.roaring"; }

std::string serialize_rid_treemap(const std::set<std::uint64_t>& rids) {
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> maps;
    for (std::uint64_t r : rids) {
        const auto high = static_cast<std::uint32_t>(r >> 32);
        if (maps.empty() || maps.back().first != high) maps.emplace_back(high, std::vector<std::uint32_t>{});
        maps.back().second.push_back(static_cast<std::uint32_t>(r));
    }
    std::string out;
    put_le(out, maps.size(), 8);
    for (const auto& [high, lows] : maps) {
        put_le(out, high, 4);
        serialize_bitmap32(out, lows);
    }
    return out;
}

Status publish_formula_base_rid_index(env::Env& os, const std::filesystem::path& store_dir, std::string_view base_file,
                                      const std::set<std::uint64_t>& rids) {
    if (!platform::fs::is_safe_path_component(base_file))
        return fail(fmt::format("create formula base-rid index: invalid base file name {:?}", std::string(base_file)));
    const std::string name = formula_base_rid_index_name(base_file);
    const std::filesystem::path final_path = store_dir / name;
    const std::filesystem::path tmp = store_dir / ("." + name + "." + uuid_v4() + ".tmp");

    auto file = env::open_file(os, tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (!file) return std::unexpected(Error("create formula base-rid index: " + file.error().message(), file.error()));

    const auto failed = [&](std::string_view step, const Error& cause) -> Status {
        file->reset();
        (void)platform::env::remove_file(os, tmp);
        return std::unexpected(Error(fmt::format("{} formula base-rid index: {}", step, cause.message()), cause));
    };

    const std::string bytes = serialize_rid_treemap(rids);
    constexpr std::size_t kBuffer = 8192;
    for (std::size_t at = 0; at < bytes.size(); at += kBuffer) {
        if (auto w = env::write_all(os, file->fd(), std::string_view(bytes).substr(at, kBuffer)); !w) return failed("write", w.error());
    }
    if (os.fsync(file->fd()) != 0) return failed("fsync", env::os_error(errno));
    if (auto c = file->close(); !c) return failed("fsync", c.error());
    if (os.rename(tmp.c_str(), final_path.c_str()) != 0) return failed("publish", env::os_error(errno));
    if (auto d = platform::fs::sync_directory(store_dir, os); !d) return failed("publish", d.error());
    return {};
}

std::set<std::string> formula_node_column_names(const std::vector<FormulaNodeColumns>& graph, const std::set<std::size_t>& nodes) {
    std::set<std::string> out;
    for (std::size_t i : nodes) {
        if (i >= graph.size()) continue;
        out.insert(graph[i].target_column);
        for (const auto& c : graph[i].reference_columns)
            if (c) out.insert(*c);
    }
    return out;
}

void narrow_scoped_rids(const PlanRowUniverse& universe, std::map<std::size_t, std::optional<std::vector<std::int64_t>>>& scoped) {
    std::set<std::int64_t> rows = universe.base_rids.value_or(std::set<std::int64_t>{});
    rows.insert(universe.added_rids.begin(), universe.added_rids.end());
    for (auto& [node, rids] : scoped) {
        if (!rids) continue;
        std::ranges::sort(*rids);
        rids->erase(std::unique(rids->begin(), rids->end()), rids->end());
        std::erase_if(*rids, [&](std::int64_t r) { return !rows.contains(r); });
    }
}

}  // namespace korvane::browse
