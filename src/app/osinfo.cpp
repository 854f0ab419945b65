/*
 * Derives the agent's hardware id: an HMAC-SHA256 over the application word, keyed with the
 * machine identifier and computed through libsodium's init, update and final steps.
 */
#include "app/osinfo.h"

#include <sodium.h>

#include "base/text.h"

namespace larkspire::app {

std::string protectedID(const std::string& machine_key, const std::string& app_word) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(machine_key.data()),
                              machine_key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(app_word.data()),
                                app_word.size());
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&state, mac);
  // The 32-byte tag goes to Hex, which gives the 64 digits described in the header.
  return Hex(std::string_view(reinterpret_cast<const char*>(mac), sizeof mac));
}

}  // namespace larkspire::app
