// Fetching a job's document into the temporary folder through the one verified download,
// under a name that can never leave the folder.
#include <cstring>

#include "base/file.h"
#include "base/text.h"
#include "fetch/verified.h"
#include "jobs/runner.h"

namespace larkspire::jobs {

namespace fs = std::filesystem;

namespace {

bool reservedDeviceName(std::string_view id) {
  // Windows reserves these names alone and with any extension ("nul.txt"); trailing blanks
  // before the extension are ignored too.
  std::string stem = ToLower(id.substr(0, id.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static constexpr std::string_view kNames[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (std::string_view name : kNames) {
    if (stem == name) return true;
  }
  if (stem.size() >= 4 && (stem.starts_with("com") || stem.starts_with("lpt"))) {
    const std::string_view digit = std::string_view(stem).substr(3);
    // A digit, or the superscripts one to three, which Windows also maps to devices.
    return digit.size() == 1 ? (digit[0] >= '0' && digit[0] <= '9')
                             : (digit == "\xc2\xb9" || digit == "\xc2\xb2" || digit == "\xc2\xb3");
  }
  return false;
}

// The job id becomes part of a file name ("job-" + id + "-" + suffix) in the temporary
// folder. It comes from the service, so it may not reach outside the folder or name
// anything the file system treats specially, on either platform.
Error checkFileNamePart(std::string_view id) {
  auto bad = [&](std::string_view why) {
    return Error::New(Str("job id ", Quote(id), " cannot name a file: ", why));
  };
  if (id.empty()) return bad("it is empty");
  if (!ValidUTF8(id)) return bad("it is not UTF-8");
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7f) return bad("it holds a control character");
    if (std::strchr("/\\:*?\"<>|", c) != nullptr) {
      return bad(Str("it holds ", Quote(std::string(1, static_cast<char>(c)))));
    }
  }
  if (id.find("..") != std::string_view::npos) return bad("it holds \"..\"");
  if (id.back() == '.' || id.back() == ' ') return bad("it ends with a dot or blank");
  if (reservedDeviceName(id)) return bad("it is a device name");
  return {};
}

Result<netx::Client> defaultClient() {
  static const Result<netx::Client> client = netx::Client::New({});
  return client;
}

}  // namespace

Result<fs::path> Runner::download(const Context& ctx, const protocol::JobDispatch& dispatch) {
  if (tmp_dir_.empty()) return Error::New("temp dir not configured");
  std::error_code ec;
  const fs::file_status status = fs::status(tmp_dir_, ec);
  if (ec) return FileError("stat " + PathString(tmp_dir_), ec).Wrap("temp dir unavailable");
  if (!fs::is_directory(status)) {
    return Error::New(PathString(tmp_dir_) + " is not a folder").Wrap("temp dir unavailable");
  }
  // Checked before anything is fetched: a document that could not be stored is not worth
  // downloading.
  if (Error err = checkFileNamePart(dispatch.JobID)) return err.Wrap("temp dir unavailable");

  auto client = http_ ? Result<netx::Client>(*http_) : defaultClient();
  if (!client) return client.error();
  // The limit runs on the injected clock, like every other wait of the runner.
  return fetch::Verified(ctx, *client, *clock_,
                         {.url = dispatch.URL,
                          .sha256 = dispatch.Sha256,
                          .max_bytes = kMaxDocumentBytes,
                          .limit = kDownloadLimit,
                          .dir = tmp_dir_,
                          .prefix = "job-" + dispatch.JobID + "-",
                          .not_removed = [&](const fs::path&, const Error& err) {
                            tempNotRemoved(dispatch.JobID, err);
                          }});
}

}  // namespace larkspire::jobs
