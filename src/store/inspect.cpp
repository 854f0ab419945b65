#include "store/inspect.h"

#include "base/file.h"
#include "base/text.h"
#include "store/codec.h"
#include "store/db.h"

namespace larkspire::store {

namespace {

// Each row's text through `visit`; SQLite's message when a step fails.
template <class Visit>
Error eachRow(sqlite3* db, std::string_view sql, std::string_view context, Visit visit) {
  auto stmt = prepare(db, sql);
  if (!stmt) return dbError(db, context);
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0));
    visit(std::string_view(text == nullptr ? "" : text));
  }
  if (rc != SQLITE_DONE) return dbError(db, context);
  return {};
}

}  // namespace

Result<Inspection> Inspect(const std::filesystem::path& path, std::chrono::milliseconds lock_wait) {
  const std::string name = PathString(path);
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    if (!db) return Error::New(Str("open ", name, ": out of memory"));
    return dbError(db.get(), "open " + name);
  }
  sqlite3_busy_timeout(db.get(), static_cast<int>(lock_wait.count()));
  // Normal locking, unlike the agent: a read-only connection cannot keep the WAL index in
  // its own memory. SQLite may leave an index file ("-shm") beside the ledger, with the
  // ledger's own permissions; the agent, which keeps its index in memory, ignores it.
  // One read transaction over every statement: the counts and the check see one state.
  if (Error err = exec(db.get(), "BEGIN", "begin " + name)) return err;
  Inspection out;
  Error err = eachRow(db.get(), "PRAGMA quick_check", "check " + name, [&](std::string_view line) {
    if (!out.integrity.empty()) out.integrity += "; ";
    out.integrity += line;
  });
  if (!err) {
    err = eachRow(db.get(), "SELECT value FROM jobs", "read jobs", [&](std::string_view text) {
      auto job = decodeJob(text);
      ++out.states[job ? job->State : "unreadable"];
    });
  }
  if (!err) {
    err = eachRow(db.get(), "SELECT value FROM meta WHERE key = CAST('credentials' AS BLOB)",
                  "read credentials", [&](std::string_view text) {
                    auto creds = decodeCredentials(text);
                    if (creds && !creds->AgentToken.empty()) out.credentials = *creds;
                  });
  }
  exec(db.get(), "COMMIT", "end " + name);
  if (err) return err;
  return out;
}

}  // namespace larkspire::store
