// Structured logging: records of a level, a message and attributes in call order, written
// as one JSON object per line ("time", "level", "msg", then the attributes).
//
// Modules log through the process's default logger (log::Info and friends); the agent
// core replaces it with the main log once it is set up. Before that, records go to
// standard error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace larkspire::log {

// Levels are points on a scale; the named ones are four steps apart.
enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR", or the lower name plus an offset: "INFO+2", "DEBUG-1".
std::string LevelName(Level level);

// The threshold a word names: debug, info, warn or error in any letter case, optionally
// followed by a signed offset ("warn+2", "ERROR-1"). Any other word gives info.
Level ParseLevel(std::string_view word);

// One attribute value. Errors are written as their text, durations as their text ("1.5s").
using Value =
    std::variant<std::string, int64_t, uint64_t, double, bool, Duration, larkspire::Error>;

struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, int v) : key(std::move(k)), value(int64_t{v}) {}
  Attr(std::string k, long v) : key(std::move(k)), value(int64_t{v}) {}
  Attr(std::string k, long long v) : key(std::move(k)), value(int64_t{v}) {}
  Attr(std::string k, unsigned v) : key(std::move(k)), value(uint64_t{v}) {}
  Attr(std::string k, unsigned long v) : key(std::move(k)), value(uint64_t{v}) {}
  Attr(std::string k, unsigned long long v) : key(std::move(k)), value(uint64_t{v}) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  template <class Rep, class Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> v)
      : key(std::move(k)), value(std::chrono::duration_cast<Duration>(v)) {}
  Attr(std::string k, larkspire::Error v) : key(std::move(k)), value(std::move(v)) {}
};

using Attrs = std::initializer_list<Attr>;

// Where formatted lines go. Write receives one complete line with its line feed and must
// be safe to call from several threads.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Sees a logger's records as values, whatever the logger's threshold: a second reader of
// the same records that picks its own (the Windows event log). Record runs on the logging
// thread, so it must be quick and must not wait; several threads may call it at once.
class Tap {
 public:
  virtual ~Tap() = default;
  virtual void Record(Level level, std::string_view msg, const Attr* attrs, size_t n) = 0;
};

// A value as plain text: strings as they are, the rest as in the JSON line.
std::string ValueText(const Value& v);

// Standard error, unbuffered.
std::shared_ptr<Sink> StderrSink();

// Appends to a file it owns; closes it when destroyed or on Close.
class FileSink : public Sink {
 public:
  explicit FileSink(std::FILE* file) : file_(file) {}
  ~FileSink() override { Close(); }
  void Write(std::string_view line) override;
  void Close();

 private:
  std::mutex mu_;
  std::FILE* file_;  // guarded by mu_; null once closed
};

// Keeps lines in memory; for tests and the log tail.
class MemorySink : public Sink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_, without line feeds
};

class Logger {
 public:
  Logger(std::shared_ptr<Sink> sink, Level threshold, const Clock* clock = &Clock::Real(),
         std::shared_ptr<Tap> tap = nullptr);

  bool Enabled(Level level) const { return level >= threshold_; }
  void Log(Level level, std::string_view msg, Attrs attrs = {}) const;
  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const;

  void Debug(std::string_view msg, Attrs attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, Attrs attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, Attrs attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, Attrs attrs = {}) const { Log(Level::kError, msg, attrs); }

  // The JSON line for a record, line feed included.
  std::string Format(Level level, std::string_view msg, const Attr* attrs, size_t n) const;

 private:
  std::shared_ptr<Sink> sink_;
  Level threshold_;
  const Clock* clock_;
  std::shared_ptr<Tap> tap_;  // may be null
};

// The process's default logger (standard error at info until replaced).
std::shared_ptr<const Logger> Default();
void SetDefault(std::shared_ptr<const Logger> logger);

inline void Debug(std::string_view msg, Attrs attrs = {}) { Default()->Debug(msg, attrs); }
inline void Info(std::string_view msg, Attrs attrs = {}) { Default()->Info(msg, attrs); }
inline void Warn(std::string_view msg, Attrs attrs = {}) { Default()->Warn(msg, attrs); }
inline void Error(std::string_view msg, Attrs attrs = {}) { Default()->Error(msg, attrs); }

// Replaces the default logger for the life of a scope (tests), restoring it afterwards.
class ScopedDefault {
 public:
  explicit ScopedDefault(std::shared_ptr<const Logger> logger) : saved_(Default()) {
    SetDefault(std::move(logger));
  }
  ~ScopedDefault() { SetDefault(saved_); }

 private:
  std::shared_ptr<const Logger> saved_;
};

}  // namespace larkspire::log
