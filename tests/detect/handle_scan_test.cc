// The handle scan of a run against scripted snapshots: what is logged for
// every entry, which entries are opened, and what is closed.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/detect_run.h"
#include "tests/support/debug_capture.h"
#include "tests/support/proc_address_script.h"
#include "tests/support/resource_count.h"
#include "tests/support/scratch_dir.h"

namespace corvane_test {
namespace {

using Lines = std::vector<std::string>;

// Process ids that the DLL tried to open, with the handle values it tried to
// duplicate, while a ScanProbe lives. Fake ids above 4 are opened as this
// process, so their entries go through the whole per-entry sequence.
struct ScanProbe {
  // The hooks are plain function pointers without a context argument, so they reach the probe
  // through this static. Only one probe may live at a time.
  static ScanProbe* g_current;
  std::vector<DWORD> opened;
  std::vector<USHORT> duplicated;
  std::set<DWORD> fakeIds;
  bool failOpen = false;
  bool failDuplicate = false;
  std::unique_ptr<Interpose<decltype(&OpenProcess)>> open;
  std::unique_ptr<Interpose<decltype(&DuplicateHandle)>> duplicate;

  static HANDLE WINAPI Open(DWORD access, BOOL inherit, DWORD id) {
    // Only calls with exactly this access mask are recorded or made to fail. Any other OpenProcess
    // call passes through unrecorded, so it cannot disturb the expected lists.
    if (access == (PROCESS_QUERY_INFORMATION | PROCESS_DUP_HANDLE)) {
      g_current->opened.push_back(id);
      if (g_current->failOpen) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
      }
    }
    // The id is recorded before it is swapped, so `opened` shows the fake id while the caller gets
    // a real handle to this process. Duplicating a handle value of this process from it then
    // works.
    if (g_current->fakeIds.count(id)) id = GetCurrentProcessId();
    return g_current->open->original()(access, inherit, id);
  }
  static BOOL WINAPI Duplicate(HANDLE sp, HANDLE sh, HANDLE tp, LPHANDLE th, DWORD access,
                               BOOL inherit, DWORD options) {
    // Narrowed to the 16 bits that a snapshot entry has for its handle, so that values compare
    // directly with HandleEntry::handle.
    g_current->duplicated.push_back(static_cast<USHORT>(reinterpret_cast<ULONG_PTR>(sh)));
    if (g_current->failDuplicate) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    return g_current->duplicate->original()(sp, sh, tp, th, access, inherit, options);
  }

  ScanProbe() {
    // Set before the hooks go in, because a hooked call with no current probe would go through a
    // null pointer.
    g_current = this;
    open.reset(new Interpose<decltype(&OpenProcess)>("kernel32.dll", "OpenProcess", &Open));
    duplicate.reset(
        new Interpose<decltype(&DuplicateHandle)>("kernel32.dll", "DuplicateHandle", &Duplicate));
  }
  ~ScanProbe() {
    // Reverse order of the constructor: both hooks are gone before the pointer they use is
    // cleared.
    duplicate.reset();
    open.reset();
    g_current = nullptr;
  }
};
ScanProbe* ScanProbe::g_current = nullptr;

// A progress line with its percentage written out.
std::string ProgressLine(const char* percent, ULONG pid, ULONG index, ULONG count) {
  // The percentage comes in as text, so a test states the expected rounding itself and does not
  // repeat the DLL's arithmetic.
  return std::string("DetectFileUsed fProgress:") + percent + " uIdProcess:" + std::to_string(pid) +
         " index:" + std::to_string(index) + " count:" + std::to_string(count);
}

class HandleScan : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_DRIVE('M');
    dir_.reset(new ScratchDir('M', "scan"));
    file_ = CreateFileA(dir_->MakeFile("held.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                        OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file_, INVALID_HANDLE_VALUE);
    // The file's real entry supplies the object type number and the handle value, which the tests
    // then reuse or alter. One handle must give exactly one entry.
    const std::vector<HandleEntry> own = OwnEntries({file_});
    ASSERT_EQ(own.size(), 1u);
    fileEntry_ = own[0];
  }
  void TearDown() override {
    // SetUp may have stopped before the file was opened, and file_ then still holds its initial
    // value.
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }

  // Runs a detection on M: whose scan sees exactly `entries`.
  BOOL Run(const std::vector<HandleEntry>& entries) {
    // The script is in force only inside this function. The run happens within the DetectRun
    // constructor, so it is over before `snapshot` goes.
    SnapshotScript snapshot(&script_, [&](std::vector<HandleEntry>* list) { *list = entries; });
    // reset() builds the new run before it destroys the old one. A test that runs more than once
    // calls Free() in between, so the old lists do not mix with the next count.
    run_.reset(new DetectRun("M:"));
    fileType_ = snapshot.fileType();
    return run_->result();
  }
  // The process head as the run left it.
  const USED_PROCESS& head() const { return run_->processHead(); }
  // Ends the run object and with it the result lists. head() must not be used again until the next
  // Run().
  void Free() { run_.reset(); }

  HandleEntry Entry(ULONG pid, UCHAR type, USHORT handle) const {
    // Starts from the real file entry, so the fields that are not replaced keep plausible values.
    HandleEntry entry = fileEntry_;
    entry.processId = pid;
    entry.objectType = type;
    entry.handle = handle;
    return entry;
  }

  std::unique_ptr<ScratchDir> dir_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  HandleEntry fileEntry_ = {};
  ProcAddressScript script_;
  std::unique_ptr<DetectRun> run_;
  UCHAR fileType_ = 0;
};

TEST_F(HandleScan, WritesOneProgressLinePerEntryBeforeAnyTest) {
  const ULONG self = GetCurrentProcessId();
  const UCHAR file = fileEntry_.objectType;
  // Each entry is turned away for one reason: ids 0 and 4 carry the file type but are too low, and
  // the last has a good id but a type one above the file type.
  const std::vector<HandleEntry> entries = {Entry(0, file, 4), Entry(4, file, 8),
                                            Entry(self, static_cast<UCHAR>(file + 1), 12)};
  ScanProbe probe;
  DebugCapture capture;
  ASSERT_EQ(Run(entries), TRUE);
  // The percentage is index over count, written before the entry is handled: 0/3, 1/3 and 2/3 give
  // 0.000, 33.333 and 66.667. The last entry therefore does not show 100.
  EXPECT_EQ(
      capture.Texts(),
      Lines({"DetectFileUsed IN", "DetectFileUsed fProgress:0.000 uIdProcess:0 index:0 count:3",
             "DetectFileUsed fProgress:33.333 uIdProcess:4 index:1 count:3",
             ProgressLine("66.667", self, 2, 3), "DetectFileUsed Debug 3", "DetectFileUsed OUT"}));
  EXPECT_TRUE(probe.opened.empty()) << "ids 0 to 4 and other object types are never opened";
  EXPECT_EQ(head().dwProcessId, 0u);
  EXPECT_EQ(head().pFileList, nullptr);
  Free();
}

// An empty snapshot is a scan that found nothing; no snapshot at all is a
// failure, reported with the same closing lines.
TEST_F(HandleScan, EmptyOrMissingSnapshotEndsTheRunAtOnce) {
  struct Case {
    const char* name;
    bool refuseService;
    BOOL result;
    DWORD error;
  } const kCases[] = {{"uCount 0", false, TRUE, 0},
                      {"no snapshot", true, FALSE, ERROR_PROC_NOT_FOUND}};
  for (const Case& c : kCases) {
    std::unique_ptr<SnapshotScript> snapshot;
    if (c.refuseService) {
      // The refusal is set on the fixture's script_ and is not taken back here, so this case comes
      // last in the table.
      script_.Refuse("ZwQuerySystemInformation");
    } else {
      snapshot.reset(new SnapshotScript(&script_, [](std::vector<HandleEntry>* l) { l->clear(); }));
    }
    ResourceLedger ledger;
    DebugCapture capture;
    USED_PROCESS processes;
    PATH_NODE folders;
    // Non-zero garbage shows that the heads are cleared even when the run fails.
    std::memset(&processes, 0x5A, sizeof processes);
    std::memset(&folders, 0x5A, sizeof folders);
    // A value the call would not set by itself, so a correct error code afterwards must come from
    // the failed run. After success the last error is left unchecked.
    SetLastError(0xDEAD);
    EXPECT_EQ(Corvane().DetectFileUsed("M:", &processes, &folders), c.result) << c.name;
    if (!c.result) {
      EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    EXPECT_EQ(capture.Texts(),
              Lines({"DetectFileUsed IN", "DetectFileUsed Debug 3", "DetectFileUsed OUT"}))
        << c.name;
    EXPECT_EQ(processes.dwProcessId, 0u) << c.name;
    EXPECT_EQ(processes.pNext, nullptr) << c.name;
    // Needed after FALSE too: the folder list is built before the scan and may already hold
    // records.
    Corvane().FreeAllocBuff(&processes, &folders);
    EXPECT_TRUE(ledger.balanced()) << c.name << ": " << ledger.Describe();
  }
}

TEST_F(HandleScan, FilesEachHandleOnTheDriveWithItsLines) {
  const ULONG self = GetCurrentProcessId();
  ResourceLedger ledger;
  DebugCapture capture;
  ASSERT_EQ(Run({fileEntry_}), TRUE);
  const Lines lines = capture.Texts();
  char finding[80];
  // The handle is printed as eight hex digits, padded with zeros: 0x1a4 appears as 0x000001a4.
  std::snprintf(finding, sizeof finding, "Finding: uIdProcess:%lu Info->aSH[r].Handle:0x%.8x", self,
                static_cast<unsigned>(fileEntry_.handle));
  const std::string path = dir_->At("held.txt");
  // The worker's lines may come before "WaitForSingleObject in".
  std::vector<std::string> caller;
  // The order of lines is fixed within one thread only, so just the caller's lines are compared.
  // The full list goes into the failure message.
  for (const DebugLine& line : capture.Lines()) {
    if (line.thread == GetCurrentThreadId()) caller.push_back(line.text);
  }
  // The path appears twice: alone once the wait is over, then after "File Finded: " when the entry
  // has passed the drive test and is filed.
  EXPECT_EQ(caller, Lines({"DetectFileUsed IN", ProgressLine("0.000", self, 0, 1), finding,
                           "WaitForSingleObject in", "WaitForSingleObject out", path,
                           "Finding Over", "File Finded: " + path, "Append Over",
                           "DetectFileUsed Debug 3", "DetectFileUsed OUT"}))
      << JoinLines(lines);
  EXPECT_EQ(head().dwProcessId, self);
  ASSERT_NE(head().pFileList, nullptr);
  EXPECT_STREQ(head().pFileList->szPath, path.c_str());
  Free();
  EXPECT_TRUE(ledger.balanced()) << ledger.Describe();
}

TEST_F(HandleScan, EntriesThatCannotBeOpenedOrDuplicatedAreSkipped) {
  struct Case {
    const char* name;
    bool failOpen;
    bool failDuplicate;
    // A process that cannot be opened never reaches DuplicateHandle, hence 0. In the other case
    // each of the two entries tries once.
    size_t duplicates;
  } const kCases[] = {{"OpenProcess fails", true, false, 0},
                      {"DuplicateHandle fails", false, true, 2}};
  const ULONG self = GetCurrentProcessId();
  for (const Case& c : kCases) {
    ScanProbe probe;
    probe.failOpen = c.failOpen;
    probe.failDuplicate = c.failDuplicate;
    ResourceLedger ledger;
    DebugCapture capture;
    // The same entry twice shows that a failure skips one entry and does not end the scan.
    ASSERT_EQ(Run({fileEntry_, fileEntry_}), TRUE) << c.name;
    EXPECT_EQ(capture.Texts(), Lines({"DetectFileUsed IN", ProgressLine("0.000", self, 0, 2),
                                      ProgressLine("50.000", self, 1, 2), "DetectFileUsed Debug 3",
                                      "DetectFileUsed OUT"}))
        << c.name;
    EXPECT_EQ(probe.opened, std::vector<DWORD>({self, self})) << c.name << ": opened afresh";
    EXPECT_EQ(probe.duplicated.size(), c.duplicates) << c.name;
    EXPECT_EQ(head().dwProcessId, 0u) << c.name;
    // In the second case the process was already open when the duplicate failed, so the balance
    // also depends on that process handle being closed.
    EXPECT_TRUE(ledger.balanced()) << c.name << ": " << ledger.Describe();
    Free();
  }
}

TEST_F(HandleScan, PathsOffTheDriveEndAfterFindingOver) {
  CORVANE_REQUIRE_DRIVE('N');
  ScratchDir other('N', "scan-other");
  HANDLE elsewhere = CreateFileA(other.MakeFile("x.txt").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(elsewhere, INVALID_HANDLE_VALUE);
  DebugCapture capture;
  // The run still looks at M:, so this file on N: is opened and named but must not be filed.
  ASSERT_EQ(Run(OwnEntries({elsewhere})), TRUE);
  std::vector<std::string> caller;
  for (const DebugLine& line : capture.Lines()) {
    if (line.thread == GetCurrentThreadId()) caller.push_back(line.text);
  }
  // Guards the indexing from the end below.
  ASSERT_GE(caller.size(), 4u);
  // Counted from the end because the lines before depend on the file. With "Finding Over" directly
  // before "Debug 3", no "File Finded" or "Append Over" line came between.
  EXPECT_EQ(caller[caller.size() - 3], "Finding Over");
  EXPECT_EQ(caller[caller.size() - 2], "DetectFileUsed Debug 3");
  EXPECT_EQ(head().dwProcessId, 0u);
  Free();
  CloseHandle(elsewhere);
}

TEST_F(HandleScan, ProcessesAreFiledInTheOrderTheScanMeetsThem) {
  // Both ids are fakes above 4, so they pass the id test, and the probe opens them as this
  // process, where the file's handle value is valid.
  const ULONG b = 0x7001, a = 0x7002;
  ScanProbe probe;
  probe.fakeIds = {a, b};
  ASSERT_EQ(Run({Entry(b, fileEntry_.objectType, fileEntry_.handle),
                 Entry(a, fileEntry_.objectType, fileEntry_.handle),
                 Entry(b, fileEntry_.objectType, fileEntry_.handle)}),
            TRUE);
  // The first entry fills the head, the second adds a record behind it, and the third returns to
  // the head's record and finds its path already there.
  EXPECT_EQ(head().dwProcessId, b);
  ASSERT_NE(head().pNext, nullptr);
  EXPECT_EQ(head().pNext->dwProcessId, a);
  EXPECT_EQ(head().pNext->pNext, nullptr);
  ASSERT_NE(head().pFileList, nullptr);
  EXPECT_EQ(head().pFileList->pNext, nullptr) << "the same file twice is listed once";
  // The repeated id is opened again for its second entry; the scan does not keep the earlier
  // process handle.
  EXPECT_EQ(probe.opened, std::vector<DWORD>({b, a, b}));
  Free();
}

}  // namespace
}  // namespace corvane_test
