// SHA-256, streamed or in one call, through the system's own implementation: GnuTLS on
// Linux (libcups and libcurl load it anyway) and the CNG primitives (bcrypt) on
// Windows. Both use the CPU's SHA instructions where it has them, which makes hashing a
// download several times faster than a portable implementation.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace larkspire {

using Sha256Digest = std::array<uint8_t, 32>;

// One message's running digest. Not copyable; use from one thread at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds the next piece of the message; pieces of any size give the digest of their
  // concatenation.
  void Update(std::string_view data);
  // The digest of the message. Call once, after the last Update. A failure of the system
  // library, at any step, is reported here.
  Result<Sha256Digest> Final();

 private:
  void* state_ = nullptr;  // a gnutls_hash_hd_t, or a BCRYPT_HASH_HANDLE
  Error err_;              // the first failure; the digest is lost after it
};

// The digest of `data`.
Result<Sha256Digest> Sha256Of(std::string_view data);

}  // namespace larkspire
