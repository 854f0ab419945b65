#include "base/random.h"

#include <sodium.h>

#include <cstdio>
#include <mutex>

#include "base/text.h"

namespace larkspire {

namespace {
void EnsureSodium() {
  static std::once_flag once;
  // sodium_init fails only when the system has no random source at all, and then
  // randombytes_buf aborts rather than hand out weak bytes.
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      // Nothing to do: see above.
    }
  });
}
}  // namespace

std::string RandomBytes(size_t n) {
  EnsureSodium();
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::string HexToken(size_t bytes) { return Hex(RandomBytes(bytes)); }

RandomSource SecureRandomSource() {
  return [] {
    EnsureSodium();
    uint64_t v;
    randombytes_buf(&v, sizeof v);
    return v;
  };
}

std::string NewUUIDv7(const Clock& clock, const RandomSource& random) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
  unsigned char b[16];
  for (int i = 0; i < 6; ++i)
    b[i] = static_cast<unsigned char>(static_cast<uint64_t>(ms) >> (40 - 8 * i));
  const uint64_t r1 = random(), r2 = random();
  for (int i = 0; i < 2; ++i) b[6 + i] = static_cast<unsigned char>(r1 >> (8 * i));
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<unsigned char>(r2 >> (8 * i));
  b[6] = static_cast<unsigned char>(0x70 | (b[6] & 0x0F));  // version 7
  b[8] = static_cast<unsigned char>(0x80 | (b[8] & 0x3F));  // RFC 4122 variant
  const std::string h = Hex(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

}  // namespace larkspire
