// The job ledger "agent.db": the computer's credentials and the last state of each print
// job, kept across restarts in one SQLite file that only this agent process may open.
//
// Each operation is one durable transaction. Reads never fail loudly: a missing row, a
// row whose JSON does not decode, or a failing read all read as "not there" (only Active
// reports a failing read); rows that do not decode stay in the file untouched.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace larkspire::store {

// Job states as written in the ledger and sent on the wire.
inline constexpr std::string_view kStateDownloading = "downloading";
inline constexpr std::string_view kStateReceived = "received";
inline constexpr std::string_view kStatePrinting = "printing";
inline constexpr std::string_view kStateDone = "done";
inline constexpr std::string_view kStateError = "error";
inline constexpr std::string_view kStateCancelled = "cancelled";

// How long Open waits for another process to release the file.
inline constexpr std::chrono::milliseconds kLockWait{2000};

// The computer's identity with the service, under "credentials" in "meta".
struct Credentials {
  std::string ComputerID;
  std::string AgentToken;
  std::string OrganizationName;

  bool operator==(const Credentials&) const = default;
};

// One print job's last recorded state, under its job id in "jobs".
struct JobEntry {
  std::string JobID;
  std::string PrinterOSName;
  int64_t OSJobID = 0;  // the spooler's job id; 0 until printing
  std::string State;
  std::string Message;
  SystemTime UpdatedAt{};  // set by PutJob; SystemTime{} when a stored row lacks it
  // Spooler jobs the print asks for (one per copy), set from "received" on, so that a
  // restart cut short in the middle of them can tell; 0 when unknown.
  int64_t Copies = 0;
  // Every spooler job of the print (one per copy), recorded with "printing"; empty in rows
  // written before it was kept, where OSJobID alone names the last copy.
  std::vector<int64_t> OSJobIDs;
  // The program the document was handed to before it started ("SumatraPDF"), empty when
  // the agent spools the document itself. Such a program's job cannot be held, so a
  // restart looks for it by the document file's name.
  std::string HandedTo;
  // The title the service gave the job, cut to kMaxTitleBytes; empty when it gave none.
  // Agents that predate it read such rows as before: unknown keys are ignored.
  std::string Title;

  bool operator==(const JobEntry&) const = default;
};

class Store {
 public:
  // Opens or creates the ledger at `path` and takes its lock for this process (waiting
  // kLockWait for another holder), then creates the buckets "meta" and "jobs" if missing.
  // `clock` stamps job rows and must outlive the store.
  static Result<std::unique_ptr<Store>> Open(const std::filesystem::path& path,
                                             const Clock& clock = Clock::Real());

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Releases the file and its lock. Calling it again is fine; afterwards writes fail with
  // "ledger is closed" and reads find nothing.
  Error Close();

  // The stored credentials, only if they decode and carry an agent token.
  std::optional<store::Credentials> Credentials() const;
  Error SetCredentials(const store::Credentials& creds);
  // Removing absent credentials is not an error.
  Error ClearCredentials();

  // Stamps UpdatedAt with the current UTC time (the caller's value is ignored) and
  // replaces the row of entry.JobID.
  Error PutJob(JobEntry entry);
  std::optional<JobEntry> GetJob(std::string_view job_id) const;
  // Removing an absent row is not an error.
  Error DeleteJob(std::string_view job_id);

  // Rows written strictly after `since`, in byte order of their job ids. A failing read
  // gives fewer rows, never an error.
  std::vector<JobEntry> Jobs(SystemTime since) const;
  // The `n` most recently written rows, newest first (ties in job id order). Like Jobs, a
  // failing read gives fewer rows; at most `n` rows are held at any time.
  std::vector<JobEntry> Newest(size_t n) const;
  // True if a row written strictly after `since` is received, downloading or printing.
  Result<bool> Active(SystemTime since) const;
  // Deletes, in one transaction, every row written strictly before `before`, whatever
  // its state; returns how many went.
  Result<int> Prune(SystemTime before);

 private:
  enum class Bucket { kMeta, kJobs };
  struct Connection;

  Store(const Clock& clock, std::unique_ptr<Connection> conn);

  // Each takes mu_ itself; the ...Locked ones expect the caller to hold it.
  Error put(Bucket bucket, std::string_view key, const std::string& value);
  // The raw value under `key`; nullopt when it is absent or cannot be read.
  std::optional<std::string> get(Bucket bucket, std::string_view key) const;
  Error del(Bucket bucket, std::string_view key);
  Error delLocked(Bucket bucket, std::string_view key);
  // Walks "jobs" in key order, skipping rows that do not decode, and calls `visit` with
  // each row's key and entry until it returns false.
  using Visit = std::function<bool(std::string_view key, const JobEntry& entry)>;
  Error eachLocked(const Visit& visit) const;

  const Clock& clock_;
  // Guards conn_: the single SQLite connection, whose statements must not run
  // concurrently. Held for the whole of each operation, so it also serialises the
  // ledger's transactions (SQLite's file lock is taken once, for the process).
  mutable std::mutex mu_;
  std::unique_ptr<Connection> conn_;  // null once closed
};

}  // namespace larkspire::store
