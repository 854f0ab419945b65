/*
 * Formats records as JSON lines and routes them. Logger::Log gives each record to the tap first,
 * whatever the threshold. Then, if the level passes, Format builds the line by hand: time, level
 * and msg, then the attributes in call order. The sink writes that line. Level names and parsing
 * both work from the kNamed table plus an offset. The default logger lives in a heap slot that is
 * never freed; it is read and replaced under one mutex, so Default hands out a shared_ptr copy
 * that stays usable after SetDefault.
 */
#include "log/log.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace larkspire::log {

namespace {

// Entries are in ascending level order; LevelName needs this to end on the highest named level not
// above its value.
constexpr struct {
  const char* word;
  const char* name;
  Level level;
} kNamed[] = {
    {"debug", "DEBUG", Level::kDebug},
    {"info", "INFO", Level::kInfo},
    {"warn", "WARN", Level::kWarn},
    {"error", "ERROR", Level::kError},
};

void AppendJSONString(std::string& out, std::string_view s) {
  // Invalid UTF-8 becomes U+FFFD rather than failing the record.
  out += JSONText(nlohmann::json(std::string(s)));
}

// Strings, durations and errors become quoted JSON strings; integers, doubles and booleans are
// written bare, as ValueText renders them.
void AppendValue(std::string& out, const Value& v) {
  const std::string text = ValueText(v);
  const bool quoted = std::holds_alternative<std::string>(v) ||
                      std::holds_alternative<Duration>(v) ||
                      std::holds_alternative<larkspire::Error>(v);
  if (quoted) {
    AppendJSONString(out, text);
  } else {
    out += text;
  }
}

class StderrSinkImpl : public Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    // Each line is flushed at once, so a crash loses no line that Write returned from.
    std::fflush(stderr);
  }

 private:
  std::mutex mu_;  // keeps lines from different threads whole
};

std::mutex& DefaultMu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const Logger>& DefaultSlot() {
  // The slot is allocated and never deleted, so it is still there when static destructors
  // elsewhere log at exit.
  static auto* slot =
      new std::shared_ptr<const Logger>(std::make_shared<const Logger>(StderrSink(), Level::kInfo));
  return *slot;
}

}  // namespace

std::string LevelName(Level level) {
  const int v = static_cast<int>(level);
  // The named level at or below v; below debug counts from debug.
  const auto* base = &kNamed[0];
  for (const auto& n : kNamed) {
    if (static_cast<int>(n.level) <= v) base = &n;
  }
  const int off = v - static_cast<int>(base->level);
  if (off == 0) return base->name;
  return Str(base->name, off > 0 ? "+" : "", off);
}

Level ParseLevel(std::string_view word) {
  std::string_view name = word;
  int offset = 0;
  // Example: "warn+2" splits into name "warn" and offset 2, giving level 6; "ERROR-1" gives 7. At
  // most six digits are read, so the offset stays under a million and cannot overflow an int.
  if (auto pos = word.find_first_of("+-"); pos != std::string_view::npos) {
    name = word.substr(0, pos);
    std::string_view digits = word.substr(pos + 1);
    if (digits.empty() || digits.size() > 6) return Level::kInfo;
    for (char c : digits) {
      if (c < '0' || c > '9') return Level::kInfo;
      offset = offset * 10 + (c - '0');
    }
    if (word[pos] == '-') offset = -offset;
  }
  for (const auto& n : kNamed) {
    // An unknown name falls through to info, even when it has a valid offset.
    if (EqualFold(name, n.word)) return static_cast<Level>(static_cast<int>(n.level) + offset);
  }
  return Level::kInfo;
}

std::string ValueText(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return nlohmann::json(x).dump();
        } else if constexpr (std::is_same_v<T, Duration>) {
          return FormatDuration(x);
        } else {
          // The only alternative left here is larkspire::Error.
          return x.message();
        }
      },
      v);
}

std::shared_ptr<Sink> StderrSink() {
  static auto sink = std::make_shared<StderrSinkImpl>();
  return sink;
}

void FileSink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  // Writes after Close are dropped silently.
  if (file_ == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

void FileSink::Close() {
  std::lock_guard lock(mu_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

void MemorySink::Write(std::string_view line) {
  // The trailing line feed is stripped before storing; this needs no lock because line is the
  // caller's own view.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

Logger::Logger(std::shared_ptr<Sink> sink, Level threshold, const Clock* clock,
               std::shared_ptr<Tap> tap)
    : sink_(std::move(sink)), threshold_(threshold), clock_(clock), tap_(std::move(tap)) {}

std::string Logger::Format(Level level, std::string_view msg, const Attr* attrs, size_t n) const {
  std::string out = "{\"time\":\"";
  // The time comes from the injected clock, so tests get fixed timestamps.
  out += FormatRFC3339Local(clock_->Now());
  out += "\",\"level\":\"";
  out += LevelName(level);
  out += "\",\"msg\":";
  AppendJSONString(out, msg);
  for (size_t i = 0; i < n; ++i) {
    out += ',';
    AppendJSONString(out, attrs[i].key);
    out += ':';
    AppendValue(out, attrs[i].value);
  }
  out += "}\n";
  return out;
}

void Logger::Log(Level level, std::string_view msg, Attrs attrs) const {
  // The tap runs before the threshold check, so it also sees records this logger drops.
  if (tap_) tap_->Record(level, msg, attrs.begin(), attrs.size());
  if (!Enabled(level)) return;
  sink_->Write(Format(level, msg, attrs.begin(), attrs.size()));
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const {
  if (tap_) tap_->Record(level, msg, attrs.data(), attrs.size());
  if (!Enabled(level)) return;
  sink_->Write(Format(level, msg, attrs.data(), attrs.size()));
}

std::shared_ptr<const Logger> Default() {
  // The shared_ptr is copied under the lock because reading it while SetDefault assigns it would
  // be a data race.
  std::lock_guard lock(DefaultMu());
  return DefaultSlot();
}

void SetDefault(std::shared_ptr<const Logger> logger) {
  std::lock_guard lock(DefaultMu());
  DefaultSlot() = std::move(logger);
}

}  // namespace larkspire::log
