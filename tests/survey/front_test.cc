// What DetectFileUsedExW answers before it surveys anything: arguments,
// options and scopes that it refuses, with nothing held afterwards.
#include <windows.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/resource_count.h"
#include "tests/support/scratch_dir.h"

namespace corvane_test {
namespace {

CORVANE_RESULT* const kSentinel = reinterpret_cast<CORVANE_RESULT*>(static_cast<ULONG_PTR>(0x5A5A5A50));

CORVANE_OPTIONS Options(DWORD flags = 0, DWORD timeout = 0) {
  CORVANE_OPTIONS options = {};
  options.cbSize = CORVANE_OPTIONS_V1_SIZE;
  options.dwFlags = flags;
  options.dwQueryTimeoutMs = timeout;
  return options;
}

struct RefusedCase {
  const char* name;
  std::wstring path;
  bool nullPath;
  CORVANE_OPTIONS options;
  bool nullOptions;
  HRESULT expected;
};

TEST(SurveyFront, RefusesBadArgumentsAndHoldsNothing) {
  CORVANE_REQUIRE_DRIVE('M');
  const std::wstring longName = L"M:\\" + std::wstring(40000, L'a');
  // 32,760 units once normalised but over the limit: 32,764 units in all.
  std::wstring overLimit = L"M:";
  while (overLimit.size() + 201 <= 32764) overLimit += L"\\" + std::wstring(200, L'b');
  overLimit += L"\\" + std::wstring(32764 - overLimit.size() - 1, L'c');
  CORVANE_OPTIONS size0 = Options();
  size0.cbSize = 0;
  CORVANE_OPTIONS sizeShort = Options();
  sizeShort.cbSize = CORVANE_OPTIONS_V1_SIZE - 1;
  CORVANE_OPTIONS sizeLong = Options();
  sizeLong.cbSize = CORVANE_OPTIONS_V1_SIZE + sizeof(void*);
  const HRESULT tooLong = HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  const std::vector<RefusedCase> cases = {
      {"null path", L"", true, Options(), true, E_INVALIDARG},
      {"empty path", L"", false, Options(), true, E_INVALIDARG},
      {"relative", L"dir\\file.txt", false, Options(), true, E_INVALIDARG},
      {"dot", L".", false, Options(), true, E_INVALIDARG},
      {"drive-relative", L"M:dir", false, Options(), true, E_INVALIDARG},
      {"root-relative", L"\\dir", false, Options(), true, E_INVALIDARG},
      {"UNC", L"\\\\server\\share\\dir", false, Options(), true, E_INVALIDARG},
      {"UNC with slashes", L"//server/share", false, Options(), true, E_INVALIDARG},
      {"long UNC", L"\\\\?\\UNC\\server\\share", false, Options(), true, E_INVALIDARG},
      {"volume name", L"\\\\?\\Volume{00000000-0000-0000-0000-00000000004d}\\", false, Options(),
       true, E_INVALIDARG},
      {"device", L"\\\\.\\M:", false, Options(), true, E_INVALIDARG},
      {"native", L"\\??\\M:\\", false, Options(), true, E_INVALIDARG},
      {"40,000 characters", longName, false, Options(), true, tooLong},
      {"40,000 characters, long form", L"\\\\?\\" + longName, false, Options(), true, tooLong},
      {"past the limit once normalised", overLimit, false, Options(), true, tooLong},
      {"cbSize 0", L"M:\\", false, size0, false, E_INVALIDARG},
      {"cbSize short", L"M:\\", false, sizeShort, false, E_INVALIDARG},
      {"cbSize beyond the DLL's", L"M:\\", false, sizeLong, false, E_INVALIDARG},
      {"unknown flag", L"M:\\", false, Options(0x8), false, E_INVALIDARG},
      {"high flag", L"M:\\", false, Options(0x80000000u), false, E_INVALIDARG},
      {"time-out 9 ms", L"M:\\", false, Options(0, 9), false, E_INVALIDARG},
      {"time-out 10,001 ms", L"M:\\", false, Options(0, 10001), false, E_INVALIDARG},
      {"no such drive", L"Q:\\", false, Options(), true, HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
      {"no such bare drive", L"Q", false, Options(), true,
       HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
      {"no such folder", L"M:\\no-such-folder\\f.txt", false, Options(), true,
       HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
      {"no such file", L"M:\\no-such-file.txt", false, Options(), true,
       HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {"no such file, normalised", L"M:/x/../no-such-file.txt", false, Options(), true,
       HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {"no such long file", longName.substr(0, 3) + std::wstring(250, L'd') + L"\\x", false,
       Options(), true, HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
  };
  for (const RefusedCase& c : cases) {
    ResourceLedger ledger;
    CORVANE_RESULT* result = kSentinel;
    const HRESULT hr = Corvane().DetectFileUsedExW(c.nullPath ? nullptr : c.path.c_str(),
                                                   c.nullOptions ? nullptr : &c.options, &result);
    EXPECT_EQ(hr, c.expected) << c.name;
    EXPECT_EQ(result, nullptr) << c.name;
    EXPECT_TRUE(ledger.balanced()) << c.name << "\n" << ledger.Describe();
  }
}

TEST(SurveyFront, NullResultPointer) {
  ResourceLedger ledger;
  EXPECT_EQ(Corvane().DetectFileUsedExW(L"M:\\", nullptr, nullptr), E_POINTER);
  EXPECT_EQ(Corvane().DetectFileUsedExW(nullptr, nullptr, nullptr), E_POINTER);
  EXPECT_TRUE(ledger.balanced()) << ledger.Describe();
}

TEST(SurveyFront, FreeingNothingIsFine) {
  ResourceLedger ledger;
  Corvane().FreeDetectResult(nullptr);
  EXPECT_TRUE(ledger.balanced()) << ledger.Describe();
}

}  // namespace
}  // namespace corvane_test
