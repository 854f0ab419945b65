#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/sha256.h"

namespace larkspire {

namespace {

// "sha256: <call>: <OpenSSL's reason>", taking the thread's queued OpenSSL errors with it so that
// they do not surface in a later, unrelated call (libcurl reads the same queue).
Error opensslError(std::string_view call) {
  std::string text = "sha256: " + std::string(call);
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  ERR_clear_error();
  return Error::New(text);
}

EVP_MD_CTX* ctxOf(void* state) { return static_cast<EVP_MD_CTX*>(state); }

}  // namespace

Sha256::Sha256() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) {
    err_ = opensslError("EVP_MD_CTX_new");
    return;
  }
  state_ = ctx;
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) err_ = opensslError("EVP_DigestInit_ex");
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctxOf(state_)); }

void Sha256::Update(std::string_view data) {
  if (err_ || data.empty()) return;
  if (EVP_DigestUpdate(ctxOf(state_), data.data(), data.size()) != 1) {
    err_ = opensslError("EVP_DigestUpdate");
  }
}

Result<Sha256Digest> Sha256::Final() {
  if (err_) return err_;
  Sha256Digest digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctxOf(state_), digest.data(), &size) != 1 || size != digest.size()) {
    err_ = opensslError("EVP_DigestFinal_ex");
    return err_;
  }
  err_ = Error::New("sha256: digest already taken");
  return digest;
}

}  // namespace larkspire
