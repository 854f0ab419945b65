/*
 * Builds and checks the client side of the WebSocket handshake and the frames on the wire.
 * UpgradeRequest carries a NewKey value; ParseHandshakeResponse is retried on the growing receive
 * buffer until it returns a response, and CheckUpgrade compares that response with AcceptKey of
 * the same key. After the upgrade, EncodeFrame masks outgoing frames. Parser keeps a byte buffer
 * with a read offset, plus the state of one fragmented data message, and Next consumes only whole
 * frames.
 */
#include "ws/wire.h"

#include <sodium.h>

#include "base/random.h"
#include "base/text.h"

namespace larkspire::ws {

namespace {

// Appended to the client key before hashing; the protocol fixes this value, so any change breaks
// every handshake.
constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The largest payload a control frame may carry; it also bounds close reasons, which lose two
// bytes to the status code.
constexpr size_t kMaxControlPayload = 125;

uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

std::string Base64(std::string_view bin) {
  // Encoded length plus one for the NUL: 16 input bytes give 25, so the result holds 24
  // characters.
  const size_t cap = sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(cap, '\0');
  sodium_bin2base64(out.data(), cap, reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(cap - 1);  // the encoder writes a terminating NUL
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True if the comma-separated header value lists `token` (case-insensitive).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    // With no comma, substr(0, npos) takes the rest, so the last token is checked before the loop
    // ends; for "keep-alive, Upgrade" the second pass matches "upgrade".
    const size_t comma = value.find(',');
    if (EqualFold(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool IsControl(uint8_t op) { return op >= 0x8; }

}  // namespace

// Runs over a padded copy of the whole input one 64-byte block at a time, and returns the five
// state words big-endian as 20 raw bytes.
std::string Sha1(std::string_view data) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  // Message plus 0x80, zero padding and the 64-bit bit length, in 64-byte blocks.
  std::string msg(data);
  // The length is taken before padding: a 3-byte input gives 24 bits, and the padded message is 64
  // bytes with 0x18 as its last byte.
  const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  msg.push_back(static_cast<char>(0x80));
  while (msg.size() % 64 != 56) msg.push_back('\0');
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<char>(bits >> (8 * i)));

  for (size_t off = 0; off < msg.size(); off += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      const auto* p = reinterpret_cast<const unsigned char*>(msg.data() + off + 4 * i);
      w[i] = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    }
    for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d), k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d, k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d, k = 0xCA62C1D6;
      }
      const uint32_t t = Rotl(a, 5) + f + e + k + w[i];
      e = d, d = c, c = Rotl(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  std::string out;
  for (uint32_t v : h) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
  }
  return out;
}

// Base64 of a 20-byte digest, so always 28 characters.
std::string AcceptKey(std::string_view key) { return Base64(Sha1(Str(key, kAcceptGUID))); }

std::string NewKey() { return Base64(RandomBytes(16)); }

std::string UpgradeRequest(std::string_view host_port, std::string_view path_and_query,
                           std::string_view key,
                           const std::vector<std::pair<std::string, std::string>>& headers) {
  // An empty path_and_query becomes "/", because a request target cannot be empty.
  std::string req =
      Str("GET ", path_and_query.empty() ? "/" : path_and_query, " HTTP/1.1\r\n",
          "Host: ", host_port, "\r\n", "Upgrade: websocket\r\n", "Connection: Upgrade\r\n",
          "Sec-WebSocket-Key: ", key, "\r\n", "Sec-WebSocket-Version: 13\r\n");
  for (const auto& [name, value] : headers) req += Str(name, ": ", value, "\r\n");
  req += "\r\n";
  return req;
}

Result<std::optional<HandshakeResponse>> ParseHandshakeResponse(std::string_view buf) {
  const size_t end = buf.find("\r\n\r\n");
  // No blank line yet, so more bytes are needed, unless the buffer already holds
  // kMaxHandshakeBytes and so can never end within the limit.
  if (end == std::string_view::npos) {
    if (buf.size() >= kMaxHandshakeBytes) {
      return Error::New("websocket handshake: response header too large");
    }
    return std::optional<HandshakeResponse>();
  }
  // A complete header is still refused if it exceeds the limit with its blank line. Bytes after
  // the blank line, such as early frames, are not examined; resp.size tells the caller where they
  // start.
  if (end + 4 > kMaxHandshakeBytes) {
    return Error::New("websocket handshake: response header too large");
  }
  HandshakeResponse resp;
  resp.size = end + 4;
  std::string_view head = buf.substr(0, end);

  size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);

  // "HTTP/1.1 101 Switching Protocols": a version, three digits, an optional reason.
  const auto malformed = [&] {
    return Error::New(
        Str("websocket handshake: malformed status line ", Quote(CutUTF8(status_line, 100))));
  };
  if (status_line.substr(0, 5) != "HTTP/") return malformed();
  const size_t sp = status_line.find(' ');
  // Needs three characters after the first space: in "HTTP/1.1 101" the space is at 8 and the size
  // is 12, exactly sp + 4.
  if (sp == std::string_view::npos || status_line.size() < sp + 4) return malformed();
  std::string_view code = status_line.substr(sp + 1, 3);
  for (char c : code) {
    if (c < '0' || c > '9') return malformed();
  }
  // The code must end the line or be followed by a space, so "HTTP/1.1 1010" is malformed.
  if (status_line.size() > sp + 4 && status_line[sp + 4] != ' ') return malformed();
  resp.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  if (status_line.size() > sp + 5) resp.reason = std::string(status_line.substr(sp + 5));

  while (!head.empty()) {
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Error::New(
          Str("websocket handshake: malformed header line ", Quote(CutUTF8(line, 100))));
    }
    // Names are lower-cased for lookup and values keep their case. A repeated header is joined, so
    // "Upgrade: a" then "Upgrade: websocket" gives "a, websocket", which HasToken still matches.
    std::string name = ToLower(line.substr(0, colon));
    std::string_view value = Trim(line.substr(colon + 1));
    auto [it, fresh] = resp.headers.try_emplace(std::move(name), value);
    if (!fresh) it->second += Str(", ", value);
  }
  return std::optional<HandshakeResponse>(std::move(resp));
}

Error CheckUpgrade(const HandshakeResponse& resp, std::string_view key) {
  // Every status but 101 fails, with up to 100 bytes of the reason in the message.
  if (resp.status != 101) {
    return Error::New(Str("websocket handshake: unexpected HTTP status ", resp.status,
                          resp.reason.empty() ? "" : " ", CutUTF8(resp.reason, 100)));
  }
  // A missing header reads as empty. That fails the token checks and the accept comparison, but
  // passes the extension and subprotocol checks.
  const auto header = [&](const char* name) -> std::string_view {
    auto it = resp.headers.find(name);
    return it == resp.headers.end() ? std::string_view() : std::string_view(it->second);
  };
  if (!HasToken(header("upgrade"), "websocket")) {
    return Error::New("websocket handshake: response lacks \"Upgrade: websocket\"");
  }
  if (!HasToken(header("connection"), "upgrade")) {
    return Error::New("websocket handshake: response lacks \"Connection: Upgrade\"");
  }
  if (header("sec-websocket-accept") != AcceptKey(key)) {
    return Error::New("websocket handshake: wrong Sec-WebSocket-Accept");
  }
  if (!header("sec-websocket-extensions").empty()) {
    return Error::New("websocket handshake: server chose an extension that was not offered");
  }
  if (!header("sec-websocket-protocol").empty()) {
    return Error::New("websocket handshake: server chose a subprotocol that was not offered");
  }
  return {};
}

// Writes the first byte (FIN and opcode), then the length in its smallest form with the mask bit
// set, the four mask bytes, and the payload XORed with the mask.
std::string EncodeFrame(Opcode op, std::string_view payload, bool fin,
                        const std::array<uint8_t, 4>& mask) {
  std::string out;
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | static_cast<uint8_t>(op)));
  const uint64_t n = payload.size();
  // 0 to 125 fit in the second byte; 126 to 65535 use 126 and two big-endian bytes, so 300 gives
  // FE 01 2C; larger lengths use 127 and eight bytes.
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(n >> (8 * i)));
  }
  for (uint8_t m : mask) out.push_back(static_cast<char>(m));
  // Plain pointers and a local key: frames can be megabytes, and this loop is the one
  // pass over them.
  const size_t head = out.size();
  out.resize(head + payload.size());
  const uint8_t key[4] = {mask[0], mask[1], mask[2], mask[3]};
  const char* src = payload.data();
  char* dst = out.data() + head;
  // Byte i uses mask byte i % 4: with mask 01 02 03 04, "AAAAA" (0x41 each) becomes 40 43 42 45
  // 40.
  for (size_t i = 0; i < payload.size(); ++i) {
    dst[i] = static_cast<char>(static_cast<uint8_t>(src[i]) ^ key[i % 4]);
  }
  return out;
}

std::string ClosePayload(uint16_t code, std::string_view reason) {
  std::string out;
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code));
  // With the two code bytes, this keeps the payload within kMaxControlPayload; code 1000 with
  // reason "bye" gives 03 E8 then "bye".
  out += CutUTF8(reason, kMaxControlPayload - 2);
  return out;
}

void Parser::Feed(std::string_view bytes) {
  // Drop what was consumed before growing, so the buffer stays about one frame long.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ > 64 * 1024)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

// Loops only past non-final fragments and returns in every other case. pos_ advances only once a
// whole frame is buffered, so a nullopt leaves the partial frame for the next call.
Result<std::optional<Event>> Parser::Next() {
  for (;;) {
    std::string_view in(buf_.data() + pos_, buf_.size() - pos_);
    if (in.size() < 2) return std::optional<Event>();
    const auto b0 = static_cast<uint8_t>(in[0]);
    const auto b1 = static_cast<uint8_t>(in[1]);
    const bool fin = (b0 & 0x80) != 0;
    const uint8_t op = b0 & 0x0F;
    if ((b0 & 0x70) != 0) return Error::New("websocket: frame with reserved bits set");
    if (op != 0x0 && op != 0x1 && op != 0x2 && op != 0x8 && op != 0x9 && op != 0xA) {
      return Error::New(Str("websocket: frame with unknown opcode ", int{op}));
    }
    if ((b1 & 0x80) != 0) return Error::New("websocket: server sent a masked frame");

    uint64_t len = b1 & 0x7F;
    size_t header = 2;
    if (len == 126) {
      if (in.size() < 4) return std::optional<Event>();
      len = (uint64_t{static_cast<uint8_t>(in[2])} << 8) | static_cast<uint8_t>(in[3]);
      header = 4;
    } else if (len == 127) {
      if (in.size() < 10) return std::optional<Event>();
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(in[2 + i]);
      if (len >> 63) return Error::New("websocket: frame length out of range");
      header = 10;
    }

    if (IsControl(op)) {
      if (!fin) return Error::New("websocket: fragmented control frame");
      if (len > kMaxControlPayload) return Error::New("websocket: control frame too long");
    } else {
      // Opcode 0 continues a message, so one must be open; a text or binary frame may only start a
      // new one.
      if (op == 0x0 && !in_message_) {
        return Error::New("websocket: continuation frame without a message");
      }
      if (op != 0x0 && in_message_) {
        return Error::New("websocket: new message inside a fragmented message");
      }
      // Checked against the header, before any of the payload is buffered.
      const uint64_t have = in_message_ ? message_.size() : 0;
      // Written as len > max - have so that no sum can overflow; with max 1000 and 900 bytes
      // assembled, a 101-byte fragment fails before its payload arrives.
      if (len > max_message_ - have) {
        return Error::New(Str("websocket: message exceeds the limit of ", max_message_, " bytes"));
      }
    }
    if (in.size() - header < len) return std::optional<Event>();

    std::string_view payload = in.substr(header, static_cast<size_t>(len));
    pos_ += header + static_cast<size_t>(len);

    if (IsControl(op)) {
      Event ev;
      ev.payload = std::string(payload);
      if (op == 0x9) {
        ev.kind = Event::Kind::kPing;
      } else if (op == 0xA) {
        ev.kind = Event::Kind::kPong;
      } else {
        ev.kind = Event::Kind::kClose;
        // A close payload is either empty or starts with a two-byte code; a lone byte is a
        // violation.
        if (payload.size() == 1) return Error::New("websocket: close frame with a 1-byte payload");
        if (payload.empty()) {
          ev.close_code = 1005;
        } else {
          ev.close_code = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) |
                                                static_cast<uint8_t>(payload[1]));
          ev.payload = std::string(payload.substr(2));
        }
      }
      return std::optional<Event>(std::move(ev));
    }

    if (op != 0x0) {
      message_kind_ = op == 0x1 ? Event::Kind::kText : Event::Kind::kBinary;
      message_.clear();
    }
    message_.append(payload);
    // A fragment without FIN leaves the message open and the loop reads on; a control frame
    // arriving between fragments is still returned by itself.
    in_message_ = !fin;
    if (fin) {
      Event ev;
      ev.kind = message_kind_;
      ev.payload = std::move(message_);
      message_.clear();
      return std::optional<Event>(std::move(ev));
    }
  }
}

}  // namespace larkspire::ws
