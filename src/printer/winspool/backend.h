// The Windows print backend: printers, states and driver capabilities from the spooler,
// a change watch that follows the spooler's change notifications, raw documents to the spooler, PDF
// documents through the PDF program (which spools them itself) and spooler job states. Every
// spooler call goes through `api` and every PDF run through `PDFRunner`; all logic here is
// platform-neutral.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/task_group.h"
#include "log/log.h"
#include "printer/backend.h"
#include "printer/notify.h"
#include "printer/winspool/api.h"
#include "printer/winspool/sumatra.h"

namespace larkspire::printer::winspool {

inline constexpr Duration kDefaultPollEvery = std::chrono::seconds(10);
inline constexpr Duration kCapsMaxAge = std::chrono::minutes(10);
inline constexpr char kRawJobName[] = "Larkspire raw job";
// The program that spools PDF documents on Windows.
inline constexpr char kPDFProgram[] = "SumatraPDF";
// Reads of a print queue after a PDF run, and the pause between them.
inline constexpr int kQueueReads = 3;
inline constexpr Duration kQueueReadPause = std::chrono::milliseconds(250);

class Backend : public printer::Backend {
 public:
  struct Options {
    std::shared_ptr<api> API;  // spooler access
    // Runs the PDF program; without one, PDF jobs fail as if its place were unknown.
    std::shared_ptr<PDFRunner> PDF;
    // Where warnings go; the process's default logger when null.
    std::shared_ptr<const log::Logger> Log;
    // Interval of the printer watch while change notifications are unavailable; zero or
    // negative means kDefaultPollEvery.
    Duration PollEvery = kDefaultPollEvery;
    // Makes each watch's change notifier; empty: the watch only polls.
    NotifierFactory Notifications;
    // Ages the capability cache, paces the watch and the queue reads after a PDF run.
    const larkspire::Clock* Time = &larkspire::Clock::Real();
  };

  explicit Backend(Options options);
  // Ends the watches still running and waits for them.
  ~Backend() override;

  Result<protocol::Capabilities> Capabilities(const Context& ctx,
                                              const std::string& printer) override;
  Result<printer::JobStatus> JobStatus(const Context& ctx, int64_t job_id) override;
  Result<std::vector<Printer>> List(const Context& ctx) override;
  Result<int64_t> PrintPDF(const Context& ctx, const PrintRequest& req,
                           const std::string& path) override;
  Result<int64_t> PrintRaw(const Context& ctx, const PrintRequest& req,
                           const std::string& path) override;
  // The queue's jobs whose document name is job_name; one still spooling was left by a
  // sender that stopped half-way.
  Result<std::vector<SpoolJob>> FindJobs(const Context& ctx, const std::string& printer,
                                         const std::string& job_name) override;
  // Resumes a job paused at its creation.
  Error ReleaseJob(const Context& ctx, const std::string& printer, int64_t job_id) override;
  std::string PDFProgram() const override;
  // The queue's jobs whose document name holds a file name beginning with file_prefix.
  Result<std::vector<SpoolJob>> FindProgramJobs(const Context& ctx, const std::string& printer,
                                                const std::string& file_prefix) override;
  Error CancelJob(const Context& ctx, const std::string& printer, int64_t job_id) override;
  Result<std::pair<std::string, std::string>> State(const Context& ctx,
                                                    const std::string& printer) override;
  ChangeStream Watch(const Context& ctx) override;

 private:
  struct cachedCaps {
    std::string key;  // port, NUL, driver, NUL, default DEVMODE
    SteadyTime at;
    protocol::Capabilities caps;
  };

  // Enumerates the printers and refreshes names_.
  Result<std::vector<rawPrinter>> enumerate();
  // A fresh enumeration searched for the exact name.
  Result<rawPrinter> find(const std::string& name);
  // Nil when the name belongs to a printer of this computer.
  Error local(const std::string& name);
  // The printer's capabilities through the cache; `fresh` reads the driver regardless.
  protocol::Capabilities capabilities(const rawPrinter& p, bool fresh);
  // The printer's queue, read up to kQueueReads times while reads fail.
  Result<std::vector<rawJob>> readQueue(const Context& ctx, const std::string& printer);
  void remember(uint32_t job, const std::string& printer);
  void settle(uint32_t job, const std::string& printer, const std::string& state);
  // The queue's jobs that `match` picks by document name, oldest first, remembered.
  Result<std::vector<SpoolJob>> findJobs(const std::string& printer,
                                         const std::function<bool(const std::string&)>& match);
  // Records a job the spooler would not pause; logs it once per printer.
  void notHeld(uint32_t job, const std::string& printer, const Error& why);
  void watch(const Context& ctx, const ChangeStream& stream);
  const log::Logger& logger() const;

  const Options opts_;
  // Guards names_, caps_, jobs_ and the unheld sets; never held across a spooler call.
  std::mutex mu_;
  std::set<std::string> names_;
  std::map<std::string, cachedCaps> caps_;
  std::map<uint32_t, std::string> jobs_;   // spooler job id to the printer whose queue holds it
  std::set<std::string> unheld_printers_;  // printers whose jobs could not be paused
  std::set<uint32_t> unheld_jobs_;         // jobs asked to be held that print as sent

  std::mutex watch_mu_;  // guards stops_
  std::vector<CancelFunc> stops_;
  TaskGroup watches_;
};

// The backend of this computer's spooler (Windows only), for the agent whose data
// directory is data_dir and whose executable is in exe_dir (empty: unknown).
Result<std::unique_ptr<printer::Backend>> NewBackend(const std::string& data_dir,
                                                     const std::string& exe_dir);

// The change notifications of this computer's print server (Windows only).
std::unique_ptr<ChangeNotifier> NewSpoolerNotifier();

// A backend of this computer's spooler that prints no PDF and touches no file: for looking
// at the printers beside a running agent, whose SumatraPDF settings it leaves alone.
std::unique_ptr<printer::Backend> NewListingBackend();

}  // namespace larkspire::printer::winspool
