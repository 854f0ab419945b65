// Arbitrary bytes as the two request bodies the local API decodes (a printer change and a
// custom-papers list). Whatever is accepted holds to the limits the service relies on: the
// printer's name from the path, an alias and remarks within their UTF-16 lengths, a
// default paper of 1 to 100 units, no custom papers in a change; at most 20 papers, each
// named 1 to 40 units with sides of 100 to 20,000 tenths of a millimetre.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "localui/api.h"

namespace larkspire::localui {
namespace {

void CheckUpdate(std::string_view body) {
  auto update = ParsePrinterUpdate(body, "P");
  if (!update) return;
  if (update->OSName != "P" || update->CustomPapers) std::abort();
  if (update->DisplayName && UTF16Len(*update->DisplayName) > kMaxAlias) std::abort();
  if (update->Remarks && UTF16Len(*update->Remarks) > kMaxRemarks) std::abort();
  if (update->DefaultOptions && update->DefaultOptions->Paper) {
    const size_t n = UTF16Len(*update->DefaultOptions->Paper);
    if (n < 1 || n > kMaxPaperName) std::abort();
  }
}

void CheckPapers(std::string_view body) {
  auto papers = ParseCustomPapers(body);
  if (!papers) return;
  if (papers->size() > kMaxCustomPapers) std::abort();
  for (const auto& p : *papers) {
    const size_t n = UTF16Len(p.Name);
    if (n < 1 || n > kMaxCustomPaperName || TrimSpace(p.Name) != p.Name) std::abort();
    for (int side : {p.Width, p.Height}) {
      if (side < kMinPaperMM * 10 || side > kMaxPaperMM * 10) std::abort();
    }
  }
}

}  // namespace
}  // namespace larkspire::localui

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  larkspire::localui::CheckUpdate(body);
  larkspire::localui::CheckPapers(body);
  return 0;
}
