/*
 * Turns log records into event-log events. Socket messages go to the outage tracker, which is kept
 * under the mutex. Other records must match a table row by exact message and level. The matching
 * sentence, followed by the record's attributes, becomes the event text, capped in UTF-16 units.
 */
#include "eventlog/select.h"

#include "base/text.h"

namespace larkspire::eventlog {

namespace {

struct Rule {
  std::string_view msg;
  log::Level level;
  uint16_t id;
  Type type;
  std::string_view sentence;
};

// Both message and level must match: a "job error" logged at warn level, for instance, gives no
// event.
constexpr Rule kRules[] = {
    {kMsgStarting, log::Level::kInfo, kAgentStarted, Type::kInformation,
     "Larkspire Agent started."},
    {kMsgStopped, log::Level::kInfo, kAgentStopped, Type::kInformation, "Larkspire Agent stopped."},
    {kMsgStartFailed, log::Level::kError, kStartFailed, Type::kError,
     "Larkspire Agent could not start."},
    {kMsgJobError, log::Level::kInfo, kJobFailed, Type::kError, "A print job failed."},
    {kMsgUpdateInstalled, log::Level::kInfo, kUpdateInstalled, Type::kInformation,
     "Larkspire Agent installed an update and restarts with it."},
    {kMsgRolledBack, log::Level::kWarn, kUpdateRolledBack, Type::kWarning,
     "An update of Larkspire Agent failed to start twice; the previous version was restored "
     "and restarts."},
};

Event compose(uint16_t id, Type type, std::string_view sentence, const log::Attr* attrs, size_t n) {
  std::string text(sentence);
  // Together with the "\r\n" before each attribute, this leaves a blank line between the sentence
  // and the attributes.
  if (n > 0) text += "\r\n";
  for (size_t i = 0; i < n; ++i) {
    text += Str("\r\n", attrs[i].key, ": ", log::ValueText(attrs[i].value));
  }
  // Cuts the text to 3997 units so that "..." brings it back to exactly 4000.
  if (UTF16Len(text) > kMaxTextUnits) text = Str(CutUTF16(text, kMaxTextUnits - 3), "...");
  return {type, id, std::move(text)};
}

}  // namespace

std::optional<Event> Selector::Pick(log::Level level, std::string_view msg, const log::Attr* attrs,
                                    size_t n) {
  // The outage's messages are handled before the table, at any level.
  if (msg == kMsgSocketClosed || msg == kMsgConnected) return outage(msg, attrs, n);
  for (const Rule& r : kRules) {
    if (r.msg != msg || r.level != level) continue;
    if (msg == kMsgStopped) {
      std::lock_guard lock(mu_);
      downSince_.reset();  // a later run counts its own outage
      downReported_ = false;
    }
    return compose(r.id, r.type, r.sentence, attrs, n);
  }
  return std::nullopt;
}

std::optional<Event> Selector::outage(std::string_view msg, const log::Attr* attrs, size_t n) {
  const SteadyTime now = clock_->Monotonic();
  std::lock_guard lock(mu_);
  if (msg == kMsgConnected) {
    // The exchanges read and clear together, so one outage is ended only once. An outage that
    // never reached kConnectionDownAfter gives no "back" event.
    const bool reported = std::exchange(downReported_, false);
    const auto since = std::exchange(downSince_, std::nullopt);
    if (!reported || !since) return std::nullopt;
    return compose(kConnectionBack, Type::kInformation,
                   Str("Larkspire Agent is connected to Larkspire again after ",
                       FormatDuration(std::chrono::round<std::chrono::seconds>(now - *since)), "."),
                   attrs, n);
  }
  // With failures every 90s from t=0, downSince_ stays at 0 and the failure at 360s reports the
  // outage. A gap of over five minutes since the last failure starts the count over.
  if (!downSince_ || now - lastFailure_ > kConnectionDownAfter) {
    downSince_ = now;
    downReported_ = false;
  }
  lastFailure_ = now;
  // Reported once per outage, until a connect or "agent stopped" clears downReported_.
  if (downReported_ || now - *downSince_ < kConnectionDownAfter) return std::nullopt;
  downReported_ = true;
  return compose(kConnectionDown, Type::kWarning,
                 Str("Larkspire Agent has not been connected to Larkspire for ",
                     FormatDuration(std::chrono::round<std::chrono::seconds>(now - *downSince_)),
                     "; print jobs wait until the connection is back. It keeps trying."),
                 attrs, n);
}

}  // namespace larkspire::eventlog
