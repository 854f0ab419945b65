// The print backend contract: the agent's only door to the operating system's printing.
// The agent core lists and watches printers through it; the job runner prints documents
// and follows spooler jobs through it.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "protocol/messages.h"

namespace larkspire::printer {

// One printer as the backend reports it.
struct Printer {
  std::string OSName;  // the key by which every other part names the printer
  std::string Description;
  bool IsDefault = false;
  std::string State;        // "online", "offline" or "unknown"
  std::string StateDetail;  // comma-separated reasons, possibly empty
  protocol::Capabilities Capabilities;
  bool operator==(const Printer&) const = default;
};

// What a print operation needs besides the document.
struct PrintRequest {
  std::string Printer;
  std::string JobName;
  protocol::JobOptions Options;
  std::vector<protocol::CustomPaper> CustomPapers;
  // Creates the spooler job held: it does not print until ReleaseJob. A spooler or queue
  // that will not hold a job prints it at once (the backend logs that once per printer),
  // and a PDF the PDF program spools itself (PDFProgram) is never held.
  bool Hold = false;
};

// The state of one spooler job.
struct JobStatus {
  std::string State;  // "pending", "processing", "completed" or "aborted"
  std::string Message;
  bool operator==(const JobStatus&) const = default;
};

// A spooler job found again by the name the agent gave it.
struct SpoolJob {
  int64_t ID = 0;
  // False while the spooler does not hold the whole document: its sender stopped
  // half-way and it can never print, or the spooler is still reading what the sender
  // wrote. A job cancelled before its document came in stays false.
  bool Complete = true;
  // True while the spooler holds the job back from printing until it is released.
  bool Held = false;
  auto operator<=>(const SpoolJob&) const = default;  // by ID first
};

inline constexpr char kJobPending[] = "pending";
inline constexpr char kJobProcessing[] = "processing";
inline constexpr char kJobCompleted[] = "completed";
inline constexpr char kJobAborted[] = "aborted";

// CancelJob's answer for a job that had already ended.
const Error& ErrJobEnded();

// One batch of printer changes from Watch.
struct Change {
  std::vector<Printer> Printers;     // appeared or changed, each complete
  std::vector<std::string> Removed;  // names, ascending byte order
  bool operator==(const Change&) const = default;
};

using ChangeStream = std::shared_ptr<BoundedQueue<Change>>;

class Backend {
 public:
  virtual ~Backend() = default;

  // One printer's capabilities.
  virtual Result<protocol::Capabilities> Capabilities(const Context& ctx,
                                                      const std::string& printer) = 0;
  // The state of a spooler job; an error means "could not tell this time".
  virtual Result<printer::JobStatus> JobStatus(const Context& ctx, int64_t job_id) = 0;
  // Every printer the agent can print to, in the system's order.
  virtual Result<std::vector<Printer>> List(const Context& ctx) = 0;
  // Prints the PDF file; returns the spooler job id (0: printed and already gone).
  virtual Result<int64_t> PrintPDF(const Context& ctx, const PrintRequest& req,
                                   const std::string& path) = 0;
  // Sends the bytes of the file unchanged as one spooler document, read in pieces so that
  // memory does not grow with the document; returns its job id.
  virtual Result<int64_t> PrintRaw(const Context& ctx, const PrintRequest& req,
                                   const std::string& path) = 0;
  // The spooler jobs on the printer that prints named job_name created, oldest first,
  // finished ones included for as long as the spooler keeps them.
  virtual Result<std::vector<SpoolJob>> FindJobs(const Context& ctx, const std::string& printer,
                                                 const std::string& job_name) = 0;
  // Lets a held job print. A job that is not held (released already, never held, or
  // ended) is not an error; an error means the spooler could not be told, and the caller
  // asks again.
  virtual Error ReleaseJob(const Context& ctx, const std::string& printer, int64_t job_id) = 0;
  // The program that spools PDF documents itself, such as "SumatraPDF"; empty when the
  // backend spools them (and can hold them) like raw documents. Such a program's job
  // cannot be held and carries the document file's name, not the request's JobName.
  virtual std::string PDFProgram() const = 0;
  // The jobs on the printer that PDFProgram spooled from files whose names begin with
  // file_prefix, oldest first; none where PDFProgram is empty.
  virtual Result<std::vector<SpoolJob>> FindProgramJobs(const Context& ctx,
                                                        const std::string& printer,
                                                        const std::string& file_prefix) = 0;
  // Cancels one spooler job. One that has already ended (printed, cancelled or aborted)
  // is left as it is and answers ErrJobEnded: the caller cannot tell from the refusal
  // whether it printed, and must ask JobStatus.
  virtual Error CancelJob(const Context& ctx, const std::string& printer, int64_t job_id) = 0;
  // One printer's state word and detail.
  virtual Result<std::pair<std::string, std::string>> State(const Context& ctx,
                                                            const std::string& printer) = 0;
  // Returns at once a stream with one Change per listing in which something changed
  // (listings follow the spooler's change notifications, or a timer where it has none); the
  // stream is closed when ctx ends.
  virtual ChangeStream Watch(const Context& ctx) = 0;
};

}  // namespace larkspire::printer
