#include "services/api/handlers/auth/caller.hpp"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/async.hpp"
#include "platform/time/time.hpp"
#include "services/api/auth/credentials.hpp"
#include "services/api/auth/delegation.hpp"
#include "services/api/identity/platform_db.hpp"
#include "services/api/state.hpp"

namespace korvane::api::handlers::auth {

namespace http = platform::http;
namespace async = platform::async;
namespace creds = korvane::api::auth;
using http::field;
using http::verb;

namespace {

// Visible ASCII (space to tilde) and tabs: the only header bytes credentials are read from.
bool visible_ascii(std::string_view s) {
    for (unsigned char c : s) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

std::string_view trim_ascii(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<std::string_view> first_header(const http::bhttp::fields& h, field f) {
    auto it = h.find(f);
    if (it == h.end()) return std::nullopt;
    return std::string_view(it->value());
}
std::optional<std::string_view> first_header(const http::bhttp::fields& h, std::string_view name) {
    auto it = h.find(name);
    if (it == h.end()) return std::nullopt;
    return std::string_view(it->value());
}

bool is_safe_method(verb m) { return m == verb::get || m == verb::head || m == verb::options || m == verb::trace; }

// The host an Origin (then Referer) names, skipping absent, non-ASCII, "null" and hostless values.
std::optional<std::string> origin_host(const http::bhttp::fields& headers) {
    for (field f : {field::origin, field::referer}) {
        auto v = first_header(headers, f);
        if (!v || !visible_ascii(*v)) continue;
        std::string lower(trim_ascii(*v));
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "null") continue;
        if (auto h = host_of(*v)) return h;
    }
    return std::nullopt;
}

// The request's own host: x-forwarded-host when present (even unusable), else Host.
std::optional<std::string> own_host(const http::bhttp::fields& headers) {
    auto v = first_header(headers, "x-forwarded-host");
    if (!v) v = first_header(headers, field::host);
    if (!v || !visible_ascii(*v)) return std::nullopt;
    return host_of(*v);
}

// ---- The personal access token cache ----

// Bumped by every row change in the token and user tables of any identity store of the process,
// from inside the writer's store lock; a cached token is good only while this has not moved.
std::atomic<std::uint64_t> g_identity_generation{0};

// Set while this thread stamps a token's last use: that column is not cached, and counting the stamp
// would let concurrent misses invalidate each other's entries without end.
thread_local bool t_stamping_last_use = false;

void on_identity_update(void*, int, const char*, const char* table, sqlite3_int64) {
    if (t_stamping_last_use) return;
    std::string_view t(table ? table : "");
    if (t == "api_tokens" || t == "users") g_identity_generation.fetch_add(1, std::memory_order_acq_rel);
}

// A token's last use is stamped again after this long; the stamp is what a cache hit skips.
constexpr auto stamp_interval = std::chrono::seconds(60);
constexpr std::size_t cache_capacity = 4096;

struct CachedToken {
    CurrentUser caller;
    std::optional<identity::Instant> expires_at;
    std::uint64_t generation = 0;
    async::Clock::time_point stamped_at;
};

class TokenCache {
public:
    std::optional<CurrentUser> get(const std::string& hash) {
        const auto gen = g_identity_generation.load(std::memory_order_acquire);
        std::lock_guard lk(mu_);
        auto it = map_.find(hash);
        if (it == map_.end()) return std::nullopt;
        const CachedToken& e = it->second;
        if (e.generation != gen || async::Clock::now() - e.stamped_at > stamp_interval ||
            (e.expires_at && platform::time::now() >= *e.expires_at)) {
            map_.erase(it);
            return std::nullopt;
        }
        return e.caller;
    }
    void put(const std::string& hash, CachedToken e) {
        std::lock_guard lk(mu_);
        if (map_.size() >= cache_capacity) map_.clear();
        map_.insert_or_assign(hash, std::move(e));
    }

private:
    std::mutex mu_;
    std::unordered_map<std::string, CachedToken> map_;
};

std::vector<std::string> parse_scopes(const std::string& text) {
    auto v = nlohmann::json::parse(text, nullptr, false);
    std::vector<std::string> out;
    if (!v.is_array()) return out;
    for (const auto& e : v) {
        if (!e.is_string()) return {};
        out.push_back(e.get<std::string>());
    }
    return out;
}

// Looks the token up and stamps its use in one locked section, reading the generation last, so
// that no change can fall between what is cached and the generation it is cached under.
Result<std::optional<CachedToken>> lookup_token(const identity::PlatformDb& db, const std::string& hash) {
    const identity::Instant now = db.now();
    const std::string now_text = identity::stored_time(now);
    return db.store().with([&](platform::sqlite::Connection& conn) -> Result<std::optional<CachedToken>> {
        sqlite3_update_hook(conn.raw(), &on_identity_update, nullptr);
        std::int64_t token_id = 0;
        CachedToken e;
        {
            KV_TRY(auto st, conn.prepare("SELECT t.id, t.scopes, t.expires_at, u.id, u.email, u.display_name, "
                                         "u.is_admin, u.created_at, u.updated_at, u.must_change_password "
                                         "FROM api_tokens t JOIN users u ON u.id = t.user_id WHERE t.token_hash = ?1 "
                                         "AND t.revoked_at IS NULL AND (t.expires_at IS NULL OR t.expires_at > ?2) "
                                         "AND u.is_deleted = 0"));
            KV_TRY_VOID(st.bind_all(hash, now_text));
            KV_TRY(bool row, st.step());
            if (!row) return std::optional<CachedToken>();
            token_id = st.int64(0);
            e.caller.user = identity::user_from_row(st, 3, now);
            e.caller.token_scopes = parse_scopes(st.text(1));
            if (!st.is_null(2)) e.expires_at = identity::read_time(st.text(2), now);
        }
        // The stamp is a convenience: its failure does not fail the resolution.
        t_stamping_last_use = true;
        (void)conn.exec("UPDATE api_tokens SET last_used_at = ?1 WHERE id = ?2", now_text, token_id);
        t_stamping_last_use = false;
        e.generation = g_identity_generation.load(std::memory_order_acquire);
        e.stamped_at = async::Clock::now();
        return std::optional<CachedToken>(std::move(e));
    });
}

std::optional<CurrentUser> builtin_caller(const ApiState& state) {
    if (!state.builtin_user) return std::nullopt;
    return CurrentUser{*state.builtin_user, {}, std::nullopt};
}

// Who the token names, or nothing; every failure is nothing.
async::Task<std::optional<CurrentUser>> resolve_token(std::shared_ptr<ApiState> state,
                                                      std::shared_ptr<TokenCache> cache, std::string token) {
    std::shared_ptr<identity::PlatformDb> db = state->platform_db;
    if (!db) co_return std::nullopt;
    std::string hash = creds::hash_token(token);

    if (creds::has_delegation_prefix(token)) {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        std::int64_t sub = 0;
        std::vector<std::string> scopes;
        {
            auto claims = creds::verify_delegation_token(state->delegation_key, token, now);
            if (!claims) co_return std::nullopt;
            sub = claims->sub;
            scopes = std::move(claims->scopes);
        }
        auto load = [db, sub, scopes = std::move(scopes)]() -> std::optional<CurrentUser> {
            auto u = db->user_by_id(sub);
            if (!u || !*u) return std::nullopt;
            return CurrentUser{std::move(**u), {}, scopes};
        };
        co_return co_await async::blocking(std::move(load));
    }

    if (token.starts_with(creds::pat_prefix)) {
        if (auto hit = cache->get(hash)) co_return hit;
        auto load = [db, hash]() -> std::optional<CachedToken> {
            auto r = lookup_token(*db, hash);
            if (!r || !*r) return std::nullopt;
            return std::move(**r);
        };
        std::optional<CachedToken> found = co_await async::blocking(std::move(load));
        if (!found) co_return std::nullopt;
        CurrentUser caller = found->caller;
        cache->put(hash, std::move(*found));
        co_return caller;
    }

    auto load = [db, hash]() -> std::optional<CurrentUser> {
        auto r = db->session_with_user(hash);
        if (!r || !*r) return std::nullopt;
        return CurrentUser{std::move((*r)->user), hash, std::nullopt};
    };
    std::optional<CurrentUser> caller = co_await async::blocking(std::move(load));
    if (caller) {
        // Recording the use is not awaited; its outcome does not matter to this request.
        async::post_blocking([db, hash] { (void)db->touch_session(hash); });
    }
    co_return caller;
}

}  // namespace

const CurrentUser* current_user(const http::Request& req) { return req.extension<CurrentUser>(); }

std::optional<std::string> session_cookie_value(const http::bhttp::fields& headers) {
    auto cookie = first_header(headers, field::cookie);
    if (!cookie || !visible_ascii(*cookie)) return std::nullopt;
    const std::string prefix = std::string(creds::session_cookie_name) + "=";
    std::string_view rest = *cookie;
    while (true) {
        auto semi = rest.find(';');
        std::string_view piece = trim_ascii(rest.substr(0, semi));
        if (piece.size() > prefix.size() && piece.starts_with(prefix)) return std::string(piece.substr(prefix.size()));
        if (semi == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(semi + 1);
    }
}

std::optional<std::string> request_token(const http::bhttp::fields& headers) {
    if (auto c = session_cookie_value(headers)) return c;
    auto auth = first_header(headers, field::authorization);
    if (!auth || auth->empty() || !visible_ascii(*auth)) return std::nullopt;
    if (auth->size() <= 6 || !(auth->starts_with("Bearer ") || auth->starts_with("bearer "))) return std::nullopt;
    std::string_view rest = trim_ascii(auth->substr(7));
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

std::optional<std::string> host_of(std::string_view v) {
    if (auto p = v.find("://"); p != std::string_view::npos) v.remove_prefix(p + 3);
    if (auto p = v.find_first_of("#/?"); p != std::string_view::npos) v = v.substr(0, p);
    v = trim_ascii(v);
    if (auto p = v.rfind('@'); p != std::string_view::npos) v.remove_prefix(p + 1);
    std::string_view host;
    if (v.starts_with('[') && v.find(']') != std::string_view::npos) {
        host = v.substr(0, v.find(']') + 1);
    } else {
        auto colon = v.rfind(':');
        host = trim_ascii(colon == std::string_view::npos ? v : v.substr(0, colon));
        if (host.empty()) return std::nullopt;
    }
    std::string out(host);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool origin_matches_host(verb method, const http::bhttp::fields& headers) {
    if (is_safe_method(method)) return true;
    if (headers.find(field::authorization) != headers.end()) return true;
    if (!session_cookie_value(headers)) return true;
    auto from = origin_host(headers);
    auto self = own_host(headers);
    if (!from || !self) return true;
    return *from == *self;
}

bool cross_site_unsafe(verb method, const http::bhttp::fields& headers) {
    if (is_safe_method(method)) return false;
    if (auto site = first_header(headers, "sec-fetch-site")) {
        std::string s(trim_ascii(*site));
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (s == "cross-site") return true;
    }
    auto from = origin_host(headers);
    if (!from) return false;
    auto self = own_host(headers);
    return !self || *from != *self;
}

http::Layer resolve_caller(std::shared_ptr<ApiState> state) {
    auto cache = std::make_shared<TokenCache>();
    return [state = std::move(state), cache](http::Request& req, http::Next next) -> async::Task<http::Response> {
        std::optional<CurrentUser> caller;
        if (!state->auth_enabled) {
            caller = builtin_caller(*state);
        } else if (auto token = request_token(req.headers())) {
            caller = co_await resolve_token(state, cache, std::move(*token));
        }
        if (caller) {
            req.set_extension(RequestActor{caller->user.id});
            req.set_extension(std::move(*caller));
        }
        co_return co_await next(req);
    };
}

}  // namespace korvane::api::handlers::auth
