#include "printer/cups/ipp.h"

#include <algorithm>

#include "base/text.h"

namespace larkspire::printer::cups {

Error lastCupsError(std::string_view what) {
  // Without a scheduler to talk to, libcups's text is whatever errno held last ("Bad
  // file descriptor"): say where the scheduler was looked for.
  if (cupsLastError() == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE) {
    return Error::New(Str(what, ": the CUPS scheduler at ", cupsServer(), " is not available (",
                          cupsLastErrorString(), ")"));
  }
  return Error::New(Str(what, ": ", cupsLastErrorString()));
}

std::string printerURI(const std::string& name) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0,
                   "/printers/%s", name.c_str());
  return uri;
}

std::string jobURI(int64_t job_id) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0,
                   "/jobs/%lld", static_cast<long long>(job_id));
  return uri;
}

Result<IppPtr> doRequest(ipp_t* request, std::string_view what) {
  IppPtr response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"));
  if (!response || cupsLastError() > IPP_STATUS_OK_CONFLICTING) return lastCupsError(what);
  return response;
}

std::vector<std::string> strings(ipp_attribute_t* attr) {
  std::vector<std::string> out;
  for (int i = 0; attr && i < ippGetCount(attr); i++) {
    if (const char* s = ippGetString(attr, i, nullptr); s && *s) out.emplace_back(s);
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

}  // namespace larkspire::printer::cups
