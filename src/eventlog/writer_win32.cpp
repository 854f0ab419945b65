#include <windows.h>

#include "base/win32.h"
#include "eventlog/writer.h"

namespace larkspire::eventlog {

namespace {

WORD typeWord(Type type) {
  switch (type) {
    case Type::kError: return EVENTLOG_ERROR_TYPE;
    case Type::kWarning: return EVENTLOG_WARNING_TYPE;
    case Type::kInformation: break;
  }
  return EVENTLOG_INFORMATION_TYPE;
}

using SourceHandle = WinOwner<HANDLE, &::DeregisterEventSource>;

class EventSource : public Writer {
 public:
  explicit EventSource(SourceHandle handle) : handle_(std::move(handle)) {}

  Error Write(const Event& event) override {
    // The caller keeps the text far below the 31,839 characters an insertion string
    // may have.
    const std::wstring text = WideFromUTF8(event.text);
    LPCWSTR strings[] = {text.c_str()};
    if (!::ReportEventW(handle_.get(), typeWord(event.type), 0, event.id, nullptr, 1, 0, strings,
                        nullptr)) {
      return Win32Error("write the event log entry", ::GetLastError());
    }
    return {};
  }

 private:
  SourceHandle handle_;
};

}  // namespace

OpenWriter SystemWriter(std::string source) {
  return [source = std::move(source)]() -> Result<std::unique_ptr<Writer>> {
    // An unregistered source still writes to the Application log, only without the
    // message file, so Event Viewer shows the text under a "description not found" note.
    SourceHandle handle(::RegisterEventSourceW(nullptr, WideFromUTF8(source).c_str()));
    if (!handle) return Win32Error("register the event source", ::GetLastError());
    return std::unique_ptr<Writer>(new EventSource(std::move(handle)));
  };
}

}  // namespace larkspire::eventlog
