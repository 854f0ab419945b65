#include "store/db.h"

#include "base/file.h"
#include "base/text.h"

namespace larkspire::store {

Error dbError(sqlite3* db, std::string_view context) {
  return Error::New(Str(context, ": ", sqlite3_errmsg(db)));
}

Result<Stmt> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // Persistent: the ledger keeps its statements for the connection's whole life.
  const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  Stmt stmt(raw);
  if (rc != SQLITE_OK) return dbError(db, Str("prepare ", Quote(sql)));
  return stmt;
}

Error exec(sqlite3* db, std::string_view sql, std::string_view context) {
  auto stmt = prepare(db, sql);
  // The context names the step; SQLite's message is the cause.
  if (!stmt) return dbError(db, context);
  int rc;
  // PRAGMAs answer with a row; only the outcome matters here.
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return dbError(db, context);
  return {};
}

Result<Db> openExclusive(const std::filesystem::path& path, std::chrono::milliseconds lock_wait) {
  const std::string name = PathString(path);
  if (Error err = createPrivate(path); err) return err;
  // Page cache lines one at a time as pages are read, instead of SQLite's first bulk
  // allocation of 20 lines per connection: a small ledger never fills those. Only takes
  // effect before SQLite's first use in the process (it fails harmlessly after).
  static const int paged = sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
  (void)paged;
  sqlite3* raw = nullptr;
  // No SQLite mutex: the owner of the connection serialises every use of it.
  const int rc =
      sqlite3_open_v2(name.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    if (!db) return Error::New(Str("open ", name, ": out of memory"));
    return dbError(db.get(), "open " + name);
  }
  sqlite3_busy_timeout(db.get(), static_cast<int>(lock_wait.count()));
  // Exclusive locking mode first: the lock that the first access takes is then kept
  // until the connection closes, and the WAL index lives in this process's memory
  // instead of a shared-memory file (which also keeps Wine out of file mappings).
  if (Error err = exec(db.get(), "PRAGMA locking_mode=EXCLUSIVE", "set locking mode " + name);
      err) {
    return err;
  }
  // The first access to the file, so this is where another process's lock shows up.
  // WAL: one sync per commit instead of a journal and a database sync.
  if (Error err = exec(db.get(), "PRAGMA journal_mode=WAL", "lock " + name); err) return err;
  // FULL: in WAL mode the log is synced at every commit, so a commit survives power loss.
  if (Error err = exec(db.get(), "PRAGMA synchronous=FULL", "set synchronous " + name); err) {
    return err;
  }
  // Deleted rows (a signed-out agent token) are overwritten, not left in free pages.
  if (Error err = exec(db.get(), "PRAGMA secure_delete=ON", "set secure delete " + name); err) {
    return err;
  }
  return db;
}

}  // namespace larkspire::store
