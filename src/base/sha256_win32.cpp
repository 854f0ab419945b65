// clang-format off
#include "base/win32.h"
#include <bcrypt.h>
// clang-format on

#include <cstdio>

#include "base/sha256.h"
#include "base/text.h"

namespace larkspire {

namespace {

Error bcryptError(std::string_view call, NTSTATUS status) {
  const auto code = static_cast<uint32_t>(status);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  return Error::New(Str("sha256: ", call, ": NTSTATUS ", hex));
}

BCRYPT_HASH_HANDLE handleOf(void* state) { return static_cast<BCRYPT_HASH_HANDLE>(state); }

// The SHA-256 provider, opened once and kept for the process: opening one loads and
// looks up the algorithm, which costs more than hashing a short message.
Result<BCRYPT_ALG_HANDLE> provider() {
  static const Result<BCRYPT_ALG_HANDLE> opened = []() -> Result<BCRYPT_ALG_HANDLE> {
    BCRYPT_ALG_HANDLE alg = nullptr;
    const NTSTATUS status =
        ::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(status)) return bcryptError("BCryptOpenAlgorithmProvider", status);
    return alg;
  }();
  return opened;
}

}  // namespace

Sha256::Sha256() {
  auto alg = provider();
  if (!alg) {
    err_ = alg.error();
    return;
  }
  // No hash object buffer: the system allocates it with the handle.
  BCRYPT_HASH_HANDLE hash = nullptr;
  const NTSTATUS status = ::BCryptCreateHash(*alg, &hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) {
    err_ = bcryptError("BCryptCreateHash", status);
    return;
  }
  state_ = hash;
}

Sha256::~Sha256() {
  if (state_ != nullptr) ::BCryptDestroyHash(handleOf(state_));
}

void Sha256::Update(std::string_view data) {
  // BCryptHashData takes a 32-bit length.
  constexpr size_t kMaxPiece = size_t{1} << 30;
  while (!err_ && !data.empty()) {
    const std::string_view piece = data.substr(0, kMaxPiece);
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data()));
    const NTSTATUS status =
        ::BCryptHashData(handleOf(state_), bytes, static_cast<ULONG>(piece.size()), 0);
    if (!BCRYPT_SUCCESS(status)) err_ = bcryptError("BCryptHashData", status);
    data.remove_prefix(piece.size());
  }
}

Result<Sha256Digest> Sha256::Final() {
  if (err_) return err_;
  Sha256Digest digest{};
  const NTSTATUS status =
      ::BCryptFinishHash(handleOf(state_), digest.data(), static_cast<ULONG>(digest.size()), 0);
  if (!BCRYPT_SUCCESS(status)) {
    err_ = bcryptError("BCryptFinishHash", status);
    return err_;
  }
  err_ = Error::New("sha256: digest already taken");
  return digest;
}

}  // namespace larkspire
