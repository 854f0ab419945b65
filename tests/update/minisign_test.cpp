/*
 * Checks minisign public-key parsing and signature verification against fixed key and signature
 * texts. `key` parses a key text, `replace` edits a substring, and `withSignatureByte` rewrites
 * one byte of a signature's decoded binary line. The tests feed these into `parsePublicKey` and
 * `VerifySignature` to check which inputs are accepted and which are refused. Both the prehashed
 * and the legacy signature formats are checked, each with its own tampered variants.
 */
#include "update/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

namespace larkspire::update {
namespace {

// Made once with Debian's minisign 0.11 (-G -W; -S for the prehashed form, -S -l for the
// legacy one); kept here so the Windows build checks the same bytes.
constexpr char kKeyA[] = "RWTFQnZEOhlVbMp9gvalpTsx3tNv2rcF38WltF9AD3h6jqbSeSxqQSXJ";
constexpr char kKeyB[] = "RWQLoh+dbJyx6HrPfnOMngPy4ql+inpb3WHjnF3abk2OIXi1kyge6vex";
constexpr char kData[] = "release 1.2.3\n";
constexpr char kPrehashed[] =
    "untrusted comment: signature from minisign secret key\n"
    "RUTFQnZEOhlVbPS3VIukRI/fYwru1ZQmV8pKWQYz9mLp+MXmeQK+s2jK7jtVPxXjufXr20551gG8xtvnDu6HV6y8x9fv"
    "8Rsi0Qk=\n"
    "trusted comment: timestamp:1781596562\tfile:data\n"
    "SUByan2ujxnoHt0lBtZJEg8Yp+SIGVW7tDQIIsm2u37XVRvAk2dckIQjIERu1/+Ol01VG/YotAqUpl8qJYMUDw==\n";
constexpr char kLegacy[] =
    "untrusted comment: signature from minisign secret key\n"
    "RWTFQnZEOhlVbKUM79h3NyV4+PQqGA0jdGmS4HF48rMEzauoi9G03ky29LsGmVGgU++LaNUF3YyEq5dhWYn9eACw4lf9"
    "v+R3Wgc=\n"
    "trusted comment: legacy\n"
    "HiaFLHkeRyxAxHKgsVL4OUhTXq/Mr8trBBZRT5TQsrHSmQZLmUsrGL/iijvVxLlUnUJ/5cgeZA291osCmEQjCw==\n";

// A parse failure is recorded as a test failure, and the default key is returned so the caller
// keeps going.
SigningKey key(const char* text) {
  auto k = parsePublicKey(text);
  EXPECT_TRUE(k) << k.error().message();
  return k ? *k : SigningKey{};
}

std::string replace(std::string s, std::string_view from, std::string_view to) {
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // A missing substring fails the test and leaves the text unchanged, so a row that fails to edit
  // its input shows up.
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The signature file with one byte of its signature line's decoded form changed.
std::string withSignatureByte(const std::string& file, size_t index, char value) {
  // The signature is the second line of a minisign file, between the first and second line breaks.
  const size_t start = file.find('\n') + 1, end = file.find('\n', start);
  const std::string line = file.substr(start, end - start);
  // The decoded line is 74 bytes: a 2-byte algorithm, an 8-byte key id and a 64-byte Ed25519
  // signature. Index 0 or 1 therefore changes the algorithm, and index 2 changes the key id.
  std::string raw(74, '\0');
  size_t len = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), line.data(),
                              line.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  raw[index] = value;
  // The encoded length includes room for a terminating NUL, which the next line trims off.
  std::string encoded(sodium_base64_ENCODED_LEN(74, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<unsigned char*>(raw.data()),
                    raw.size(), sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(encoded.size() - 1);  // the terminating NUL
  return file.substr(0, start) + encoded + file.substr(end);
}

// Whitespace around the key text is ignored, and the default key counts as zero.
TEST(PublicKey, ParsesMinisignKeysAndRefusesOthers) {
  const SigningKey a = key(kKeyA);
  // minisign prints the id little-endian: 6C55193A447642C5.
  EXPECT_EQ(a.id, (std::array<uint8_t, 8>{0xc5, 0x42, 0x76, 0x44, 0x3a, 0x19, 0x55, 0x6c}));
  EXPECT_FALSE(a.IsZero());
  EXPECT_EQ(key((std::string("  ") + kKeyA + "\n").c_str()), a);
  EXPECT_TRUE(SigningKey{}.IsZero());

  // Empty or blank input gets ErrNoKey with its own message. Every other bad input instead gets
  // the "embedded update key: " prefix checked below.
  for (const char* empty : {"", " \n\t"}) {
    auto k = parsePublicKey(empty);
    ASSERT_FALSE(k);
    EXPECT_TRUE(k.error().Is(ErrNoKey()));
    EXPECT_EQ(k.error().message(),
              "no update signing key is embedded in this build, updates are disabled");
  }
  const std::string a_text = kKeyA;
  // Each row is refused for a different reason: wrong length, a character outside base64, another
  // algorithm, or a whole key file instead of the bare key line.
  for (const std::string& bad : {
           a_text.substr(0, 52),          // too short
           a_text + "AAAA",               // too long
           "R" + a_text.substr(2) + "!",  // not base64
           "RXT" + a_text.substr(3),      // algorithm other than "Ed"
           std::string("untrusted comment: minisign public key\n") + kKeyA,  // a whole file
       }) {
    auto k = parsePublicKey(bad);
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error().message().rfind("embedded update key: ", 0), 0u) << k.error().message();
  }
}

// The prehashed form carries algorithm "ED" and the legacy form "Ed" (the byte edits below swap
// them). Both must verify with key A.
TEST(VerifySignature, AcceptsBothFormsOfTheRightKeyOnly) {
  const SigningKey a = key(kKeyA);
  EXPECT_TRUE(VerifySignature(a, kData, kPrehashed).ok())
      << VerifySignature(a, kData, kPrehashed).message();
  EXPECT_TRUE(VerifySignature(a, kData, kLegacy).ok())
      << VerifySignature(a, kData, kLegacy).message();
  // Windows line ends and no final line break are the same file.
  std::string crlf;
  // Each "\n" becomes "\r\n", and dropping the last two bytes of `kPrehashed` removes its NUL and
  // final line break.
  for (char c : std::string(kLegacy)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(VerifySignature(a, kData, crlf).ok());
  EXPECT_TRUE(VerifySignature(a, kData, std::string(kPrehashed, sizeof kPrehashed - 2)).ok());

  // Key B given key A's id gets past the id match, so only the Ed25519 check itself can refuse
  // these rows.
  SigningKey same_id_other_key = key(kKeyB);
  same_id_other_key.id = a.id;
  const std::string prehashed = kPrehashed, legacy = kLegacy;
  const struct {
    const char* name;
    SigningKey key;
    std::string data;
    std::string sig;
  } refused[] = {
      {"another key", key(kKeyB), kData, prehashed},
      {"another key with this key's id", same_id_other_key, kData, prehashed},
      {"another key with this key's id, legacy", same_id_other_key, kData, legacy},
      {"key id changed in the signature", a, kData, withSignatureByte(prehashed, 2, 0x00)},
      {"prehashed marked as legacy", a, kData, withSignatureByte(prehashed, 1, 'd')},
      {"legacy marked as prehashed", a, kData, withSignatureByte(legacy, 1, 'D')},
      {"unknown algorithm", a, kData, withSignatureByte(prehashed, 0, 'X')},
      {"tampered file", a, "release 1.2.4\n", prehashed},
      {"tampered file, legacy", a, "release 1.2.4\n", legacy},
      {"tampered trusted comment", a, kData, replace(prehashed, "file:data", "file:evil")},
      {"tampered trusted comment, legacy", a, kData, replace(legacy, "legacy", "legacy!")},
      {"empty file", a, kData, ""},
      {"lines missing", a, kData, prehashed.substr(0, prehashed.find("trusted comment: "))},
      {"extra line", a, kData, prehashed + "more\n"},
      {"no untrusted comment", a, kData, replace(prehashed, "untrusted comment: ", "comment: ")},
      {"no trusted comment prefix", a, kData, replace(prehashed, "trusted comment: t", "t")},
      {"signature line not base64", a, kData, replace(prehashed, "RUTFQnZE", "RUTF*nZE")},
      {"global signature cut", a, kData, replace(prehashed, "MUDw==", "")},
  };
  // Any single change to the key, the data, the algorithm, the key id, the trusted comment or the
  // file's line layout must be refused.
  for (const auto& c : refused) {
    EXPECT_FALSE(VerifySignature(c.key, c.data, c.sig).ok()) << c.name;
  }
}

}  // namespace
}  // namespace larkspire::update
