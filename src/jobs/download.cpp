// Fetching a job's document into the temporary folder: size-limited, time-limited,
// hashed while it is written, and never able to leave the folder.
#include <sodium.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>

#include "base/file.h"
#include "base/random.h"
#include "base/text.h"
#include "jobs/new_file.h"
#include "jobs/runner.h"
#include "netx/url.h"

namespace larkspire::jobs {

namespace fs = std::filesystem;

namespace {

Error tooLarge() { return Error::New("file is larger than 25 MB"); }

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

// Transfer failures carry the operation and the cause, never the address: a document URL
// is signed and grants the download to whoever holds it.
Error hideURL(const Error& err, const std::string& url, const netx::URL& parsed) {
  std::string text = err.message();
  bool scrubbed = false;
  auto scrub = [&](std::string_view secret) {
    if (secret.empty()) return;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "(hidden)");
      scrubbed = true;
    }
  };
  scrub(url);
  scrub(parsed.query);
  // A scrubbed text must not keep the original reachable as its cause.
  return scrubbed ? Error::New("Get: " + text) : err.WrapAs("Get: " + text);
}

Result<netx::Client> defaultClient() {
  static const Result<netx::Client> client = netx::Client::New({});
  return client;
}

// A random decimal suffix, so that names cannot be guessed and retries of the same job
// do not collide.
std::string randomSuffix() {
  const std::string bytes = RandomBytes(8);
  uint64_t n = 0;
  std::memcpy(&n, bytes.data(), sizeof n);
  return std::to_string(n);
}

// The document being written: its file, running digest and size.
struct Sink {
  fs::path path;
  std::optional<NewFile> file;
  crypto_hash_sha256_state sha{};
  int64_t bytes = 0;
};

}  // namespace

Result<fs::path> Runner::download(const Context& ctx, const protocol::JobDispatch& dispatch) {
  if (TmpDir.empty()) return Error::New("temp dir not configured");
  std::error_code ec;
  const fs::file_status status = fs::status(TmpDir, ec);
  if (ec) return FileError("stat " + PathString(TmpDir), ec).Wrap("temp dir unavailable");
  if (!fs::is_directory(status)) {
    return Error::New(PathString(TmpDir) + " is not a folder").Wrap("temp dir unavailable");
  }
  // Checked before anything is fetched: a document that could not be stored is not worth
  // downloading.
  if (Error err = checkFileNamePart(dispatch.JobID)) return err.Wrap("temp dir unavailable");

  auto parsed = netx::ParseURL(dispatch.URL);
  if (!parsed) return Error::New("invalid download URL");
  auto client = HTTP ? Result<netx::Client>(*HTTP) : defaultClient();
  if (!client) return client.error();

  // Fails only without a system random source, which the hash does not use.
  static const int sodium_ready = sodium_init();
  (void)sodium_ready;

  // The limit runs on the injected clock, like every other wait of the runner.
  ClockLimit limit(ctx, *clock, kDownloadLimit);

  Sink sink;
  Error failed;  // why a callback ended the transfer
  auto on_response = [&](const netx::Response& head) -> Error {
    if (head.status != 200) return failed = Error::New(Str("HTTP ", head.status));
    if (head.content_length && *head.content_length > kMaxDocumentBytes) {
      return failed = tooLarge();
    }
    for (int attempt = 0;; ++attempt) {
      sink.path = TmpDir / U8Path("job-" + dispatch.JobID + "-" + randomSuffix());
      auto file = NewFile::Create(sink.path);
      if (file) {
        sink.file.emplace(std::move(*file));
        break;
      }
      if (!file.error().Is(ErrFileExists()) || attempt == 9) {
        return failed = file.error().Wrap("temp dir unavailable");
      }
    }
    crypto_hash_sha256_init(&sink.sha);
    return {};
  };
  auto on_data = [&](std::string_view chunk) -> Error {
    // One byte past the limit stops the copy.
    if (sink.bytes + static_cast<int64_t>(chunk.size()) > kMaxDocumentBytes) {
      return failed = tooLarge();
    }
    sink.bytes += static_cast<int64_t>(chunk.size());
    crypto_hash_sha256_update(&sink.sha, reinterpret_cast<const unsigned char*>(chunk.data()),
                              chunk.size());
    if (Error err = sink.file->Write(chunk)) return failed = err;
    return {};
  };
  auto response = client->Stream(limit.ctx(), netx::Request{"GET", dispatch.URL, {}, {}},
                                 on_response, on_data);

  Error err;
  if (ctx.Done()) {
    err = ctx.Err();
  } else if (limit.Fired()) {
    err = errors::DeadlineExceeded();
  } else if (failed) {
    err = failed;
  } else if (!response) {
    err = hideURL(response.error(), dispatch.URL, *parsed);
  }
  if (sink.file) {
    Error closed = sink.file->Close();
    if (!err) err = closed;
  }
  if (!err && !sink.file) err = Error::New("no document received");
  if (!err) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&sink.sha, digest.data());
    const std::string hex =
        Hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    if (!EqualFold(hex, dispatch.Sha256)) err = Error::New("sha256 mismatch");
  }
  if (err) {
    if (sink.file) removeTemp(dispatch.JobID, sink.path);
    return err;
  }
  return sink.path;
}

}  // namespace larkspire::jobs
