#include "printer/cups/queues.h"

#include <cups/cups.h>

#include "base/text.h"
#include "printer/cups/ipp.h"

namespace larkspire::printer::cups {

namespace {

const char* text(ipp_attribute_t* attr) {
  const char* s = ippGetString(attr, 0, nullptr);
  return s ? s : "";
}

}  // namespace

Result<std::vector<Queue>> readQueues() {
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  static const char* const kRequested[] = {"printer-name",
                                           "printer-info",
                                           "printer-make-and-model",
                                           "printer-state",
                                           "printer-state-reasons",
                                           "printer-is-accepting-jobs",
                                           "printer-config-change-time"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kRequested)), nullptr, kRequested);
  IppPtr response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"));
  // A server without queues answers "not found".
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<Queue>{};
  if (!response || cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
    return lastCupsError("list CUPS printers");
  }
  // The user's choice first, as every CUPS client makes it; else the server's default.
  const char* chosen = cupsGetDefault2(CUPS_HTTP_DEFAULT);
  const std::string default_name = chosen ? chosen : "";

  std::vector<Queue> queues;
  Queue q;
  auto add = [&] {
    if (!q.Name.empty()) {
      q.IsDefault = q.Name == default_name;
      queues.push_back(std::move(q));
    }
    q = Queue{};
  };
  // One group of attributes per queue, separated by group tags.
  for (ipp_attribute_t* a = ippFirstAttribute(response.get()); a;
       a = ippNextAttribute(response.get())) {
    if (ippGetGroupTag(a) != IPP_TAG_PRINTER) {
      add();
      continue;
    }
    const std::string_view name = ippGetName(a) ? ippGetName(a) : "";
    if (name == "printer-name") {
      q.Name = text(a);
    } else if (name == "printer-info") {
      q.Info = text(a);
    } else if (name == "printer-make-and-model") {
      q.MakeAndModel = text(a);
    } else if (name == "printer-state") {
      q.State = ippGetInteger(a, 0);
    } else if (name == "printer-state-reasons") {
      q.Reasons = strings(a);
    } else if (name == "printer-is-accepting-jobs") {
      q.Accepting = ippGetBoolean(a, 0) != 0;
    } else if (name == "printer-config-change-time") {
      q.ConfigChanged = ippGetInteger(a, 0);
    }
  }
  add();
  return queues;
}

}  // namespace larkspire::printer::cups
