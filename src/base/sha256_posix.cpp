/*
 * Backs Sha256 with a GnuTLS hash handle kept in state_: the constructor opens it, Update feeds
 * it, Final reads the digest out and the destructor releases it. The first failure is kept in err_
 * and ends all further hashing.
 */
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "base/sha256.h"
#include "base/text.h"

namespace larkspire {

namespace {

Error gnutlsError(std::string_view call, int code) {
  return Error::New(Str("sha256: ", call, ": ", gnutls_strerror(code)));
}

gnutls_hash_hd_t handleOf(void* state) { return static_cast<gnutls_hash_hd_t>(state); }

}  // namespace

Sha256::Sha256() {
  gnutls_hash_hd_t handle = nullptr;
  if (int rc = gnutls_hash_init(&handle, GNUTLS_DIG_SHA256); rc < 0) {
    err_ = gnutlsError("gnutls_hash_init", rc);
    return;
  }
  state_ = handle;
}

Sha256::~Sha256() {
  if (state_ != nullptr) gnutls_hash_deinit(handleOf(state_), nullptr);
}

void Sha256::Update(std::string_view data) {
  // After a failed constructor state_ is still null, so this early return is what keeps a null
  // handle from reaching gnutls_hash; empty pieces are skipped as no-ops.
  if (err_ || data.empty()) return;
  if (int rc = gnutls_hash(handleOf(state_), data.data(), data.size()); rc < 0) {
    err_ = gnutlsError("gnutls_hash", rc);
  }
}

Result<Sha256Digest> Sha256::Final() {
  if (err_) return err_;
  Sha256Digest digest{};
  gnutls_hash_output(handleOf(state_), digest.data());
  // Marks the object spent, so a second Final returns this error instead of another digest.
  err_ = Error::New("sha256: digest already taken");
  return digest;
}

}  // namespace larkspire
