/*
 * Checks the SHA-256 digest against standard vectors, and checks that feeding the incremental
 * hasher in pieces of many sizes gives the same digest as the one-shot call. Both are compared as
 * hex strings.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace larkspire {
namespace {

// Turns a failed digest into text instead of dereferencing it, so the failure shows up in the
// EXPECT_EQ message.
std::string hexOf(const Result<Sha256Digest>& digest) {
  if (!digest) return "error: " + digest.error().message();
  return Hex(std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()));
}

// The FIPS 180-2 examples.
TEST(Sha256, StandardVectors) {
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [message, digest] : cases) {
    EXPECT_EQ(hexOf(Sha256Of(message)), digest) << message.size() << " bytes";
  }
}

// Pieces that straddle the 64-byte blocks in every way give the one-shot digest.
TEST(Sha256, PiecesOfAnySizeGiveTheWholeDigest) {
  std::string message(200'003, '\0');
  uint32_t x = 1;
  for (char& c : message) {
    // A fixed recurrence makes the message deterministic but varied, including zero and high
    // bytes, by taking the top eight bits of each step.
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  const std::string whole = hexOf(Sha256Of(message));
  // Sizes 63, 64 and 65 land just under, on and just over a block boundary. The length 200003
  // leaves a short last piece for every size but 1.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{63}, size_t{64}, size_t{65}, size_t{4099}}) {
    Sha256 sha;
    for (size_t at = 0; at < message.size(); at += piece) {
      sha.Update(std::string_view(message).substr(at, piece));
    }
    // An empty update must leave the running state unchanged.
    sha.Update({});
    EXPECT_EQ(hexOf(sha.Final()), whole) << "pieces of " << piece;
  }
}

}  // namespace
}  // namespace larkspire
