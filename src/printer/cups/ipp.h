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

// Sends the request to the CUPS server; the answer, or the server's error.
Result<IppPtr> doRequest(ipp_t* request, std::string_view what);

// The attribute's non-empty string values.
std::vector<std::string> strings(ipp_attribute_t* attr);

bool contains(const std::vector<std::string>& list, std::string_view word);

}  // namespace larkspire::printer::cups
