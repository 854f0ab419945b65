// The SQLite connection under the ledger: RAII handles, errors as values, and the one
// way the ledger file is opened (private file, exclusive lock, durable commits).
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace larkspire::store {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Resets a statement and drops its bindings when a use of it ends, on every path.
class StmtUse {
 public:
  explicit StmtUse(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~StmtUse() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  StmtUse(const StmtUse&) = delete;
  StmtUse& operator=(const StmtUse&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

// "context: <SQLite's message>", e.g. "lock /data/agent.db: database is locked".
Error dbError(sqlite3* db, std::string_view context);

// Compiles one statement; the connection keeps it until the statement is finalised.
Result<Stmt> prepare(sqlite3* db, std::string_view sql);

// Runs a fixed statement that binds nothing and returns no rows.
Error exec(sqlite3* db, std::string_view sql, std::string_view context);

// Opens or creates the database at `path` for this process alone: a new file is private
// to its owner, the file lock is taken now and kept until the connection closes (another
// process waits `lock_wait` for it and then fails with "database is locked"), and every
// commit reaches the disk before it returns.
Result<Db> openExclusive(const std::filesystem::path& path, std::chrono::milliseconds lock_wait);

// Creates `path` readable and writable by its owner only, if it does not exist yet.
// Never opens an existing file: closing a descriptor of a file that this process has
// locked would drop the lock.
Error createPrivate(const std::filesystem::path& path);

}  // namespace larkspire::store
