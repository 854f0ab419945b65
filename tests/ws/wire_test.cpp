/*
 * Tests the WebSocket wire code without a socket. The cases cover SHA-1 and accept-key derivation,
 * the upgrade request text, parsing and checking the server's handshake response, client frame
 * encoding, and the incremental frame Parser. ServerFrame builds unmasked frames the way a server
 * sends them. ParseAll feeds bytes to a Parser in one piece or one byte at a time, draining events
 * after each feed, so a stream can be checked under both splits. Error expectations compare full
 * message text, so any wording change in the wire code must be matched here.
 */
#include "ws/wire.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace larkspire::ws {
namespace {

// A frame as a server sends it: unmasked.
std::string ServerFrame(uint8_t op, std::string_view payload, bool fin = true,
                        uint8_t extra_bits = 0) {
  std::string out;
  // Byte 0 holds the FIN bit 0x80, any reserved bits passed in extra_bits (0x40 below), and the
  // opcode in the low four bits.
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | extra_bits | op));
  const uint64_t n = payload.size();
  // Lengths under 126 fit the 7-bit field; up to 0xFFFF use marker 126 plus two big-endian bytes;
  // anything larger, such as 70000, uses marker 127 plus eight bytes. With no mask bit or key,
  // headers are 2, 4 or 10 bytes long.
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(n >> (8 * i)));
  }
  return out + std::string(payload);
}

TEST(Sha1, KnownDigests) {
  const struct {
    std::string in, hex;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      // 56 bytes: the length no longer fits the first block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  // On failure only the input size is printed, since the last input is a million bytes.
  for (const auto& [in, hex] : cases) EXPECT_EQ(Hex(Sha1(in)), hex) << in.size();
}

TEST(Handshake, AcceptKeyOfTheProtocolExample) {
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const std::string key = NewKey();
  // 24 characters is the base64 length of 16 bytes; two successive keys must differ.
  EXPECT_EQ(key.size(), 24u);
  EXPECT_NE(key, NewKey());
}

TEST(Handshake, RequestCarriesHeadersAndNoNegotiation) {
  const std::string req =
      UpgradeRequest("example.com:8443", "/agent/v1?x=1", "KEY", {{"Authorization", "Bearer tok"}});
  EXPECT_EQ(req,
            "GET /agent/v1?x=1 HTTP/1.1\r\n"
            "Host: example.com:8443\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: KEY\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Authorization: Bearer tok\r\n"
            "\r\n");
  // An empty path becomes "/"; 16 is the length of "GET / HTTP/1.1\r\n".
  EXPECT_EQ(UpgradeRequest("h", "", "K", {}).substr(0, 16), "GET / HTTP/1.1\r\n");
}

TEST(Handshake, ParsesResponses) {
  const std::string ok =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "X-A: 1\r\nx-a: 2\r\nSec-WebSocket-Accept:  abc \r\n\r\n";
  // Frame bytes after the blank line are not part of the response: size must equal ok.size() so a
  // caller knows where frames begin. Header names are lowercased, repeats are joined with ", ",
  // and values are trimmed.
  auto r = ParseHandshakeResponse(ok + "\x81\x02hi");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  const HandshakeResponse& resp = **r;
  EXPECT_EQ(resp.status, 101);
  EXPECT_EQ(resp.reason, "Switching Protocols");
  EXPECT_EQ(resp.headers.at("x-a"), "1, 2");
  EXPECT_EQ(resp.headers.at("sec-websocket-accept"), "abc");
  EXPECT_EQ(resp.size, ok.size());

  // An unfinished header block is not an error but an empty result, meaning more bytes are needed.
  auto partial = ParseHandshakeResponse("HTTP/1.1 101 Switching Protocols\r\nUpgrade: web");
  ASSERT_TRUE(partial.ok());
  EXPECT_FALSE(partial->has_value());

  auto no_reason = ParseHandshakeResponse("HTTP/1.1 401\r\n\r\n");
  ASSERT_TRUE(no_reason.ok());
  EXPECT_EQ((*no_reason)->status, 401);

  // Malformed inputs include a non-HTTP line, a non-digit status, a status with too few or too
  // many digits, a header without a colon or with an empty name, and a response over
  // kMaxHandshakeBytes. The size limit fails whether or not the terminating blank line arrived, so
  // an oversized response never waits for more bytes.
  const std::string bad[] = {
      "SSH-2.0-OpenSSH\r\n\r\n",
      "HTTP/1.1 1x1 Oops\r\n\r\n",
      "HTTP/1.1 10\r\n\r\n",
      "HTTP/1.1 1010 Too long\r\n\r\n",
      "HTTP/1.1 101 OK\r\nno colon here\r\n\r\n",
      "HTTP/1.1 101 OK\r\n: empty name\r\n\r\n",
      "HTTP/1.1 101 OK\r\nX: " + std::string(kMaxHandshakeBytes, 'a') + "\r\n\r\n",
      "HTTP/1.1 101 OK\r\nX: " + std::string(kMaxHandshakeBytes, 'a'),
  };
  for (const auto& text : bad) {
    EXPECT_FALSE(ParseHandshakeResponse(text).ok()) << text.substr(0, 40);
  }
}

TEST(Handshake, ChecksTheUpgrade) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  // good_headers begins with CRLF to follow a status line. It shows that a mixed-case Upgrade
  // value and "upgrade" inside a Connection token list both pass; a falsy Error means success.
  const auto response = [&](std::string status_and_headers) {
    auto r = ParseHandshakeResponse(status_and_headers + "\r\n\r\n");
    EXPECT_TRUE(r.ok() && r->has_value()) << status_and_headers;
    return **r;
  };
  const std::string good_headers =
      "\r\nUpgrade: WebSocket\r\nConnection: keep-alive, upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  EXPECT_FALSE(CheckUpgrade(response("HTTP/1.1 101 Switching Protocols" + good_headers), key));

  const struct {
    std::string text, want;
  } cases[] = {
      {"HTTP/1.1 401 Unauthorized", "websocket handshake: unexpected HTTP status 401 Unauthorized"},
      {"HTTP/1.1 500", "websocket handshake: unexpected HTTP status 500"},
      {"HTTP/1.1 101 X\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=",
       "websocket handshake: response lacks \"Upgrade: websocket\""},
      {"HTTP/1.1 101 X\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=",
       "websocket handshake: response lacks \"Connection: Upgrade\""},
      {"HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: x",
       "websocket handshake: wrong Sec-WebSocket-Accept"},
      {"HTTP/1.1 101 X" + good_headers + "\r\nSec-WebSocket-Extensions: permessage-deflate",
       "websocket handshake: server chose an extension that was not offered"},
      {"HTTP/1.1 101 X" + good_headers + "\r\nSec-WebSocket-Protocol: chat",
       "websocket handshake: server chose a subprotocol that was not offered"},
  };
  // The status error includes the reason phrase only when one was sent, as in the 500 case.
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(CheckUpgrade(response(text), key).message(), want);
  }
}

TEST(Frames, ClientFramesAreMaskedWithEveryLengthForm) {
  const std::array<uint8_t, 4> mask = {0x12, 0x34, 0x56, 0x78};
  // These sizes sit on each side of both length-form boundaries, 125/126 and 65535/65536.
  for (size_t n : {size_t{0}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}}) {
    const std::string payload(n, 'x');
    const std::string f = EncodeFrame(Opcode::kText, payload, true, mask);
    // Client frames add a 4-byte mask key to the 2, 4 or 10 header bytes, giving 6, 8 or 14.
    const size_t header = n < 126 ? 6 : n <= 65535 ? 8 : 14;
    ASSERT_EQ(f.size(), header + n) << n;
    EXPECT_EQ(static_cast<uint8_t>(f[0]), 0x81);
    EXPECT_EQ(static_cast<uint8_t>(f[1]) & 0x80, 0x80) << "mask bit";
    const uint8_t len7 = static_cast<uint8_t>(f[1]) & 0x7F;
    EXPECT_EQ(len7, n < 126 ? n : n <= 65535 ? 126 : 127);
    std::string unmasked;
    for (size_t i = 0; i < n; ++i) {
      // Unmasking XORs payload byte i with mask byte i % 4.
      unmasked.push_back(static_cast<char>(static_cast<uint8_t>(f[header + i]) ^ mask[i % 4]));
    }
    EXPECT_EQ(unmasked, payload);
  }
  // With fin false the first byte is the bare ping opcode.
  EXPECT_EQ(static_cast<uint8_t>(EncodeFrame(Opcode::kPing, "", false, mask)[0]), 0x09);
  EXPECT_EQ(ClosePayload(1000, "bye"), std::string("\x03\xe8"
                                                   "bye",
                                                   5));
  // The close payload is capped at 125 bytes: a 2-byte code plus at most 123 reason bytes.
  EXPECT_EQ(ClosePayload(1000, std::string(200, 'r')).size(), 125u);
}

std::vector<Event> ParseAll(Parser& p, std::string_view bytes, bool byte_by_byte, Error* err) {
  std::vector<Event> out;
  // drain stores the first error and returns false; an empty result means the parser needs more
  // bytes; anything else is an event to collect.
  const auto drain = [&] {
    for (;;) {
      auto ev = p.Next();
      if (!ev) {
        *err = ev.error();
        return false;
      }
      if (!*ev) return true;
      out.push_back(std::move(**ev));
    }
  };
  if (byte_by_byte) {
    for (char c : bytes) {
      p.Feed(std::string_view(&c, 1));
      // On the byte-at-a-time path, feeding stops at the first error so err keeps that first
      // message.
      if (!drain()) break;
    }
  } else {
    p.Feed(bytes);
    drain();
  }
  return out;
}

TEST(Parser, ReassemblesMessagesAroundControlFrames) {
  // The stream holds text, binary, a text message split into "frag"+"men"+"ted" with a ping and a
  // pong between fragments, a 70000-byte binary needing the 8-byte length, a close with code and
  // reason, and an empty close. Control frames come out as they arrive, before the message they
  // interrupt, giving 8 events in order.
  const std::string stream = ServerFrame(0x1, "hello") + ServerFrame(0x2, std::string("\0\1", 2)) +
                             ServerFrame(0x1, "frag", false) + ServerFrame(0x9, "p1") +
                             ServerFrame(0x0, "men", false) + ServerFrame(0xA, "") +
                             ServerFrame(0x0, "ted") + ServerFrame(0x2, std::string(70000, 'b')) +
                             ServerFrame(0x8,
                                         "\x03\xe8"
                                         "bye") +
                             ServerFrame(0x8, "");
  for (bool byte_by_byte : {false, true}) {
    // 1 << 20 is 1,048,576 bytes, well above the 70000-byte message.
    Parser p(1 << 20);
    Error err;
    auto evs = ParseAll(p, stream, byte_by_byte, &err);
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(evs.size(), 8u);
    EXPECT_EQ(evs[0].kind, Event::Kind::kText);
    EXPECT_EQ(evs[0].payload, "hello");
    EXPECT_EQ(evs[1].kind, Event::Kind::kBinary);
    EXPECT_EQ(evs[1].payload, std::string("\0\1", 2));
    EXPECT_EQ(evs[2].kind, Event::Kind::kPing);
    EXPECT_EQ(evs[2].payload, "p1");
    EXPECT_EQ(evs[3].kind, Event::Kind::kPong);
    EXPECT_EQ(evs[4].kind, Event::Kind::kText);
    EXPECT_EQ(evs[4].payload, "fragmented");
    EXPECT_EQ(evs[5].payload.size(), 70000u);
    EXPECT_EQ(evs[6].kind, Event::Kind::kClose);
    EXPECT_EQ(evs[6].close_code, 1000);
    EXPECT_EQ(evs[6].payload, "bye");
    // An empty close payload reports code 1005.
    EXPECT_EQ(evs[7].close_code, 1005);
    EXPECT_EQ(p.Buffered(), 0u);
  }
}

TEST(Parser, EnforcesTheMessageLimit) {
  constexpr size_t kLimit = 1000;
  {
    Parser p(kLimit);
    Error err;
    // A message of exactly the limit is accepted.
    auto evs = ParseAll(p, ServerFrame(0x2, std::string(kLimit, 'x')), false, &err);
    EXPECT_FALSE(err);
    ASSERT_EQ(evs.size(), 1u);
  }
  // The header alone is enough to refuse: the payload never needs to arrive.
  {
    Parser p(kLimit);
    // For 1001 bytes the header is 2 bytes plus a 2-byte length, so these first four bytes are the
    // whole header and none of the payload.
    p.Feed(ServerFrame(0x1, std::string(kLimit + 1, 'x')).substr(0, 4));
    auto ev = p.Next();
    ASSERT_FALSE(ev.ok());
    EXPECT_EQ(ev.error().message(), "websocket: message exceeds the limit of 1000 bytes");
  }
  // Fragments add up.
  {
    Parser p(kLimit);
    Error err;
    // Each fragment is under the limit, but 600 + 401 = 1001 exceeds it.
    ParseAll(
        p, ServerFrame(0x1, std::string(600, 'x'), false) + ServerFrame(0x0, std::string(401, 'x')),
        false, &err);
    EXPECT_EQ(err.message(), "websocket: message exceeds the limit of 1000 bytes");
  }
}

TEST(Parser, RefusesProtocolViolations) {
  std::string masked = ServerFrame(0x1, "");
  // Byte 1 becomes the mask bit with length 0, which the parser must reject because servers never
  // mask.
  masked[1] = static_cast<char>(0x80);
  // 0x82 is a final binary frame and 0x7f selects the 8-byte length, whose top bit is set here.
  std::string huge_len = "\x82\x7f" + std::string("\x80\0\0\0\0\0\0\0", 8);
  const struct {
    std::string bytes, want;
  } cases[] = {
      {masked, "websocket: server sent a masked frame"},
      {ServerFrame(0x1, "x", true, 0x40), "websocket: frame with reserved bits set"},
      {ServerFrame(0x3, "x"), "websocket: frame with unknown opcode 3"},
      {ServerFrame(0x9, std::string(126, 'p')), "websocket: control frame too long"},
      {ServerFrame(0x9, "p", false), "websocket: fragmented control frame"},
      {ServerFrame(0x0, "x"), "websocket: continuation frame without a message"},
      {ServerFrame(0x1, "a", false) + ServerFrame(0x1, "b"),
       "websocket: new message inside a fragmented message"},
      {ServerFrame(0x8, "\x03"), "websocket: close frame with a 1-byte payload"},
      {huge_len, "websocket: frame length out of range"},
  };
  for (const auto& [bytes, want] : cases) {
    // A fresh Parser for each case keeps one failure from affecting the next case.
    Parser p(1 << 20);
    Error err;
    ParseAll(p, bytes, false, &err);
    EXPECT_EQ(err.message(), want);
  }
}

}  // namespace
}  // namespace larkspire::ws
