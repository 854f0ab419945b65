/*
 * Tests the SQLite-backed ledger Store. Credentials and job rows persist across reopen, and PutJob
 * stamps times from the injected FakeClock. Jobs, Newest, Active and Prune filter and order rows
 * by time and key. RawDb opens the same file with plain sqlite3 calls to read or plant rows;
 * LedgerTest hands one out only after closing its own Store. Further tests cover a closed ledger,
 * a file that is not a database, several threads, POSIX file modes, and two processes, the second
 * being this test binary rerun as a child.
 */
#include "store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "test_support/temp_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#endif

namespace larkspire::store {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Another program reading the file the way an administrator's sqlite3 shell would.
class RawDb {
 public:
  explicit RawDb(const fs::path& path) {
    // Read-write without SQLITE_OPEN_CREATE, so a missing file fails rather than being created
    // empty.
    EXPECT_EQ(sqlite3_open_v2(PathString(path).c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
  }
  ~RawDb() { sqlite3_close(db_); }

  // `sql` binds the key as ?1 and the value as ?2; the table names are the test's own.
  void Exec(const std::string& sql, std::string_view key, std::string_view value = {}) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    // The key is bound as a blob and the value as text; both copies are taken by SQLite because of
    // SQLITE_TRANSIENT.
    sqlite3_bind_blob(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
  }
  void Insert(const char* table, std::string_view key, std::string_view value) {
    Exec(Str("INSERT OR REPLACE INTO ", table, " (key, value) VALUES (?1, ?2)"), key, value);
  }
  // Every key of `table` in the table's order, with its value.
  std::vector<std::pair<std::string, std::string>> Rows(const char* table) {
    std::vector<std::pair<std::string, std::string>> out;
    sqlite3_stmt* stmt = nullptr;
    // Keys compare as bytes, so this order matches the byte order the ledger's own scans use.
    const std::string sql = Str("SELECT key, value FROM ", table, " ORDER BY key");
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      auto text = [&](int i) {
        // Reading raw bytes with an explicit length keeps values that are not valid UTF-8 intact.
        return std::string(static_cast<const char*>(sqlite3_column_blob(stmt, i)),
                           static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
      };
      out.emplace_back(text(0), text(1));
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::vector<std::string> IDs(const std::vector<JobEntry>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.JobID);
  return out;
}

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  void Reopen() {
    if (store_) {
      // An Error is false when there is none, so ASSERT_FALSE means the call succeeded; the same
      // reading holds for every Error in this file.
      ASSERT_FALSE(store_->Close());
    }
    store_.reset();
    // The Store reads time from `clock_`, so every stamp in these tests is under the test's
    // control.
    auto opened = Store::Open(path_, clock_);
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
  }
  // Closes the ledger so that another connection may read or change the file.
  RawDb Raw() {
    // EXPECT, not ASSERT, because gtest's ASSERT macros only work in functions returning void.
    if (store_) {
      EXPECT_FALSE(store_->Close());
    }
    return RawDb(path_);
  }
  void Put(const std::string& id, std::string_view state) {
    // Rows from Put differ only in id and state; printer, OS job id and message are fixed.
    ASSERT_FALSE(store_->PutJob({id, "Printer", 0, std::string(state), ""}));
  }

  TempDir dir_;
  const fs::path path_ = dir_.path() / "agent.db";
  FakeClock clock_;
  std::unique_ptr<Store> store_;
};

TEST_F(LedgerTest, CredentialsAreFoundOnlyWithAToken) {
  EXPECT_FALSE(store_->Credentials()) << "fresh ledger";
  EXPECT_FALSE(store_->ClearCredentials()) << "clearing nothing is fine";

  // Credentials with an empty token are written but never reported back.
  ASSERT_FALSE(store_->SetCredentials({"c-1", "", "Acme"}));
  EXPECT_FALSE(store_->Credentials()) << "no token";

  const Credentials creds{"c-1", "0123abcd", "Acme \xE2\x9C\x93"};
  ASSERT_FALSE(store_->SetCredentials(creds));
  ASSERT_FALSE(store_->SetCredentials({"c-1", "rotated", "Acme"}));
  // After reopening, the second SetCredentials is what remains, so a set replaces the earlier
  // value.
  Reopen();
  ASSERT_TRUE(store_->Credentials());
  EXPECT_EQ(*store_->Credentials(), (Credentials{"c-1", "rotated", "Acme"}));

  ASSERT_FALSE(store_->ClearCredentials());
  EXPECT_FALSE(store_->Credentials());
  Reopen();
  EXPECT_FALSE(store_->Credentials()) << "cleared for good";

  // A signed-out token does not linger in the file's free pages.
  ASSERT_FALSE(store_->Close());
  // The raw bytes are searched after Close so that nothing is still held only in memory or the
  // WAL.
  auto bytes = ReadFile(path_);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->find("rotated"), std::string::npos);
  EXPECT_EQ(bytes->find("0123abcd"), std::string::npos);
}

TEST_F(LedgerTest, PutJobStampsTheTimeItself) {
  clock_.Advance(1500ms);
  const SystemTime first = clock_.Now();
  // The UpdatedAt passed in, 1 h past the epoch, is ignored; the stored time is the clock's.
  ASSERT_FALSE(store_->PutJob({"job-1", "HP", 7, "printing", "", SystemTime{} + 1h}));
  auto got = store_->GetJob("job-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (JobEntry{"job-1", "HP", 7, "printing", "", first}));

  clock_.Advance(1s);
  ASSERT_FALSE(store_->PutJob({"job-1", "HP", 7, "done", "finished", first}));
  EXPECT_EQ(store_->GetJob("job-1")->UpdatedAt, clock_.Now());
  EXPECT_EQ(store_->GetJob("job-1")->State, "done");

  // Stored as UTC RFC 3339 without trailing zeros; one row for the id.
  auto rows = Raw().Rows("jobs");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, "job-1");
  EXPECT_EQ(rows[0].second, R"({"jobId":"job-1","printerOsName":"HP","osJobId":7,"state":"done",)"
                            R"("message":"finished","updatedAt":")" +
                                FormatRFC3339UTC(clock_.Now()) +
                                R"(","copies":0,"osJobIds":[],"handedTo":""})");
  // 1500 ms plus 1 s puts the stamp 2.5 s past the epoch, so the stored text ends in ".5Z".
  EXPECT_NE(rows[0].second.find(".5Z\""), std::string::npos) << rows[0].second;
}

TEST_F(LedgerTest, MissingAndEmptyKeys) {
  EXPECT_FALSE(store_->GetJob("nope"));
  EXPECT_FALSE(store_->GetJob(""));
  EXPECT_FALSE(store_->DeleteJob("nope")) << "deleting nothing is fine";
  // An empty id is refused with this message, and nothing is written.
  Error err = store_->PutJob({"", "P", 0, "received", ""});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "write jobs: job id is empty");

  Put("job-1", kStateReceived);
  ASSERT_FALSE(store_->DeleteJob("job-1"));
  EXPECT_FALSE(store_->GetJob("job-1"));
}

TEST_F(LedgerTest, JobsAreAfterSinceInByteOrder) {
  const SystemTime start = clock_.Now();
  // The ids differ in case, length and a two-byte UTF-8 letter, so byte order shows: 'J' (0x4A)
  // before 'j', "job-10" before "job-9", and 0xC3 after every ASCII byte.
  for (const char* id : {"job-9", "job-10", "Job-1", "job-\xC3\xA9", "job-1"}) Put(id, kStateDone);
  clock_.Advance(1ms);
  Put("job-later", kStatePrinting);

  // Going 1 ns before `start` takes in the rows stamped exactly at `start`.
  EXPECT_EQ(
      IDs(store_->Jobs(start - 1ns)),
      (std::vector<std::string>{"Job-1", "job-1", "job-10", "job-9", "job-later", "job-\xC3\xA9"}));
  // Strictly after: rows written exactly at `since` stay out.
  EXPECT_EQ(IDs(store_->Jobs(start)), (std::vector<std::string>{"job-later"}));
  EXPECT_TRUE(store_->Jobs(clock_.Now()).empty());
}

TEST_F(LedgerTest, NewestAreTheLastWrittenNewestFirst) {
  // Written in an order unlike the ids' so that the key walk's order cannot pass for it;
  // a rewrite moves a row to the front.
  for (const char* id : {"c", "a", "d", "b"}) {
    Put(id, kStateDone);
    clock_.Advance(1ms);
  }
  Put("a", kStateError);
  // The rewritten "a" has the latest stamp and comes first; the rest follow newest first as b, d,
  // c.
  EXPECT_EQ(IDs(store_->Newest(3)), (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(IDs(store_->Newest(10)), (std::vector<std::string>{"a", "b", "d", "c"}));
  EXPECT_TRUE(store_->Newest(0).empty());
  // Rows written in the same instant come in id order.
  clock_.Advance(1ms);
  Put("z", kStateDone);
  Put("y", kStateDone);
  EXPECT_EQ(IDs(store_->Newest(2)), (std::vector<std::string>{"y", "z"}));
}

TEST_F(LedgerTest, ActiveCountsRecentUnfinishedRows) {
  const struct {
    std::string_view state;
    hours age;
    bool busy;
  } cases[] = {
      {kStatePrinting, 1h, true},   {kStateReceived, 1h, true},   {kStateDownloading, 23h, true},
      {kStatePrinting, 25h, false}, {kStatePrinting, 24h, false}, {kStateDone, 1h, false},
      {kStateError, 1h, false},     {kStateCancelled, 0h, false}, {"unknown", 0h, false},
  };
  for (const auto& c : cases) {
    // Each case writes one row, ages it, asks whether any unfinished row is newer than 24 h, then
    // deletes it so the next case starts empty; a row exactly 24 h old does not count.
    Put("job", c.state);
    clock_.Advance(c.age);
    auto busy = store_->Active(clock_.Now() - 24h);
    ASSERT_TRUE(busy) << busy.error().message();
    EXPECT_EQ(*busy, c.busy) << c.state << " written " << c.age.count() << "h ago";
    ASSERT_FALSE(store_->DeleteJob("job"));
  }
}

TEST_F(LedgerTest, PruneDeletesOldRowsOfAnyState) {
  Put("old-printing", kStatePrinting);
  Put("old-done", kStateDone);
  clock_.Advance(24h);
  Put("edge", kStateDone);
  clock_.Advance(168h);
  Put("fresh", kStateReceived);

  // Old rows sit at 0 h, "edge" at 24 h and "fresh" at 192 h; the cut-off is 192 − 168 = 24 h, so
  // the two rows at 0 h go.
  auto n = store_->Prune(clock_.Now() - 168h);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  // "edge" was written exactly at the cut-off: only rows strictly before it go.
  EXPECT_EQ(IDs(store_->Jobs(SystemTime{})), (std::vector<std::string>{"edge", "fresh"}));

  // Pruning again with the same cut-off removes nothing and reports 0.
  n = store_->Prune(clock_.Now() - 168h);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

TEST_F(LedgerTest, UndecodableRowsAreSkippedAndKept) {
  Put("job-a", kStatePrinting);
  // job-a is aged 30 days before the bad rows are planted, so every time filter below sees it as
  // old.
  clock_.Advance(30 * 24h);
  {
    // The scope closes the raw connection before Reopen opens the file again.
    RawDb raw = Raw();
    raw.Insert("jobs", "job-b", "{not json");
    raw.Insert("jobs", "job-c", R"({"jobId":"job-c","state":"printing","osJobId":"seven"})");
    raw.Insert("jobs", "job-d", R"(["printing"])");
    raw.Insert("meta", "credentials", R"({"computerId":"c","agentToken":"t")");
  }
  Reopen();
  EXPECT_FALSE(store_->Credentials());
  EXPECT_FALSE(store_->GetJob("job-b"));
  EXPECT_FALSE(store_->GetJob("job-c"));
  EXPECT_EQ(IDs(store_->Jobs(SystemTime{})), (std::vector<std::string>{"job-a"}));
  auto busy = store_->Active(clock_.Now() - 24h);
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy) << "job-a is 30 days old and the bad rows do not count";
  // Only job-a is pruned; the three undecodable rows stay in the table, as the raw read below
  // confirms.
  auto n = store_->Prune(clock_.Now());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);

  RawDb raw = Raw();
  auto rows = raw.Rows("jobs");
  ASSERT_EQ(rows.size(), 3u);
  // Rows come back in key order, and job-b's bytes are exactly what was planted.
  EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"job-b", "{not json"}));
  EXPECT_EQ(raw.Rows("meta").size(), 1u);
}

TEST_F(LedgerTest, ClosedLedgerFailsCleanly) {
  Put("job-1", kStatePrinting);
  ASSERT_FALSE(store_->SetCredentials({"c", "t", "o"}));
  ASSERT_FALSE(store_->Close());
  EXPECT_FALSE(store_->Close()) << "a second close is fine";

  // Each write on a closed ledger fails with the same message, while the reads below return
  // nothing or an error.
  for (Error err : {store_->PutJob({"job-2", "P", 0, "received", ""}), store_->DeleteJob("job-1"),
                    store_->SetCredentials({"c", "t", "o"}), store_->ClearCredentials()}) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "ledger is closed");
  }
  EXPECT_FALSE(store_->Credentials());
  EXPECT_FALSE(store_->GetJob("job-1"));
  EXPECT_TRUE(store_->Jobs(SystemTime{}).empty());
  EXPECT_FALSE(store_->Active(SystemTime{}));
  EXPECT_FALSE(store_->Prune(clock_.Now()));

  // After reopening, the data written before Close is all there.
  Reopen();
  EXPECT_TRUE(store_->GetJob("job-1")) << "nothing was lost by the failed calls";
  EXPECT_TRUE(store_->Credentials());
}

TEST_F(LedgerTest, RefusesAFileThatIsNotALedgerAndLeavesItAlone) {
  ASSERT_FALSE(store_->Close());
  const fs::path other = dir_.path() / "old.db";
  // 8192 bytes of 'x' cannot pass as a SQLite header; reading the file back afterwards shows Open
  // left it unchanged.
  const std::string content(8192, 'x');
  ASSERT_FALSE(WriteFileAtomic(other, content));
  auto opened = Store::Open(other, clock_);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().message().find("not a database"), std::string::npos)
      << opened.error().message();
  auto after = ReadFile(other);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, content);
}

TEST_F(LedgerTest, ThreadsShareOneLedger) {
  constexpr int kThreads = 4, kJobs = 20;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes and reads back 20 ids of its own through the one Store, so 4 × 20 = 80
    // rows must exist at the end.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kJobs; ++i) {
        const std::string id = Str("job-", t, "-", i);
        if (store_->PutJob({id, "P", i, "printing", ""})) ++failures;
        if (!store_->GetJob(id)) ++failures;
        (void)store_->Jobs(SystemTime{});
        if (!store_->Active(SystemTime{})) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(store_->Jobs(SystemTime{}).size(), static_cast<size_t>(kThreads * kJobs));
}

#ifndef _WIN32
TEST_F(LedgerTest, FilesArePrivateToTheOwner) {
  // The mode of a new file must not depend on the caller's umask.
  const mode_t old = ::umask(0);
  store_.reset();
  // The file is removed so Reopen creates it fresh under the zero umask.
  fs::remove(path_);
  Reopen();
  ::umask(old);
  Put("job-1", kStateReceived);
  for (const char* suffix : {"", "-wal"}) {
    struct stat st {};
    const std::string file = PathString(path_) + suffix;
    if (::stat(file.c_str(), &st) != 0) continue;  // the WAL may already be checkpointed away
    // Only owner read and write may be set.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}
#endif

// ---- Two processes on one ledger -----------------------------------------------------
//
// The test binary runs itself with a filter to act as the second process. The child
// reads its orders from the environment and writes what it saw to "<ledger>.child".

constexpr const char* kChildMode = "LARKSPIRE_LEDGER_CHILD_MODE";
constexpr const char* kChildPath = "LARKSPIRE_LEDGER_CHILD_PATH";

// std::system's child inherits this environment, which is how it gets its orders.
void SetEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

// Runs the child with `mode` against `path`; returns the text it wrote.
std::string RunChild(const std::string& mode, const fs::path& path) {
  SetEnv(kChildMode, mode);
  SetEnv(kChildPath, PathString(path));
  // argv[0] reruns this very test binary.
  const std::string self = ::testing::internal::GetArgvs()[0];
  const std::string args =
      " --gtest_also_run_disabled_tests --gtest_filter=LedgerChild.DISABLED_Run";
#ifdef _WIN32
  // The command is wrapped in an extra pair of quotes because cmd.exe strips the outer pair when
  // the command begins with a quote.
  const std::string cmd = "\"\"" + self + "\"" + args + " > NUL\"";
#else
  const std::string cmd = "'" + self + "'" + args + " > /dev/null";
#endif
  // Blocks until the child exits.
  const int status = std::system(cmd.c_str());
#ifndef _WIN32
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd << " status " << status;
#else
  EXPECT_EQ(status, 0) << cmd;
#endif
  // The child's report sits next to the ledger, at its path plus ".child".
  auto out = ReadFile(PathString(path) + ".child");
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : "";
}

// The DISABLED_ prefix keeps this out of normal runs; RunChild enables it with
// --gtest_also_run_disabled_tests and a filter.
TEST(LedgerChild, DISABLED_Run) {
  const char* mode = std::getenv(kChildMode);
  const char* path = std::getenv(kChildPath);
  ASSERT_TRUE(mode && path);
  const fs::path ledger = U8Path(path);
  // The report is opened before Open so that a failed open can still be written up.
  std::ofstream report(PathString(ledger) + ".child", std::ios::binary);
  const auto start = steady_clock::now();
  // Opened with no clock argument, unlike LedgerTest's Store.
  auto opened = Store::Open(ledger);
  if (!opened) {
    // The elapsed time lets the parent check that the child waited before failing.
    report << "error after " << duration_cast<milliseconds>(steady_clock::now() - start).count()
           << " ms: " << opened.error().message();
    return;
  }
  Store& store = **opened;
  ASSERT_FALSE(store.PutJob({"job-child", "P", 0, "received", ""}));
  ASSERT_FALSE(store.SetCredentials({"c", "child-token", "o"}));
  report << "opened";
  report.close();
  // "die": end as a killed agent would, with no close and no clean-up.
  if (std::string(mode) == "die") std::_Exit(0);
}

// Milliseconds from a child's "error after <n> ms: ..." report.
long long WaitedMs(const std::string& report) {
  // The number is the third word; `ms` stays −1 when there are fewer words, as with "opened",
  // which fails the wait check.
  std::istringstream in(report);
  std::string error, after;
  long long ms = -1;
  in >> error >> after >> ms;
  return ms;
}

TEST_F(LedgerTest, SecondProcessWaitsForTheLockThenFails) {
  Put("job-1", kStatePrinting);
  // The parent still holds its Store open, so the child's Open must fail on the lock.
  const std::string report = RunChild("open", path_);
  EXPECT_NE(report.find("database is locked"), std::string::npos) << report;
  // It waited for the lock rather than failing at once, and gave up.
  EXPECT_GE(WaitedMs(report), 1500) << report;

  // The first process is unaffected.
  Put("job-2", kStateReceived);
  EXPECT_EQ(IDs(store_->Jobs(SystemTime{})), (std::vector<std::string>{"job-1", "job-2"}));
  EXPECT_FALSE(store_->GetJob("job-child"));

  // Once it closes, another process gets in at once.
  ASSERT_FALSE(store_->Close());
  // With the parent's Store closed, the child opens, writes its row and credentials, and reports
  // "opened".
  EXPECT_EQ(RunChild("open", path_), "opened");
  Reopen();
  EXPECT_TRUE(store_->GetJob("job-child"));
  EXPECT_TRUE(store_->GetJob("job-2"));
}

TEST_F(LedgerTest, CommitsSurviveAProcessThatDies) {
  // Closed first so the child can open; its commits must be found after it exits without closing.
  ASSERT_FALSE(store_->Close());
  EXPECT_EQ(RunChild("die", path_), "opened");
  Reopen();
  auto job = store_->GetJob("job-child");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->State, "received");
  ASSERT_TRUE(store_->Credentials());
  EXPECT_EQ(store_->Credentials()->AgentToken, "child-token");
}

}  // namespace
}  // namespace larkspire::store
