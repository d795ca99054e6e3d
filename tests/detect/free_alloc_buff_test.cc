// Freeing the result lists.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/debug_capture.h"
#include "tests/support/file_holder.h"
#include "tests/support/resource_count.h"
#include "tests/support/scratch_dir.h"

namespace corvane_test {
namespace {

using Lines = std::vector<std::string>;

// A record with id 0 ends the walk just as a null pointer does, so a head that a run left empty
// lists nobody, and asking for id 0 gives false.
bool Lists(const USED_PROCESS& head, DWORD pid) {
  for (const USED_PROCESS* p = &head; p != nullptr && p->dwProcessId != 0; p = p->pNext) {
    if (p->dwProcessId == pid) return true;
  }
  return false;
}

TEST(FreeAllocBuff, NullHeadsWriteOnlyTheFirstLine) {
  DebugCapture capture;
  EXPECT_EQ(Corvane().FreeAllocBuff(nullptr, nullptr), TRUE);
  // With both heads null the call still returns TRUE but stops before the closing line. One head
  // that is not null is enough to get "OUT", as the next test shows.
  EXPECT_EQ(capture.Texts(), Lines({"FreeAllocBuff IN"}));
}

TEST(FreeAllocBuff, EmptyHeadsAreLeftAsTheyAre) {
  struct Case {
    const char* name;
    bool process;
    bool folder;
  } const kCases[] = {{"both heads", true, true},
                      {"process head only", true, false},
                      {"folder head only", false, true}};
  for (const Case& c : kCases) {
    USED_PROCESS process;
    PATH_NODE folder;
    // Zeroing the whole structs leaves every chain pointer null, so there is nothing to free, and
    // gives the unused tail of the text buffers a known value for the memcmp below.
    std::memset(&process, 0, sizeof process);
    std::memset(&folder, 0, sizeof folder);
    // An id and texts without any chain: the head's own fields must survive, even when the head
    // has no records behind it.
    process.dwProcessId = 77;
    std::strcpy(process.szImageName, "kept.exe");
    std::strcpy(folder.szPath, "K:\\kept");
    const USED_PROCESS processBefore = process;
    const PATH_NODE folderBefore = folder;
    DebugCapture capture;
    ResourceLedger ledger;
    EXPECT_EQ(Corvane().FreeAllocBuff(c.process ? &process : nullptr, c.folder ? &folder : nullptr),
              TRUE)
        << c.name;
    EXPECT_EQ(capture.Texts(), Lines({"FreeAllocBuff IN", "FreeAllocBuff OUT"})) << c.name;
    EXPECT_EQ(std::memcmp(&process, &processBefore, sizeof process), 0) << c.name;
    EXPECT_EQ(std::memcmp(&folder, &folderBefore, sizeof folder), 0) << c.name;
    EXPECT_EQ(ledger.crtBlocksTaken(), 0u) << c.name;
  }
}

// Lists with allocated records, built by a real run: this process and a
// helper each hold files on M:.
class FreeAllocatedLists : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_DRIVE('M');
    dir_.reset(new ScratchDir('M', "free"));
    for (const char* name : {"a.txt", "b.txt"}) {
      // The handles stay open in own_ during the run, so that the scan can find them under this
      // process's id.
      own_.push_back(CreateFileA(dir_->MakeFile(name).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
    }
    holder_.reset(new FileHolder({dir_->At("c.txt"), dir_->At("d.txt")}));
    ASSERT_TRUE(holder_->ready());
    // The pattern makes both chain pointers wild. The run has to clear the heads itself, or the
    // walks below would follow garbage.
    std::memset(&processes_, 0x5A, sizeof processes_);
    std::memset(&folders_, 0x5A, sizeof folders_);
    // Made after the files and the helper, so their resources are not counted, and before the run,
    // so that the blocks of the result lists are.
    ledger_.reset(new ResourceLedger());
    ASSERT_EQ(Corvane().DetectFileUsed("M:\\", &processes_, &folders_), TRUE);
    // Other tests may hold files on M: meanwhile; these two are ours.
    ASSERT_TRUE(Lists(processes_, GetCurrentProcessId()));
    ASSERT_TRUE(Lists(processes_, holder_->pid()));
    ASSERT_NE(processes_.pFileList, nullptr);
    // The first process is kept in the head itself. Two listed ids therefore need at least one
    // allocated process record, which the frees below must release.
    ASSERT_NE(processes_.pNext, nullptr);
  }
  void TearDown() override {
    // googletest calls this even after a failed assertion in SetUp; own_ then holds just the
    // handles made so far.
    for (HANDLE h : own_) CloseHandle(h);
  }

  std::unique_ptr<ScratchDir> dir_;
  std::vector<HANDLE> own_;
  std::unique_ptr<FileHolder> holder_;
  USED_PROCESS processes_;
  PATH_NODE folders_;
  std::unique_ptr<ResourceLedger> ledger_;
};

TEST_F(FreeAllocatedLists, FreesEveryRecordAndKeepsTheHeadsFields) {
  const DWORD id = processes_.dwProcessId;
  const std::string image = processes_.szImageName;
  // Shows that there is something to free; otherwise the balance check below would pass without
  // proving anything.
  EXPECT_GT(ledger_->heldCrtBlocks(), 0u);
  DebugCapture capture;
  EXPECT_EQ(Corvane().FreeAllocBuff(&processes_, &folders_), TRUE);
  EXPECT_EQ(capture.Texts(), Lines({"FreeAllocBuff IN", "FreeAllocBuff OUT"}));
  EXPECT_EQ(processes_.dwProcessId, id);
  EXPECT_EQ(processes_.szImageName, image);
  EXPECT_EQ(processes_.pFileList, nullptr);
  EXPECT_EQ(processes_.pNext, nullptr);
  EXPECT_EQ(folders_.pNext, nullptr);
  EXPECT_TRUE(ledger_->balanced()) << ledger_->Describe();

  // The first free left the chain pointers null, so the second one sees empty lists and must
  // neither allocate nor upset the balance.
  const size_t taken = ledger_->crtBlocksTaken();
  EXPECT_EQ(Corvane().FreeAllocBuff(&processes_, &folders_), TRUE) << "a second free";
  EXPECT_EQ(ledger_->crtBlocksTaken(), taken);
  EXPECT_TRUE(ledger_->balanced()) << ledger_->Describe();
}

TEST_F(FreeAllocatedLists, NullFolderHeadStillFreesTheProcessList) {
  DebugCapture capture;
  // The two heads are handled independently: a null folder head must not end the call before the
  // process chain is freed.
  EXPECT_EQ(Corvane().FreeAllocBuff(&processes_, nullptr), TRUE);
  EXPECT_EQ(capture.Texts(), Lines({"FreeAllocBuff IN", "FreeAllocBuff OUT"}));
  EXPECT_EQ(processes_.pFileList, nullptr);
  EXPECT_EQ(processes_.pNext, nullptr);
  EXPECT_TRUE(ledger_->balanced()) << ledger_->Describe();
}

}  // namespace
}  // namespace corvane_test
