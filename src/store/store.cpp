#include "store/store.h"

#include <algorithm>
#include <utility>

#include "base/file.h"
#include "base/text.h"
#include "store/codec.h"
#include "store/db.h"

namespace larkspire::store {

namespace {

constexpr std::string_view kCredentialsKey = "credentials";

Error closedError() { return Error::New("ledger is closed"); }

// SQLite binds a null pointer as NULL, which no key equals; an empty key is an empty blob.
void bindBytes(sqlite3_stmt* stmt, int index, std::string_view bytes) {
  if (bytes.empty()) {
    sqlite3_bind_zeroblob(stmt, index, 0);
  } else {
    sqlite3_bind_blob64(stmt, index, bytes.data(), bytes.size(), SQLITE_STATIC);
  }
}

std::string columnBytes(sqlite3_stmt* stmt, int index) {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, index));
  const int size = sqlite3_column_bytes(stmt, index);
  return data == nullptr ? std::string() : std::string(data, static_cast<size_t>(size));
}

// One read-write transaction, rolled back unless it commits.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {}
  ~Transaction() {
    if (!sqlite3_get_autocommit(db_)) exec(db_, "ROLLBACK", "roll back");
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // IMMEDIATE: take the write lock at the start rather than upgrading halfway through.
  Error Begin() { return exec(db_, "BEGIN IMMEDIATE", "begin"); }
  Error Commit() { return exec(db_, "COMMIT", "commit"); }

 private:
  sqlite3* db_;
};

Error prepareInto(sqlite3* db, Stmt* out, std::string_view sql) {
  auto stmt = prepare(db, sql);
  if (!stmt) return stmt.error();
  *out = std::move(*stmt);
  return {};
}

bool busyState(std::string_view state) {
  return state == kStateReceived || state == kStateDownloading || state == kStatePrinting;
}

}  // namespace

// The open file: the connection and its statements, compiled once. Table names are
// fixed here; keys and values are always bound.
struct Store::Connection {
  struct Table {
    std::string_view name;
    Stmt get, put, del;

    Error Prepare(sqlite3* db, std::string_view table) {
      name = table;
      Error err = prepareInto(db, &get, Str("SELECT value FROM ", table, " WHERE key = ?1"));
      if (!err) {
        err = prepareInto(db, &put,
                          Str("INSERT OR REPLACE INTO ", table, " (key, value) VALUES (?1, ?2)"));
      }
      if (!err) err = prepareInto(db, &del, Str("DELETE FROM ", table, " WHERE key = ?1"));
      return err;
    }
  };

  Db db;  // declared first, so the statements below are finalised before it closes
  Table meta, jobs;
  Stmt walk;  // every job row in byte order of its key

  Error Prepare() {
    Error err = meta.Prepare(db.get(), "meta");
    if (!err) err = jobs.Prepare(db.get(), "jobs");
    if (!err) err = prepareInto(db.get(), &walk, "SELECT key, value FROM jobs ORDER BY key");
    return err;
  }
  Table& of(Bucket bucket) { return bucket == Bucket::kMeta ? meta : jobs; }

  // Closes with an error report, which dropping the handle would swallow.
  Error Close() {
    meta = {};
    jobs = {};
    walk.reset();
    sqlite3* raw = db.release();
    if (sqlite3_close(raw) == SQLITE_OK) return {};
    Error err = dbError(raw, "close ledger");
    sqlite3_close_v2(raw);
    return err;
  }
};

Result<std::unique_ptr<Store>> Store::Open(const std::filesystem::path& path, const Clock& clock) {
  const std::string name = PathString(path);
  auto db = openExclusive(path, kLockWait);
  if (!db) return db.error();
  {
    // BLOB keys compare with memcmp, so walks run in byte order of the key.
    Transaction tx(db->get());
    Error err = tx.Begin();
    if (!err) {
      err = exec(db->get(),
                 "CREATE TABLE IF NOT EXISTS meta (key BLOB PRIMARY KEY, value TEXT NOT NULL) "
                 "WITHOUT ROWID",
                 "create meta");
    }
    if (!err) {
      err = exec(db->get(),
                 "CREATE TABLE IF NOT EXISTS jobs (key BLOB PRIMARY KEY, value TEXT NOT NULL) "
                 "WITHOUT ROWID",
                 "create jobs");
    }
    if (!err) err = tx.Commit();
    if (err) return err.Wrap("create buckets in " + name);
  }
  auto conn = std::make_unique<Connection>();
  conn->db = std::move(*db);
  if (Error err = conn->Prepare(); err) return err.Wrap("open " + name);
  return std::unique_ptr<Store>(new Store(clock, std::move(conn)));
}

Store::Store(const Clock& clock, std::unique_ptr<Connection> conn)
    : clock_(clock), conn_(std::move(conn)) {}

Store::~Store() { Close(); }

Error Store::Close() {
  std::lock_guard lock(mu_);
  if (!conn_) return {};
  return std::exchange(conn_, nullptr)->Close();
}

std::optional<Credentials> Store::Credentials() const {
  auto raw = get(Bucket::kMeta, kCredentialsKey);
  if (!raw) return std::nullopt;
  auto creds = decodeCredentials(*raw);
  if (!creds || creds->AgentToken.empty()) return std::nullopt;
  return *std::move(creds);
}

Error Store::SetCredentials(const store::Credentials& creds) {
  return put(Bucket::kMeta, kCredentialsKey, encodeCredentials(creds));
}

Error Store::ClearCredentials() { return del(Bucket::kMeta, kCredentialsKey); }

Error Store::PutJob(JobEntry entry) {
  if (entry.JobID.empty()) return Error::New("write jobs: job id is empty");
  // The system clock's reading alone: no monotonic part to drop, and UTC by definition.
  entry.UpdatedAt = clock_.Now();
  return put(Bucket::kJobs, entry.JobID, encodeJob(entry));
}

std::optional<JobEntry> Store::GetJob(std::string_view job_id) const {
  auto raw = get(Bucket::kJobs, job_id);
  if (!raw) return std::nullopt;
  auto entry = decodeJob(*raw);
  if (!entry) return std::nullopt;
  entry->JobID = std::string(job_id);
  return *std::move(entry);
}

Error Store::DeleteJob(std::string_view job_id) { return del(Bucket::kJobs, job_id); }

std::vector<JobEntry> Store::Jobs(SystemTime since) const {
  std::lock_guard lock(mu_);
  std::vector<JobEntry> out;
  if (!conn_) return out;
  // A read error ends the walk; the rows read so far are still worth returning.
  eachLocked([&](std::string_view, const JobEntry& entry) {
    if (entry.UpdatedAt > since) out.push_back(entry);
    return true;
  });
  return out;
}

std::vector<JobEntry> Store::Newest(size_t n) const {
  // A min-heap on the write time: the oldest of the rows kept is the one to drop.
  const auto newer = [](const JobEntry& a, const JobEntry& b) {
    return a.UpdatedAt != b.UpdatedAt ? a.UpdatedAt > b.UpdatedAt : a.JobID < b.JobID;
  };
  std::lock_guard lock(mu_);
  std::vector<JobEntry> out;
  if (!conn_ || n == 0) return out;
  out.reserve(n + 1);
  eachLocked([&](std::string_view, const JobEntry& entry) {
    out.push_back(entry);
    std::push_heap(out.begin(), out.end(), newer);
    if (out.size() > n) {
      std::pop_heap(out.begin(), out.end(), newer);
      out.pop_back();
    }
    return true;
  });
  std::sort(out.begin(), out.end(), newer);
  return out;
}

Result<bool> Store::Active(SystemTime since) const {
  std::lock_guard lock(mu_);
  if (!conn_) return closedError().Wrap("read jobs");
  bool busy = false;
  Error err = eachLocked([&](std::string_view, const JobEntry& entry) {
    busy = entry.UpdatedAt > since && busyState(entry.State);
    return !busy;
  });
  if (err) return err;
  return busy;
}

Result<int> Store::Prune(SystemTime before) {
  std::lock_guard lock(mu_);
  if (!conn_) return closedError().Wrap("prune jobs");
  Transaction tx(conn_->db.get());
  if (Error err = tx.Begin(); err) return err.Wrap("prune jobs");
  // The walk finishes before the first delete, so it never sees its own changes.
  std::vector<std::string> old;
  Error err = eachLocked([&](std::string_view key, const JobEntry& entry) {
    if (entry.UpdatedAt < before) old.emplace_back(key);
    return true;
  });
  int deleted = 0;
  for (const std::string& key : old) {
    if (err) break;
    err = delLocked(Bucket::kJobs, key);
    if (!err) ++deleted;
  }
  if (!err) err = tx.Commit();
  if (err) return err.Wrap("prune jobs");
  return deleted;
}

Error Store::put(Bucket bucket, std::string_view key, const std::string& value) {
  std::lock_guard lock(mu_);
  if (!conn_) return closedError();
  const Connection::Table& t = conn_->of(bucket);
  sqlite3_stmt* stmt = t.put.get();
  StmtUse use(stmt);
  bindBytes(stmt, 1, key);
  sqlite3_bind_text64(stmt, 2, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
  // Outside an explicit transaction the statement is its own durable transaction.
  if (sqlite3_step(stmt) != SQLITE_DONE) {
    return dbError(conn_->db.get(), Str("write ", t.name, " ", Quote(key)));
  }
  return {};
}

std::optional<std::string> Store::get(Bucket bucket, std::string_view key) const {
  std::lock_guard lock(mu_);
  if (!conn_) return std::nullopt;
  sqlite3_stmt* stmt = conn_->of(bucket).get.get();
  StmtUse use(stmt);
  bindBytes(stmt, 1, key);
  if (sqlite3_step(stmt) != SQLITE_ROW) return std::nullopt;
  return columnBytes(stmt, 0);
}

Error Store::del(Bucket bucket, std::string_view key) {
  std::lock_guard lock(mu_);
  if (!conn_) return closedError();
  return delLocked(bucket, key);
}

Error Store::delLocked(Bucket bucket, std::string_view key) {
  const Connection::Table& t = conn_->of(bucket);
  sqlite3_stmt* stmt = t.del.get();
  StmtUse use(stmt);
  bindBytes(stmt, 1, key);
  if (sqlite3_step(stmt) != SQLITE_DONE) {
    return dbError(conn_->db.get(), Str("delete ", t.name, " ", Quote(key)));
  }
  return {};
}

Error Store::eachLocked(const Visit& visit) const {
  sqlite3_stmt* stmt = conn_->walk.get();
  StmtUse use(stmt);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const std::string key = columnBytes(stmt, 0);
    auto entry = decodeJob(columnBytes(stmt, 1));
    if (!entry) continue;
    // The key is the row's identity: it is what GetJob, PutJob and DeleteJob address.
    entry->JobID = key;
    if (!visit(key, *entry)) return {};
  }
  if (rc != SQLITE_DONE) return dbError(conn_->db.get(), "read jobs");
  return {};
}

}  // namespace larkspire::store
