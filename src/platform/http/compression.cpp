#include "platform/http/compression.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <stdexcept>

namespace korvane::platform::http {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

class ZlibEncoder final : public Encoder {
public:
    explicit ZlibEncoder(bool gzip) {
        if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::runtime_error("deflateInit2 failed");
        }
    }
    ~ZlibEncoder() override { deflateEnd(&z_); }
    std::string update(std::string_view in, bool finish) override {
        std::string out;
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        int flush = finish ? Z_FINISH : Z_SYNC_FLUSH;
        char buf[16384];
        for (;;) {
            z_.next_out = reinterpret_cast<Bytef*>(buf);
            z_.avail_out = sizeof buf;
            int rc = deflate(&z_, flush);
            out.append(buf, sizeof buf - z_.avail_out);
            if (rc == Z_STREAM_END || rc == Z_STREAM_ERROR) break;
            if (z_.avail_out != 0 && (!finish || rc == Z_BUF_ERROR)) break;
        }
        return out;
    }

private:
    z_stream z_{};
};

class BrotliEncoder final : public Encoder {
public:
    BrotliEncoder() : s_(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr)) {
        // Quality 4 keeps the per-request cost close to gzip's default.
        BrotliEncoderSetParameter(s_, BROTLI_PARAM_QUALITY, 4);
    }
    ~BrotliEncoder() override { BrotliEncoderDestroyInstance(s_); }
    std::string update(std::string_view in, bool finish) override {
        std::string out;
        size_t avail_in = in.size();
        const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
        auto op = finish ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_FLUSH;
        for (;;) {
            uint8_t buf[16384];
            size_t avail_out = sizeof buf;
            uint8_t* next_out = buf;
            if (!BrotliEncoderCompressStream(s_, op, &avail_in, &next_in, &avail_out, &next_out, nullptr)) break;
            out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
            if (avail_in == 0 && !BrotliEncoderHasMoreOutput(s_) &&
                (finish ? BrotliEncoderIsFinished(s_) : true)) {
                break;
            }
        }
        return out;
    }

private:
    BrotliEncoderState* s_;
};

class ZstdEncoder final : public Encoder {
public:
    ZstdEncoder() : c_(ZSTD_createCCtx()) { ZSTD_CCtx_setParameter(c_, ZSTD_c_compressionLevel, 3); }
    ~ZstdEncoder() override { ZSTD_freeCCtx(c_); }
    std::string update(std::string_view in, bool finish) override {
        std::string out;
        ZSTD_inBuffer input{in.data(), in.size(), 0};
        auto mode = finish ? ZSTD_e_end : ZSTD_e_flush;
        for (;;) {
            char buf[16384];
            ZSTD_outBuffer output{buf, sizeof buf, 0};
            size_t remaining = ZSTD_compressStream2(c_, &output, &input, mode);
            if (ZSTD_isError(remaining)) break;
            out.append(buf, output.pos);
            if (remaining == 0 && input.pos == input.size) break;
        }
        return out;
    }

private:
    ZSTD_CCtx* c_;
};

class CompressedStream final : public BodyStream {
public:
    CompressedStream(std::shared_ptr<BodyStream> inner, std::unique_ptr<Encoder> enc)
        : inner_(std::move(inner)), enc_(std::move(enc)) {}
    asio::awaitable<std::optional<std::string>> next() override {
        while (!done_) {
            auto piece = co_await inner_->next();
            if (!piece) {
                done_ = true;
                co_return enc_->update({}, true);
            }
            auto out = enc_->update(*piece, false);
            if (!out.empty()) co_return out;
        }
        co_return std::nullopt;
    }

private:
    std::shared_ptr<BodyStream> inner_;
    std::unique_ptr<Encoder> enc_;
    bool done_ = false;
};

}  // namespace

std::string_view encoding_name(Encoding e) {
    switch (e) {
        case Encoding::gzip: return "gzip";
        case Encoding::deflate: return "deflate";
        case Encoding::br: return "br";
        case Encoding::zstd: return "zstd";
    }
    return "identity";
}

std::optional<Encoding> choose_encoding(std::string_view header) {
    std::optional<Encoding> best;
    double best_q = 0;
    std::size_t start = 0;
    while (start <= header.size()) {
        auto comma = header.find(',', start);
        auto item = trim(header.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        start = comma == std::string_view::npos ? header.size() + 1 : comma + 1;
        auto semi = item.find(';');
        auto name = trim(item.substr(0, semi));
        double q = 1.0;
        if (semi != std::string_view::npos) {
            auto param = trim(item.substr(semi + 1));
            if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
                std::string v(param.substr(2));
                char* end = nullptr;
                q = std::strtod(v.c_str(), &end);
                if (end == v.c_str() || q < 0 || q > 1) continue;
            }
        }
        std::optional<Encoding> e;
        if (boost::algorithm::iequals(name, "gzip")) e = Encoding::gzip;
        else if (boost::algorithm::iequals(name, "deflate")) e = Encoding::deflate;
        else if (boost::algorithm::iequals(name, "br")) e = Encoding::br;
        else if (boost::algorithm::iequals(name, "zstd")) e = Encoding::zstd;
        if (!e || q <= 0) continue;
        if (q >= best_q) {
            best = e;
            best_q = q;
        }
    }
    return best;
}

bool compressible(const Response& r) {
    if (r.headers.find(field::content_encoding) != r.headers.end()) return false;
    if (!r.stream && r.body.size() < 32) return false;
    std::string_view ct = r.content_type();
    auto mime = trim(ct.substr(0, ct.find(';')));
    if (boost::algorithm::istarts_with(mime, "application/grpc")) return false;
    if (boost::algorithm::iequals(mime, "text/event-stream")) return false;
    if (boost::algorithm::istarts_with(mime, "image/") && !boost::algorithm::iequals(mime, "image/svg+xml")) return false;
    return true;
}

std::unique_ptr<Encoder> make_encoder(Encoding e) {
    switch (e) {
        case Encoding::gzip: return std::make_unique<ZlibEncoder>(true);
        case Encoding::deflate: return std::make_unique<ZlibEncoder>(false);
        case Encoding::br: return std::make_unique<BrotliEncoder>();
        case Encoding::zstd: return std::make_unique<ZstdEncoder>();
    }
    return nullptr;
}

Layer compression() {
    return [](Request& req, Next next) -> asio::awaitable<Response> {
        auto accept = req.header(field::accept_encoding);
        bool head = req.method() == verb::head;
        Response res = co_await next(req);
        if (!accept || head) co_return res;
        auto enc = choose_encoding(*accept);
        if (!enc || !compressible(res)) co_return res;
        auto encoder = make_encoder(*enc);
        if (res.stream) {
            res.stream = std::make_shared<CompressedStream>(std::move(res.stream), std::move(encoder));
        } else {
            res.body = encoder->update(res.body, true);
        }
        res.headers.erase(field::content_length);
        res.headers.set(field::content_encoding, encoding_name(*enc));
        res.headers.insert(field::vary, "accept-encoding");
        co_return res;
    };
}

}  // namespace korvane::platform::http
