// What of the agent's log goes to the system's event log, for administrators who read
// that rather than files: start and stop, a connection to the service that stays down
// (once, and once again when it is back), failed print jobs, and updates installed or
// rolled back. Records are picked by message and level; the event's text is a sentence
// followed by the record's attributes, one "key: value" line each.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "eventlog/writer.h"
#include "log/log.h"

namespace larkspire::eventlog {

// Event ids (all within the range EventCreate.exe has messages for).
inline constexpr uint16_t kAgentStarted = 1;
inline constexpr uint16_t kAgentStopped = 2;
inline constexpr uint16_t kStartFailed = 3;
inline constexpr uint16_t kConnectionDown = 10;
inline constexpr uint16_t kConnectionBack = 11;
inline constexpr uint16_t kJobFailed = 20;
inline constexpr uint16_t kUpdateInstalled = 30;
inline constexpr uint16_t kUpdateRolledBack = 31;

// A connection that has failed for this long is worth an administrator's attention.
inline constexpr Duration kConnectionDownAfter = std::chrono::minutes(5);

// The longest event text in UTF-16 code units, far below the 31,839 characters of an
// insertion string: job messages and error chains stay whole, a runaway text does not.
inline constexpr size_t kMaxTextUnits = 4000;

// The log records that stand for an event (the socket's two are the outage's edges).
inline constexpr std::string_view kMsgStarting = "agent starting";
inline constexpr std::string_view kMsgStopped = "agent stopped";
inline constexpr std::string_view kMsgStartFailed = "agent could not start";
inline constexpr std::string_view kMsgSocketClosed = "agent socket closed";
inline constexpr std::string_view kMsgConnected = "agent connected";
inline constexpr std::string_view kMsgJobError = "job error";
inline constexpr std::string_view kMsgUpdateInstalled = "update installed, restarting";
inline constexpr std::string_view kMsgRolledBack =
    "this version failed to start twice, previous binary restored, restarting";

// Safe to call from several threads.
class Selector {
 public:
  explicit Selector(const Clock* clock) : clock_(clock) {}

  // The event a record stands for, if any. The connection's outage is measured on the
  // clock from its first failed attempt: the failure that finds it older than
  // kConnectionDownAfter reports it (attempts follow each other within about a minute
  // and a half), the next "agent connected" reports its end. A pause between failures
  // longer than kConnectionDownAfter means nothing was trying (signed out) and starts
  // the count over.
  std::optional<Event> Pick(log::Level level, std::string_view msg, const log::Attr* attrs,
                            size_t n);

 private:
  std::optional<Event> outage(std::string_view msg, const log::Attr* attrs, size_t n);

  const Clock* const clock_;
  std::mutex mu_;
  std::optional<SteadyTime> downSince_;  // guarded by mu_: the outage's first failure
  SteadyTime lastFailure_{};             // guarded by mu_
  bool downReported_ = false;            // guarded by mu_
};

}  // namespace larkspire::eventlog
