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
#include "tests/support/survey_result.h"

namespace corvane_test {
namespace {

const DWORD F = CORVANE_KIND_FILE;
const DWORD D = CORVANE_KIND_DIRECTORY;

std::wstring ImagePathOf(HANDLE process) {
  wchar_t path[MAX_PATH * 4] = {};
  DWORD size = MAX_PATH * 4;
  QueryFullProcessImageNameW(process, 0, path, &size);
  return path;
}

class SurveyResults : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_DRIVE('M');
    dir_.reset(new ScratchDir('M', "results"));
    root_ = Wide(dir_->path());
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) dir_->MakeFile(name);
  }

  std::unique_ptr<ScratchDir> dir_;
  std::wstring root_;
};

TEST_F(SurveyResults, ProcessesByImageNameThenPidUsesByPathOncePerPath) {
  // Two helpers under one image name, one under a name that sorts after this
  // test's, and this process itself.
  FileHolder zz({dir_->At("b.txt"), dir_->At("a.txt")}, dir_->path(), HolderCopy("zz_holder.exe"));
  FileHolder aa1({dir_->At("c.txt")}, "", HolderCopy("aa_holder.exe"));
  FileHolder aa2({dir_->At("a.txt"), dir_->At("A.TXT")}, "", "aa_holder.exe");
  ASSERT_TRUE(zz.ready() && aa1.ready() && aa2.ready());
  std::vector<HANDLE> own;
  for (const char* name : {"c.txt", "C.TXT", "a.txt"}) {
    own.push_back(CreateFileA(dir_->At(name).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr));
  }

  ResourceLedger ledger;
  {
    const CORVANE_OPTIONS options = SurveyOptions(CORVANE_FLAG_NO_FOLDERS);
    SurveyResult result(root_, &options);
    ASSERT_EQ(result.hr(), S_OK) << result.Describe();
    EXPECT_EQ(BlockProblems(*result.get()), "");

    std::vector<DWORD> order;
    for (ULONG p = 0; p < result->cProcesses; ++p) order.push_back(result->pProcesses[p].dwProcessId);
    const DWORD aaFirst = aa1.pid() < aa2.pid() ? aa1.pid() : aa2.pid();
    const DWORD aaSecond = aa1.pid() < aa2.pid() ? aa2.pid() : aa1.pid();
    EXPECT_EQ(order, (std::vector<DWORD>{aaFirst, aaSecond, GetCurrentProcessId(), zz.pid()}))
        << result.Describe();

    const std::wstring a = root_ + L"\\a.txt", b = root_ + L"\\b.txt", c = root_ + L"\\c.txt";
    EXPECT_EQ(result.Uses(zz.pid()), (UseMap{{root_, D}, {a, F}, {b, F}}));
    EXPECT_EQ(result.Uses(aa1.pid()), (UseMap{{c, F}}));
    EXPECT_EQ(result.Uses(aa2.pid()), (UseMap{{a, F}}));  // two handles, one entry
    EXPECT_EQ(result.Uses(GetCurrentProcessId()), (UseMap{{a, F}, {c, F}}));

    struct Identity {
      const FileHolder* holder;
      const wchar_t* name;
    } identities[] = {{&zz, L"zz_holder.exe"}, {&aa1, L"aa_holder.exe"}, {&aa2, L"aa_holder.exe"}};
    for (const Identity& identity : identities) {
      const CORVANE_PROCESS* process = result.Find(identity.holder->pid());
      ASSERT_NE(process, nullptr);
      EXPECT_STREQ(process->pszImageName, identity.name);
      EXPECT_EQ(std::wstring(process->pszImagePath), ImagePathOf(identity.holder->process()));
      DWORD session = 0xFFFFFFFF;
      ASSERT_TRUE(ProcessIdToSessionId(identity.holder->pid(), &session));
      EXPECT_EQ(process->dwSessionId, session);
    }
    EXPECT_EQ(result->cUnseen, 0u);
    EXPECT_EQ(result->pUnseen, nullptr);
  }
  EXPECT_TRUE(ledger.balanced()) << ledger.Describe();
  for (HANDLE handle : own) CloseHandle(handle);
}

TEST_F(SurveyResults, EmptyArraysAreNull) {
  ResourceLedger ledger;
  {
    const CORVANE_OPTIONS options = SurveyOptions(0);
    SurveyResult result(root_ + L"\\b.txt", &options);
    ASSERT_EQ(result.hr(), S_OK) << result.Describe();
    EXPECT_EQ(BlockProblems(*result.get()), "");
    EXPECT_EQ(result->cProcesses, 0u);
    EXPECT_EQ(result->pProcesses, nullptr);
    EXPECT_EQ(result->cFolders, 0u);
    EXPECT_EQ(result->ppszFolders, nullptr);
    EXPECT_EQ(result->cUnseen, 0u);
    EXPECT_EQ(result->pUnseen, nullptr);
    EXPECT_GT(result->cHandles, 0u);
  }
  EXPECT_TRUE(ledger.balanced()) << ledger.Describe();
}

// --- Processes that cannot be examined ---------------------------------------

DWORD g_refusedPid = 0;
bool g_protected = false;
decltype(&::OpenProcess) g_openProcess = nullptr;

HANDLE WINAPI RefusingOpenProcess(DWORD access, BOOL inherit, DWORD pid) {
  if (pid == g_refusedPid && (access & PROCESS_DUP_HANDLE) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return g_openProcess(access, inherit, pid);
}

// ProcessBasicInformation in its extended form: the size, the basic
// record, then flags (bit 1: protected).
LONG NTAPI ScriptedQueryInformationProcess(HANDLE process, ULONG cls, PVOID info, ULONG length,
                                           PULONG returned) {
  const ULONG extended = sizeof(SIZE_T) + 6 * sizeof(ULONG_PTR) + sizeof(ULONG);
  if (cls != 0 || length < extended || GetProcessId(process) != g_refusedPid) {
    return static_cast<LONG>(0xC0000004);  // STATUS_INFO_LENGTH_MISMATCH
  }
  memset(info, 0, length);
  *static_cast<SIZE_T*>(info) = length;
  ULONG* flags = reinterpret_cast<ULONG*>(static_cast<BYTE*>(info) + sizeof(SIZE_T) +
                                          6 * sizeof(ULONG_PTR));
  *flags = g_protected ? 0x2 : 0;
  if (returned != nullptr) *returned = length;
  return 0;
}

TEST_F(SurveyResults, UnseenProcessesCarryImageNameErrorAndProtection) {
  FileHolder holder({dir_->At("a.txt")});
  ASSERT_TRUE(holder.ready());
  for (bool isProtected : {false, true}) {
    ResourceLedger ledger;
    {
      ProcAddressScript script;
      script.Replace("NtQueryInformationProcess",
                     reinterpret_cast<void*>(&ScriptedQueryInformationProcess));
      Interpose<decltype(&::OpenProcess)> refuse("kernel32.dll", "OpenProcess",
                                                 &RefusingOpenProcess);
      g_openProcess = refuse.original();
      g_refusedPid = holder.pid();
      g_protected = isProtected;
      const CORVANE_OPTIONS options = SurveyOptions(CORVANE_FLAG_NO_FOLDERS);
      SurveyResult result(root_, &options);
      ASSERT_EQ(result.hr(), S_OK) << result.Describe();
      EXPECT_EQ(BlockProblems(*result.get()), "");
      const CORVANE_UNSEEN* unseen = result.FindUnseen(holder.pid());
      ASSERT_NE(unseen, nullptr) << result.Describe();
      EXPECT_EQ(unseen->dwError, static_cast<DWORD>(ERROR_ACCESS_DENIED));
      EXPECT_EQ(unseen->fProtected, isProtected ? TRUE : FALSE);
      EXPECT_STREQ(unseen->pszImageName, L"file_holder.exe");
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
  ASSERT_EQ(Corvane().DetectFileUsedExW(root_.c_str(), &options, &result), S_OK);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->cProcesses, 1u);
  std::thread([result] { Corvane().FreeDetectResult(result); }).join();
  EXPECT_TRUE(ledger.balanced()) << ledger.Describe();
  CloseHandle(held);
}

// --- Running out of memory -----------------------------------------------------

LONG g_allocations = 0;
LONG g_failAt = 0;
LONG g_failed = 0;
decltype(&::HeapAlloc) g_heapAlloc = nullptr;
void* (*g_malloc)(size_t) = nullptr;
void* (*g_calloc)(size_t, size_t) = nullptr;
void* (*g_realloc)(void*, size_t) = nullptr;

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
void* __cdecl FailingRealloc(void* block, size_t bytes) {
  return FailThisOne() ? nullptr : g_realloc(block, bytes);
}

// Every allocation of a run, in turn, refused: each such run answers
// E_OUTOFMEMORY (or gets by without it) and leaves nothing behind.
TEST_F(SurveyResults, EachRefusedAllocationGivesOutOfMemoryAndLeaksNothing) {
  FileHolder holder({dir_->At("a.txt"), dir_->At("b.txt")}, dir_->path());
  ASSERT_TRUE(holder.ready());
  for (LONG failAt = 1;; ++failAt) {
    ASSERT_LT(failAt, 5000) << "the runs never ended without a refused allocation";
    ResourceLedger ledger;
    HRESULT hr;
    {
      Interpose<decltype(&::HeapAlloc)> heap("kernel32.dll", "HeapAlloc", &FailingHeapAlloc);
      ImportPatch malloc_patch("msvcrt.dll", "malloc", reinterpret_cast<void*>(&FailingMalloc));
      ImportPatch calloc_patch("msvcrt.dll", "calloc", reinterpret_cast<void*>(&FailingCalloc));
      ImportPatch realloc_patch("msvcrt.dll", "realloc", reinterpret_cast<void*>(&FailingRealloc));
      g_heapAlloc = heap.original();
      g_malloc = reinterpret_cast<void* (*)(size_t)>(malloc_patch.original());
      g_calloc = reinterpret_cast<void* (*)(size_t, size_t)>(calloc_patch.original());
      g_realloc = reinterpret_cast<void* (*)(void*, size_t)>(realloc_patch.original());
      g_allocations = 0;
      g_failed = 0;
      g_failAt = failAt;
      const CORVANE_OPTIONS options = SurveyOptions(0);
      SurveyResult result(root_, &options);
      hr = result.hr();
      if (g_failed == 0) {
        EXPECT_EQ(hr, S_OK);
      } else if (hr == S_OK) {
        EXPECT_EQ(BlockProblems(*result.get()), "") << "allocation " << failAt;
      } else {
        EXPECT_EQ(hr, E_OUTOFMEMORY) << "allocation " << failAt;
      }
    }
    EXPECT_TRUE(ledger.balanced()) << "allocation " << failAt << ", hr 0x" << std::hex << hr
                                   << std::dec << "\n"
                                   << ledger.Describe();
    if (g_failed == 0) break;
  }
}

}  // namespace
}  // namespace corvane_test
