// An in-memory backend for tests: printers set by hand, changes pushed on demand, job
// status scripts, recorded print calls, and failures injected per operation.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "printer/backend.h"
#include "test_support/stream_closer.h"

namespace larkspire::printer {

class FakeBackend : public Backend, private StreamCloser {
 public:
  // A print call as the backend received it.
  struct Submission {
    PrintRequest Request;
    std::string Kind;  // "pdf" or "raw"
    std::string Data;  // raw bytes, or the PDF file's contents when it could be read
    int64_t JobID = 0;
    std::string File;        // the PDF file's name, without its folder
    bool Held = false;       // created held and not yet released
    bool Cancelled = false;  // cancelled while held: it never prints
  };

  enum class Op {
    kCapabilities,
    kJobStatus,
    kList,
    kPrintPDF,
    kPrintRaw,
    kState,
    kFindJobs,
    kCancelJob,
    kReleaseJob,
    kFindProgramJobs
  };

  FakeBackend();

  void SetPrinters(std::vector<Printer> printers);
  // Queues a change for every current and future Watch stream.
  void PushChange(Change change);
  // The next calls of `op` fail with `err`, `times` times (-1: until cleared).
  void FailNext(Op op, Error err, int times = 1);
  void ClearFailures();
  // Job status answers for a job id, given in order; the last one repeats. Jobs without a
  // script answer "completed".
  void ScriptJob(int64_t job_id, std::vector<printer::JobStatus> answers);
  // The id the next print call returns (then counting up from it).
  void SetNextJobID(int64_t id);
  std::vector<Submission> Submissions() const;
  // How a job left without its document goes on.
  enum class Arrival {
    kNever,         // its sender stopped half-way
    kAfterListing,  // the spooler was still reading it: complete from the next listing on
    kAtCancel,      // complete just before a cancel reaches it, which then finds it ended
  };
  // Puts a job in the spooler as if a print had been cut off before its document was
  // in; returns its id. Cancelled, it answers "aborted"; cancelling a job that has ended
  // answers ErrJobEnded.
  int64_t AddUnfinishedJob(const std::string& printer, const std::string& job_name,
                           Arrival arrival = Arrival::kNever);
  // Print calls that ask for a hold get it unless this is set (a queue that cannot hold).
  void RefuseHold(bool refuse);
  // The program that spools PDF documents itself (empty: none, PDF jobs are held too).
  void SetPDFProgram(std::string program);
  // Ids passed to ReleaseJob, in order.
  std::vector<int64_t> Released() const;
  // How many of the jobs named job_name print: complete, not held, not cancelled.
  int Prints(const std::string& job_name) const;
  // Ids passed to CancelJob, in order.
  std::vector<int64_t> Cancelled() const;
  int Calls(Op op) const;

  Result<protocol::Capabilities> Capabilities(const Context& ctx,
                                              const std::string& printer) override;
  Result<printer::JobStatus> JobStatus(const Context& ctx, int64_t job_id) override;
  Result<std::vector<Printer>> List(const Context& ctx) override;
  Result<int64_t> PrintPDF(const Context& ctx, const PrintRequest& req,
                           const std::string& path) override;
  Result<int64_t> PrintRaw(const Context& ctx, const PrintRequest& req,
                           const std::string& path) override;
  Result<std::vector<SpoolJob>> FindJobs(const Context& ctx, const std::string& printer,
                                         const std::string& job_name) override;
  Error ReleaseJob(const Context& ctx, const std::string& printer, int64_t job_id) override;
  std::string PDFProgram() const override;
  Result<std::vector<SpoolJob>> FindProgramJobs(const Context& ctx, const std::string& printer,
                                                const std::string& file_prefix) override;
  Error CancelJob(const Context& ctx, const std::string& printer, int64_t job_id) override;
  Result<std::pair<std::string, std::string>> State(const Context& ctx,
                                                    const std::string& printer) override;
  ChangeStream Watch(const Context& ctx) override;

 private:
  // Counts the call and returns the injected failure, if any. Caller holds mu_.
  Error callLocked(Op op);
  Result<int64_t> print(const PrintRequest& req, std::string kind, std::string data,
                        std::string file = {});
  std::vector<Submission>::iterator submissionLocked(int64_t job_id);

  struct Unfinished {
    Submission Job;
    Arrival How = Arrival::kNever;
    bool Cancelled = false;
  };
  // The rest take mu_ held by the caller.
  std::vector<Unfinished>::iterator unfinishedLocked(int64_t job_id);
  // Moves an unfinished job to the complete ones.
  void arriveLocked(int64_t job_id);

  mutable std::mutex mu_;  // guards everything below
  std::vector<Printer> printers_;
  std::map<Op, std::deque<std::pair<Error, int>>> failures_;
  std::map<Op, int> calls_;
  std::map<int64_t, std::deque<printer::JobStatus>> scripts_;
  std::vector<Submission> submissions_;
  std::vector<Unfinished> unfinished_;  // jobs without their document
  std::vector<int64_t> cancelled_;
  std::vector<int64_t> released_;
  bool refuse_hold_ = false;
  std::string pdf_program_;
  std::vector<ChangeStream> streams_;
  int64_t next_job_ = 1;
};

}  // namespace larkspire::printer
