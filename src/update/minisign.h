// minisign signatures over libsodium: the public key that signs releases (its base64 text
// form, the one built into the executable) and the check of a signature file, in both the
// legacy form ("Ed", over the data) and the prehashed one ("ED", over its BLAKE2b-512
// digest), with the global signature that binds the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace larkspire::update {

// A minisign Ed25519 public key: its 8-byte key id and 32 key bytes. The all-zero value
// (the default) stands for a build without a key.
struct SigningKey {
  std::array<uint8_t, 8> id{};
  std::array<uint8_t, 32> bytes{};

  bool IsZero() const;
  friend bool operator==(const SigningKey&, const SigningKey&) = default;
};

// "no update signing key is embedded in this build, updates are disabled"
const Error& ErrNoKey();

// The key built into this executable, through parsePublicKey.
Result<SigningKey> PublicKey();

// Decodes the base64 form (56 characters: "Ed", key id, key). Empty text (after trimming
// white space): ErrNoKey; text that is not a key: "embedded update key: <why>".
Result<SigningKey> parsePublicKey(std::string_view text);

// Checks a minisign signature file over `data`: it parses, names the key's id, its
// signature verifies over the data (or its digest for "ED"), and its global signature over
// the signature and the trusted comment. Success means accepted; the error says why not.
// Comments are not interpreted.
Error VerifySignature(const SigningKey& key, std::string_view data, std::string_view sig_file);

}  // namespace larkspire::update
