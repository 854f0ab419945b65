// The diagnosis's frame: what one check finds, the runner that gives every check its own
// time limit inside one overall limit, and the two ways of printing the findings (one
// line per check for people, one JSON document for fleet tools). The checks themselves
// live in checks.h; this part knows nothing of what they look at.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace larkspire::diagnose {

enum class Status { kOk, kWarn, kFail };

// "ok", "warn", "fail".
std::string_view StatusWord(Status status);

// What a check found: its state, what it saw, and what an administrator can do about it
// (empty when nothing needs doing).
struct Outcome {
  Status status = Status::kOk;
  std::string detail;
  std::string action;
};

inline Outcome Ok(std::string detail) { return {Status::kOk, std::move(detail), {}}; }
inline Outcome Warn(std::string detail, std::string action) {
  return {Status::kWarn, std::move(detail), std::move(action)};
}
inline Outcome Fail(std::string detail, std::string action) {
  return {Status::kFail, std::move(detail), std::move(action)};
}

struct Finding {
  std::string name;
  Outcome outcome;
};

struct Check {
  std::string name;  // stable: fleet tools key on it
  Duration limit;
  // Runs on a task of its own and must end soon after ctx does; whatever it uses must
  // stay valid after the runner has given up on it.
  std::function<Outcome(const Context& ctx)> run;
};

struct RunOptions {
  Duration total = std::chrono::seconds(28);  // for every check together
  const Clock* clock = &Clock::Real();
};

// Runs the checks in order, one at a time, and returns one finding per check. A check
// still running at its limit fails with "did not finish within <limit>" and is left to
// end on its own; once the overall limit has passed, the checks not yet run fail with
// "not run". A check that throws fails with what it threw.
std::vector<Finding> RunChecks(const Context& ctx, const std::vector<Check>& checks,
                               const RunOptions& options = {});

// "<status>  <name>: <detail> (what to do: <action>)", one line per finding.
void WriteText(std::ostream& out, const std::vector<Finding>& findings);

// {"ok": <no failure>, "checks": [{"name", "status", "detail", "action"}, ...]}
void WriteJSON(std::ostream& out, const std::vector<Finding>& findings);

// 0 when no finding failed, 1 otherwise.
int ExitStatus(const std::vector<Finding>& findings);

}  // namespace larkspire::diagnose
