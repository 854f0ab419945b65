// Small helpers over libcups's IPP calls, shared by the CUPS backend's files.
#pragma once

#include <cups/cups.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace larkspire::printer::cups {

// "<what>: <CUPS's last error text>".
Error lastCupsError(std::string_view what);

// The printer's URI at the CUPS server.
std::string printerURI(const std::string& name);

// A job's URI at the CUPS server.
std::string jobURI(int64_t job_id);

// Frees an IPP message when it goes out of scope.
struct IppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using IppPtr = std::unique_ptr<ipp_t, IppDeleter>;

// Closes a connection to the CUPS server when it goes out of scope.
struct HttpCloser {
  void operator()(http_t* http) const { httpClose(http); }
};
using HttpPtr = std::unique_ptr<http_t, HttpCloser>;

// Sends the request (which it frees) to the CUPS server: the answer, whatever its IPP
// status, or an error when none came. For requests that only read: one the server turned
// away at the HTTP level (authentication, an upgrade to TLS) is sent again through
// libcups's own request, which knows how to answer those.
Result<IppPtr> sendRequest(ipp_t* request, std::string_view what);

// The same, with an IPP status above successful-ok-conflicting-attributes an error.
Result<IppPtr> doRequest(ipp_t* request, std::string_view what);

// "<what>: <the answer's status-message, or its status as text>".
Error answerError(ipp_t* answer, std::string_view what);

// The attribute's non-empty string values.
std::vector<std::string> strings(ipp_attribute_t* attr);

bool contains(const std::vector<std::string>& list, std::string_view word);

}  // namespace larkspire::printer::cups
