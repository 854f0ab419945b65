// The WebSocket wire format (RFC 6455) as pure functions over bytes: the upgrade request,
// the check of the server's answer, client frames and the incremental parser of server
// frames. No I/O here, so every piece is testable and fuzzable on its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace larkspire::ws {

// SHA-1 digest (20 raw bytes). Only for Sec-WebSocket-Accept, where the protocol fixes it.
std::string Sha1(std::string_view data);

// The Sec-WebSocket-Accept value the server must answer to `key`.
std::string AcceptKey(std::string_view key);

// A fresh Sec-WebSocket-Key: 16 random bytes in base64.
std::string NewKey();

// The GET upgrade request for `path_and_query` on `host_port`, with the extra header lines
// given (name, value). No subprotocol and no extension are requested.
std::string UpgradeRequest(std::string_view host_port, std::string_view path_and_query,
                           std::string_view key,
                           const std::vector<std::pair<std::string, std::string>>& headers);

// The status line and headers of the server's answer to the upgrade request.
struct HandshakeResponse {
  int status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;  // lower-case names; repeats joined by ", "
  size_t size = 0;                             // bytes up to and including the blank line
};

// The most header bytes accepted before the blank line.
inline constexpr size_t kMaxHandshakeBytes = 16 * 1024;

// Parses the answer from the start of `buf`. nullopt while the blank line has not arrived
// (and the buffer is under kMaxHandshakeBytes); an error for anything malformed.
Result<std::optional<HandshakeResponse>> ParseHandshakeResponse(std::string_view buf);

// Checks a 101 answer: the upgrade headers and the accept value for `key`, and that no
// subprotocol or extension was forced on us. A non-101 status is an error naming it.
Error CheckUpgrade(const HandshakeResponse& resp, std::string_view key);

enum class Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// One client frame: always masked, as the protocol requires of clients.
std::string EncodeFrame(Opcode op, std::string_view payload, bool fin,
                        const std::array<uint8_t, 4>& mask);

// A close frame's payload: the status code and a reason (cut to fit a control frame).
std::string ClosePayload(uint16_t code, std::string_view reason);

// What the parser hands out: a whole data message, or a control frame.
struct Event {
  enum class Kind { kText, kBinary, kPing, kPong, kClose };
  Kind kind = Kind::kText;
  std::string payload;      // message or control payload (for close: the reason)
  uint16_t close_code = 0;  // for close; 1005 when the frame had no code
};

// Incremental parser of server-to-client frames. Feed it bytes as they arrive and take
// events out with Next. Fragmented messages are reassembled; control frames may come
// between fragments. Any protocol violation, or a message longer than `max_message`, is an
// error, after which the parser must not be used again.
class Parser {
 public:
  explicit Parser(size_t max_message) : max_message_(max_message) {}

  void Feed(std::string_view bytes);

  // The next event, nullopt when more bytes are needed, or the violation.
  Result<std::optional<Event>> Next();

  // Bytes received but not yet turned into events.
  size_t Buffered() const { return buf_.size() - pos_; }

 private:
  const size_t max_message_;
  std::string buf_;
  size_t pos_ = 0;
  bool in_message_ = false;  // a fragmented data message is being assembled
  Event::Kind message_kind_ = Event::Kind::kText;
  std::string message_;
};

}  // namespace larkspire::ws
