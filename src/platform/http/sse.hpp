#pragma once

#include "platform/async/channel.hpp"
#include "platform/async/task.hpp"
#include "platform/http/message.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace korvane::platform::http {

struct SseEvent {
    std::string data{};   // written as one "data:" line per line
    std::string event{};  // "event:" when not empty
    std::string id{};     // "id:" when not empty
    std::optional<std::chrono::milliseconds> retry{};
    std::optional<std::string> comment{};

    std::string encode() const;
};

struct SseKeepAlive {
    std::chrono::milliseconds interval{15000};
    std::string text{};  // the comment sent after `interval` of silence
};

using SseSender = async::MpscSender<SseEvent>;

// An event-stream response fed by a channel; ends when every sender is gone. With keep-alive, a
// comment is sent whenever no event came for the interval.
Response sse_response(async::MpscReceiver<SseEvent> events, std::optional<SseKeepAlive> keep_alive = SseKeepAlive{});

// An event-stream response fed by a producer task. The task is aborted when the response ends early,
// for instance because the client went away; its sends fail once nobody listens.
Response sse_response(std::function<asio::awaitable<void>(SseSender)> producer,
                      std::optional<SseKeepAlive> keep_alive = SseKeepAlive{}, std::size_t buffer = 16);

}  // namespace korvane::platform::http
