// The ledger's cost per job write next to the floor under it: one bare SQLite insert in
// its own transaction on a connection opened the same way (same pragmas, same disk).
// Prints the ratio of the two after the runs.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "base/file.h"
#include "base/random.h"
#include "base/text.h"
#include "ratio_reporter.h"
#include "store/codec.h"
#include "store/db.h"
#include "store/store.h"
#include "test_support/temp_dir.h"

namespace larkspire::store {
namespace {

// A typical row: jobs are rewritten at each state change, so ids repeat.
JobEntry sampleJob(int64_t i) {
  return {Str("job-", i % 100), "HP LaserJet Pro M404dn", i, std::string(kStatePrinting), "",
          SystemTime{}};
}

void BM_PutJob(benchmark::State& state) {
  TempDir dir(U8Path(LARKSPIRE_BENCH_DIR), "ledger");
  auto store = Store::Open(dir.path() / "agent.db");
  if (!store) return state.SkipWithError(store.error().message().c_str());
  int64_t i = 0;
  for (auto _ : state) {
    if (Error err = (*store)->PutJob(sampleJob(i++)); err) {
      return state.SkipWithError(err.message().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareInsertCommit(benchmark::State& state) {
  TempDir dir(U8Path(LARKSPIRE_BENCH_DIR), "ledger");
  auto db = openExclusive(dir.path() / "bare.db", kLockWait);
  if (!db) return state.SkipWithError(db.error().message().c_str());
  if (Error err = exec(
          db->get(), "CREATE TABLE jobs (key BLOB PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID",
          "create");
      err) {
    return state.SkipWithError(err.message().c_str());
  }
  auto insert = prepare(db->get(), "INSERT OR REPLACE INTO jobs (key, value) VALUES (?1, ?2)");
  if (!insert) return state.SkipWithError(insert.error().message().c_str());
  // Encoded up front: the floor is the commit alone.
  std::map<int64_t, std::pair<std::string, std::string>> rows;
  for (int64_t i = 0; i < 100; ++i) {
    JobEntry e = sampleJob(i);
    rows[i] = {e.JobID, encodeJob(e)};
  }
  int64_t i = 0;
  for (auto _ : state) {
    const auto& [key, value] = rows[i++ % 100];
    sqlite3_stmt* stmt = insert->get();
    StmtUse use(stmt);
    sqlite3_bind_blob(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_DONE) return state.SkipWithError(sqlite3_errmsg(db->get()));
  }
  state.SetItemsProcessed(state.iterations());
}

// Fsync-bound: wall time is what a caller waits, CPU time would hide the disk.
BENCHMARK(BM_PutJob)->UseRealTime();
BENCHMARK(BM_BareInsertCommit)->UseRealTime();

}  // namespace
}  // namespace larkspire::store

int main(int argc, char** argv) {
  return larkspire::bench::RunWithRatio(argc, argv, "BM_PutJob", "BM_BareInsertCommit",
                                        "PutJob / bare insert-and-commit", "write");
}
