// Arbitrary bytes as a socket message: Decode, then read the payload as every record
// (not only the one its type names), and check that whatever reads can be written, and
// that writing it, reading that back and writing again gives the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/codec.h"

namespace larkspire::protocol {
namespace {

template <class T>
void check(const Frame& frame, std::string_view type) {
  auto record = Data<T>(frame);
  if (!record.ok()) return;
  auto text = Encode(type, *record);
  if (!text.ok()) abort();
  auto again = Decode(*text);
  if (!again.ok() || again->T != type) abort();
  auto back = Data<T>(*again);
  if (!back.ok()) abort();
  auto first = Marshal(*record), second = Marshal(*back);
  if (!first.ok() || !second.ok() || *first != *second) abort();
}

}  // namespace
}  // namespace larkspire::protocol

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkspire::protocol;
  auto frame = Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!frame.ok()) return 0;
  // Received by the agent.
  check<HelloOK>(*frame, kTypeHelloOK);
  check<JobDispatch>(*frame, kTypeJobDispatch);
  check<JobCancel>(*frame, kTypeJobCancel);
  check<PrinterConfig>(*frame, kTypePrinterConfig);
  check<TokenRotate>(*frame, kTypeTokenRotate);
  check<AgentUpdate>(*frame, kTypeAgentUpdate);
  check<Kick>(*frame, kTypeKick);
  // Sent by the agent; read here for their writers' defaults (Capabilities) and nulls.
  check<Hello>(*frame, kTypeHello);
  check<Printers>(*frame, kTypePrinters);
  check<PrinterUpdate>(*frame, kTypePrinterUpdate);
  check<JobState>(*frame, kTypeJobState);
  return 0;
}
