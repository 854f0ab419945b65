// Arbitrary bytes against the release manifest's reader. The first byte picks the part:
//   0: the rest is a manifest, correctly signed here (both signature forms), so the JSON
//      decoding and every validation run; what is accepted obeys the manifest's rules.
//   1: the rest is a signature file over a fixed manifest: the signature file's reader
//      and the checks after it run on arbitrary text.
//   2: the rest is two versions split at the first NUL; their order is antisymmetric and
//      only valid versions order above invalid ones.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "update/manifest.h"
#include "update/version.h"

namespace larkspire::update {
namespace {

constexpr char kBase[] = "https://updates.example.com/agent/";

struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  SigningKey key;

  Signer() {
    if (sodium_init() < 0) std::abort();
    unsigned char seed[crypto_sign_SEEDBYTES] = {7};
    crypto_sign_seed_keypair(pk, sk, seed);
    for (size_t i = 0; i < key.id.size(); ++i) key.id[i] = static_cast<uint8_t>(i + 1);
    std::copy(pk, pk + sizeof pk, key.bytes.begin());
  }

  static std::string base64(const std::string& bin) {
    std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()),
                      bin.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
  }

  std::string sign(const std::string& message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), sk);
    return std::string(reinterpret_cast<char*>(sig), sizeof sig);
  }

  // A minisign signature file over data.
  std::string file(const std::string& data, bool prehashed) const {
    std::string signed_data = data;
    if (prehashed) {
      unsigned char h[crypto_generichash_BYTES_MAX];
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
      signed_data.assign(reinterpret_cast<char*>(h), sizeof h);
    }
    const std::string sig = sign(signed_data);
    const std::string comment = "fuzz";
    const std::string line =
        std::string(prehashed ? "ED" : "Ed") + std::string(key.id.begin(), key.id.end()) + sig;
    return "untrusted comment: x\n" + base64(line) + "\ntrusted comment: " + comment + "\n" +
           base64(sign(sig + comment)) + "\n";
  }
};

const Signer& signer() {
  static const Signer s;
  return s;
}

void checkManifest(const std::string& text) {
  for (bool prehashed : {true, false}) {
    auto m = ParseAndVerify(text, signer().file(text, prehashed), kBase, signer().key, "latest");
    if (!m) continue;
    if (m->Schema != 1 || m->Channel != "latest" || !validVersion(m->Version)) std::abort();
    if (m->RolloutPercent < 0 || m->RolloutPercent > 100) std::abort();
    if (!m->MinVersion.empty() && versionOrder(m->MinVersion, m->Version) > 0) std::abort();
    const std::string folder = std::string(kBase) + m->Version + "/";
    for (const auto& [platform, a] : m->Platforms) {
      if (!underPrefix(a.URL, folder) || !underPrefix(a.SigURL, folder) || a.Size < 1) {
        std::abort();
      }
    }
  }
}

void checkSignature(const std::string& sig) {
  static const std::string manifest = "{\"schema\":1}";
  (void)VerifySignature(signer().key, manifest, sig);
  (void)ParseAndVerify(manifest, sig, kBase, signer().key, "latest");
}

void checkVersions(const std::string& text) {
  const size_t nul = text.find('\0');
  const std::string a = text.substr(0, nul),
                    b = nul == std::string::npos ? "" : text.substr(nul + 1);
  if (versionOrder(a, b) != -versionOrder(b, a)) std::abort();
  if (versionOrder(a, a) != 0) std::abort();
  if (validVersion(a) && !validVersion(b) && versionOrder(a, b) != 1) std::abort();
}

}  // namespace
}  // namespace larkspire::update

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: larkspire::update::checkManifest(rest); break;
    case 1: larkspire::update::checkSignature(rest); break;
    default: larkspire::update::checkVersions(rest); break;
  }
  return 0;
}
