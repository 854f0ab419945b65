// The event log calls against the system. Windows keeps the entries in the Application
// log, where ReadEventLogW reads them back. Wine 8 keeps none: its ReportEventW writes each
// insertion string to its "eventlog" debug channel (err for errors, warn for warnings,
// trace for the rest) and ReadEventLogW fails, so under Wine the test checks only that the
// calls succeed.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/win32.h"
#include "eventlog/select.h"
#include "eventlog/writer.h"

namespace larkspire::eventlog {
namespace {

// Not the agent's own source, so a run on a real machine leaves its entries apart.
constexpr char kSource[] = "larkspire-agent-test";

bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::vector<Event> sample(const std::string& marker) {
  return {{Type::kError, kJobFailed, marker + " error"},
          {Type::kWarning, kConnectionDown, marker + " warning"},
          {Type::kInformation, kAgentStarted, marker + " information"}};
}

void writeSample(const std::string& marker) {
  auto writer = SystemWriter(kSource)();
  ASSERT_TRUE(writer) << writer.error().message();
  ASSERT_TRUE(*writer);
  for (const Event& e : sample(marker)) {
    const Error err = (*writer)->Write(e);
    ASSERT_FALSE(err) << err.message();
  }
}

// The Application log's newest entries of kSource whose text holds `marker`, newest
// first: (type, event id, text). Reads at most a few thousand entries.
std::vector<std::tuple<WORD, DWORD, std::string>> readBack(const std::string& marker) {
  std::vector<std::tuple<WORD, DWORD, std::string>> found;
  HANDLE log = ::OpenEventLogW(nullptr, L"Application");
  if (log == nullptr) return found;
  std::vector<BYTE> buf(64 * 1024);
  for (int reads = 0; reads < 64; ++reads) {
    DWORD got = 0, needed = 0;
    if (!::ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buf.data(),
                         static_cast<DWORD>(buf.size()), &got, &needed)) {
      break;
    }
    for (DWORD at = 0; at + sizeof(EVENTLOGRECORD) <= got;) {
      const auto* rec = reinterpret_cast<const EVENTLOGRECORD*>(buf.data() + at);
      if (rec->Length == 0 || at + rec->Length > got) break;
      const auto* source = reinterpret_cast<const wchar_t*>(rec + 1);
      if (NarrowUTF8(source) == kSource && rec->NumStrings >= 1) {
        const auto* text = reinterpret_cast<const wchar_t*>(buf.data() + at + rec->StringOffset);
        std::string s = NarrowUTF8(text);
        if (s.find(marker) != std::string::npos) {
          found.emplace_back(rec->EventType, rec->EventID & 0xFFFF, s);
        }
      }
      at += rec->Length;
    }
  }
  ::CloseEventLog(log);
  return found;
}

std::string uniqueMarker() {
  return "larkspire-eventlog-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
         std::to_string(::GetTickCount64());
}

TEST(EventLogWriter, EntriesOfEachTypeReadBack) {
  const std::string marker = uniqueMarker();
  if (!underWine()) {
    writeSample(marker);
    const auto found = readBack(marker);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[2],
              std::make_tuple(WORD{EVENTLOG_ERROR_TYPE}, DWORD{kJobFailed}, marker + " error"));
    EXPECT_EQ(found[1], std::make_tuple(WORD{EVENTLOG_WARNING_TYPE}, DWORD{kConnectionDown},
                                        marker + " warning"));
    EXPECT_EQ(found[0], std::make_tuple(WORD{EVENTLOG_INFORMATION_TYPE}, DWORD{kAgentStarted},
                                        marker + " information"));
    return;
  }
  // The calls succeed; the entries go only to Wine's "eventlog" debug channel on the
  // process's Unix standard error (WINEDEBUG=warn+eventlog shows them), which a Windows
  // program cannot read back: not even a child's, whatever its standard handles.
  writeSample(marker);
  EXPECT_TRUE(readBack(marker).empty());
  RecordProperty("wine_lacks", "an event log store");
  GTEST_SKIP() << "Wine keeps no event log (ReportEventW writes to its eventlog debug channel "
                  "only); the calls succeeded, the entries cannot be read back";
}

}  // namespace
}  // namespace larkspire::eventlog
