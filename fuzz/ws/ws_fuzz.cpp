// What a server sends the socket client, from the first byte: the answer to the upgrade
// request, then frames. The input's first byte picks how the stream is cut into reads
// (the parsers must give the same result however bytes arrive) and whether the stream
// starts with the handshake answer or directly with frames.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ws/wire.h"

namespace {

// Feeds the frames in pieces of `chunk` bytes (all at once for 0) and drains the events.
void ParseFrames(std::string_view bytes, size_t chunk) {
  larkspire::ws::Parser parser(4096);
  size_t off = 0;
  do {
    const size_t n = chunk == 0 ? bytes.size() : std::min(chunk, bytes.size() - off);
    parser.Feed(bytes.substr(off, n));
    off += n;
    for (;;) {
      auto ev = parser.Next();
      if (!ev.ok()) return;  // a violation ends the connection
      if (!ev->has_value()) break;
      if ((*ev)->kind != larkspire::ws::Event::Kind::kClose && (*ev)->payload.size() > 4096) {
        __builtin_trap();  // the message limit did not hold
      }
    }
  } while (off < bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t chunk = mode & 0x0F;

  if ((mode & 0x80) == 0) {
    ParseFrames(in, chunk);
    return 0;
  }
  auto resp = larkspire::ws::ParseHandshakeResponse(in);
  if (!resp.ok() || !resp->has_value()) return 0;
  const auto& r = **resp;
  if (r.size > in.size()) __builtin_trap();
  (void)larkspire::ws::CheckUpgrade(r, "dGhlIHNhbXBsZSBub25jZQ==");
  ParseFrames(in.substr(r.size), chunk);
  return 0;
}
