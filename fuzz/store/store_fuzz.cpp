// Ledger values as read back from the file: whatever decodes must encode to text that
// decodes to the same record, so a row the ledger accepted once stays readable.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/codec.h"

using namespace larkspire::store;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto creds = decodeCredentials(text)) {
    auto again = decodeCredentials(encodeCredentials(*creds));
    if (!again || !(*again == *creds)) std::abort();
  }
  if (auto job = decodeJob(text)) {
    auto again = decodeJob(encodeJob(*job));
    if (!again || !(*again == *job)) std::abort();
  }
  return 0;
}
