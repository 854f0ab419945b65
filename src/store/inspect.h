// A look at the ledger from outside the agent (the diagnose command): the file opened
// read-only, never created, never written and never locked for writing, so the look is
// safe beside a running agent (whose lock simply makes it fail with "database is locked").
// SQLite may leave its WAL index file ("agent.db-shm") beside the ledger.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "store/store.h"

namespace larkspire::store {

struct Inspection {
  // The lines of "PRAGMA quick_check" joined by "; ": "ok" for a sound file.
  std::string integrity;
  // Jobs per state word; rows that do not decode count under "unreadable".
  std::map<std::string, int64_t> states;
  // The stored credentials, when they decode and carry an agent token.
  std::optional<store::Credentials> credentials;
};

// Opens the ledger at `path` read-only, waiting at most `lock_wait` for a writer, and
// reads it in one read transaction. A missing file is "open <path>: unable to open
// database file"; a file that is not a database fails at the first read.
Result<Inspection> Inspect(const std::filesystem::path& path, std::chrono::milliseconds lock_wait);

}  // namespace larkspire::store
