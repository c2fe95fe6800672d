#include "platform/http/client.hpp"

#include "platform/async/wait_queue.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace korvane::platform::http {

namespace detail {

// libcurl and the ~25 libraries it pulls in are loaded on the first client, not at every process
// start: most commands never make a request.
struct CurlApi {
    CURLcode (*global_init)(long);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL*);
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    CURLcode (*easy_pause)(CURL*, int);
    const char* (*easy_strerror)(CURLcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    CURLM* (*multi_init)();
    CURLMcode (*multi_cleanup)(CURLM*);
    CURLMcode (*multi_add_handle)(CURLM*, CURL*);
    CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
    CURLMcode (*multi_perform)(CURLM*, int*);
    CURLMsg* (*multi_info_read)(CURLM*, int*);
    CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned, int, int*);
    CURLMcode (*multi_wakeup)(CURLM*);
};

struct CurlLoad {
    CurlApi api{};
    std::string error;  // empty once loaded
};

template <class Fn>
bool bind_symbol(void* lib, const char* name, Fn& out, std::string& error) {
    out = reinterpret_cast<Fn>(dlsym(lib, name));
    if (!out && error.empty()) error = fmt::format("missing {}", name);
    return out != nullptr;
}

const CurlLoad& curl_load() {
    static const CurlLoad loaded = [] {
        CurlLoad l;
        void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* why = dlerror();
            l.error = why ? why : "libcurl.so.4 not found";
            return l;
        }
        auto& a = l.api;
        auto& e = l.error;
        bind_symbol(lib, "curl_global_init", a.global_init, e);
        bind_symbol(lib, "curl_easy_init", a.easy_init, e);
        bind_symbol(lib, "curl_easy_cleanup", a.easy_cleanup, e);
        bind_symbol(lib, "curl_easy_setopt", a.easy_setopt, e);
        bind_symbol(lib, "curl_easy_getinfo", a.easy_getinfo, e);
        bind_symbol(lib, "curl_easy_pause", a.easy_pause, e);
        bind_symbol(lib, "curl_easy_strerror", a.easy_strerror, e);
        bind_symbol(lib, "curl_slist_append", a.slist_append, e);
        bind_symbol(lib, "curl_slist_free_all", a.slist_free_all, e);
        bind_symbol(lib, "curl_multi_init", a.multi_init, e);
        bind_symbol(lib, "curl_multi_cleanup", a.multi_cleanup, e);
        bind_symbol(lib, "curl_multi_add_handle", a.multi_add_handle, e);
        bind_symbol(lib, "curl_multi_remove_handle", a.multi_remove_handle, e);
        bind_symbol(lib, "curl_multi_perform", a.multi_perform, e);
        bind_symbol(lib, "curl_multi_info_read", a.multi_info_read, e);
        bind_symbol(lib, "curl_multi_poll", a.multi_poll, e);
        bind_symbol(lib, "curl_multi_wakeup", a.multi_wakeup, e);
        if (e.empty()) a.global_init(CURL_GLOBAL_DEFAULT);
        return l;
    }();
    return loaded;
}

// Only called once curl_load() succeeded.
const CurlApi& curl() { return curl_load().api; }


// What a waiter on a transfer waits for.
enum Wait : std::uint64_t { wait_headers = 0, wait_finished = 1, wait_chunk = 2 };

// Streamed bodies pause the transfer above this many buffered bytes.
constexpr std::size_t stream_high_water = 1 << 20;

struct Transfer {
    ~Transfer() {
        if (easy) curl().easy_cleanup(easy);
        if (header_list) curl().slist_free_all(header_list);
        if (resolve_list) curl().slist_free_all(resolve_list);
    }

    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* resolve_list = nullptr;
    std::string request_body;
    bool streaming = false;
    bool follow = false;
    char errbuf[CURL_ERROR_SIZE] = {0};

    // Shared between the curl thread and the awaiting coroutine.
    std::mutex mu;
    async::detail::WaitQueue waiters;
    unsigned status = 0;
    Headers headers;
    bool headers_done = false;
    std::deque<std::string> chunks;
    std::string body;
    std::size_t buffered = 0;
    bool paused = false;
    bool finished = false;
    std::optional<ClientError> error;

    std::optional<async::detail::error_code> try_now(std::uint64_t what) {
        bool ready = finished || (what == wait_headers && headers_done) || (what == wait_chunk && !chunks.empty());
        if (ready) return async::detail::error_code{};
        return std::nullopt;
    }
    void on_cancelled() {}
    // Resumes the waiters whose condition now holds (called with `mu` held).
    void wake() {
        for (auto& w : waiters.take_if([this](std::uint64_t what) { return try_now(what).has_value(); })) {
            async::detail::resume(std::move(w), {});
        }
    }
};

class CurlLoop {
public:
    CurlLoop() : multi_(curl().multi_init()) {
        thread_ = std::thread([this] { run(); });
    }
    ~CurlLoop() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        curl().multi_wakeup(multi_);
        thread_.join();
        for (auto& [easy, t] : active_) {
            curl().multi_remove_handle(multi_, easy);
            fail(*t, ClientError{ClientError::Kind::other, "http client shut down"});
        }
        curl().multi_cleanup(multi_);
    }

    void submit(std::shared_ptr<Transfer> t) {
        post([this, t] {
            active_[t->easy] = t;
            curl().multi_add_handle(multi_, t->easy);
        });
    }
    void abandon(std::shared_ptr<Transfer> t) {
        post([this, t] {
            if (active_.erase(t->easy)) curl().multi_remove_handle(multi_, t->easy);
        });
    }
    void unpause(std::shared_ptr<Transfer> t) {
        post([this, t] {
            if (!active_.count(t->easy)) return;
            {
                std::lock_guard lk(t->mu);
                t->paused = false;
            }
            curl().easy_pause(t->easy, CURLPAUSE_CONT);
        });
    }

    static void fail(Transfer& t, ClientError e) {
        std::lock_guard lk(t.mu);
        if (t.finished) return;
        t.finished = true;
        t.error = std::move(e);
        t.wake();
    }

private:
    void post(std::function<void()> f) {
        {
            std::lock_guard lk(mu_);
            commands_.push_back(std::move(f));
        }
        curl().multi_wakeup(multi_);
    }

    void run() {
        for (;;) {
            std::deque<std::function<void()>> cmds;
            {
                std::lock_guard lk(mu_);
                if (stop_) return;
                cmds.swap(commands_);
            }
            for (auto& f : cmds) f();
            int running = 0;
            curl().multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* m = curl().multi_info_read(multi_, &left)) {
                if (m->msg != CURLMSG_DONE) continue;
                CURL* easy = m->easy_handle;
                CURLcode rc = m->data.result;
                auto it = active_.find(easy);
                if (it == active_.end()) continue;
                auto t = it->second;
                active_.erase(it);
                curl().multi_remove_handle(multi_, easy);
                finish(*t, rc);
            }
            curl().multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    static void finish(Transfer& t, CURLcode rc) {
        std::lock_guard lk(t.mu);
        if (t.finished) return;
        t.finished = true;
        if (rc != CURLE_OK) {
            auto kind = rc == CURLE_OPERATION_TIMEDOUT ? ClientError::Kind::timeout
                        : (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST)
                            ? ClientError::Kind::connect
                            : ClientError::Kind::other;
            std::string detail = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl().easy_strerror(rc));
            t.error = ClientError{kind, fmt::format("http request failed: {}", detail)};
        } else if (!t.headers_done) {
            long code = 0;
            curl().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
            t.status = static_cast<unsigned>(code);
            t.headers_done = true;
        }
        t.wake();
    }

    CURLM* multi_;
    std::thread thread_;
    std::mutex mu_;
    bool stop_ = false;
    std::deque<std::function<void()>> commands_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // curl thread only
};

namespace {

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    std::lock_guard lk(t.mu);
    if (t.headers_done) return size * n;  // trailers
    if (line.starts_with("HTTP/")) {
        t.headers.clear();
        auto sp = line.find(' ');
        t.status = sp == std::string_view::npos ? 0 : static_cast<unsigned>(std::atoi(std::string(line.substr(sp + 1, 3)).c_str()));
        return size * n;
    }
    if (line.empty()) {
        bool interim = t.status >= 100 && t.status < 200;
        bool redirect = t.follow && t.status >= 300 && t.status < 400 &&
                        std::any_of(t.headers.begin(), t.headers.end(), [](auto& h) { return h.first == "location"; });
        if (!interim && !redirect) {
            t.headers_done = true;
            t.wake();
        }
        return size * n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t.headers.emplace_back(std::move(name), std::string(value));
    return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t len = size * n;
    std::lock_guard lk(t.mu);
    if (!t.streaming) {
        t.body.append(data, len);
        return len;
    }
    if (t.buffered >= stream_high_water) {
        t.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    t.chunks.emplace_back(data, len);
    t.buffered += len;
    t.headers_done = true;
    t.wake();
    return len;
}

std::optional<std::string_view> find_header(const Headers& hs, std::string_view name) {
    for (const auto& [k, v] : hs) {
        if (k.size() == name.size() &&
            std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
            return std::string_view(v);
        }
    }
    return std::nullopt;
}

// Forgets a transfer whose awaiting coroutine went away before it finished.
struct AbandonGuard {
    std::shared_ptr<Transfer> t;
    std::shared_ptr<CurlLoop> loop;
    ~AbandonGuard() {
        if (!t) return;
        {
            std::lock_guard lk(t->mu);
            if (t->finished) return;
        }
        loop->abandon(t);
    }
};

}  // namespace
}  // namespace detail

std::optional<std::string_view> ClientResponse::header(std::string_view name) const {
    return detail::find_header(headers, name);
}

ResponseStream::ResponseStream(std::shared_ptr<detail::Transfer> t, std::shared_ptr<detail::CurlLoop> loop)
    : t_(std::move(t)), loop_(std::move(loop)) {
    std::lock_guard lk(t_->mu);
    status_ = t_->status;
    headers_ = t_->headers;
}

ResponseStream::~ResponseStream() {
    if (!t_) return;
    detail::AbandonGuard{t_, loop_};
}

std::optional<std::string_view> ResponseStream::header(std::string_view name) const {
    return detail::find_header(headers_, name);
}

asio::awaitable<std::expected<std::optional<std::string>, ClientError>> ResponseStream::next() {
    using R = std::expected<std::optional<std::string>, ClientError>;
    co_await async::detail::park(*t_, detail::wait_chunk);
    bool resume = false;
    R out{std::nullopt};
    {
        std::lock_guard lk(t_->mu);
        if (!t_->chunks.empty()) {
            std::string c = std::move(t_->chunks.front());
            t_->chunks.pop_front();
            t_->buffered -= c.size();
            resume = t_->paused && t_->buffered < detail::stream_high_water / 2;
            out = R(std::move(c));
        } else if (t_->error) {
            out = std::unexpected(*t_->error);
        }
    }
    if (resume) loop_->unpause(t_);
    co_return out;
}

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)) {
    if (detail::curl_load().error.empty()) loop_ = std::make_shared<detail::CurlLoop>();
}

HttpClient::~HttpClient() = default;

std::expected<std::shared_ptr<detail::Transfer>, ClientError> HttpClient::prepare(ClientRequest req, bool streaming) {
    if (!loop_)
        return std::unexpected(ClientError{ClientError::Kind::other,
                                           fmt::format("http request failed: libcurl: {}", detail::curl_load().error)});
    auto t = std::make_shared<detail::Transfer>();
    t->easy = detail::curl().easy_init();
    if (!t->easy) return std::unexpected(ClientError{ClientError::Kind::other, "http request failed: curl_easy_init"});
    CURL* e = t->easy;
    t->streaming = streaming;
    t->follow = req.follow_redirects.value_or(options_.follow_redirects);
    t->request_body = std::move(req.body);

    detail::curl().easy_setopt(e, CURLOPT_URL, req.url.c_str());
    detail::curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    detail::curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    detail::curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    detail::curl().easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    detail::curl().easy_setopt(e, CURLOPT_PRIVATE, t.get());
    detail::curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, detail::on_header);
    detail::curl().easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    detail::curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, detail::on_body);
    detail::curl().easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    detail::curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, t->follow ? 1L : 0L);
    detail::curl().easy_setopt(e, CURLOPT_MAXREDIRS, options_.max_redirects);
    detail::curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(req.connect_timeout.value_or(options_.connect_timeout).count()));
    if (auto to = req.timeout ? req.timeout : options_.timeout) {
        detail::curl().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(to->count()));
    }
    if (!options_.user_agent.empty()) detail::curl().easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());

    for (const auto& r : options_.resolve) t->resolve_list = detail::curl().slist_append(t->resolve_list, r.c_str());
    for (const auto& r : req.resolve) t->resolve_list = detail::curl().slist_append(t->resolve_list, r.c_str());
    if (t->resolve_list) detail::curl().easy_setopt(e, CURLOPT_RESOLVE, t->resolve_list);

    for (const auto& [k, v] : req.headers) {
        t->header_list = detail::curl().slist_append(t->header_list, (k + ": " + v).c_str());
    }
    // Waiting for "100 Continue" only adds a round trip.
    t->header_list = detail::curl().slist_append(t->header_list, "Expect:");
    detail::curl().easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

    if (req.method == "HEAD") {
        detail::curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (req.method != "GET" || !t->request_body.empty()) {
        if (req.method != "POST") detail::curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        if (req.method != "GET" || !t->request_body.empty()) {
            detail::curl().easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
            detail::curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
        }
    }
    return t;
}

asio::awaitable<std::expected<ClientResponse, ClientError>> HttpClient::send(ClientRequest req) {
    auto prepared = prepare(std::move(req), false);
    if (!prepared) co_return std::unexpected(prepared.error());
    auto t = *prepared;
    detail::AbandonGuard guard{t, loop_};
    loop_->submit(t);
    co_await async::detail::park(*t, detail::wait_finished);
    std::lock_guard lk(t->mu);
    if (t->error) co_return std::unexpected(*t->error);
    co_return ClientResponse{t->status, std::move(t->headers), std::move(t->body)};
}

asio::awaitable<std::expected<ResponseStream, ClientError>> HttpClient::send_streaming(ClientRequest req) {
    auto prepared = prepare(std::move(req), true);
    if (!prepared) co_return std::unexpected(prepared.error());
    auto t = *prepared;
    detail::AbandonGuard guard{t, loop_};
    loop_->submit(t);
    co_await async::detail::park(*t, detail::wait_headers);
    {
        std::lock_guard lk(t->mu);
        if (t->error) co_return std::unexpected(*t->error);
    }
    guard.t.reset();
    co_return ResponseStream(t, loop_);
}

}  // namespace korvane::platform::http
