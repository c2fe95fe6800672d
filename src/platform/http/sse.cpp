#include "platform/http/sse.hpp"

#include <fmt/format.h>

namespace korvane::platform::http {

namespace {

void field_lines(std::string& out, std::string_view name, std::string_view value) {
    std::size_t start = 0;
    for (;;) {
        auto nl = value.find('\n', start);
        auto line = value.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out += name;
        out += ": ";
        out += line;
        out += '\n';
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

class SseStream final : public BodyStream {
public:
    SseStream(async::MpscReceiver<SseEvent> rx, std::optional<SseKeepAlive> ka) : rx_(std::move(rx)), ka_(std::move(ka)) {}
    ~SseStream() override {
        if (producer_) producer_->abort();
    }
    void set_producer(async::JoinHandle<void> h) { producer_ = std::move(h); }

    asio::awaitable<std::optional<std::string>> next() override {
        for (;;) {
            if (auto polled = poll()) co_return std::move(*polled);
            if (!ka_) {
                co_await rx_.ready();
                continue;
            }
            // Waiting takes nothing from the channel, so giving up on it at the deadline loses nothing.
            bool ready = co_await async::timeout(ka_->interval, rx_.ready());
            if (!ready) co_return ":" + ka_->text + "\n\n";
        }
    }

private:
    // Outer nothing: no event yet; inner nothing: the stream ended. (Kept out of the coroutine frame:
    // g++ 12 mishandles a std::expected local that lives across a suspension.)
    std::optional<std::optional<std::string>> poll() {
        auto r = rx_.try_recv();
        if (r) return std::optional<std::string>(r->encode());
        if (r.error() == async::TryRecvError::closed) return std::optional<std::string>();
        return std::nullopt;
    }

    async::MpscReceiver<SseEvent> rx_;
    std::optional<SseKeepAlive> ka_;
    std::optional<async::JoinHandle<void>> producer_;
};

Response make(std::shared_ptr<BodyStream> s) {
    auto r = Response::streamed(std::move(s), "text/event-stream");
    r.headers.set(field::cache_control, "no-cache");
    return r;
}

}  // namespace

std::string SseEvent::encode() const {
    std::string out;
    if (comment) field_lines(out, "", *comment);
    if (!event.empty()) field_lines(out, "event", event);
    if (!data.empty() || (!comment && event.empty() && id.empty() && !retry)) field_lines(out, "data", data);
    if (!id.empty()) field_lines(out, "id", id);
    if (retry) out += fmt::format("retry: {}\n", retry->count());
    out += '\n';
    return out;
}

Response sse_response(async::MpscReceiver<SseEvent> events, std::optional<SseKeepAlive> keep_alive) {
    return make(std::make_shared<SseStream>(std::move(events), std::move(keep_alive)));
}

Response sse_response(std::function<asio::awaitable<void>(SseSender)> producer, std::optional<SseKeepAlive> keep_alive,
                      std::size_t buffer) {
    auto [tx, rx] = async::mpsc<SseEvent>(buffer ? buffer : 1);
    auto stream = std::make_shared<SseStream>(std::move(rx), std::move(keep_alive));
    stream->set_producer(async::spawn([producer = std::move(producer), tx = std::move(tx)]() mutable {
        return producer(std::move(tx));
    }));
    return make(std::move(stream));
}

}  // namespace korvane::platform::http
