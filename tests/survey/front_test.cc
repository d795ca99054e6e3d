// What DetectFileUsedExW answers before it surveys anything: arguments,
// options and scopes that it refuses, with nothing held afterwards.
#include <windows.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/debug_capture.h"
#include "tests/support/resource_count.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/shell_double.h"
#include "tests/support/survey_result.h"

namespace corvane_test {
namespace {

// An address that is compared but never dereferenced. Starting a result pointer at this value
// tells a callee that wrote null apart from one that left the pointer alone.
CORVANE_RESULT* const kSentinel =
    reinterpret_cast<CORVANE_RESULT*>(static_cast<ULONG_PTR>(0x5A5A5A50));

// Zero-initialising first leaves the progress routine and its context null, so a caller that wants
// them sets them afterwards. A time-out of 0 is an accepted value, although 1 to 9 would fall
// below the shortest one.
CORVANE_OPTIONS Options(DWORD flags = 0, DWORD timeout = 0) {
  CORVANE_OPTIONS options = {};
  options.cbSize = CORVANE_OPTIONS_V1_SIZE;
  options.dwFlags = flags;
  options.dwQueryTimeoutMs = timeout;
  return options;
}

// The two flags win over the fields beside them: with nullPath or nullOptions set, the call gets a
// null pointer and the row's path or options go unused.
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
  // Fills the path to exactly 32,764 units. The loop adds 162 components of 201 units to the 2 of
  // "M:", which makes 32,564; another would give 32,765. The 200 units left are a backslash and
  // 199 letters, so no single component is longer than 200.
  overLimit += L"\\" + std::wstring(32764 - overLimit.size() - 1, L'c');
  CORVANE_OPTIONS size0 = Options();
  size0.cbSize = 0;
  CORVANE_OPTIONS sizeShort = Options();
  sizeShort.cbSize = CORVANE_OPTIONS_V1_SIZE - 1;
  CORVANE_OPTIONS sizeLong = Options();
  // Together with 0 and one byte short, this brackets the accepted size from both sides; here the
  // structure claims one pointer more than version 1 has.
  sizeLong.cbSize = CORVANE_OPTIONS_V1_SIZE + sizeof(void*);
  const HRESULT tooLong = HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  // Rows that test the path pass null options, and rows that test the options pass M:\, which the
  // drive check above vouches for, so one argument alone decides the answer. The Q rows rely on
  // the machine having no drive Q.
  const std::vector<RefusedCase> cases = {
      {"null path", L"", true, Options(), true, E_INVALIDARG},
      {"empty path", L"", false, Options(), true, E_INVALIDARG},
      {"relative", L"dir\\file.txt", false, Options(), true, E_INVALIDARG},
      {"dot", L".", false, Options(), true, E_INVALIDARG},
      {"drive-relative", L"M:dir", false, Options(), true, E_INVALIDARG},
      {"root-relative", L"\\dir", false, Options(), true, E_INVALIDARG},
      {"UNC without a share", L"\\\\server", false, Options(), true, E_INVALIDARG},
      {"UNC with an empty share", L"//server/", false, Options(), true, E_INVALIDARG},
      {"UNC with an empty server", L"\\\\\\share\\dir", false, Options(), true, E_INVALIDARG},
      {"long UNC without a share", L"\\\\?\\UNC\\server", false, Options(), true, E_INVALIDARG},
      {"UNC in the device namespace", L"\\\\.\\UNC\\server\\share", false, Options(), true,
       E_INVALIDARG},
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
      {"unknown flag", L"M:\\", false, Options(0x10), false, E_INVALIDARG},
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
    // A fresh ledger for each row lets an imbalance be reported under the name of the row that
    // caused it.
    ResourceLedger ledger;
    // Reset on every pass: a null left over from the row before would hide a call that never wrote
    // to its result pointer.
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
  // A null path alone gives E_INVALIDARG in the test above, so E_POINTER here shows that the
  // missing result pointer takes precedence.
  EXPECT_EQ(Corvane().DetectFileUsedExW(nullptr, nullptr, nullptr), E_POINTER);
  EXPECT_TRUE(ledger.balanced()) << ledger.Describe();
}

TEST(SurveyFront, FreeingNothingIsFine) {
  ResourceLedger ledger;
  Corvane().FreeDetectResult(nullptr);
  EXPECT_TRUE(ledger.balanced()) << ledger.Describe();
}

// Runs that walk the folder windows meet the double in the multithreaded
// apartment: Wine's own collection takes about 50 ms to create (it lives in
// explorer.exe), which a loaded machine can stretch past the time-out.
TEST(SurveyFront, AcceptsEveryPublishedFormOfArguments) {
  CORVANE_REQUIRE_DRIVE('M');
  // Declared outside the loop, so it is in place before the first ledger starts counting and
  // outlives the last one.
  ShellDouble shell({}, Apartment::kMultiThreaded);
  CORVANE_OPTIONS zeroFilled = {};
  zeroFilled.cbSize = CORVANE_OPTIONS_V1_SIZE;
  struct Case {
    const char* name;
    const wchar_t* path;
    const CORVANE_OPTIONS* options;
  };
  // The table below stores pointers to these options, so they have to be named objects that live
  // as long as the loop.
  const CORVANE_OPTIONS noFolders = Options(CORVANE_FLAG_NO_FOLDERS);
  const CORVANE_OPTIONS handlesOnly = Options(CORVANE_FLAG_HANDLES_ONLY);
  const CORVANE_OPTIONS allFlags =
      Options(CORVANE_FLAG_NO_FOLDERS | CORVANE_FLAG_HANDLES_ONLY | CORVANE_FLAG_TRACE);
  // Both ends of the time-out range are inclusive: 10 and 10,000 pass here, while 9 and 10,001 are
  // refused in the test of bad arguments.
  const CORVANE_OPTIONS shortest = Options(CORVANE_FLAG_NO_FOLDERS, 10);
  const CORVANE_OPTIONS longest = Options(CORVANE_FLAG_NO_FOLDERS, 10000);
  const Case cases[] = {
      {"no options", L"M:\\", nullptr},
      {"zero-filled options", L"M:\\", &zeroFilled},
      {"no folders", L"M:\\", &noFolders},
      {"handles only", L"M:\\", &handlesOnly},
      {"every flag", L"M:\\", &allFlags},
      {"time-out 10 ms", L"M:\\", &shortest},
      {"time-out 10,000 ms", L"M:\\", &longest},
      {"bare letter", L"m", &noFolders},
      {"letter and colon", L"M:", &noFolders},
      {"long form of the drive", L"\\\\?\\M:\\", &noFolders},
      {"long form without the root", L"\\\\?\\M:", &noFolders},
      {"dots up past the root", L"M:\\..\\..\\.", &noFolders},
      {"a drive without a medium", L"A:", &noFolders},
  };
  for (const Case& c : cases) {
    ResourceLedger ledger;
    {
      // The inner block ends the result's lifetime before the ledger is read; checked any earlier,
      // the ledger would meet a result that is still alive.
      SurveyResult result(c.path, c.options);
      // Has to be an ASSERT, because the lines after it dereference the block.
      ASSERT_EQ(result.hr(), S_OK) << c.name;
      EXPECT_EQ(BlockProblems(*result.get()), "") << c.name;
      EXPECT_GT(result->cHandles, 0u) << c.name;
    }
    EXPECT_TRUE(ledger.balanced()) << c.name << "\n" << ledger.Describe();
  }
}

// Without CORVANE_FLAG_TRACE a run writes no debugger line at all, on any
// thread; with it, the held file's handle is traced.
TEST(SurveyFront, WritesNoDebuggerOutputUnlessTraced) {
  CORVANE_REQUIRE_DRIVE('M');
  ScratchDir dir('M', "front");
  // The test process itself holds the file, which is why the survey of this folder is expected to
  // list exactly one process.
  HANDLE held = CreateFileA(dir.MakeFile("held.txt").c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  for (DWORD flags : {0ul, static_cast<unsigned long>(CORVANE_FLAG_NO_FOLDERS),
                      static_cast<unsigned long>(CORVANE_FLAG_TRACE)}) {
    // Starts before the run and is read after the result has gone, so output written while the
    // result is released counts too.
    DebugCapture capture;
    const CORVANE_OPTIONS options = Options(flags);
    {
      SurveyResult result(Wide(dir.path()), &options);
      ASSERT_EQ(result.hr(), S_OK) << flags;
      EXPECT_EQ(result->cProcesses, 1u) << flags;
    }
    if (flags & CORVANE_FLAG_TRACE) {
      EXPECT_FALSE(capture.Texts().empty());
    } else {
      EXPECT_EQ(capture.Texts(), std::vector<std::string>{}) << flags;
    }
  }
  CloseHandle(held);
}

// The host's routine: a cancel at its first call, and a nested run from
// inside it.
struct Routine {
  // The test fills the first two members by position, so their order matters; the rest are what
  // the routine reports back.
  bool cancel;
  bool nest;
  int calls = 0;
  // Starts as a failure, so a nested run that never happened cannot pass for a successful one.
  HRESULT nested = E_FAIL;
  ULONG nestedProcesses = 0;
};

BOOL CALLBACK HostRoutine(ULONG, ULONG, PVOID context) {
  Routine* routine = static_cast<Routine*>(context);
  // The increment stands on the left of && so that calls are counted even when no nesting is
  // wanted. It yields the old value, so the nested run happens on the first call alone.
  if (routine->calls++ == 0 && routine->nest) {
    CORVANE_RESULT* result = nullptr;
    // These options carry no progress routine, so the nested run does not call back into this
    // function.
    const CORVANE_OPTIONS options = Options(CORVANE_FLAG_NO_FOLDERS);
    routine->nested = Corvane().DetectFileUsedExW(L"M:\\", &options, &result);
    if (result != nullptr) routine->nestedProcesses = result->cProcesses;
    // Needs no null check, since freeing null is allowed.
    Corvane().FreeDetectResult(result);
  }
  // With both nest and cancel set, the nested run has already finished by this point, and the
  // FALSE then stops the outer run.
  return routine->cancel ? FALSE : TRUE;
}

TEST(SurveyFront, HostRoutineCancelsAtOnceOrRunsANestedSurvey) {
  CORVANE_REQUIRE_DRIVE('M');
  ScratchDir dir('M', "front");
  HANDLE held = CreateFileA(dir.MakeFile("held.txt").c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // Needed because the outer runs do not set CORVANE_FLAG_NO_FOLDERS.
  ShellDouble shell({}, Apartment::kMultiThreaded);
  struct Case {
    const char* name;
    bool cancel;
    bool nest;
    HRESULT expected;
  } cases[] = {{"cancel at once", true, false, HRESULT_FROM_WIN32(ERROR_CANCELLED)},
               {"nested run", false, true, S_OK},
               {"nested run, then cancel", true, true, HRESULT_FROM_WIN32(ERROR_CANCELLED)}};
  for (const Case& c : cases) {
    ResourceLedger ledger;
    Routine routine{c.cancel, c.nest};
    CORVANE_OPTIONS options = Options();
    options.pfnProgress = &HostRoutine;
    options.pvContext = &routine;
    {
      SurveyResult result(Wide(dir.path()), &options);
      EXPECT_EQ(result.hr(), c.expected) << c.name;
      // Ties the block to success in both directions: a cancelled run must give null, and a
      // completed one must not.
      EXPECT_EQ(result.get() == nullptr, c.expected != S_OK) << c.name;
      EXPECT_GE(routine.calls, 1) << c.name;
      if (c.cancel) {
        // The routine would answer FALSE again if asked, so a count of one proves that the run
        // stopped at the first refusal.
        EXPECT_EQ(routine.calls, 1) << c.name;
      }
      if (c.nest) {
        EXPECT_EQ(routine.nested, S_OK) << c.name;
        // The nested run covers all of M:, where this process holds held.txt; other processes may
        // be using the drive as well, hence a lower bound.
        EXPECT_GE(routine.nestedProcesses, 1u) << c.name;
      }
    }
    // This ledger spans the outer run and the one nested in it, so something left behind by either
    // shows here.
    EXPECT_TRUE(ledger.balanced()) << c.name << "\n" << ledger.Describe();
  }
  // Closed before the scratch folder goes out of scope: the handle shares reading only, and
  // Windows would not delete the file while it is open.
  CloseHandle(held);
}

}  // namespace
}  // namespace corvane_test
