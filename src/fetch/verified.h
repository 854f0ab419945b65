// One verified download: a file fetched over HTTP into a new, private file of a given
// folder, streamed to disk and hashed in the same pass, bounded in size (on the declared
// length and on the bytes read) and in time (on an injected clock), ended by its context,
// and never left behind when it fails. Its error texts never hold the (signed) address.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "netx/http.h"

namespace larkspire::fetch {

// The body is longer than allowed: "file is larger than 25 MB" (in MB when the limit is a
// whole number of MiB, else in bytes).
const Error& ErrTooLarge();
// The bytes' SHA-256 digest is not the expected one: "sha256 mismatch".
const Error& ErrDigestMismatch();

struct Download {
  std::string url;            // GET, no extra headers: the address itself authorizes
  std::string sha256;         // the expected digest, hexadecimal in either letter case
  int64_t max_bytes = 0;      // on the declared length and on the bytes read
  Duration limit{0};          // the whole transfer, headers and body; must be positive
  std::filesystem::path dir;  // where the file is created; must exist
  std::string prefix;         // the file's name: prefix + a random decimal suffix
  // Called when the file of a failed download cannot be removed (nothing else reports
  // it); may be empty.
  std::function<void(const std::filesystem::path& file, const Error& err)> not_removed;
};

// Fetches the download into a new file and returns its path once the size and digest
// check out. Failures: "invalid download URL", "HTTP %d" for any status but 200,
// ErrTooLarge (before any file exists when the declared length is over), "temp dir
// unavailable: %w" when the file cannot be created, "Get: %s" for transfer errors (the
// address hidden), ErrDigestMismatch, the context's error when ctx ends and
// DeadlineExceeded when `limit` passes on `clock`.
Result<std::filesystem::path> Verified(const Context& ctx, const netx::Client& http,
                                       const Clock& clock, const Download& download);

}  // namespace larkspire::fetch
