// The result block of DetectFileUsedExW: order, merging, the unseen list,
// ownership and running out of memory, against real helper processes.
#include <windows.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/file_holder.h"
#include "tests/support/import_patch.h"
#include "tests/support/proc_address_script.h"
#include "tests/support/resource_count.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/shell_double.h"
#include "tests/support/survey_result.h"

namespace corvane_test {
namespace {

// Short names for the two use kinds that these tests expect. A working directory is reported with
// the second, an open file with the first.
const DWORD kFile = CORVANE_KIND_FILE;
const DWORD kDir = CORVANE_KIND_DIRECTORY;

// The buffer starts zeroed, so if the query fails this returns an empty string, which then differs
// from any reported path. The size goes in as a count of characters, not bytes: 4 * 260 = 1,040.
std::wstring ImagePathOf(HANDLE process) {
  wchar_t path[MAX_PATH * 4] = {};
  DWORD size = MAX_PATH * 4;
  QueryFullProcessImageNameW(process, 0, path, &size);
  return path;
}

class SurveyResults : public ::testing::Test {
 protected:
  // The three files are made here because the tests open them with OPEN_EXISTING or hand their
  // names to helpers. root_ has no trailing backslash, so tests append one before each name.
  void SetUp() override {
    CORVANE_REQUIRE_DRIVE('M');
    dir_.reset(new ScratchDir('M', "results"));
    root_ = Wide(dir_->path());
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) dir_->MakeFile(name);
  }

  // A fixture member outlives the locals of a test body, so helpers and results declared in a test
  // are destroyed before this object is.
  std::unique_ptr<ScratchDir> dir_;
  std::wstring root_;
};

TEST_F(SurveyResults, ProcessesByImageNameThenPidUsesByPathOncePerPath) {
  // Two helpers under one image name, one under a name that sorts after this
  // test's, and this process itself.
  FileHolder zz({dir_->At("b.txt"), dir_->At("a.txt")}, dir_->path(), HolderCopy("zz_holder.exe"));
  // Both of these helpers run under aa_holder.exe, so the image name cannot order them and only
  // the pid can. Neither works in the scratch folder, unlike the one above, which is given it as
  // its working directory.
  FileHolder aa1({dir_->At("c.txt")}, "", HolderCopy("aa_holder.exe"));
  FileHolder aa2({dir_->At("a.txt"), dir_->At("A.TXT")}, "", "aa_holder.exe");
  ASSERT_TRUE(zz.ready() && aa1.ready() && aa2.ready());
  std::vector<HANDLE> own;
  // Two spellings of one file, and names out of alphabetical order: the three handles must come
  // back as two uses.
  for (const char* name : {"c.txt", "C.TXT", "a.txt"}) {
    own.push_back(CreateFileA(dir_->At(name).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr));
  }

  // The ledger is made after the helpers and handles exist and is checked before they close, so
  // only the survey itself can upset the balance. The inner block ends first so that the result
  // has been destroyed by the time of the check.
  ResourceLedger ledger;
  {
    const CORVANE_OPTIONS options = SurveyOptions(CORVANE_FLAG_NO_FOLDERS);
    SurveyResult result(root_, &options);
    ASSERT_EQ(result.hr(), S_OK) << result.Describe();
    EXPECT_EQ(BlockProblems(*result.get()), "");

    std::vector<DWORD> order;
    for (ULONG p = 0; p < result->cProcesses; ++p)
      order.push_back(result->pProcesses[p].dwProcessId);
    // Pids do not follow the order of starting. If aa1 got 5200 and aa2 got 4100, the expected
    // order is 4100, 5200, this process, then the zz helper.
    const DWORD aaFirst = aa1.pid() < aa2.pid() ? aa1.pid() : aa2.pid();
    const DWORD aaSecond = aa1.pid() < aa2.pid() ? aa2.pid() : aa1.pid();
    EXPECT_EQ(order, (std::vector<DWORD>{aaFirst, aaSecond, GetCurrentProcessId(), zz.pid()}))
        << result.Describe();

    const std::wstring a = root_ + L"\\a.txt", b = root_ + L"\\b.txt", c = root_ + L"\\c.txt";
    // The folder entry comes from this helper's working directory; the two file entries come from
    // the handles it opened in the opposite order.
    EXPECT_EQ(result.Uses(zz.pid()), (UseMap{{root_, kDir}, {a, kFile}, {b, kFile}}));
    EXPECT_EQ(result.Uses(aa1.pid()), (UseMap{{c, kFile}}));
    EXPECT_EQ(result.Uses(aa2.pid()), (UseMap{{a, kFile}}));  // two handles, one entry
    EXPECT_EQ(result.Uses(GetCurrentProcessId()), (UseMap{{a, kFile}, {c, kFile}}));

    struct Identity {
      const FileHolder* holder;
      const wchar_t* name;
    } identities[] = {{&zz, L"zz_holder.exe"}, {&aa1, L"aa_holder.exe"}, {&aa2, L"aa_holder.exe"}};
    for (const Identity& identity : identities) {
      // The pointer leads into the result block, so it may be used only while result is alive.
      const CORVANE_PROCESS* process = result.Find(identity.holder->pid());
      ASSERT_NE(process, nullptr);
      EXPECT_STREQ(process->pszImageName, identity.name);
      // The expected path is asked of the system through the helper's own process handle, not
      // built from the name the test passed in.
      EXPECT_EQ(std::wstring(process->pszImagePath), ImagePathOf(identity.holder->process()));
      DWORD session = 0xFFFFFFFF;
      ASSERT_TRUE(ProcessIdToSessionId(identity.holder->pid(), &session));
      EXPECT_EQ(process->dwSessionId, session);
    }
    // The unseen list follows the same rule as the other arrays: a count of zero goes with a null
    // pointer.
    EXPECT_EQ(result->cUnseen, 0u);
    EXPECT_EQ(result->pUnseen, nullptr);
  }
  EXPECT_TRUE(ledger.balanced()) << ledger.Describe();
  for (HANDLE handle : own) CloseHandle(handle);
}

// The walk meets a collection of no windows in the multithreaded apartment.
// (Wine's own collection starts the desktop process when it is first made,
// which can take longer than the time-out: the walk is then given up and
// counted, and its thread frees its state after the call.) A walk that
// finished is joined before the call returns, so nothing of it is held.
TEST_F(SurveyResults, EmptyArraysAreNull) {
  ShellDouble shell(std::vector<FakeWindow>(), Apartment::kMultiThreaded);
  ASSERT_TRUE(shell.registered());
  ResourceLedger ledger;
  {
    // Without CORVANE_FLAG_NO_FOLDERS the folder walk runs too, and it meets the empty window
    // collection registered above.
    const CORVANE_OPTIONS options = SurveyOptions(0);
    // SetUp made b.txt but this test opens no handle to it, so the scope exists and has no users.
    SurveyResult result(root_ + L"\\b.txt", &options);
    ASSERT_EQ(result.hr(), S_OK) << result.Describe();
    EXPECT_EQ(BlockProblems(*result.get()), "");
    EXPECT_EQ(result->cProcesses, 0u);
    EXPECT_EQ(result->pProcesses, nullptr);
    EXPECT_EQ(result->cFolders, 0u);
    EXPECT_EQ(result->ppszFolders, nullptr);
    EXPECT_EQ(result->cUnseen, 0u);
    EXPECT_EQ(result->pUnseen, nullptr);
    // A handle count above zero shows that the survey really looked at handles, so the empty
    // arrays are an answer and not the sign of a run that did nothing.
    EXPECT_GT(result->cHandles, 0u);
    // No time-out and exactly one creation of the shell object together show that the walk ran to
    // its end and found no folder.
    EXPECT_EQ(result->cTimedOut, 0u);
    EXPECT_EQ(shell.creations(), 1);
  }
  EXPECT_TRUE(ledger.balanced()) << ledger.Describe();
}

// Image paths come back whole: a helper whose name is outside the ANSI code
// page, really started, and (Wine starts no image from a path beyond
// MAX_PATH) the same helper with a path of 1,000 characters scripted at the
// DLL's QueryFullProcessImageNameW, which answers ERROR_INSUFFICIENT_BUFFER
// to a shorter buffer as the platform does.
DWORD g_longPid = 0;
// Points at a string local to the test, so it is valid only during that test; the hook reads it
// only for the pid in g_longPid.
std::wstring* g_longImage = nullptr;
decltype(&::QueryFullProcessImageNameW) g_queryImage = nullptr;

// Handles to one process differ in value, so the process is recognised by its pid and every other
// one goes to the real function. The size counts characters: the 1,017-character path needs room
// for 1,018 with its terminator, and 1,017 is refused. A refusal leaves the size as it was, so the
// caller has to choose a larger buffer itself. On success the size excludes the terminator.
BOOL WINAPI LongImageName(HANDLE process, DWORD flags, LPWSTR name, PDWORD size) {
  if (GetProcessId(process) != g_longPid) return g_queryImage(process, flags, name, size);
  if (*size < g_longImage->size() + 1) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  wmemcpy(name, g_longImage->c_str(), g_longImage->size() + 1);
  *size = static_cast<DWORD>(g_longImage->size());
  return TRUE;
}

TEST_F(SurveyResults, ImagePathsAtAnyLengthAndInAnyScript) {
  const std::wstring folder = root_ + L"\\\x65e5\x672c";
  const std::wstring name = L"\x30db\x30eb\x30c0.exe";
  const std::wstring image = folder + L"\\" + name;
  const std::wstring held = root_ + L"\\a.txt";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  ASSERT_TRUE(CopyFileW(Wide(BesideExe("file_holder.exe")).c_str(), image.c_str(), FALSE));
  // The pid in the event names keeps two test runs on one machine from signalling each other's
  // helper.
  const std::wstring ready = L"corvane-results-ready-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring quit = L"corvane-results-quit-" + std::to_wstring(GetCurrentProcessId());
  // A manual-reset event stays set once signalled, so it does not matter whether the helper gets
  // ready before or after the wait begins.
  HANDLE readyEvent = CreateEventW(nullptr, TRUE, FALSE, ready.c_str());
  HANDLE quitEvent = CreateEventW(nullptr, TRUE, FALSE, quit.c_str());
  // Only the image is quoted, so the path of the held file must contain no spaces. The pieces are
  // the image, the two event names, the parent's pid and the file to hold.
  std::wstring command = L"\"" + image + L"\" " + ready + L" " + quit + L" --parent " +
                         std::to_wstring(GetCurrentProcessId()) + L" " + held;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started = {};
  // CreateProcessW may write to its command-line buffer, so it is given the string's own storage
  // and not the constant pointer from c_str().
  ASSERT_TRUE(CreateProcessW(image.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &started));
  // The process handle is in the list so that a helper that exits early ends the wait at once with
  // WAIT_OBJECT_0 + 1, which fails the check without spending the 30 seconds.
  HANDLE waits[] = {readyEvent, started.hProcess};
  EXPECT_EQ(WaitForMultipleObjects(2, waits, FALSE, 30000), WAIT_OBJECT_0);

  // The length is 2 for the drive, 9 * 111 = 999 for the folders and 16 for the file name, 1,017
  // in all. Each folder name has 110 characters, within the 255 that one path component may have.
  std::wstring longImage = L"M:";
  for (int i = 0; i < 9; ++i)
    longImage += L"\\" + std::wstring(110, static_cast<wchar_t>(L'a' + i));
  longImage += L"\\long holder.exe";
  struct Case {
    const char* name;
    bool scripted;
    std::wstring path;
    std::wstring base;
  } cases[] = {{"non-ANSI", false, image, name},
               {"1,000 characters", true, longImage, L"long holder.exe"}};
  // Both cases survey the same running helper; only the answer to the image path query changes
  // between them.
  for (const Case& c : cases) {
    ResourceLedger ledger;
    {
      std::unique_ptr<Interpose<decltype(&::QueryFullProcessImageNameW)>> script;
      if (c.scripted) {
        script.reset(new Interpose<decltype(&::QueryFullProcessImageNameW)>(
            "kernel32.dll", "QueryFullProcessImageNameW", &LongImageName));
        // The original pointer and the two values must be set before the survey starts, because
        // the hook uses them from its first call on.
        g_queryImage = script->original();
        g_longPid = started.dwProcessId;
        g_longImage = &longImage;
      }
      const CORVANE_OPTIONS options = SurveyOptions(CORVANE_FLAG_NO_FOLDERS);
      SurveyResult result(root_, &options);
      ASSERT_EQ(result.hr(), S_OK) << c.name;
      const CORVANE_PROCESS* process = result.Find(started.dwProcessId);
      ASSERT_NE(process, nullptr) << c.name << "\n" << result.Describe();
      EXPECT_EQ(std::wstring(process->pszImagePath), c.path) << c.name;
      EXPECT_EQ(std::wstring(process->pszImageName), c.base) << c.name;
      // The held file must still be attributed to the process, whatever the length or script of
      // its image path.
      EXPECT_EQ(result.Uses(started.dwProcessId).count(held), 1u) << c.name;
      EXPECT_EQ(BlockProblems(*result.get()), "") << c.name;
    }
    EXPECT_TRUE(ledger.balanced()) << c.name << "\n" << ledger.Describe();
  }
  // The helper has to end before the clean-up below, since the image file of a running process
  // cannot be deleted.
  SetEvent(quitEvent);
  WaitForSingleObject(started.hProcess, 30000);
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  CloseHandle(readyEvent);
  CloseHandle(quitEvent);
  // The scratch folder's clean-up walks ANSI names only.
  DeleteFileW(image.c_str());
  // RemoveDirectoryW takes only an empty folder, so the image is deleted first.
  RemoveDirectoryW(folder.c_str());
}

// --- Processes that cannot be examined ---------------------------------------

DWORD g_refusedPid = 0;
// The flags word that the scripted query below reports for the refused process; the test sets it
// anew for each case.
ULONG g_flags = 0;
decltype(&::OpenProcess) g_openProcess = nullptr;

// Only a request that includes PROCESS_DUP_HANDLE is refused, and only for the one pid. A request
// for query rights alone still reaches the real function, so the process can be identified
// although its handles cannot be copied.
HANDLE WINAPI RefusingOpenProcess(DWORD access, BOOL inherit, DWORD pid) {
  if (pid == g_refusedPid && (access & PROCESS_DUP_HANDLE) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return g_openProcess(access, inherit, pid);
}

// ProcessBasicInformation in its extended form
// (PROCESS_EXTENDED_BASIC_INFORMATION): the size, the basic record, then the
// flags: 0x1 IsProtectedProcess, 0x2 IsWow64Process, 0x80 IsSecureProcess.
LONG NTAPI ScriptedQueryInformationProcess(HANDLE process, ULONG cls, PVOID info, ULONG length,
                                           PULONG returned) {
  // In a 64-bit build this is 8 + 48 + 4 = 60 bytes, in a 32-bit build 4 + 24 + 4 = 32. Padding at
  // the end of the structure is not counted, so a caller passing the padded size is accepted too.
  const ULONG extended = sizeof(SIZE_T) + 6 * sizeof(ULONG_PTR) + sizeof(ULONG);
  // Nothing is passed on to the real function: another class, a shorter buffer or another process
  // gets the mismatch status.
  if (cls != 0 || length < extended || GetProcessId(process) != g_refusedPid) {
    return static_cast<LONG>(0xC0000004);  // STATUS_INFO_LENGTH_MISMATCH
  }
  // Clearing the whole buffer leaves the size and the flags as the only values that are not zero.
  memset(info, 0, length);
  *static_cast<SIZE_T*>(info) = length;
  // The flags follow the size and the six pointer-sized fields of the basic record: offset 56 in a
  // 64-bit build, 28 in a 32-bit one.
  ULONG* flags =
      reinterpret_cast<ULONG*>(static_cast<BYTE*>(info) + sizeof(SIZE_T) + 6 * sizeof(ULONG_PTR));
  *flags = g_flags;
  if (returned != nullptr) *returned = length;
  return 0;
}

TEST_F(SurveyResults, UnseenProcessesCarryImageNameErrorAndProtection) {
  FileHolder holder({dir_->At("a.txt")});
  ASSERT_TRUE(holder.ready());
  // A 32-bit process on 64-bit Windows (0x2) can be examined like any other;
  // protected (0x1) and secure (0x80) ones cannot.
  const struct {
    // 0x3 combines the protected and the 32-bit flag and must still count as protected, so each
    // bit has to be tested by itself and not by comparing the whole value.
    ULONG flags;
    bool isProtected;
  } cases[] = {{0, false}, {0x1, true}, {0x2, false}, {0x3, true}, {0x80, true}};
  for (const auto& c : cases) {
    const bool isProtected = c.isProtected;
    ResourceLedger ledger;
    {
      ProcAddressScript script;
      script.Replace("NtQueryInformationProcess",
                     reinterpret_cast<void*>(&ScriptedQueryInformationProcess));
      Interpose<decltype(&::OpenProcess)> refuse("kernel32.dll", "OpenProcess",
                                                 &RefusingOpenProcess);
      g_openProcess = refuse.original();
      g_refusedPid = holder.pid();
      g_flags = c.flags;
      const CORVANE_OPTIONS options = SurveyOptions(CORVANE_FLAG_NO_FOLDERS);
      SurveyResult result(root_, &options);
      ASSERT_EQ(result.hr(), S_OK) << result.Describe();
      EXPECT_EQ(BlockProblems(*result.get()), "");
      const CORVANE_UNSEEN* unseen = result.FindUnseen(holder.pid());
      ASSERT_NE(unseen, nullptr) << result.Describe();
      // The error is the one the refused OpenProcess left behind, the same in every case; only the
      // protection flag varies with the scripted bits.
      EXPECT_EQ(unseen->dwError, static_cast<DWORD>(ERROR_ACCESS_DENIED));
      EXPECT_EQ(unseen->fProtected, isProtected ? TRUE : FALSE)
          << "flags 0x" << std::hex << c.flags;
      EXPECT_STREQ(unseen->pszImageName, L"file_holder.exe");
      // A process belongs to one list or the other: an unseen one must not also appear among the
      // processes.
      EXPECT_EQ(result.Find(holder.pid()), nullptr);
    }
    EXPECT_TRUE(ledger.balanced()) << ledger.Describe();
  }
}

// --- Ownership -----------------------------------------------------------------

TEST_F(SurveyResults, FreedFromAnotherThread) {
  HANDLE held = CreateFileA(dir_->At("a.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ResourceLedger ledger;
  CORVANE_RESULT* result = nullptr;
  const CORVANE_OPTIONS options = SurveyOptions(CORVANE_FLAG_NO_FOLDERS);
  // The DLL is called directly here, so the test owns the block and can choose the thread that
  // frees it.
  ASSERT_EQ(Corvane().DetectFileUsedExW(root_.c_str(), &options, &result), S_OK);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->cProcesses, 1u);
  // The pointer is captured by value, and the join makes sure that the block has been freed before
  // the ledger is checked.
  std::thread([result] { Corvane().FreeDetectResult(result); }).join();
  EXPECT_TRUE(ledger.balanced()) << ledger.Describe();
  CloseHandle(held);
}

// --- Running out of memory -----------------------------------------------------

LONG g_allocations = 0;
// The four hooks share one count. g_failAt is the number of the allocation to refuse, and g_failed
// records whether the run got that far.
LONG g_failAt = 0;
LONG g_failed = 0;
decltype(&::HeapAlloc) g_heapAlloc = nullptr;
void* (*g_malloc)(size_t) = nullptr;
void* (*g_calloc)(size_t, size_t) = nullptr;
void* (*g_realloc)(void*, size_t) = nullptr;

// The increment is interlocked because allocations may come from more than one thread. It returns
// the new count, so numbering starts at 1 and one call matches: with g_failAt at 3, calls 1 and 2
// pass, 3 is refused and 4 onwards pass again.
bool FailThisOne() {
  if (InterlockedIncrement(&g_allocations) != g_failAt) return false;
  InterlockedExchange(&g_failed, 1);
  return true;
}
LPVOID WINAPI FailingHeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  return FailThisOne() ? nullptr : g_heapAlloc(heap, flags, bytes);
}
void* __cdecl FailingMalloc(size_t bytes) { return FailThisOne() ? nullptr : g_malloc(bytes); }
void* __cdecl FailingCalloc(size_t count, size_t bytes) {
  return FailThisOne() ? nullptr : g_calloc(count, bytes);
}
// When this refuses, the old block stays allocated, as with the real realloc, and the caller still
// has to free it.
void* __cdecl FailingRealloc(void* block, size_t bytes) {
  return FailThisOne() ? nullptr : g_realloc(block, bytes);
}

// Every allocation of a run, in turn, refused: each such run answers
// E_OUTOFMEMORY (or gets by without it) and leaves nothing behind.
TEST_F(SurveyResults, EachRefusedAllocationGivesOutOfMemoryAndLeaksNothing) {
  FileHolder holder({dir_->At("a.txt"), dir_->At("b.txt")}, dir_->path());
  ASSERT_TRUE(holder.ready());
  // The walk meets a window in the multithreaded apartment (Wine's own
  // collection takes about 50 ms to create, too close to the time-out).
  ShellDouble shell({{dir_->At("")}}, Apartment::kMultiThreaded);
  // If a run makes 40 allocations, rounds 1 to 40 each refuse one of them, and round 41 refuses
  // none and ends the loop.
  for (LONG failAt = 1;; ++failAt) {
    ASSERT_LT(failAt, 5000) << "the runs never ended without a refused allocation";
    ResourceLedger ledger;
    HRESULT hr;
    {
      Interpose<decltype(&::HeapAlloc)> heap("kernel32.dll", "HeapAlloc", &FailingHeapAlloc);
      ImportPatch mallocPatch("msvcrt.dll", "malloc", reinterpret_cast<void*>(&FailingMalloc));
      ImportPatch callocPatch("msvcrt.dll", "calloc", reinterpret_cast<void*>(&FailingCalloc));
      ImportPatch reallocPatch("msvcrt.dll", "realloc", reinterpret_cast<void*>(&FailingRealloc));
      // The hooks call through these pointers, so all four must be filled in before the survey
      // makes its first allocation.
      g_heapAlloc = heap.original();
      g_malloc = reinterpret_cast<void* (*)(size_t)>(mallocPatch.original());
      g_calloc = reinterpret_cast<void* (*)(size_t, size_t)>(callocPatch.original());
      g_realloc = reinterpret_cast<void* (*)(void*, size_t)>(reallocPatch.original());
      g_allocations = 0;
      // Without this reset the mark from the round before would remain, and the loop could not
      // recognise the round in which nothing was refused.
      g_failed = 0;
      g_failAt = failAt;
      const CORVANE_OPTIONS options = SurveyOptions(0);
      SurveyResult result(root_, &options);
      // Copied out because the message after the block needs it when the result no longer exists.
      hr = result.hr();
      if (g_failed == 0) {
        EXPECT_EQ(hr, S_OK);
      } else if (hr == S_OK) {
        // A run may succeed in spite of the refusal, but the block it returns must then still be
        // well formed.
        EXPECT_EQ(BlockProblems(*result.get()), "") << "allocation " << failAt;
      } else {
        EXPECT_EQ(hr, E_OUTOFMEMORY) << "allocation " << failAt;
      }
    }
    EXPECT_TRUE(ledger.balanced())
        << "allocation " << failAt << ", hr 0x" << std::hex << hr << std::dec << "\n"
        << ledger.Describe();
    // The exit comes after the ledger check, so the last round, with every allocation granted, is
    // checked for leaks as well.
    if (g_failed == 0) break;
  }
}

}  // namespace
}  // namespace corvane_test
