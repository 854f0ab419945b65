// A private CUPS for tests (Linux): scripts/lib/cups.sh starts cupsd with its own
// configuration and socket in a temporary folder, a raw queue "Raw" whose socket printer
// keeps each document as a file, and an IPP Everywhere queue "IPP" (the default) in front
// of an ippeveprinter. The system's cupsd is never touched.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace larkspire::testing {

class CupsServer {
 public:
  // Started once per process, before libcups is first used (CUPS_SERVER is set in this
  // process's environment); stopped at exit. Null when it cannot run here, with the
  // reason in `why_not` (tests skip with it).
  static const CupsServer* Shared(std::string* why_not);

  // A second private CUPS of the test's own, whose scheduler refuses every printer
  // subscription; CUPS_SERVER stays the shared one's. Null when it cannot run here, with
  // the reason in `why_not`.
  static std::unique_ptr<CupsServer> StartRefusingSubscriptions(std::string* why_not);

  ~CupsServer();

  const std::filesystem::path& Dir() const { return dir_; }
  // The unix socket of the private cupsd (the value of CUPS_SERVER).
  const std::string& Server() const { return server_; }
  // Where the raw queue's printer writes each document, as <n>.prn, n counting from 1.
  std::filesystem::path RawSpool() const { return dir_ / "raw-spool"; }
  // Where ippeveprinter keeps the documents of its jobs.
  std::filesystem::path IppSpool() const { return dir_ / "ipp-spool"; }
  // The ippeveprinter's own URI, for queues a test adds.
  const std::string& IppURI() const { return ipp_uri_; }
  // The private message bus that this cupsd sends its printer signals to, as the system
  // bus's address (DBUS_SYSTEM_BUS_ADDRESS, set in this process's environment too).
  const std::string& Bus() const { return bus_; }
  // Runs lpadmin against the private server with the given arguments (already quoted
  // for the shell); true on success.
  bool Lpadmin(const std::string& args) const { return Run("lpadmin " + args); }
  // Runs a CUPS command line (cupsdisable, lpadmin, ...) against the private server.
  bool Run(const std::string& command) const;

 private:
  CupsServer() = default;
  // Runs cups.sh start with the given environment assignments before it ("" for none).
  static std::unique_ptr<CupsServer> start(const std::string& env, std::string* why_not);
  std::filesystem::path dir_;
  std::string server_;
  std::string ipp_uri_;
  std::string bus_;
};

}  // namespace larkspire::testing
