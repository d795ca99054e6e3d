// Lockers across widths under one system: a 32-bit DLL reads only the image
// path of a 64-bit process (its modules load above 4 GB, where a 32-bit walk
// cannot reach) and says so in cModulesUnread; a 64-bit DLL reads a 32-bit
// process whole. The other width's helper comes from the folder that
// CORVANE_OTHER_WIDTH_BIN names.
#include <windows.h>

#include <string>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/file_holder.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/survey_result.h"

namespace corvane_test {
namespace {

#if defined(_WIN64)
const char kOtherHolder[] = "lockers_x86.exe";
#else
const char kOtherHolder[] = "lockers_x64.exe";
#endif

ULONG ModulesUnread(SurveyResult* run) {
  EXPECT_EQ(run->hr(), S_OK);
  return run->get() != nullptr ? (*run)->cModulesUnread : 0;
}

TEST(LockersWidth, AHelperOfTheOtherWidthStartedFromTheDrive) {
  CORVANE_REQUIRE_DRIVE('M');
  if (OtherWidthHolderCopy(kOtherHolder).empty()) {
    GTEST_SKIP() << "CORVANE_OTHER_WIDTH_BIN names no other width's file_holder.exe";
  }
  ScratchDir dir('M', "lockers-width");
  const std::string image = dir.At(kOtherHolder);
  ASSERT_TRUE(CopyFileA(BesideExe(kOtherHolder).c_str(), image.c_str(), FALSE));
  const std::string data = dir.MakeFile("data.bin");
  {
    HANDLE file = CreateFileA(data.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    const std::string content(5000, 'x');
    DWORD written = 0;
    WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
  }
  const CORVANE_OPTIONS options = SurveyOptions(CORVANE_FLAG_NO_FOLDERS);
  // The first run that reads a holder's details connects to the desktop;
  // under Wine that starts explorer.exe /desktop, a 64-bit process that the
  // 32-bit DLL counts as unread. It must not appear between the two counts.
  {
    HANDLE held = CreateFileA(data.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    SurveyResult warm(L"M:\\", &options);
    CloseHandle(held);
  }
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  // Its working directory elsewhere, and a view of a file with both handles closed.
  FileHolder holder({"--cd", temp, "--view", data}, "", image);
  ASSERT_TRUE(holder.ready());
  ULONG unread = 0;
  {
    SurveyResult run(L"M:\\", &options);
    unread = ModulesUnread(&run);
#if defined(_WIN64)
    EXPECT_EQ(run.Uses(holder.pid()),
              (UseMap{{Wide(image), CORVANE_KIND_IMAGE}, {Wide(data), CORVANE_KIND_MAPPED}}))
        << run.Describe();
#else
    EXPECT_EQ(run.Uses(holder.pid()), (UseMap{{Wide(image), CORVANE_KIND_IMAGE}}))
        << run.Describe();
#endif
  }
  // Compared with the same system once the helper is gone.
  holder.Stop();
  SurveyResult after(L"M:\\", &options);
#if defined(_WIN64)
  EXPECT_EQ(unread, ModulesUnread(&after)) << "the 64-bit DLL reads a 32-bit process whole";
#else
  EXPECT_EQ(unread, ModulesUnread(&after) + 1) << "the 64-bit process counts as unread";
#endif
}

}  // namespace
}  // namespace corvane_test
