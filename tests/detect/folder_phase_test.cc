// The first phase of a detection run: clearing the heads, the drive key and
// the folder filter over the shell's windows. The handle scan of every run
// sees an empty snapshot.
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/debug_capture.h"
#include "tests/support/detect_run.h"
#include "tests/support/import_patch.h"
#include "tests/support/proc_address_script.h"
#include "tests/support/resource_count.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/shell_double.h"

namespace corvane_test {
namespace {

using Paths = std::vector<std::string>;
using Lines = std::vector<std::string>;

bool AllBytes(const void* block, size_t size, unsigned char value) {
  const unsigned char* bytes = static_cast<const unsigned char*>(block);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != value) return false;
  }
  return true;
}

class FolderPhase : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_DRIVE('M');
    dir_.reset(new ScratchDir('M', "phase"));
    for (const char* name : {"a", "b"}) {
      ASSERT_TRUE(CreateDirectoryA(dir_->At(name).c_str(), nullptr)) << name;
    }
    char windows[MAX_PATH] = {};
    ASSERT_GT(GetWindowsDirectoryA(windows, MAX_PATH), 3u);
    otherDrive_ = windows;
    ASSERT_NE(otherDrive_[0], 'M');
    snapshot_.reset(
        new SnapshotScript(&script_, [](std::vector<HandleEntry>* entries) { entries->clear(); }));
  }

  // The mixed windows: the drive root, a folder on the drive, a folder on
  // another drive, the first folder again, a window whose chain fails, a
  // folder without a file-system path, one more folder on the drive.
  std::vector<FakeWindow> MixedWindows() const {
    return {{"M:\\"},
            {dir_->At("a")},
            {otherDrive_},
            {dir_->At("a")},
            {dir_->At("b"), ShellStep::kActiveView, E_FAIL},
            {""},
            {dir_->At("b")}};
  }
  Paths MixedOnM() const { return {"M:\\", dir_->At("a"), dir_->At("a"), dir_->At("b"), ""}; }

  ProcAddressScript script_;
  std::unique_ptr<SnapshotScript> snapshot_;
  std::unique_ptr<ScratchDir> dir_;
  std::string otherDrive_;
};

TEST_F(FolderPhase, TheListHoldsTheDrivesFoldersInWalkOrder) {
  ShellDouble shell(MixedWindows());
  DetectRun run("M:\\");
  ASSERT_EQ(run.result(), TRUE);
  EXPECT_EQ(run.Folders(), MixedOnM());
  EXPECT_EQ(std::strlen(run.folderHead().szPath), 3u) << "the root as the conversion gives it";
  EXPECT_TRUE(AllBytes(&run.processHead(), sizeof(USED_PROCESS), 0)) << "process head cleared";
  const PATH_NODE* last = &run.folderHead();
  while (last->pNext != nullptr) last = last->pNext;
  EXPECT_TRUE(AllBytes(last, sizeof *last, 0)) << "the final node is all zero";
  EXPECT_EQ(shell.outstanding(), 0) << shell.Describe();
  EXPECT_FALSE(shell.overReleased());
  EXPECT_EQ(shell.listsHandedOut(), 6u);
  EXPECT_EQ(shell.listsNotFreed(), 0u);
}

// The key is the path's first byte, a colon and a backslash; the on-drive
// test ignores letter case.
TEST_F(FolderPhase, TheKeyComesFromThePathsFirstByte) {
  const Paths onM = MixedOnM();
  struct Case {
    const char* path;
    Paths want;
  } const kCases[] = {
      {"M:\\", onM},
      {"m:\\x", onM},
      {"M", onM},
      {"m:", onM},
      {"M:\\no\\such\\folder", onM},
      {"\\\\server\\share", {""}},
      {"\\", {""}},
      {"", {""}},
      {"Q:\\", {""}},
  };
  ShellDouble shell(MixedWindows());
  for (const Case& c : kCases) {
    DetectRun run(c.path);
    EXPECT_EQ(run.result(), TRUE) << '"' << c.path << '"';
    EXPECT_EQ(run.Folders(), c.want) << '"' << c.path << '"';
    EXPECT_TRUE(AllBytes(&run.processHead(), sizeof(USED_PROCESS), 0)) << '"' << c.path << '"';
  }
  EXPECT_EQ(shell.outstanding(), 0) << shell.Describe();
  EXPECT_EQ(shell.listsNotFreed(), 0u);
}

// Both spellings of the other drive's letter select its one folder.
TEST_F(FolderPhase, EitherCaseOfAnotherDriveSelectsItsFolder) {
  ShellDouble shell(MixedWindows());
  const char upper = static_cast<char>(otherDrive_[0] & ~0x20);
  for (const char letter : {upper, static_cast<char>(upper | 0x20)}) {
    const char path[] = {letter, ':', '\0'};
    USED_PROCESS processes = {};
    PATH_NODE folders = {};
    EXPECT_EQ(Corvane().DetectFileUsed(path, &processes, &folders), TRUE) << path;
    const Paths got = FolderPaths(folders);
    ASSERT_EQ(got.size(), 2u) << path;
    EXPECT_EQ(lstrcmpiA(got[0].c_str(), otherDrive_.c_str()), 0) << path << ": " << got[0];
    EXPECT_EQ(got[1], "") << path;
    Corvane().FreeAllocBuff(&processes, &folders);
  }
}

BOOL WINAPI RefusedAdjustTokenPrivileges(HANDLE, BOOL, PTOKEN_PRIVILEGES, DWORD, PTOKEN_PRIVILEGES,
                                         PDWORD) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

// The folder phase writes no line of its own: "DetectFileUsed IN" comes
// first, and a run that stops at the privilege gate writes nothing else.
TEST_F(FolderPhase, TheFolderPhaseWritesNoLineOfItsOwn) {
  struct Case {
    const char* name;
    bool gateFails;
    BOOL result;
    Lines lines;
  } const kCases[] = {
      {"empty snapshot",
       false,
       TRUE,
       {"DetectFileUsed IN", "DetectFileUsed Debug 3", "DetectFileUsed OUT"}},
      {"privilege refused", true, FALSE, {"DetectFileUsed IN"}},
  };
  for (const Case& c : kCases) {
    ShellDouble shell(MixedWindows());
    std::unique_ptr<Interpose<decltype(&::AdjustTokenPrivileges)>> refuse;
    if (c.gateFails) {
      refuse.reset(new Interpose<decltype(&::AdjustTokenPrivileges)>(
          "advapi32.dll", "AdjustTokenPrivileges", &RefusedAdjustTokenPrivileges));
    }
    DebugCapture capture;
    USED_PROCESS processes = {};
    PATH_NODE folders = {};
    EXPECT_EQ(Corvane().DetectFileUsed("M:\\", &processes, &folders), c.result) << c.name;
    EXPECT_EQ(capture.Texts(), c.lines) << c.name << "\n" << JoinLines(capture.Texts());
    EXPECT_EQ(FolderPaths(folders), MixedOnM()) << c.name;
    Corvane().FreeAllocBuff(&processes, &folders);
  }
}

// Any null argument: FALSE with ERROR_INVALID_PARAMETER; nothing is written,
// cleared or looked at.
TEST_F(FolderPhase, ANullArgumentIsRefusedBeforeAnything) {
  struct Case {
    const char* name;
    bool path;
    bool process;
    bool folder;
  } const kCases[] = {
      {"null path", false, true, true},
      {"null process head", true, false, true},
      {"null folder head", true, true, false},
      {"all null", false, false, false},
  };
  ShellDouble shell(MixedWindows());
  for (const Case& c : kCases) {
    USED_PROCESS processes;
    PATH_NODE folders;
    std::memset(&processes, 0x5A, sizeof processes);
    std::memset(&folders, 0x5A, sizeof folders);
    DebugCapture capture;
    ResourceLedger ledger;
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(Corvane().DetectFileUsed(c.path ? "M:\\" : nullptr, c.process ? &processes : nullptr,
                                       c.folder ? &folders : nullptr),
              FALSE)
        << c.name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.name;
    EXPECT_TRUE(capture.Texts().empty()) << c.name << "\n" << JoinLines(capture.Texts());
    EXPECT_TRUE(AllBytes(&processes, sizeof processes, 0x5A)) << c.name;
    EXPECT_TRUE(AllBytes(&folders, sizeof folders, 0x5A)) << c.name;
    EXPECT_EQ(ledger.crtBlocksTaken(), 0u) << c.name;
    EXPECT_EQ(ledger.handlesOpened(), 0u) << c.name;
  }
  EXPECT_EQ(shell.creations(), 0);
  EXPECT_TRUE(shell.itemCalls().empty());
}

}  // namespace
}  // namespace corvane_test
