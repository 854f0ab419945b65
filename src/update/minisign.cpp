/*
 * Checks minisign signature files against an Ed25519 public key using libsodium. parsePublicKey
 * decodes the key text into a SigningKey. VerifySignature splits a signature file into its four
 * lines, decodes the signature and the global signature, and matches the key id. It then verifies
 * the signature over the data, or over its BLAKE2b digest, and the global signature over the
 * signature plus the trusted comment. ensureSodium runs before either of them uses libsodium.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"
#include "buildinfo/buildinfo.h"

namespace larkspire::update {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// What the signature line carries: algorithm, key id, Ed25519 signature.
struct SignatureLine {
  std::array<uint8_t, 2> algorithm{};
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, crypto_sign_BYTES> signature{};
};
// The three byte arrays hold no padding, so the struct matches the 74 decoded bytes of the
// signature line: 2 + 8 + 64.
static_assert(sizeof(SignatureLine) == 74);

// A function-local static runs sodium_init once, even with several threads calling.
void ensureSodium() {
  // Fails only without a system random source, which verification does not use.
  static const int ready = sodium_init();
  (void)ready;
}

// Exactly `size` bytes from standard base64 (with padding), or false.
bool decodeBase64(std::string_view text, uint8_t* out, size_t size) {
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out, size, text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  // Decoding must yield exactly size bytes and consume the whole text. A 56-character key gives 42
  // bytes; trailing characters or a shorter payload fail.
  return len == size && end == text.data() + text.size();
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  // Splits on "\n" and drops one trailing "\r" per line, so CRLF files parse too. "a\nb\n" yields
  // "a", "b" and "" before the trailing blank is dropped.
  for (size_t start = 0; start <= text.size();) {
    size_t at = text.find('\n', start);
    if (at == std::string_view::npos) at = text.size();
    std::string_view line = text.substr(start, at - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = at + 1;
  }
  // A final line break (and blank lines after the signature) end nothing.
  while (!out.empty() && TrimSpace(out.back()).empty()) out.pop_back();
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

const uint8_t* bytesOf(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

const Error& ErrNoKey() {
  static const Error e =
      Error::Sentinel("no update signing key is embedded in this build, updates are disabled");
  return e;
}

bool SigningKey::IsZero() const {
  return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; }) &&
         std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

Result<SigningKey> PublicKey() { return parsePublicKey(buildinfo::kUpdatePublicKey); }

Result<SigningKey> parsePublicKey(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return ErrNoKey();
  ensureSodium();
  std::array<uint8_t, 42> raw{};
  if (!decodeBase64(text, raw.data(), raw.size())) {
    return Error::New("invalid public key: not the base64 of 42 bytes").Wrap("embedded update key");
  }
  if (raw[0] != 'E' || raw[1] != 'd') {
    return Error::New("unsupported signature algorithm").Wrap("embedded update key");
  }
  SigningKey key;
  // Raw layout: bytes 0-1 are the algorithm "Ed", 2-9 the key id, and 10-41 the key.
  std::copy_n(raw.begin() + 2, key.id.size(), key.id.begin());
  std::copy_n(raw.begin() + 10, key.bytes.size(), key.bytes.begin());
  // Rejecting a zero result keeps a parsed key apart from the default value that IsZero detects.
  if (key.IsZero()) return Error::New("all-zero key").Wrap("embedded update key");
  return key;
}

Error VerifySignature(const SigningKey& key, std::string_view data, std::string_view sig_file) {
  ensureSodium();
  const auto l = lines(sig_file);
  // After trailing blanks are dropped, the file must be exactly four lines: untrusted comment,
  // signature, trusted comment, global signature.
  if (l.size() != 4 || !startsWith(l[0], kUntrustedPrefix) || !startsWith(l[2], kTrustedPrefix)) {
    return Error::New("not a minisign signature file");
  }
  SignatureLine sig;
  std::array<uint8_t, 74> raw{};
  if (!decodeBase64(TrimSpace(l[1]), raw.data(), raw.size())) {
    return Error::New("malformed signature line");
  }
  std::copy_n(raw.begin(), 2, sig.algorithm.begin());
  std::copy_n(raw.begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw.begin() + 10, sig.signature.size(), sig.signature.begin());
  std::array<uint8_t, crypto_sign_BYTES> global{};
  if (!decodeBase64(TrimSpace(l[3]), global.data(), global.size())) {
    return Error::New("malformed global signature line");
  }
  // "ED" means the signature covers the BLAKE2b-512 digest of the data, and "Ed" covers the data
  // itself; any other pair fails.
  const bool prehashed = sig.algorithm[0] == 'E' && sig.algorithm[1] == 'D';
  if (!prehashed && !(sig.algorithm[0] == 'E' && sig.algorithm[1] == 'd')) {
    return Error::New("unsupported signature algorithm");
  }
  // Comparing key ids before verifying gives a distinct error when the file was signed with
  // another key.
  if (sig.key_id != key.id) return Error::New("signed by another key");

  std::string_view signed_data = data;
  std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
  if (prehashed) {
    crypto_generichash(digest.data(), digest.size(), bytesOf(data), data.size(), nullptr, 0);
    signed_data = std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  if (crypto_sign_verify_detached(sig.signature.data(), bytesOf(signed_data), signed_data.size(),
                                  key.bytes.data()) != 0) {
    return Error::New("signature does not match the data");
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment without its
  // prefix. An altered comment therefore fails even when the data signature holds.
  const std::string_view comment = l[2].substr(kTrustedPrefix.size());
  std::string global_data(reinterpret_cast<const char*>(sig.signature.data()),
                          sig.signature.size());
  global_data.append(comment);
  if (crypto_sign_verify_detached(global.data(), bytesOf(global_data), global_data.size(),
                                  key.bytes.data()) != 0) {
    return Error::New("global signature does not match the trusted comment");
  }
  return {};
}

}  // namespace larkspire::update
