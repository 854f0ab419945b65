/*
 * Keeps an in-memory spooler behind the Backend interface, with every member under one mutex. Most
 * overridden calls pass through callLocked, which counts the call and may return an error queued
 * by FailNext. Print calls append a Submission under the next job id. FindJobs, ReleaseJob,
 * CancelJob and JobStatus then read and change those submissions and the unfinished jobs from
 * AddUnfinishedJob, which arriveLocked moves into the submissions as their Arrival says.
 */
#include "test_support/fake_backend.h"

#include <algorithm>

#include "base/file.h"
#include "base/text.h"

namespace larkspire::printer {

FakeBackend::FakeBackend() = default;

void FakeBackend::SetPrinters(std::vector<Printer> printers) {
  std::lock_guard lock(mu_);
  printers_ = std::move(printers);
}

void FakeBackend::PushChange(Change change) {
  // Pushes to a copy of the list taken under the lock, so no stream's TryPush runs while mu_ is
  // held.
  std::vector<ChangeStream> streams;
  {
    std::lock_guard lock(mu_);
    streams = streams_;
  }
  for (auto& s : streams) s->TryPush(change);
}

void FakeBackend::FailNext(Op op, Error err, int times) {
  std::lock_guard lock(mu_);
  // Entries for one op queue up in order; a times of 0 or below is never counted down, so that
  // entry stays until ClearFailures.
  failures_[op].emplace_back(std::move(err), times);
}

void FakeBackend::ClearFailures() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

void FakeBackend::ScriptJob(int64_t job_id, std::vector<printer::JobStatus> answers) {
  std::lock_guard lock(mu_);
  // Replaces any earlier script for the id; an empty list makes JobStatus answer as if none were
  // set.
  scripts_[job_id] = std::deque<printer::JobStatus>(answers.begin(), answers.end());
}

void FakeBackend::SetNextJobID(int64_t id) {
  std::lock_guard lock(mu_);
  next_job_ = id;
}

std::vector<FakeBackend::Submission> FakeBackend::Submissions() const {
  std::lock_guard lock(mu_);
  return submissions_;
}

int64_t FakeBackend::AddUnfinishedJob(const std::string& printer, const std::string& job_name,
                                      Arrival arrival) {
  std::lock_guard lock(mu_);
  // Shares the counter with print calls, so unfinished and submitted ids never collide.
  const int64_t id = next_job_++;
  unfinished_.push_back({{{printer, job_name, {}, {}}, "", "", id}, arrival});
  return id;
}

std::vector<FakeBackend::Unfinished>::iterator FakeBackend::unfinishedLocked(int64_t job_id) {
  return std::find_if(unfinished_.begin(), unfinished_.end(),
                      [&](const Unfinished& u) { return u.Job.JobID == job_id; });
}

void FakeBackend::arriveLocked(int64_t job_id) {
  auto it = unfinishedLocked(job_id);
  if (it == unfinished_.end()) return;
  submissions_.push_back(it->Job);
  unfinished_.erase(it);
}

std::vector<int64_t> FakeBackend::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

int FakeBackend::Calls(Op op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

Error FakeBackend::callLocked(Op op) {
  ++calls_[op];
  auto& queue = failures_[op];
  if (queue.empty()) return {};
  auto& [err, times] = queue.front();
  // Every call is counted even when it then fails, and the error is copied out. An entry with
  // times 3 answers the same error on three calls running before it is dropped.
  Error out = err;
  if (times > 0 && --times == 0) queue.pop_front();
  return out;
}

void FakeBackend::RefuseHold(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_hold_ = refuse;
}

void FakeBackend::SetPDFProgram(std::string program) {
  std::lock_guard lock(mu_);
  pdf_program_ = std::move(program);
}

std::vector<int64_t> FakeBackend::Released() const {
  std::lock_guard lock(mu_);
  return released_;
}

int FakeBackend::Prints(const std::string& job_name) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(
      std::count_if(submissions_.begin(), submissions_.end(), [&](const Submission& s) {
        return s.Request.JobName == job_name && !s.Held && !s.Cancelled;
      }));
}

std::vector<FakeBackend::Submission>::iterator FakeBackend::submissionLocked(int64_t job_id) {
  return std::find_if(submissions_.begin(), submissions_.end(),
                      [&](const Submission& s) { return s.JobID == job_id; });
}

Result<protocol::Capabilities> FakeBackend::Capabilities(const Context&, const std::string& name) {
  std::lock_guard lock(mu_);
  if (Error err = callLocked(Op::kCapabilities)) return err;
  for (const auto& p : printers_) {
    if (p.OSName == name) return p.Capabilities;
  }
  return Error::New("printer " + Quote(name) + " not found");
}

Result<printer::JobStatus> FakeBackend::JobStatus(const Context&, int64_t job_id) {
  std::lock_guard lock(mu_);
  if (Error err = callLocked(Op::kJobStatus)) return err;
  if (auto held = submissionLocked(job_id); held != submissions_.end()) {
    if (held->Cancelled) return printer::JobStatus{kJobAborted, "canceled"};
    if (held->Held) return printer::JobStatus{kJobPending, "held"};
  }
  auto it = scripts_.find(job_id);
  // Ids below 1 and jobs with no script or an empty one report completed, unless a cancelled
  // unfinished job has that id.
  if (job_id < 1 || it == scripts_.end() || it->second.empty()) {
    auto u = unfinishedLocked(job_id);
    if (u != unfinished_.end() && u->Cancelled) return printer::JobStatus{kJobAborted, "canceled"};
    return printer::JobStatus{kJobCompleted, ""};
  }
  printer::JobStatus answer = it->second.front();
  // The last answer is never popped: a script of three answers gives them in order, then the third
  // on every later call.
  if (it->second.size() > 1) it->second.pop_front();
  return answer;
}

Result<std::vector<Printer>> FakeBackend::List(const Context&) {
  std::lock_guard lock(mu_);
  if (Error err = callLocked(Op::kList)) return err;
  return printers_;
}

Result<int64_t> FakeBackend::print(const PrintRequest& req, std::string kind, std::string data,
                                   std::string file) {
  std::lock_guard lock(mu_);
  if (Error err = callLocked(kind == "pdf" ? Op::kPrintPDF : Op::kPrintRaw)) return err;
  const int64_t id = next_job_++;
  const bool by_program = kind == "pdf" && !pdf_program_.empty();
  // A hold is granted only when holds are not refused and the job is not a PDF spooled by a PDF
  // program. So with SetPDFProgram set, a PDF asking for a hold counts as printing at once.
  const bool held = req.Hold && !refuse_hold_ && !by_program;
  submissions_.push_back({req, std::move(kind), std::move(data), id, std::move(file), held});
  return id;
}

Result<int64_t> FakeBackend::PrintPDF(const Context&, const PrintRequest& req,
                                      const std::string& path) {
  auto data = ReadFile(U8Path(path));
  // An unreadable PDF still becomes a submission with empty data, whereas PrintRaw returns the
  // read error before the call is even counted.
  return print(req, "pdf", data ? *data : std::string(), PathString(U8Path(path).filename()));
}

Result<int64_t> FakeBackend::PrintRaw(const Context&, const PrintRequest& req,
                                      const std::string& path) {
  auto data = ReadFile(U8Path(path));
  if (!data) return data.error();
  return print(req, "raw", std::move(*data));
}

Result<std::vector<SpoolJob>> FakeBackend::FindJobs(const Context&, const std::string& printer,
                                                    const std::string& job_name) {
  std::lock_guard lock(mu_);
  if (Error err = callLocked(Op::kFindJobs)) return err;
  auto named = [&](const Submission& s) {
    return s.Request.Printer == printer && s.Request.JobName == job_name;
  };
  std::vector<SpoolJob> found;
  std::vector<int64_t> arriving;
  for (const Submission& s : submissions_) {
    if (named(s)) found.push_back({s.JobID, true, s.Held});
  }
  for (const Unfinished& u : unfinished_) {
    if (!named(u.Job)) continue;
    found.push_back({u.Job.JobID, false});
    // A kAfterListing job still shows as unfinished in this listing and completes only afterwards;
    // ids are gathered first because arriveLocked erases from unfinished_.
    if (u.How == Arrival::kAfterListing && !u.Cancelled) arriving.push_back(u.Job.JobID);
  }
  for (int64_t id : arriving) arriveLocked(id);
  std::sort(found.begin(), found.end());
  return found;
}

Error FakeBackend::ReleaseJob(const Context&, const std::string&, int64_t job_id) {
  std::lock_guard lock(mu_);
  if (Error err = callLocked(Op::kReleaseJob)) return err;
  released_.push_back(job_id);
  // Every id is recorded, known or not; only a matching submission has its hold cleared.
  if (auto it = submissionLocked(job_id); it != submissions_.end()) it->Held = false;
  return {};
}

std::string FakeBackend::PDFProgram() const {
  std::lock_guard lock(mu_);
  return pdf_program_;
}

Result<std::vector<SpoolJob>> FakeBackend::FindProgramJobs(const Context&,
                                                           const std::string& printer,
                                                           const std::string& file_prefix) {
  std::lock_guard lock(mu_);
  if (Error err = callLocked(Op::kFindProgramJobs)) return err;
  std::vector<SpoolJob> found;
  for (const Submission& s : submissions_) {
    // Matches PDF submissions by file-name prefix whatever their hold state, and reports each as
    // not held.
    if (s.Kind == "pdf" && s.Request.Printer == printer && s.File.starts_with(file_prefix)) {
      found.push_back({s.JobID, true, false});
    }
  }
  return found;
}

Error FakeBackend::CancelJob(const Context&, const std::string&, int64_t job_id) {
  std::lock_guard lock(mu_);
  if (Error err = callLocked(Op::kCancelJob)) return err;
  cancelled_.push_back(job_id);
  // Only a still-held submission can be cancelled here; a released or never-held one is not among
  // the unfinished jobs, so it falls through to ErrJobEnded.
  if (auto held = submissionLocked(job_id); held != submissions_.end() && held->Held) {
    held->Held = false;
    held->Cancelled = true;
    return {};
  }
  auto it = unfinishedLocked(job_id);
  // A complete job is taken to have printed by now.
  if (it == unfinished_.end() || it->Cancelled) return ErrJobEnded();
  // A kAtCancel job completes just before the cancel reaches it, so the cancel finds it ended;
  // jobs with other arrival modes are marked cancelled and then report aborted.
  if (it->How == Arrival::kAtCancel) {
    arriveLocked(job_id);
    return ErrJobEnded();
  }
  it->Cancelled = true;
  return {};
}

Result<std::pair<std::string, std::string>> FakeBackend::State(const Context&,
                                                               const std::string& name) {
  std::lock_guard lock(mu_);
  if (Error err = callLocked(Op::kState)) return err;
  for (const auto& p : printers_) {
    if (p.OSName == name) return std::make_pair(p.State, p.StateDetail);
  }
  // An unknown printer answers the state "unknown" rather than an error.
  return std::make_pair(std::string("unknown"), std::string());
}

ChangeStream FakeBackend::Watch(const Context& ctx) {
  auto stream = closingStream(ctx, 64);
  std::lock_guard lock(mu_);
  // Registered so that every later PushChange reaches this stream.
  streams_.push_back(stream);
  return stream;
}

}  // namespace larkspire::printer
