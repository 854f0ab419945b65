/*
 * One-call hashing: a fresh Sha256 gets one Update, then Final.
 */
#include "base/sha256.h"

namespace larkspire {

Result<Sha256Digest> Sha256Of(std::string_view data) {
  Sha256 sha;
  sha.Update(data);
  return sha.Final();
}

}  // namespace larkspire
