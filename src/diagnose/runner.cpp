/*
 * Runs the checks one after another, each on a detached thread with its own limit inside the
 * overall one. A throw, an overrun or a spent overall limit becomes a failed outcome. The findings
 * are then printed as aligned text or as one JSON document, and ExitStatus maps them to 0 or 1.
 */
#include "diagnose/runner.h"

#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json_text.h"
#include "base/sync.h"
#include "base/text.h"

namespace larkspire::diagnose {

namespace {

// Catches everything, because an exception escaping a detached thread would end the whole process.
Outcome runGuarded(const Check& check, const Context& ctx) {
  try {
    return check.run(ctx);
  } catch (const std::exception& e) {
    return Fail(Str("the check stopped: ", e.what()), "report this to support");
  } catch (...) {
    return Fail("the check stopped", "report this to support");
  }
}

Outcome runOne(const Context& total, const Check& check, const Clock& clock) {
  if (total.Done()) {
    return Fail("not run: the diagnosis ran out of time",
                "look at the lines above for the checks that took long");
  }
  // One slot: a check that overran can still hand in its result and end, long after
  // nobody waits for it.
  auto result = std::make_shared<BoundedQueue<Outcome>>(1);
  // The check's limit hangs off the overall context, so it ends at whichever comes first: a check
  // allowed 10s with 3s left overall gets 3s.
  ClockLimit limit(total, clock, check.limit);
  // Captures by value, copying the check and sharing the queue, because this thread may outlive
  // runOne, the local limit and the caller's vector.
  std::thread([result, check, ctx = limit.ctx()] {
    result->TryPush(runGuarded(check, ctx));
  }).detach();
  // An answer given only once its context ended (most checks stop at once then) is the
  // limit's doing, not the check's finding.
  if (auto outcome = result->Pop(limit.ctx())) return *outcome;
  // Pop gave nothing. If the overall time ended while the check's own limit had not fired, the
  // overall limit is to blame; otherwise the check overran.
  if (total.Done() && !limit.Fired()) {
    return Fail("stopped: the diagnosis ran out of time",
                "look at the lines above for the checks that took long");
  }
  return Fail(Str("did not finish within ", FormatDuration(check.limit)),
              "look at the line above and at the network path; run diagnose again");
}

}  // namespace

std::string_view StatusWord(Status status) {
  switch (status) {
    case Status::kOk: return "ok";
    case Status::kWarn: return "warn";
    case Status::kFail: break;
  }
  // kFail and any value outside the enum both end here.
  return "fail";
}

std::vector<Finding> RunChecks(const Context& ctx, const std::vector<Check>& checks,
                               const RunOptions& options) {
  ClockLimit total(ctx, *options.clock, options.total);
  std::vector<Finding> findings;
  findings.reserve(checks.size());
  for (const Check& check : checks) {
    findings.push_back({check.name, runOne(total.ctx(), check, *options.clock)});
  }
  return findings;
}

void WriteText(std::ostream& out, const std::vector<Finding>& findings) {
  for (const Finding& f : findings) {
    // Pads "ok" to "ok  " so that names line up after the four-letter "warn" and "fail".
    std::string word(StatusWord(f.outcome.status));
    word.resize(4, ' ');
    out << word << "  " << f.name << ": " << f.outcome.detail;
    if (!f.outcome.action.empty()) out << " (what to do: " << f.outcome.action << ")";
    out << "\n";
  }
}

void WriteJSON(std::ostream& out, const std::vector<Finding>& findings) {
  auto list = nlohmann::ordered_json::array();
  for (const Finding& f : findings) {
    list.push_back({{"name", f.name},
                    {"status", StatusWord(f.outcome.status)},
                    {"detail", f.outcome.detail},
                    {"action", f.outcome.action}});
  }
  // Uses ExitStatus so that the JSON's "ok" and the process's exit code always agree.
  nlohmann::ordered_json doc = {{"ok", ExitStatus(findings) == 0}, {"checks", std::move(list)}};
  out << JSONText(doc, 2) << "\n";
}

int ExitStatus(const std::vector<Finding>& findings) {
  for (const Finding& f : findings) {
    if (f.outcome.status == Status::kFail) return 1;
  }
  return 0;
}

}  // namespace larkspire::diagnose
