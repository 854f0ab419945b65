// The Linux print backend: printers, capabilities, printing and job states over CUPS
// (libcups and IPP). The server is libcups' usual choice (CUPS_SERVER, client.conf).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "printer/backend.h"
#include "printer/cups/bus_notify.h"
#include "printer/cups/notify.h"
#include "printer/cups/queues.h"

namespace larkspire::printer::cups {

inline constexpr Duration kDefaultPollEvery = std::chrono::seconds(10);
inline constexpr Duration kCapsMaxAge = std::chrono::minutes(10);

// The state word and detail of a printer from its IPP printer-state (3 idle, 4 processing,
// 5 stopped; anything else unknown), its printer-state-reasons and whether it accepts jobs.
std::pair<std::string, std::string> MapPrinterState(int ipp_state,
                                                    const std::vector<std::string>& reasons,
                                                    bool accepting);

// A job's state word from its IPP job-state; message is job-state-message, or else the
// job-state-reasons. Completed jobs carry no message.
printer::JobStatus MapJobState(int ipp_state, const std::string& message,
                               const std::vector<std::string>& reasons);

class CupsBackend : public Backend {
 public:
  explicit CupsBackend(const Clock& clock = Clock::Real());
  // Ends the watches still running and waits for their threads.
  ~CupsBackend() override;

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

  // Interval of the printer watch while change notifications are unavailable; zero or
  // negative means kDefaultPollEvery. Set before Watch.
  Duration PollEvery = kDefaultPollEvery;
  // Makes each watch's change notifier: cupsd's signals on the system bus, else a printer
  // subscription at the server, pulled. Empty: the watch only polls. Set before Watch.
  NotifierFactory Notifications = [] {
    return FirstOf({[] { return NewBusNotifier(); }, [] { return NewSubscriptionNotifier(); }});
  };

 private:
  struct CachedCaps {
    protocol::Capabilities Caps;
    SteadyTime Read;
    int Config = 0;  // the queue's printer-config-change-time when read
  };
  // Capabilities through the cache, read again when older than kCapsMaxAge or when the
  // queue's configuration time (if known) moved; a failed read gives empty capabilities
  // (not cached).
  protocol::Capabilities cachedCaps(const std::string& name,
                                    std::optional<int> config_changed = std::nullopt);
  // The server's queues; refreshes names_.
  Result<std::vector<Queue>> queues();
  // Nil when the name is a CUPS queue (looked up afresh when not seen before).
  Error local(const std::string& name);
  void watch(Context ctx, ChangeStream stream);
  // Logs, once per printer, that its jobs print without being held.
  void notHeld(const std::string& printer, const Error& why);

  const Clock& clock_;
  std::mutex mu_;  // guards names_, caps_, unheld_ and watchers_
  std::set<std::string> names_;
  std::set<std::string> unheld_;  // printers that refused to hold a job
  std::map<std::string, CachedCaps> caps_;
  struct Watcher {
    CancelFunc Cancel;
    std::jthread Thread;
  };
  std::vector<Watcher> watchers_;
};

}  // namespace larkspire::printer::cups
