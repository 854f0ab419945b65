#include "printer/cups/queues.h"

#include <cups/cups.h>

#include <cstdlib>
#include <optional>

#include "base/text.h"
#include "printer/cups/ipp.h"

namespace larkspire::printer::cups {

namespace {

const char* text(ipp_attribute_t* attr) {
  const char* s = ippGetString(attr, 0, nullptr);
  return s ? s : "";
}

// The user's own choice of default printer, as libcups makes it (cupsGetDefault2): LPDEST,
// else PRINTER unless it names "lp", the name every system once had. Set but empty, it
// chooses no printer.
std::optional<std::string> userDefault() {
  const char* env = std::getenv("LPDEST");
  if (!env) {
    env = std::getenv("PRINTER");
    if (env && std::string_view(env) == "lp") env = nullptr;
  }
  if (!env) return std::nullopt;
  return env;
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
                                           "printer-config-change-time",
                                           "printer-type"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kRequested)), nullptr, kRequested);
  auto response = sendRequest(request, "list CUPS printers");
  if (!response) return response.error();
  const ipp_status_t status = ippGetStatusCode(response->get());
  // A server without queues answers "not found".
  if (status == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<Queue>{};
  if (status > IPP_STATUS_OK_CONFLICTING) return answerError(response->get(), "list CUPS printers");
  // The user's choice first, as every CUPS client makes it; else the server's default,
  // which the server marks in the queue's printer-type. Not cupsGetDefault2: its request
  // for the server's default asks for every attribute of that queue, which libcups reads
  // a few bytes at a time, and costs more than the whole listing.
  const std::optional<std::string> chosen = userDefault();

  std::vector<Queue> queues;
  Queue q;
  bool server_default = false;
  auto add = [&] {
    if (!q.Name.empty()) {
      q.IsDefault = chosen ? q.Name == *chosen : server_default;
      queues.push_back(std::move(q));
    }
    q = Queue{};
    server_default = false;
  };
  // One group of attributes per queue, separated by group tags.
  for (ipp_attribute_t* a = ippFirstAttribute(response->get()); a;
       a = ippNextAttribute(response->get())) {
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
    } else if (name == "printer-type") {
      server_default = (ippGetInteger(a, 0) & CUPS_PRINTER_DEFAULT) != 0;
    }
  }
  add();
  return queues;
}

}  // namespace larkspire::printer::cups
