#include "services/api/request_log.hpp"

#include <chrono>

#include <fmt/format.h>

#include "event_log/event_log.hpp"
#include "platform/http/layers.hpp"
#include "services/api/handlers/auth/caller.hpp"

namespace korvane::api {

namespace http = platform::http;

std::string redact_download_path(std::string_view path) {
    constexpr std::string_view marker = "/downloads/";
    auto at = path.find(marker);
    if (at == std::string_view::npos) return std::string(path);
    return std::string(path.substr(0, at)) + "/downloads/[redacted]";
}

http::Layer request_log_layer() {
    return [](http::Request& req, http::Next next) -> http::asio::awaitable<http::Response> {
        std::optional<std::string> given;
        if (auto h = req.header(request_id_header)) given = http::accept_request_id(*h);
        std::string id = given ? *given : event_log::new_uuid_v7();
        req.set_extension(http::RequestId{id});
        const std::string method(req.method_string());
        const std::string path = redact_download_path(req.path());
        const auto start = std::chrono::steady_clock::now();

        // Records written while the request is served carry its id.
        http::Response res = co_await http::next_with_request_id(id, req, std::move(next));

        auto elapsed = std::chrono::steady_clock::now() - start;
        const std::int64_t ms = std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
        const int status = static_cast<int>(res.code);
        auto record = event_log::EventBuilder::info("api.request", fmt::format("{} {} → {} ({}ms)", method, path, status, ms))
                          .target_schema("api_request")
                          .request_id(id)
                          .duration_ms(ms)
                          .column_str("method", method)
                          .column_str("path", path)
                          .column("http_status", status)
                          .detail_str("method", method)
                          .detail_str("path", path)
                          .detail_i64("status", status)
                          .detail_i64("latency_ms", ms)
                          .quiet(true);
        if (const auto* caller = handlers::auth::current_user(req)) record = std::move(record).actor_user_id(caller->user.id);
        std::move(record).emit();
        res.set(request_id_header, id);
        co_return res;
    };
}

}  // namespace korvane::api
