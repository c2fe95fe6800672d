#include "services/browse/core/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/crypto/crypto.hpp"
#include "platform/fs/fs.hpp"

namespace korvane::browse {

namespace {

// A manifest larger than this is refused rather than read into memory.
constexpr std::size_t kMaxManifestBytes = 1u << 30;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Opens a regular file of the store without following a link; none when there is none.
Result<std::optional<env::File>> open_regular(env::Env& os, const stdfs::path& path) {
    int fd = os.open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return std::optional<env::File>();
    env::File f(os, fd);
    struct stat st {};
    if (os.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<env::File>();
    return std::optional<env::File>(std::move(f));
}

Result<std::string> read_all(env::Env& os, int fd, std::size_t limit) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = os.read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(env::os_error(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > limit) return fail("file too large");
    }
    return out;
}

}  // namespace

Status check_store_file_name(std::string_view name) {
    if (!platform::fs::is_safe_path_component(name)) return fail(fmt::format("unsafe store file name '{}'", name));
    return {};
}

Result<std::optional<V3Manifest>> read_manifest(env::Env& os, const stdfs::path& store_dir) {
    KV_TRY(auto file, open_regular(os, store_dir / kManifestName));
    if (!file) return std::optional<V3Manifest>();
    auto text = read_all(os, file->fd(), kMaxManifestBytes);
    if (!text) return std::unexpected(Error("read manifest: " + text.error().chain_text()));
    auto m = platform::records::read_json_record<V3Manifest>(*text);
    if (!m) return std::unexpected(Error("parse manifest: " + m.error().message()));
    for (auto& c : m->versions) {
        if (auto legacy = std::move(c.layer_file)) {
            if (c.layers.empty()) c.layers.push_back(LayerRef{LayerKind::value, std::move(*legacy)});
        }
        c.layer_file.reset();
    }
    for (const auto& name : referenced_files(*m)) {
        auto ok = check_store_file_name(name);
        if (!ok) return std::unexpected(Error("parse manifest: " + ok.error().message()));
    }
    return std::optional<V3Manifest>(std::move(*m));
}

std::string manifest_text(const V3Manifest& m) { return platform::records::write_json_record_pretty(m); }

Status write_manifest(env::Env& os, const stdfs::path& store_dir, const V3Manifest& m, bool* published) {
    if (published) *published = false;
    std::string text = manifest_text(m);
    const stdfs::path tmp = store_dir / kManifestTmpName;
    const stdfs::path target = store_dir / kManifestName;
    auto wrap = [](std::string_view step, const Error& e) { return std::unexpected(Error(fmt::format("{}: {}", step, e.chain_text()))); };
    {
        int fd = os.open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return wrap("write manifest tmp", env::os_error(errno));
        env::File f(os, fd);
        if (auto w = env::write_all(os, fd, text); !w) return wrap("write manifest tmp", w.error());
        if (os.fsync(fd) != 0) return wrap("write manifest tmp", env::os_error(errno));
        if (auto c = f.close(); !c) return wrap("write manifest tmp", c.error());
    }
    if (os.rename(tmp.c_str(), target.c_str()) != 0) return wrap("commit manifest", env::os_error(errno));
    if (published) *published = true;
    if (auto s = platform::fs::sync_directory(store_dir, os); !s) return wrap("commit manifest", s.error());
    return {};
}

std::optional<std::uint64_t> parse_head_seq_prefix(std::string_view t) {
    std::size_t i = 0;
    auto skip = [&] {
        while (i < t.size() && is_ws(t[i])) ++i;
    };
    skip();
    if (i >= t.size() || t[i] != '{') return std::nullopt;
    ++i;
    skip();
    constexpr std::string_view key = "\"head_seq\"";
    if (t.substr(i, key.size()) != key) return std::nullopt;
    i += key.size();
    skip();
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    ++i;
    skip();
    std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start || i >= t.size()) return std::nullopt;
    if (!(is_ws(t[i]) || t[i] == ',' || t[i] == '}')) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t k = start; k < i; ++k) {
        auto d = static_cast<std::uint64_t>(t[k] - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

Result<std::optional<std::uint64_t>> read_head_seq(env::Env& os, const stdfs::path& store_dir) {
    KV_TRY(auto file, open_regular(os, store_dir / kManifestName));
    if (file) {
        char buf[1024];
        auto n = env::pread_full(os, file->fd(), buf, sizeof buf, 0);
        if (n)
            if (auto h = parse_head_seq_prefix(std::string_view(buf, *n))) return std::optional<std::uint64_t>(*h);
    }
    KV_TRY(auto m, read_manifest(os, store_dir));
    if (!m) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(m->head_seq);
}

BaseAt base_file_at(const V3Manifest& m, std::optional<std::uint64_t> as_of) {
    for (auto it = m.versions.rbegin(); it != m.versions.rend(); ++it) {
        if (as_of && it->seq > *as_of) continue;
        if (it->base_file) return {*it->base_file, it->seq};
    }
    return {m.base_file, 0};
}

std::uint64_t history_floor_seq(const V3Manifest& m) {
    std::uint64_t floor = 0;
    for (const auto& c : m.versions)
        if (c.compact && !c.compact->history_retained) floor = std::max(floor, c.seq);
    return floor;
}

std::vector<SeqLayer> layer_refs_since_checkpoint(const V3Manifest& m, LayerKind kind, std::optional<std::uint64_t> as_of) {
    const auto s = base_file_at(m, as_of).checkpoint_seq;
    const bool row_data = kind == LayerKind::value || kind == LayerKind::del || kind == LayerKind::append;
    std::vector<SeqLayer> out;
    for (const auto& c : m.versions) {
        if (as_of && c.seq > *as_of) continue;
        if (row_data ? c.seq <= s : c.seq < s) continue;
        for (const auto& l : c.layers)
            if (l.kind == kind) out.push_back({c.seq, l});
    }
    return out;
}

std::vector<TextPair> renames_at(const V3Manifest& m, std::optional<std::uint64_t> as_of) {
    return list_in_force(m, [](const V3Commit& c) -> const auto& { return c.renames; }, as_of).value_or(std::vector<TextPair>{});
}
std::vector<TextPair> added_at(const V3Manifest& m, std::optional<std::uint64_t> as_of) {
    return list_in_force(m, [](const V3Commit& c) -> const auto& { return c.added; }, as_of).value_or(std::vector<TextPair>{});
}
std::vector<TextPair> retypes_at(const V3Manifest& m, std::optional<std::uint64_t> as_of) {
    return list_in_force(m, [](const V3Commit& c) -> const auto& { return c.retypes; }, as_of).value_or(std::vector<TextPair>{});
}
std::vector<std::string> dropped_at(const V3Manifest& m, std::optional<std::uint64_t> as_of) {
    return list_in_force(m, [](const V3Commit& c) -> const auto& { return c.dropped; }, as_of).value_or(std::vector<std::string>{});
}
std::optional<std::vector<std::string>> reorder_at(const V3Manifest& m, std::optional<std::uint64_t> as_of) {
    return list_in_force(m, [](const V3Commit& c) -> const auto& { return c.reorder; }, as_of);
}
std::vector<TextPair> formats_at(const V3Manifest& m, std::optional<std::uint64_t> as_of) {
    return list_in_force(m, [](const V3Commit& c) -> const auto& { return c.formats; }, as_of).value_or(std::vector<TextPair>{});
}

RenameMap rename_map(const std::vector<TextPair>& pairs) {
    RenameMap out;
    for (const auto& p : pairs) out[p.second] = p.first;
    return out;
}

std::string renamed_or_same(const std::string& name, const RenameMap& map) {
    auto it = map.find(name);
    return it != map.end() ? it->second : name;
}

RenameMap display_map(const std::vector<TextPair>& pairs) {
    RenameMap out;
    for (const auto& p : pairs) out[p.first] = p.second;
    return out;
}

std::string derived_column_id(const stdfs::path& store_dir, std::string_view name) {
    std::string input = store_dir.string();
    input += '\0';
    input += name;
    return "col_" + platform::crypto::hex_lower(platform::crypto::sha256(input)).substr(0, 32);
}

std::optional<std::string> recorded_column_id(const V3Manifest& m, const std::string& stored_name) {
    for (const auto& p : m.column_ids)
        if (p.first == stored_name) return p.second;
    return std::nullopt;
}

std::string column_id_of(const V3Manifest& m, const stdfs::path& store_dir, const std::string& stored_name) {
    if (auto id = recorded_column_id(m, stored_name)) return *id;
    return derived_column_id(store_dir, stored_name);
}

std::vector<std::string> referenced_files(const V3Manifest& m) {
    std::vector<std::string> out{m.base_file};
    for (const auto& c : m.versions) {
        if (c.base_file && !c.base_file->empty()) out.push_back(*c.base_file);
        if (c.layer_file) out.push_back(*c.layer_file);
        for (const auto& l : c.layers) out.push_back(l.file);
    }
    return out;
}

}  // namespace korvane::browse
