// The job runner: turns each dispatched job into printed paper and reports how it went.
// It claims the job in the ledger, downloads and verifies the document, submits it once
// per requested copy, follows the spooler jobs to their end, records cancellations, and at
// start-up recovers what an earlier run left unfinished. Every state change goes to the
// ledger first, then to the log, then to the service, so a report that cannot be sent now
// is replayed by the next hello.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "netx/http.h"
#include "printer/backend.h"
#include "protocol/endpoints.h"
#include "protocol/messages.h"
#include "store/store.h"

namespace larkspire::jobs {

// Where the runner's reports go. Both calls must return at once; an error means the frame
// was not queued (the ledger row lets the next hello carry it).
class Sender {
 public:
  virtual ~Sender() = default;
  virtual Error SendAck(const protocol::JobAck& ack) = 0;
  virtual Error SendState(const protocol::JobState& state) = 0;
};

// A printer's custom paper sizes, by printer name.
using PaperSource = std::function<std::vector<protocol::CustomPaper>(const std::string& printer)>;

// Largest document accepted: 25 MiB, on the declared length and on the bytes read.
inline constexpr auto kMaxDocumentBytes = static_cast<int64_t>(protocol::kMaxDocumentBytes);
// Limit on one whole download, headers and body.
inline constexpr Duration kDownloadLimit = std::chrono::minutes(5);
// Spooler poll interval when Poll is not positive.
inline constexpr Duration kDefaultPoll = std::chrono::seconds(2);
// A job still pending this long after printing started ends in error.
inline constexpr Duration kWatchDeadline = std::chrono::minutes(15);
// Job messages are cut to this many bytes, at a character boundary.
inline constexpr size_t kMaxMessageBytes = 2000;
// The service's job titles are kept to this many bytes, at a character boundary: they are
// only shown, and every ledger row carries its own.
inline constexpr size_t kMaxTitleBytes = 200;

// The name a job's prints carry in the spooler, by which a restart finds them again.
inline std::string SpoolJobName(std::string_view job_id) {
  return "larkspire:" + std::string(job_id);
}

// The start of the names of a job's document files in the temporary folder; a PDF program
// names its spooler job after the file, so a restart finds that job by it too.
inline std::string TempFilePrefix(std::string_view job_id) {
  return "job-" + std::string(job_id) + "-";
}

// What a Runner works with, complete once built.
struct RunnerOptions {
  store::Store* store = nullptr;
  printer::Backend* backend = nullptr;
  Sender* sender = nullptr;
  // The shared HTTP client (proxy, trust anchors); absent: a client with the
  // environment's proxy.
  std::optional<netx::Client> http;
  std::filesystem::path tmp_dir;  // holds the downloaded documents; must exist
  PaperSource papers;             // may be empty
  Duration poll{0};               // spooler poll interval; not positive: 2 seconds
  // Poll waits, the watch deadline and the download limit run on it.
  const Clock* clock = &Clock::Real();
};

class Runner {
 public:
  explicit Runner(RunnerOptions options);
  // Joins the watch tasks started by Resume; end their context first.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Processes one dispatch to its end: claimed, downloaded, printed and watched, or
  // failed, cancelled or found to be a duplicate. When ctx ends the row keeps its state
  // for the next start to recover. Any thread, any number at once.
  void Dispatch(const Context& ctx, const protocol::JobDispatch& dispatch);

  // Records a cancellation for a job this process is working on; it takes effect when
  // the job's download ends. Other jobs are not affected.
  void Cancel(const std::string& job_id);

  // Follows a ledger row in "printing" until its spooler job ends or 15 minutes after
  // the row was written.
  void Watch(const Context& ctx, const store::JobEntry& entry);

  // Start-up recovery: removes leftover document files, drops interrupted downloads, and
  // takes up the jobs that were printing or about to print (on tasks of their own, ended
  // by ctx): a job that reached the spooler is watched, one that did not is failed.
  void Resume(const Context& ctx);

  // Blocks until every watch started by Resume has returned.
  void Wait();

 private:
  struct Claim {
    store::JobEntry entry;
    bool accepted = false;
    Error err;
  };

  Claim claim(const protocol::JobDispatch& dispatch);
  bool own(const std::string& job_id);
  void release(const std::string& job_id);
  bool takeCancel(const std::string& job_id);

  Result<std::filesystem::path> download(const Context& ctx, const protocol::JobDispatch& dispatch);
  // Submits `total` copies, one spooler job each.
  Result<std::vector<int64_t>> print(const Context& ctx, const std::filesystem::path& path,
                                     int64_t total, bool pdf, const printer::PrintRequest& request,
                                     const std::string& job_id);

  // Both answer whether the ledger took the row.
  bool set(store::JobEntry& entry, std::string_view state, std::string_view message);
  bool put(const store::JobEntry& entry);
  void logState(const store::JobEntry& entry);
  void report(const store::JobEntry& entry);
  void removeTemp(const std::string& job_id, const std::filesystem::path& path);
  static void tempNotRemoved(const std::string& job_id, const Error& err);

  // Follows the spooler jobs `ids` to their end. Those in `unreleased` are held by the
  // spooler: they are released first, and again at every poll until the spooler takes it,
  // but only once the ledger holds `entry` ("printing"): while `recorded` is false, the
  // row is written again at every poll first.
  void watch(const Context& ctx, std::vector<int64_t> ids, SystemTime start, store::JobEntry entry,
             std::vector<int64_t> unreleased, bool recorded = true);
  // Runs fn on a watch task counted by Wait, the job in flight meanwhile; does nothing
  // when the job is in flight already.
  void takeUp(const std::string& job_id, std::function<void()> fn);
  // Where a row's watch deadline counts from: when the row was written (as "printing", or
  // as "received" just before the prints went out), else now.
  SystemTime printingSince(const store::JobEntry& entry) const;
  // Settles a job left "received": released and watched when every copy reached the
  // spooler whole, otherwise failed once what it holds of the job is cancelled for certain
  // (what printed or may still print is watched, or named in the failure).
  void recoverReceived(const Context& ctx, store::JobEntry entry);
  // Settles a "received" job whose document went to a PDF program that spools it itself:
  // watched when its jobs are found by the file's name, failed as "may have printed"
  // otherwise (never as not printed: that program's job cannot be held).
  void recoverHandedOver(const Context& ctx, store::JobEntry entry);
  // Records the prints of a job as "printing" and follows them, releasing those held.
  void takeUpPrinting(const Context& ctx, store::JobEntry entry, std::vector<int64_t> ids,
                      std::vector<int64_t> held);
  // Looks at the jobs again while some are still taking in their document, for a few
  // seconds at most, marking those that got it; false when ctx ends.
  bool awaitIncoming(const Context& ctx, const store::JobEntry& entry,
                     std::vector<printer::SpoolJob>& jobs);
  // Cancels a held job or one found without its document; true only when it certainly
  // never prints.
  bool cancelForCertain(const Context& ctx, const store::JobEntry& entry, int64_t os_job);
  // Removes leftover document files of jobs not in flight.
  void sweepTemp();

  store::Store* const store_;
  printer::Backend* const backend_;
  Sender* const sender_;
  const std::optional<netx::Client> http_;
  const std::filesystem::path tmp_dir_;
  const PaperSource papers_;
  const Duration poll_;
  const Clock* const clock_;

  // Guards inflight_ and cancelled_, and makes claims and recovery decisions atomic; held
  // across ledger reads and writes, never across network or backend calls.
  std::mutex mu_;
  std::set<std::string, std::less<>> inflight_;
  std::set<std::string, std::less<>> cancelled_;

  // Guards watchers_: the watch tasks started by Resume, joined by Wait.
  std::mutex watchers_mu_;
  std::vector<std::thread> watchers_;
};

}  // namespace larkspire::jobs
