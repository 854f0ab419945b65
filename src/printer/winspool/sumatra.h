// PDF printing through SumatraPDF, an outside viewer that renders the document and hands
// it to the spooler itself: the translation of a job's options into its print-settings
// text (with a warning for each option it cannot honour), and the runner that starts it
// as a child process with a time limit, once the program passed its trust check (it runs
// as LocalSystem). Platform-neutral: the child-process facility quotes the command line
// the way Windows programs split it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "protocol/messages.h"

namespace larkspire::printer::winspool {

inline constexpr Duration kSumatraTimeout = std::chrono::seconds(120);
// How long its output is still read once it has ended or was ended.
inline constexpr Duration kSumatraOutputGrace = std::chrono::seconds(5);
// Behind the subject of every warning about an option SumatraPDF cannot honour.
inline constexpr char kIgnoredSuffix[] =
    " is not supported by the Windows PDF engine and was ignored";

struct SumatraPrintSettings {
  std::string Text;                   // the items joined by ","; empty when none
  std::vector<std::string> Warnings;  // in the order the options are looked at
};

// The print-settings text for the options, and why the options it leaves out were left
// out. A paper named like one of `custom` is never sent: SumatraPDF knows only the sizes
// of its own paper words.
SumatraPrintSettings SumatraSettings(const std::vector<protocol::CustomPaper>& custom,
                                     const protocol::JobOptions& options);

// True when the text is a comma-separated list of page ranges "N" or "N-M" (ASCII digits,
// N at least 1, M at least N).
bool ascending(std::string_view ranges);

// Runs the PDF printing program for one document.
class PDFRunner {
 public:
  virtual ~PDFRunner() = default;
  // Prints the PDF at `path` on the printer with the print-settings text (may be empty).
  virtual Error Print(const Context& ctx, const std::string& printer, const std::string& settings,
                      const std::string& path) = 0;
};

class SumatraRunner : public PDFRunner {
 public:
  struct Options {
    std::string Exe;      // the program; empty when its place is unknown
    std::string AppData;  // its settings folder ("-appdata"); empty: its own default
    // Success when nobody but the system's administrators can change the program at the
    // path (and the folders above it); run before every start. Without one, the program
    // is never started.
    std::function<Error(const std::string& program)> CheckProgram;
    Duration Timeout = kSumatraTimeout;
    const Clock* Time = &Clock::Real();  // measures Timeout
  };

  explicit SumatraRunner(Options options);

  // One run, silent, waited for; nothing it started outlives the call. A run that ends
  // because ctx ended is a failed run, the time limit is reported as such.
  Error Print(const Context& ctx, const std::string& printer, const std::string& settings,
              const std::string& path) override;

 private:
  const Options opts_;
};

}  // namespace larkspire::printer::winspool
