#include "fetch/verified.h"

#include <cstring>
#include <optional>

#include "base/file.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"
#include "fetch/new_file.h"
#include "netx/url.h"

namespace larkspire::fetch {

namespace fs = std::filesystem;

const Error& ErrTooLarge() {
  static const Error e = Error::Sentinel("file too large");
  return e;
}

const Error& ErrDigestMismatch() {
  static const Error e = Error::Sentinel("sha256 mismatch");
  return e;
}

namespace {

Error tooLarge(int64_t max_bytes) {
  constexpr int64_t kMiB = 1024 * 1024;
  const std::string limit =
      max_bytes % kMiB == 0 ? Str(max_bytes / kMiB, " MB") : Str(max_bytes, " bytes");
  return ErrTooLarge().WrapAs("file is larger than " + limit);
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

// A random decimal suffix, so that names cannot be guessed and retries of the same
// download do not collide.
std::string randomSuffix() {
  const std::string bytes = RandomBytes(8);
  uint64_t n = 0;
  std::memcpy(&n, bytes.data(), sizeof n);
  return std::to_string(n);
}

// The file being written: its path, running digest and size.
struct Sink {
  fs::path path;
  std::optional<NewFile> file;
  Sha256 sha;
  int64_t bytes = 0;
};

}  // namespace

Result<fs::path> Verified(const Context& ctx, const netx::Client& http, const Clock& clock,
                          const Download& download) {
  auto parsed = netx::ParseURL(download.url);
  // The parse error would quote the address.
  if (!parsed) return Error::New("invalid download URL");

  ClockLimit limit(ctx, clock, download.limit);

  Sink sink;
  Error failed;  // why a callback ended the transfer
  auto on_response = [&](const netx::Response& head) -> Error {
    if (head.status != 200) return failed = Error::New(Str("HTTP ", head.status));
    if (head.content_length && *head.content_length > download.max_bytes) {
      return failed = tooLarge(download.max_bytes);
    }
    for (int attempt = 0;; ++attempt) {
      sink.path = download.dir / U8Path(download.prefix + randomSuffix());
      auto file = NewFile::Create(sink.path);
      if (file) {
        sink.file.emplace(std::move(*file));
        break;
      }
      if (!file.error().Is(ErrFileExists()) || attempt == 9) {
        return failed = file.error().Wrap("temp dir unavailable");
      }
    }
    return {};
  };
  auto on_data = [&](std::string_view chunk) -> Error {
    // One byte past the limit stops the copy.
    if (sink.bytes + static_cast<int64_t>(chunk.size()) > download.max_bytes) {
      return failed = tooLarge(download.max_bytes);
    }
    sink.bytes += static_cast<int64_t>(chunk.size());
    sink.sha.Update(chunk);
    if (Error err = sink.file->Write(chunk)) return failed = err;
    return {};
  };
  auto response =
      http.Stream(limit.ctx(), netx::Request{"GET", download.url, {}, {}}, on_response, on_data);

  Error err;
  if (ctx.Done()) {
    err = ctx.Err();
  } else if (limit.Fired()) {
    err = errors::DeadlineExceeded();
  } else if (failed) {
    err = failed;
  } else if (!response) {
    err = hideURL(response.error(), download.url, *parsed);
  }
  if (sink.file) {
    Error closed = sink.file->Close();
    if (!err) err = closed;
  }
  if (!err && !sink.file) err = Error::New("no document received");
  if (!err) {
    auto digest = sink.sha.Final();
    if (!digest) {
      err = digest.error();
    } else {
      const std::string_view bytes(reinterpret_cast<const char*>(digest->data()), digest->size());
      if (!EqualFold(Hex(bytes), download.sha256)) err = ErrDigestMismatch();
    }
  }
  if (err) {
    if (sink.file) {
      std::error_code ec;
      fs::remove(sink.path, ec);
      if (ec && download.not_removed) {
        download.not_removed(sink.path, FileError("remove " + PathString(sink.path), ec));
      }
    }
    return err;
  }
  return sink.path;
}

}  // namespace larkspire::fetch
