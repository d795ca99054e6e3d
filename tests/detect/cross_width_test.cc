// Both widths under one system: the DLL lists the files that helpers of the
// other width hold (a 32-bit DLL's scan of 64-bit processes, a 64-bit DLL's
// scan of 32-bit ones), with their image names. The other width's helper
// comes from the folder that CORVANE_OTHER_WIDTH_BIN names.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/detect_run.h"
#include "tests/support/file_holder.h"
#include "tests/support/resource_count.h"
#include "tests/support/scratch_dir.h"

namespace corvane_test {
namespace {

#if defined(_WIN64)
const char kOtherHolder[] = "holder_x86.exe";
#else
const char kOtherHolder[] = "holder_x64.exe";
#endif

// True when the process runs under WoW64 (a 32-bit process on 64-bit Windows).
bool IsWow64(HANDLE process) {
  BOOL wow64 = FALSE;
  EXPECT_TRUE(IsWow64Process(process, &wow64));
  return wow64 != FALSE;
}

TEST(CrossWidth, ListsTheFilesThatAHelperOfTheOtherWidthHolds) {
  CORVANE_REQUIRE_DRIVE('M');
  const std::string exe = OtherWidthHolderCopy(kOtherHolder);
  if (exe.empty()) GTEST_SKIP() << "CORVANE_OTHER_WIDTH_BIN names no other width's file_holder.exe";
  ScratchDir m('M', "cross-width");
  CreateDirectoryA(m.At("cwd").c_str(), nullptr);
  FileHolder holder({m.At("held.txt"), m.At("second.txt")}, m.At("cwd"), exe);
  ASSERT_TRUE(holder.ready());
#if defined(_WIN64)
  ASSERT_TRUE(IsWow64(holder.process())) << "the helper is not a 32-bit process";
#else
  ASSERT_TRUE(IsWow64(GetCurrentProcess())) << "a 32-bit test on a 64-bit system";
  ASSERT_FALSE(IsWow64(holder.process())) << "the helper is not a 64-bit process";
#endif

  std::vector<std::string> files;
  std::string image = "(not listed)";
  {
    ResourceLedger ledger;
    DetectRun run("M:");
    ASSERT_EQ(run.result(), TRUE);
    EXPECT_EQ(run.faults(), "");
    if (const DetectRun::Process* process = run.Find(holder.pid())) {
      image = process->image;
      files = process->files;
    }
    EXPECT_EQ(run.Free(), TRUE);
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(image, kOtherHolder);
  EXPECT_EQ(files, (std::vector<std::string>{m.At("cwd"), m.At("held.txt"), m.At("second.txt")}));
}

}  // namespace
}  // namespace corvane_test
