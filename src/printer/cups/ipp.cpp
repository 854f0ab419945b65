#include "printer/cups/ipp.h"

#include <algorithm>
#include <cstring>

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

namespace {

// The largest answer taken: a queue's attributes with its media database run to a few
// hundred KiB.
constexpr size_t kMaxAnswer = 8 * 1024 * 1024;
constexpr int kMaxInterimLines = 16;
// 30 s to connect, as libcups's own connection; and at most 30 s for each read or write.
constexpr int kConnectMillis = 30000;
constexpr double kWaitSeconds = 30.0;

struct Cursor {
  const std::string& Data;
  size_t At = 0;
};

ssize_t readCursor(void* context, ipp_uchar_t* buffer, size_t length) {
  auto* cursor = static_cast<Cursor*>(context);
  const size_t n = std::min(length, cursor->Data.size() - cursor->At);
  std::memcpy(buffer, cursor->Data.data() + cursor->At, n);
  cursor->At += n;
  return static_cast<ssize_t>(n);
}

// The answer's body in as few reads as the server's writes allow, parsed from memory.
// libcups's own reader (cupsDoRequest) takes whatever its first read did not bring a few
// bytes per system call (each attribute's tag, name length, name, value length and
// value): thousands of calls for a listing of 50 queues, most of its CPU. Null when
// libcups should try instead: no connection, an answer other than 200, or one that broke
// off or timed out.
Result<IppPtr> readAnswer(ipp_t* request, std::string_view what) {
  HttpPtr http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                            kConnectMillis, nullptr));
  if (!http) return IppPtr();
  // Without a callback, a read or write that waits this long fails.
  httpSetTimeout(http.get(), kWaitSeconds, nullptr, nullptr);
  http_status_t status = cupsSendRequest(http.get(), request, "/", ippLength(request));
  if (status != HTTP_STATUS_CONTINUE && status != HTTP_STATUS_OK) return IppPtr();
  // cupsSendRequest read at most the status line of what came back: "100 Continue", or
  // the answer's own when the server did not wait for the request. The rest of the head
  // follows, as libcups reads it for its own answers; a server that keeps sending interim
  // lines is left to libcups.
  int lines = 0;
  do {
    status = httpUpdate(http.get());
  } while (status == HTTP_STATUS_CONTINUE && ++lines < kMaxInterimLines);
  if (status != HTTP_STATUS_OK) return IppPtr();
  std::string body;
  char buffer[32 * 1024];
  while (true) {
    const ssize_t n = httpRead2(http.get(), buffer, sizeof(buffer));
    if (n < 0) return IppPtr();
    if (n == 0) break;
    body.append(buffer, static_cast<size_t>(n));
    if (body.size() > kMaxAnswer) {
      return Error::New(
          Str(what, ": the CUPS scheduler's answer is larger than ", kMaxAnswer, " bytes"));
    }
  }
  IppPtr answer(ippNew());
  Cursor cursor{body};
  for (ipp_state_t state = IPP_STATE_IDLE; state != IPP_STATE_DATA;) {
    state = ippReadIO(&cursor, readCursor, 1, nullptr, answer.get());
    if (state == IPP_STATE_ERROR) {
      return Error::New(Str(what, ": the CUPS scheduler's answer is not a valid IPP message"));
    }
  }
  return answer;
}

}  // namespace

Error answerError(ipp_t* answer, std::string_view what) {
  const char* message =
      ippGetString(ippFindAttribute(answer, "status-message", IPP_TAG_TEXT), 0, nullptr);
  if (!message || !*message) message = ippErrorString(ippGetStatusCode(answer));
  return Error::New(Str(what, ": ", message));
}

Result<IppPtr> sendRequest(ipp_t* request, std::string_view what) {
  IppPtr owned(request);
  auto read = readAnswer(request, what);
  if (!read || *read) return read;
  // Sent again whole: libcups takes it from the start.
  ippSetState(request, IPP_STATE_IDLE);
  IppPtr answer(cupsDoRequest(CUPS_HTTP_DEFAULT, owned.release(), "/"));
  if (!answer) return lastCupsError(what);
  return answer;
}

Result<IppPtr> doRequest(ipp_t* request, std::string_view what) {
  auto answer = sendRequest(request, what);
  if (answer && ippGetStatusCode(answer->get()) > IPP_STATUS_OK_CONFLICTING) {
    return answerError(answer->get(), what);
  }
  return answer;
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
