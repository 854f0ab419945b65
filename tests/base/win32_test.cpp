#include "base/win32.h"

#include <gtest/gtest.h>

#include "base/file.h"

namespace larkspire {
namespace {

TEST(Win32Error, OneLineOfTheSystemsTextWithTheCodeKept) {
  const Error missing = Win32Error("open a.txt", ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(missing.Is(errors::NotFound()));
  EXPECT_EQ(missing.Code(), ERROR_FILE_NOT_FOUND);
  const std::string& text = missing.message();
  ASSERT_GT(text.size(), std::string("open a.txt: ").size());
  EXPECT_EQ(text.rfind("open a.txt: ", 0), 0u) << text;
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  EXPECT_NE(text.back(), '.') << text;

  const Error denied = Win32Error("write a.txt", ERROR_ACCESS_DENIED);
  EXPECT_FALSE(denied.Is(errors::NotFound()));
  EXPECT_EQ(denied.Code(), ERROR_ACCESS_DENIED);
  // A code without a message still says which it was.
  EXPECT_EQ(Win32Error("call", 0x2345ABCD).message(), "call: Windows error 591768525");

  // Codes the C++ library reports give the same text and cause as the Windows call's.
  const Error via_std =
      FileError("open a.txt", std::error_code(ERROR_FILE_NOT_FOUND, std::system_category()));
  EXPECT_EQ(via_std.message(), text);
  EXPECT_TRUE(via_std.Is(errors::NotFound()));
}

// An exit status that cannot be read is an error, never a successful 0.
TEST(ExitCode, ReadFailuresAreErrors) {
  UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event);
  auto not_a_process = ExitCode(event.get());
  ASSERT_FALSE(not_a_process);
  EXPECT_EQ(not_a_process.error().Code(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(not_a_process.error().message().starts_with("exit status: "));

  // A handle without the right to query the process.
  UniqueHandle wait_only;
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(),
                                wait_only.put(), SYNCHRONIZE, FALSE, 0));
  auto denied = ExitCode(wait_only.get());
  if (denied) {
    GTEST_SKIP() << "this system does not check a process handle's rights (Wine)";
  }
  EXPECT_EQ(denied.error().Code(), ERROR_ACCESS_DENIED);
}

TEST(UTF16, ConvertsBothWaysAndReplacesWhatIsInvalid) {
  const std::string text =
      "Dr\xC3\xBC"
      "cker \xE6\x97\xA5 \xF0\x9F\x96\xA8";
  const std::wstring wide = WideFromUTF8(text);
  EXPECT_EQ(wide, L"Dr\u00FCcker \u65E5 \U0001F5A8");
  EXPECT_EQ(NarrowUTF8(wide), text);
  EXPECT_EQ(WideFromUTF8(""), L"");
  EXPECT_EQ(NarrowUTF8(L""), "");
  // A stray byte and an unpaired surrogate become U+FFFD.
  EXPECT_EQ(WideFromUTF8("a\xFF"
                         "b"),
            L"a\uFFFDb");
  EXPECT_EQ(NarrowUTF8(std::wstring{L'a', wchar_t(0xD800), L'b'}),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace larkspire
