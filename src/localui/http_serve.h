// The local server's HTTP/1.1 transport: one thread waits on every connection at once
// (poll, never select) and ends each wait on data, a deadline or the stop. Every bound a
// local client could push on is a named constant here or in http_head.h; past the
// connection cap, the connection that has waited longest without completing a request
// is closed to make room, so a fresh request gets through whatever else is held open.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "localui/request.h"
#include "localui/socket.h"

namespace larkspire::localui {

inline constexpr size_t kMaxConnections = 32;
inline constexpr size_t kMaxAcceptsPerWake = kMaxConnections / 2;
inline constexpr std::chrono::seconds kHeadDeadline{5};    // the whole head, from its first byte
inline constexpr std::chrono::seconds kBodyDeadline{30};   // the whole body, from the head's end
inline constexpr std::chrono::seconds kWriteDeadline{30};  // the whole answer
inline constexpr std::chrono::seconds kIdleLimit{120};  // a kept-alive connection between requests
// Bytes of a request body kept for the handler; past them the rest is not read and the
// connection is closed after the answer.
inline constexpr size_t kMaxBodyKept = 64 * 1024;

using Handler = std::function<Response(const Request&)>;

// Serves `listening` until ctx ends (then every connection is closed, not drained) or
// the listener fails (an error). The handler runs on the serving thread.
Error ServeHTTP(const Context& ctx, net::Sock listening, const Handler& handler);

}  // namespace larkspire::localui
