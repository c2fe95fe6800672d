// The HTTP layer every service shares: router, layers, extractors with the system's rejection texts,
// response compression, Server-Sent Events, streamed multipart bodies, a server with graceful drain,
// and an awaitable client. Depends on platform/async, platform/base, platform/records, Boost.Beast,
// libcurl, zlib, brotli and zstd.
#pragma once

#include "platform/http/client.hpp"
#include "platform/http/compression.hpp"
#include "platform/http/extract.hpp"
#include "platform/http/errors.hpp"
#include "platform/http/json_record.hpp"
#include "platform/http/message.hpp"
#include "platform/http/layers.hpp"
#include "platform/http/multipart.hpp"
#include "platform/http/openapi.hpp"
#include "platform/http/params.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"
#include "platform/http/sse.hpp"
#include "platform/http/typed.hpp"
