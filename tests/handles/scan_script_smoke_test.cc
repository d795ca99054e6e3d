/*
 * Runs one whole detection on drive M: with the scan's handle list swapped for a single file the
 * test holds open, then checks that the result names this process and that file and nothing else.
 */
#include <windows.h>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/debug_capture.h"
#include "tests/support/proc_address_script.h"
#include "tests/support/scratch_dir.h"

namespace corvane_test {
namespace {

TEST(SnapshotScript, ScanSeesOnlyTheScriptedEntries) {
  CORVANE_REQUIRE_DRIVE('M');
  ScratchDir dir('M', "smoke");
  HANDLE file = CreateFileA(dir.MakeFile("x.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ProcAddressScript script;
  // Overwrites whatever the scan listed, so other handles open on the drive cannot add results.
  SnapshotScript snapshot(&script, [&](std::vector<HandleEntry>* entries) {
    *entries = OwnEntries({file});
  });
  DebugCapture capture;
  USED_PROCESS processes = {};
  PATH_NODE folders = {};
  ASSERT_EQ(Corvane().DetectFileUsed("M:", &processes, &folders), TRUE);
  EXPECT_EQ(snapshot.scans(), 1);
  EXPECT_NE(snapshot.file_type(), 0);
  EXPECT_EQ(processes.dwProcessId, GetCurrentProcessId());
  // Fatal on null, because the next checks read through this pointer.
  ASSERT_NE(processes.pFileList, nullptr);
  EXPECT_STREQ(processes.pFileList->szPath, dir.At("x.txt").c_str());
  EXPECT_EQ(processes.pFileList->pNext, nullptr);
  EXPECT_EQ(processes.pNext, nullptr);
  Corvane().FreeAllocBuff(&processes, &folders);
  // Closed only now, since the scripted entry refers to this handle during the detection.
  CloseHandle(file);
  std::printf("%s", JoinLines(capture.Texts()).c_str());
}

}  // namespace
}  // namespace corvane_test
