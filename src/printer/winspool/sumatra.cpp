/*
 * Translates job options into SumatraPDF's print-settings text and runs the program.
 * SumatraSettings looks at each option in a fixed order, adding an item or a warning, and joins
 * the items with commas; ascending, built on pageNumber and lessThan, decides whether a cleaned
 * page list may be sent. SumatraRunner::Print refuses to start without a program path and a
 * passing trust check, creates the settings folder, builds the arguments and waits under a time
 * limit.
 */
#include "printer/winspool/sumatra.h"

#include <algorithm>
#include <map>
#include <optional>

#include "base/file.h"
#include "base/process.h"
#include "base/text.h"

namespace larkspire::printer::winspool {
namespace {

// More copies than this are sent as this many: 1500 gives "999x".
constexpr int kMaxCopies = 999;

const std::map<std::string, std::string, std::less<>> kDuplexWords = {
    {"long-edge", "duplexlong"},
    {"short-edge", "duplexshort"},
    {"one-sided", "simplex"},
};

// SumatraPDF's paper words, by the lower-cased option value.
const std::map<std::string, std::string, std::less<>> kPaperWords = {
    {"a2", "A2"},       {"a3", "A3"},           {"a4", "A4"},
    {"a5", "A5"},       {"a6", "A6"},           {"letter", "letter"},
    {"legal", "legal"}, {"tabloid", "tabloid"}, {"statement", "statement"},
};

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A page number of any length without its leading zeros; nullopt when it is not a number
// of at least 1.
std::optional<std::string_view> pageNumber(std::string_view s) {
  if (!allDigits(s)) return std::nullopt;
  // For all zeros find_first_not_of gives npos; min clamps it so "000" becomes empty and is
  // rejected next.
  s.remove_prefix(std::min(s.find_first_not_of('0'), s.size()));
  if (s.empty()) return std::nullopt;
  return s;
}

// Compares digit strings without leading zeros by length first, so "10" is greater than "9" at any
// length, without parsing or overflow.
bool lessThan(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// "1-3, 7" as "1-3,7", and "-5" as "1-5".
std::string cleanPages(std::string_view pages) {
  std::string out;
  std::copy_if(pages.begin(), pages.end(), std::back_inserter(out),
               [](char c) { return c != ' '; });
  // Example: " -5, 8" becomes "-5,8" and then "1-5,8". An open end such as "3-" is left as it is
  // and then fails ascending.
  if (out.starts_with('-')) out.insert(0, "1");
  return out;
}

std::string ignored(std::string_view subject) { return Str(subject, kIgnoredSuffix); }

}  // namespace

// Order is checked only within a range: "5,1-3" passes. An empty piece, as in "1,,2" or a trailing
// comma, fails.
bool ascending(std::string_view ranges) {
  while (true) {
    const size_t comma = ranges.find(',');
    const std::string_view range = ranges.substr(0, comma);
    const size_t dash = range.find('-');
    auto first = pageNumber(range.substr(0, dash));
    if (!first) return false;
    if (dash != std::string_view::npos) {
      auto last = pageNumber(range.substr(dash + 1));
      if (!last || lessThan(*last, *first)) return false;
    }
    if (comma == std::string_view::npos) return true;
    ranges.remove_prefix(comma + 1);
  }
}

SumatraPrintSettings SumatraSettings(const std::vector<protocol::CustomPaper>& custom,
                                     const protocol::JobOptions& o) {
  std::vector<std::string> items;
  SumatraPrintSettings out;
  auto warn = [&](std::string_view subject) { out.Warnings.push_back(ignored(subject)); };

  if (o.Pages) {
    // Page text made only of spaces adds nothing and warns nothing.
    if (std::string pages = cleanPages(*o.Pages); !pages.empty()) {
      if (ascending(pages)) {
        items.push_back(std::move(pages));
      } else {
        // The warning quotes the text as given, not the cleaned one.
        warn("pages " + *o.Pages);
      }
    }
  }
  if (o.Copies && *o.Copies > 1) items.push_back(Str(std::min(*o.Copies, kMaxCopies), "x"));
  if (o.FitToPage) items.push_back(*o.FitToPage ? "fit" : "noscale");
  if (o.Rotate) {
    // 90 and 270 both give landscape; 0 and any other angle but 180 add nothing and warn nothing.
    if (*o.Rotate == 90 || *o.Rotate == 270) items.push_back("landscape");
    if (*o.Rotate == 180) warn("rotate 180");
  }
  if (o.Color) items.push_back(*o.Color ? "color" : "monochrome");
  if (o.Duplex) {
    if (auto it = kDuplexWords.find(*o.Duplex); it != kDuplexWords.end()) {
      items.push_back(it->second);
    } else {
      warn("duplex " + *o.Duplex);
    }
  }
  if (o.Paper && !o.Paper->empty()) {
    // Custom papers are matched exactly and before the built-in table, which is matched
    // lower-cased, so a custom paper named "A4" is warned about and not sent.
    const bool is_custom =
        std::any_of(custom.begin(), custom.end(),
                    [&](const protocol::CustomPaper& p) { return p.Name == *o.Paper; });
    if (is_custom) {
      warn("custom paper " + *o.Paper);
    } else if (auto it = kPaperWords.find(ToLower(*o.Paper)); it != kPaperWords.end()) {
      items.push_back("paper=" + it->second);
    } else {
      warn("paper " + *o.Paper);
    }
  }
  if (o.Bin && !o.Bin->empty()) {
    // A comma would split the item inside the comma-joined text.
    if (o.Bin->find(',') != std::string::npos) {
      warn("bin name with a comma (" + *o.Bin + ")");
    } else if (allDigits(*o.Bin)) {
      warn("numeric bin name (" + *o.Bin + "), which SumatraPDF reads as a tray index,");
    } else {
      items.push_back("bin=" + *o.Bin);
    }
  }
  if (o.Dpi && !o.Dpi->empty()) warn("dpi");
  if (o.Media && !o.Media->empty()) warn("media");
  if (o.Nup && *o.Nup > 1) warn("nup");
  if (o.Collate) warn("collate");

  // Example: pages "1-3", two copies and fit-to-page give "1-3,2x,fit".
  for (const std::string& item : items) out.Text += (out.Text.empty() ? "" : ",") + item;
  return out;
}

SumatraRunner::SumatraRunner(Options options) : opts_(std::move(options)) {}

Error SumatraRunner::Print(const Context& ctx, const std::string& printer,
                           const std::string& settings, const std::string& path) {
  if (opts_.Exe.empty()) return Error::New("SumatraPDF.exe location unknown");
  // A missing check counts as a failed one, so the program is never started unchecked.
  Error untrusted = opts_.CheckProgram ? opts_.CheckProgram(opts_.Exe)
                                       : Error::New("no trust check for " + opts_.Exe);
  if (untrusted) return untrusted.WrapAs("SumatraPDF.exe is not trusted: " + untrusted.message());
  if (!opts_.AppData.empty()) {
    std::error_code ec;
    fs::create_directories(U8Path(opts_.AppData), ec);
    if (ec) return FileError("mkdir " + opts_.AppData, ec).Wrap("SumatraPDF settings dir");
  }

  std::vector<std::string> argv = {opts_.Exe, "-print-to", printer};
  if (!settings.empty()) argv.insert(argv.end(), {"-print-settings", settings});
  argv.push_back("-silent");
  if (!opts_.AppData.empty()) argv.insert(argv.end(), {"-appdata", opts_.AppData});
  argv.push_back(path);

  // The limit runs on the injected clock; the facility ends the child's whole tree when
  // the limit or ctx ends the wait.
  ClockLimit limit(ctx, *opts_.Time, opts_.Timeout);
  std::string partial;  // what a run that did not end on its own wrote
  Result<ProcessResult> run = [&]() -> Result<ProcessResult> {
    auto proc = Process::Start({.argv = std::move(argv), .output_grace = kSumatraOutputGrace});
    if (!proc) return proc.error();
    auto result = proc->Wait(limit.ctx());
    // Only a failed wait keeps the partial output, which the failure message quotes.
    if (!result) partial = proc->PartialOutput();
    return result;
  }();
  const bool succeeded = run && run->exit_code == 0;
  // The limit counts only for a run that did not succeed, so exit status 0 wins even if the limit
  // has fired.
  if (!succeeded && limit.Fired()) {
    return errors::DeadlineExceeded().WrapAs("SumatraPDF timed out after " +
                                             FormatDuration(opts_.Timeout));
  }
  if (succeeded) return {};
  // Example: exit status 1 gives "SumatraPDF failed: exit status 1: " followed by the trimmed
  // output.
  Error failure = run ? Error::New(Str("exit status ", run->exit_code)) : run.error();
  const std::string output(TrimSpace(run ? run->output : partial));
  return failure.WrapAs(Str("SumatraPDF failed: ", failure.message(), ": ", output));
}

}  // namespace larkspire::printer::winspool
