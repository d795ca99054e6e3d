// Resolving a file handle into a drive-letter path on a bounded worker,
// driven through the scan with its snapshot scripted down to this process's
// handles.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/debug_capture.h"
#include "tests/support/import_patch.h"
#include "tests/support/path_query_probe.h"
#include "tests/support/proc_address_script.h"
#include "tests/support/resource_count.h"
#include "tests/support/scoped_setting.h"
#include "tests/support/scratch_dir.h"

namespace corvane_test {
namespace {

using Lines = std::vector<std::string>;

constexpr LONG kStatusBufferOverflow = static_cast<LONG>(0x80000005);

std::string Utf8(const std::wstring& text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(size, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &utf8[0], size, nullptr, nullptr);
  utf8.resize(size - 1);
  return utf8;
}

// The name query hangs in a kernel wait that nothing ends, for the next
// g_hangs calls; later calls are the system's.
volatile LONG g_hangs = 0;
HANDLE g_never = nullptr;

LONG NTAPI HangingQuery(HANDLE file, PVOID io, PVOID info, ULONG length, ULONG cls) {
  if (InterlockedDecrement(&g_hangs) >= 0) WaitForSingleObject(g_never, INFINITE);
  return ProcAddressScript::RealQueryInformationFile()(file, io, info, length, cls);
}

// The name query answers with g_name, as the service does: the record holds
// as much of the name as fits, and a name that does not fit gives
// STATUS_BUFFER_OVERFLOW.
std::wstring g_name;

LONG NTAPI ScriptedNameQuery(HANDLE, PVOID, PVOID info, ULONG length, ULONG cls) {
  if (cls != 9 || length < sizeof(ULONG)) return static_cast<LONG>(0xC0000003);
  ULONG* record = static_cast<ULONG*>(info);
  const ULONG bytes = static_cast<ULONG>(g_name.size() * sizeof(wchar_t));
  const ULONG room = length - sizeof(ULONG);
  record[0] = bytes;
  std::memcpy(record + 1, g_name.data(), bytes < room ? bytes : room);
  return bytes <= room ? 0 : kStatusBufferOverflow;
}

// Scripted volume information.
Interpose<decltype(&::GetVolumeInformationW)>* g_volumePatch = nullptr;
std::vector<std::wstring> g_rootsAsked;
std::vector<BOOL> g_volumeResults;
HANDLE g_walkLock = nullptr;    // held by the first call while it sleeps
HANDLE g_walkThread = nullptr;  // the thread of that call
DWORD g_walkSleepMs = 0;
const wchar_t* g_failingRoot = nullptr;  // answered like a drive with no medium
DWORD g_failingSerial = 0;               // what that failed call leaves in *serial

BOOL WINAPI ScriptedVolumeInformation(LPCWSTR root, LPWSTR name, DWORD nameSize, LPDWORD serial,
                                      LPDWORD component, LPDWORD flags, LPWSTR fs, DWORD fsSize) {
  if (g_walkSleepMs != 0 && g_walkThread == nullptr) {
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_walkThread,
                    SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, 0);
    WaitForSingleObject(g_walkLock, INFINITE);
    Sleep(g_walkSleepMs);
    ReleaseMutex(g_walkLock);
  }
  auto original = g_volumePatch->original();
  BOOL ok;
  if (g_failingRoot != nullptr && lstrcmpiW(root, g_failingRoot) == 0) {
    if (serial != nullptr) *serial = g_failingSerial;
    SetLastError(ERROR_NOT_READY);
    ok = FALSE;
  } else {
    ok = original(root, name, nameSize, serial, component, flags, fs, fsSize);
  }
  g_rootsAsked.push_back(root);
  g_volumeResults.push_back(ok);
  return ok;
}

// Scripted file information: the file's volume serial replaced.
Interpose<decltype(&::GetFileInformationByHandle)>* g_infoPatch = nullptr;
DWORD g_fileSerial = 0;

BOOL WINAPI ScriptedFileInformation(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
  auto original = g_infoPatch->original();
  const BOOL ok = original(file, info);
  if (ok) info->dwVolumeSerialNumber = g_fileSerial;
  return ok;
}

// The held files are on N:: the end-to-end tests count every process that
// holds a file on M:, and ctest runs test processes side by side.
class PathQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_DRIVE('N');
    dir_.reset(new ScratchDir('N', "pathquery"));
    file_ = Open(dir_->MakeFile("held.txt"));
    ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  static HANDLE Open(const std::string& path) {
    return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
  }
  QueryScan Scan(char drive = 'N', int copies = 1) {
    return probe_.Scan({file_}, drive, &capture_, copies);
  }

  std::unique_ptr<ScratchDir> dir_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  QueryProbe probe_;
  DebugCapture capture_;
};

// Wine lists A: of the test prefix (a drive letter whose target is missing)
// as a removable drive and answers its volume query with the letter's default
// serial; Windows answers an empty drive with ERROR_NOT_READY. The script
// answers A: that way, leaving the file's own serial in the output.
TEST_F(PathQuery, RealFileResolvesPastADriveWithoutAMedium) {
  if (GetDriveTypeA("A:\\") == DRIVE_NO_ROOT_DIR) GTEST_SKIP() << "no drive A:";
  DWORD nSerial = 0;
  ASSERT_TRUE(GetVolumeInformationA("N:\\", nullptr, 0, &nSerial, nullptr, nullptr, nullptr, 0));
  Interpose<decltype(&::GetVolumeInformationW)> volume("kernel32.dll", "GetVolumeInformationW",
                                                       &ScriptedVolumeInformation);
  ScopedSetting<Interpose<decltype(&::GetVolumeInformationW)>*> passesOn(&g_volumePatch, &volume);
  ScopedSetting<const wchar_t*> failing(&g_failingRoot, L"A:\\");
  g_failingSerial = nSerial;
  g_rootsAsked.clear();
  g_volumeResults.clear();
  ResourceLedger ledger;
  const QueryScan scan = Scan();
  const std::string path = dir_->At("held.txt");
  ASSERT_EQ(scan.queries.size(), 1u) << scan.log;
  EXPECT_EQ(scan.queries[0], ResolvedLines(path)) << scan.log;
  EXPECT_EQ(scan.paths, Lines({path}));
  EXPECT_TRUE(ledger.balanced()) << ledger.Describe();
  ASSERT_GE(g_rootsAsked.size(), 2u);
  EXPECT_EQ(g_rootsAsked.front(), L"A:\\") << "A: comes first in the list";
  EXPECT_EQ(g_rootsAsked.back(), L"N:\\") << "the walk stops at the first match";
}

// The worker's thread error mode, seen from inside its name query.
DWORD g_workerMode = 0;
LONG NTAPI ModeRecordingQuery(HANDLE file, PVOID io, PVOID info, ULONG length, ULONG cls) {
  g_workerMode = GetThreadErrorMode() | 0x80000000u;
  return ProcAddressScript::RealQueryInformationFile()(file, io, info, length, cls);
}

TEST_F(PathQuery, TheWorkerRaisesNoHardErrorBoxes) {
  probe_.script().ReplaceQueryInformationFile(&ModeRecordingQuery);
  g_workerMode = 0;
  const QueryScan scan = Scan();
  EXPECT_EQ(scan.paths, Lines({dir_->At("held.txt")})) << scan.log;
  ASSERT_NE(g_workerMode, 0u) << "the query was asked";
  EXPECT_NE(g_workerMode & SEM_FAILCRITICALERRORS, 0u);
}

TEST_F(PathQuery, HungNameQueryIsEndedWithNoPath) {
  g_never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  probe_.script().ReplaceQueryInformationFile(&HangingQuery);
  g_hangs = 1;
  ResourceLedger ledger;
  const QueryScan scan = Scan();
  ASSERT_EQ(scan.queries.size(), 1u) << scan.log;
  EXPECT_EQ(scan.queries[0], FailedLines(353)) << scan.log;
  EXPECT_TRUE(scan.paths.empty());
  EXPECT_TRUE(ledger.balanced()) << ledger.Describe();
  CloseHandle(g_never);
}

TEST_F(PathQuery, FiftyHungQueriesLeaveNothingBehind) {
  const size_t threads = CountOwnThreads();
  g_never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const size_t kept = HeapBlocksKeptPerTerminatedThread();
  probe_.script().ReplaceQueryInformationFile(&HangingQuery);
  g_hangs = 0;
  ASSERT_EQ(Scan().paths.size(), 1u) << "a first run settles the run's one-time costs";
  capture_.Clear();
  const ProcessResources before = Settled(threads);

  g_hangs = 50;
  {
    ResourceLedger ledger;
    const QueryScan scan = Scan('N', 50);
    ASSERT_EQ(scan.queries.size(), 50u) << scan.log;
    for (size_t i = 0; i < scan.queries.size(); ++i) {
      EXPECT_EQ(scan.queries[i], FailedLines(353)) << "query " << i << "\n" << scan.log;
    }
    EXPECT_TRUE(scan.paths.empty());
    EXPECT_TRUE(ledger.balanced())
        << "every request block and thread handle given back: " << ledger.Describe();
  }
  capture_.Clear();
  const ProcessResources after = Settled(before.threads);
  const std::string counts = before.Describe() + " / " + after.Describe();
  EXPECT_LE(after.threads, before.threads) << counts;
  EXPECT_EQ(after.handles, before.handles) << counts;
  EXPECT_LE(after.heapBlocks, before.heapBlocks + 50 * kept)
      << counts << "; the platform keeps " << kept << " per terminated thread";

  const QueryScan next = Scan();
  ASSERT_EQ(next.queries.size(), 1u) << next.log;
  EXPECT_EQ(next.queries[0], ResolvedLines(dir_->At("held.txt"))) << next.log;
  EXPECT_EQ(next.paths, Lines({dir_->At("held.txt")}));
  CloseHandle(g_never);
}

HANDLE WINAPI NoThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD,
                       LPDWORD) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

// What the DLL does with references to its own module, and with the workers'
// thread handles, in order; one at a time.
class ModuleTrace {
 public:
  ModuleTrace()
      : pin_("kernel32.dll", "GetModuleHandleExW", &Pin),
        thread_("kernel32.dll", "CreateThread", &Thread),
        release_("kernel32.dll", "FreeLibrary", &Release),
        exit_("kernel32.dll", "FreeLibraryAndExitThread", &Exit) {
    EXPECT_EQ(g_trace, nullptr) << "one ModuleTrace at a time";
    g_trace = this;
  }
  ~ModuleTrace() {
    g_trace = nullptr;
    if (worker_ != nullptr) CloseHandle(worker_);
  }
  Lines events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }
  // Waits for the last worker to end (up to 10 s).
  bool WorkerEnded() const {
    return worker_ != nullptr && WaitForSingleObject(worker_, 10000) == WAIT_OBJECT_0;
  }

 private:
  void Note(const std::string& event) {
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(event);
  }
  static BOOL WINAPI Pin(DWORD flags, LPCWSTR name, HMODULE* module) {
    const BOOL got = g_trace->pin_.original()(flags, name, module);
    if (got && *module == Corvane().module) {
      g_trace->Note((flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) != 0
                        ? "look-up without a reference"
                        : "reference");
    }
    return got;
  }
  static HANDLE WINAPI Thread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                              LPVOID parameter, DWORD flags, LPDWORD id) {
    HANDLE thread = g_trace->thread_.original()(sa, stack, start, parameter, flags, id);
    g_trace->Note(thread != nullptr ? "thread" : "no thread");
    if (thread != nullptr) {
      if (g_trace->worker_ != nullptr) CloseHandle(g_trace->worker_);
      DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &g_trace->worker_,
                      SYNCHRONIZE, FALSE, 0);
    }
    return thread;
  }
  static BOOL WINAPI Release(HMODULE module) {
    if (module == Corvane().module) {
      const bool running =
          g_trace->worker_ != nullptr && WaitForSingleObject(g_trace->worker_, 0) != WAIT_OBJECT_0;
      g_trace->Note(running ? "release (the worker still runs)" : "release");
    }
    return g_trace->release_.original()(module);
  }
  static void WINAPI Exit(HMODULE module, DWORD code) {
    if (module == Corvane().module) g_trace->Note("worker exits with its reference");
    g_trace->exit_.original()(module, code);
  }

  static ModuleTrace* g_trace;
  Interpose<decltype(&::GetModuleHandleExW)> pin_;
  Interpose<decltype(&::CreateThread)> thread_;
  Interpose<decltype(&::FreeLibrary)> release_;
  Interpose<decltype(&::FreeLibraryAndExitThread)> exit_;
  std::mutex lock_;
  Lines events_;
  HANDLE worker_ = nullptr;
};
ModuleTrace* ModuleTrace::g_trace = nullptr;

// Every worker takes its module reference before it starts and gives it back
// as it exits; the caller gives it back only for a worker that will not: none
// was started, or it was terminated and has signalled.
TEST_F(PathQuery, EveryWorkerHoldsTheModuleUntilItHasLeftIt) {
  g_never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  struct Case {
    const char* name;
    bool hang;
    decltype(&::CreateThread) createThread;  // above the trace; null: none
    Lines events;
  } const kCases[] = {
      {"a query that resolves",
       false,
       nullptr,
       {"reference", "thread", "worker exits with its reference"}},
      {"a hung query, terminated", true, nullptr, {"reference", "thread", "release"}},
      {"no worker", false, &NoThread, {"reference", "release"}},
  };
  for (const Case& c : kCases) {
    ModuleTrace trace;
    std::unique_ptr<Interpose<decltype(&::CreateThread)>> refuse;
    if (c.createThread != nullptr) {
      refuse.reset(
          new Interpose<decltype(&::CreateThread)>("kernel32.dll", "CreateThread", c.createThread));
    }
    probe_.script().ReplaceQueryInformationFile(
        c.hang ? &HangingQuery : ProcAddressScript::RealQueryInformationFile());
    g_hangs = c.hang ? 1 : 0;
    ResourceLedger ledger;
    const QueryScan scan = Scan();
    ASSERT_EQ(scan.queries.size(), 1u) << c.name << "\n" << scan.log;
    if (c.createThread == nullptr) {
      EXPECT_TRUE(trace.WorkerEnded()) << c.name;
    }
    EXPECT_EQ(trace.events(), c.events) << c.name;
    EXPECT_TRUE(ledger.balanced()) << c.name << ": " << ledger.Describe();
  }
  CloseHandle(g_never);
}

// A worker that has not started by the time-out (created suspended here, and
// let go 400 ms later) is given up before its first line: it writes none,
// frees its request block and ends, giving back its module reference.
Interpose<decltype(&::CreateThread)>* g_threadPatch = nullptr;
HANDLE g_lateWorker = nullptr;

DWORD WINAPI ResumeLater(LPVOID thread) {
  Sleep(400);
  ResumeThread(static_cast<HANDLE>(thread));
  return 0;
}

HANDLE WINAPI SuspendedWorker(LPSECURITY_ATTRIBUTES sa, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                              LPVOID parameter, DWORD flags, LPDWORD id) {
  HANDLE thread =
      g_threadPatch->original()(sa, stack, start, parameter, flags | CREATE_SUSPENDED, id);
  if (thread == nullptr) return nullptr;
  DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &g_lateWorker, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  CloseHandle(CreateThread(nullptr, 0, &ResumeLater, g_lateWorker, 0, nullptr));
  return thread;
}

TEST_F(PathQuery, WorkerNotStartedByTheTimeOutIsGivenUp) {
  ResourceLedger ledger;
  ModuleTrace trace;
  Interpose<decltype(&::CreateThread)> patch("kernel32.dll", "CreateThread", &SuspendedWorker);
  g_threadPatch = &patch;
  g_lateWorker = nullptr;
  const QueryScan scan = Scan();
  ASSERT_EQ(scan.queries.size(), 1u) << scan.log;
  EXPECT_EQ(scan.queries[0], Lines({"WaitForSingleObject in", "WaitForSingleObject out", "wide:"}))
      << scan.log;
  EXPECT_TRUE(scan.paths.empty());
  ASSERT_NE(g_lateWorker, nullptr);
  EXPECT_EQ(WaitForSingleObject(g_lateWorker, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 1;
  GetExitCodeThread(g_lateWorker, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(g_lateWorker);
  const std::string all = JoinLines(capture_.Texts());
  EXPECT_EQ(all.find("LIND"), std::string::npos) << "the late worker writes no line\n" << all;
  EXPECT_TRUE(ledger.balanced()) << "the worker freed its block: " << ledger.Describe();
  EXPECT_EQ(trace.events(), Lines({"reference", "thread", "worker exits with its reference"}));
  g_threadPatch = nullptr;
}

// The debugger channel holds the worker inside its second line past the
// time-out. The caller goes on only once that line is written: every worker
// line comes before "WaitForSingleObject out", and none after it, however far
// the worker got before the caller gave it up or saw it finish.
decltype(&OutputDebugStringA) g_debugLine = nullptr;
DWORD g_callerThread = 0;  // the scan's thread; the workers' lines are scripted

void WINAPI SlowWorkerLine(LPCSTR text) {
  if (GetCurrentThreadId() != g_callerThread &&
      std::strcmp(text, "GetFilePathFromHandleW DEBUG LIND:336") == 0) {
    Sleep(400);
  }
  g_debugLine(text);
}

TEST_F(PathQuery, ALineBegunBeforeTheTimeOutIsFinishedBeforeTheCallerGoesOn) {
  g_callerThread = GetCurrentThreadId();
  // The caller may catch the worker inside the name query just after the
  // slow line and end it there. Wine's own query takes locks of its ntdll, and
  // a thread ended inside it can leave one held for good (seen: this test hung
  // about one run in ten), so the query is the script's.
  probe_.script().ReplaceQueryInformationFile(&ScriptedNameQuery);
  ScopedSetting<std::wstring> name(&g_name, L"\\slow-line.txt");
  ResourceLedger ledger;
  ModuleTrace trace;
  Interpose<decltype(&::OutputDebugStringA)> slow("kernel32.dll", "OutputDebugStringA",
                                                  &SlowWorkerLine);
  g_debugLine = slow.original();
  const QueryScan scan = Scan();
  ASSERT_TRUE(trace.WorkerEnded());
  ASSERT_EQ(scan.queries.size(), 1u) << scan.log;
  const Lines all = capture_.Texts();
  const auto out = std::find(all.begin(), all.end(), "WaitForSingleObject out");
  ASSERT_NE(out, all.end()) << scan.log;
  EXPECT_NE(std::find(all.begin(), out, "GetFilePathFromHandleW DEBUG LIND:336"), out)
      << "the slow line is written before the caller goes on\n"
      << JoinLines(all);
  for (auto line = out; line != all.end(); ++line) {
    EXPECT_EQ(line->find("LIND"), std::string::npos) << "a worker line after the caller went on\n"
                                                     << JoinLines(all);
  }
  EXPECT_TRUE(ledger.balanced()) << ledger.Describe();
  // Given up or finished, the worker exits with its reference; caught in the
  // name query, it is terminated and the caller gives the reference back.
  const Lines events = trace.events();
  EXPECT_TRUE(events == Lines({"reference", "thread", "worker exits with its reference"}) ||
              events == Lines({"reference", "thread", "release"}))
      << JoinLines(events);
}

// A time-out while the worker is inside the volume walk: the worker is not
// ended there (it holds the test's mutex), it is given up, and it frees its
// request block and ends on its own.
TEST_F(PathQuery, TimeOutInTheVolumeWalkLeavesNoLockHeld) {
  g_walkLock = CreateMutexA(nullptr, FALSE, nullptr);
  g_walkThread = nullptr;
  ScopedSetting<DWORD> slowWalk(&g_walkSleepMs, 1000);
  ResourceLedger ledger;
  Interpose<decltype(&::GetVolumeInformationW)> volume("kernel32.dll", "GetVolumeInformationW",
                                                       &ScriptedVolumeInformation);
  ScopedSetting<Interpose<decltype(&::GetVolumeInformationW)>*> passesOn(&g_volumePatch, &volume);
  g_rootsAsked.clear();
  g_volumeResults.clear();
  const QueryScan scan = Scan();
  ASSERT_EQ(scan.queries.size(), 1u) << scan.log;
  EXPECT_EQ(scan.queries[0], FailedLines(361)) << scan.log;
  EXPECT_TRUE(scan.paths.empty());

  EXPECT_EQ(WaitForSingleObject(g_walkLock, 10000), static_cast<DWORD>(WAIT_OBJECT_0))
      << "the lock is free again and was not abandoned by a killed holder";
  ReleaseMutex(g_walkLock);
  ASSERT_NE(g_walkThread, nullptr);
  EXPECT_EQ(WaitForSingleObject(g_walkThread, 10000), static_cast<DWORD>(WAIT_OBJECT_0))
      << "the given-up worker ends";
  DWORD code = 1;
  GetExitCodeThread(g_walkThread, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(g_walkThread);
  EXPECT_TRUE(ledger.balanced()) << "the worker freed its block: " << ledger.Describe();
  const std::string all = JoinLines(capture_.Texts());
  EXPECT_EQ(all.find("LIND:367"), std::string::npos) << "a given-up worker writes no more lines\n"
                                                     << all;
  CloseHandle(g_walkLock);
}

// Volume queries that wait for the test: each worker stops in its volume
// walk, where it is never ended, and is given up.
HANDLE g_walkRelease = nullptr;
volatile LONG g_walksBlocked = 0;
BOOL WINAPI BlockedVolumeInformation(LPCWSTR root, LPWSTR name, DWORD nameSize, LPDWORD serial,
                                     LPDWORD component, LPDWORD flags, LPWSTR fs, DWORD fsSize) {
  InterlockedIncrement(&g_walksBlocked);
  WaitForSingleObject(g_walkRelease, INFINITE);
  return g_volumePatch->original()(root, name, nameSize, serial, component, flags, fs, fsSize);
}

volatile LONG g_threadsCreated = 0;
Interpose<decltype(&::CreateThread)>* g_countedThreads = nullptr;
HANDLE WINAPI CountedCreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack,
                                  LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                                  LPDWORD id) {
  InterlockedIncrement(&g_threadsCreated);
  return g_countedThreads->original()(sa, stack, start, parameter, flags, id);
}

// A disconnected network drive stops every worker in its volume walk, where
// it may not be ended: each is given up and keeps a thread. Past a few in a
// run no worker starts; those queries are filed as a time-out is.
TEST_F(PathQuery, PastAFewGivenUpWorkersARunStartsNoMore) {
  const size_t threads = CountOwnThreads();
  g_walkRelease = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  g_walksBlocked = 0;
  g_threadsCreated = 0;
  const int kCopies = 8, kBound = 4;
  {
    ResourceLedger ledger;
    {
      Interpose<decltype(&::GetVolumeInformationW)> volume("kernel32.dll", "GetVolumeInformationW",
                                                           &BlockedVolumeInformation);
      ScopedSetting<Interpose<decltype(&::GetVolumeInformationW)>*> passesOn(&g_volumePatch,
                                                                             &volume);
      Interpose<decltype(&::CreateThread)> create("kernel32.dll", "CreateThread",
                                                  &CountedCreateThread);
      ScopedSetting<Interpose<decltype(&::CreateThread)>*> counted(&g_countedThreads, &create);
      const QueryScan scan = Scan('N', kCopies);
      ASSERT_EQ(scan.queries.size(), static_cast<size_t>(kCopies)) << scan.log;
      for (int i = 0; i < kCopies; ++i) {
        const Lines expected =
            i < kBound ? FailedLines(361)
                       : Lines({"WaitForSingleObject in", "WaitForSingleObject out", "wide:"});
        EXPECT_EQ(scan.queries[i], expected) << "query " << i << "\n" << scan.log;
      }
      EXPECT_TRUE(scan.paths.empty());
      EXPECT_EQ(g_threadsCreated, kBound);
      EXPECT_EQ(g_walksBlocked, kBound);
      // The given-up workers end once their walk returns, and free their blocks.
      SetEvent(g_walkRelease);
      EXPECT_LE(Settled(threads).threads, threads);
    }
    EXPECT_TRUE(ledger.balanced()) << ledger.Describe();
  }
  CloseHandle(g_walkRelease);
}

TEST_F(PathQuery, NamesAtTheLengthLimits) {
  struct Case {
    size_t units;  // of the name within the volume, its backslash included
    int last;      // the last numbered line, 377 when the path results
  } const kCases[] = {{257, 377}, {258, 367}, {260, 367}, {261, 353}, {300, 353}};
  probe_.script().ReplaceQueryInformationFile(&ScriptedNameQuery);
  for (const Case& c : kCases) {
    g_name = L"\\" + std::wstring(c.units - 1, L'n');
    const QueryScan scan = Scan();
    ASSERT_EQ(scan.queries.size(), 1u) << c.units << " units\n" << scan.log;
    if (c.last == 377) {
      const std::string path = "N:\\" + std::string(c.units - 1, 'n');
      EXPECT_EQ(scan.queries[0], ResolvedLines(path)) << c.units << " units\n" << scan.log;
      EXPECT_EQ(scan.paths, Lines({path})) << c.units << " units";
    } else {
      EXPECT_EQ(scan.queries[0], FailedLines(c.last)) << c.units << " units\n" << scan.log;
      EXPECT_TRUE(scan.paths.empty()) << c.units << " units";
    }
  }
}

TEST_F(PathQuery, VolumeWithNoDriveLetterGivesNoPath) {
  Interpose<decltype(&::GetVolumeInformationW)> volume("kernel32.dll", "GetVolumeInformationW",
                                                       &ScriptedVolumeInformation);
  ScopedSetting<Interpose<decltype(&::GetVolumeInformationW)>*> volumePassesOn(&g_volumePatch,
                                                                               &volume);
  Interpose<decltype(&::GetFileInformationByHandle)> info(
      "kernel32.dll", "GetFileInformationByHandle", &ScriptedFileInformation);
  ScopedSetting<Interpose<decltype(&::GetFileInformationByHandle)>*> infoPassesOn(&g_infoPatch,
                                                                                  &info);
  g_fileSerial = 0x0BADF00D;
  g_rootsAsked.clear();
  g_volumeResults.clear();
  const QueryScan scan = Scan();
  ASSERT_EQ(scan.queries.size(), 1u) << scan.log;
  EXPECT_EQ(scan.queries[0], FailedLines(361)) << scan.log;
  EXPECT_TRUE(scan.paths.empty());
  EXPECT_GT(g_rootsAsked.size(), 1u) << "every root was asked";
}

TEST_F(PathQuery, SharedSerialResolvesToTheFirstDriveInTheList) {
  CORVANE_REQUIRE_DRIVE('S');
  CORVANE_REQUIRE_DRIVE('T');
  DWORD s = 0, t = 0;
  ASSERT_TRUE(GetVolumeInformationA("S:\\", nullptr, 0, &s, nullptr, nullptr, nullptr, 0));
  ASSERT_TRUE(GetVolumeInformationA("T:\\", nullptr, 0, &t, nullptr, nullptr, nullptr, 0));
  if (s != t) GTEST_SKIP() << "S: and T: do not share a serial here";
  ScratchDir onT('T', "pathquery-shared");
  HANDLE held = Open(onT.MakeFile("shared.txt"));
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const std::string asS = "S" + onT.At("shared.txt").substr(1);
  const QueryScan scan = probe_.Scan({held}, 'S', &capture_);
  CloseHandle(held);
  ASSERT_EQ(scan.queries.size(), 1u) << scan.log;
  EXPECT_EQ(scan.queries[0], ResolvedLines(asS)) << scan.log;
  EXPECT_EQ(scan.paths, Lines({asS}));
}

TEST_F(PathQuery, CharactersTheCodePageCannotShowBecomeItsDefaultCharacter) {
  const std::wstring unshown = L"\x4E2D\x6587";
  BOOL usedDefault = FALSE;
  char probe[16];
  WideCharToMultiByte(CP_ACP, 0, unshown.c_str(), -1, probe, sizeof probe, nullptr, &usedDefault);
  if (!usedDefault) GTEST_SKIP() << "the ANSI code page shows these characters";
  CPINFO cp;
  ASSERT_TRUE(GetCPInfo(CP_ACP, &cp));
  const char fallback = static_cast<char>(cp.DefaultChar[0]);
  probe_.script().ReplaceQueryInformationFile(&ScriptedNameQuery);
  g_name = L"\\pq-" + unshown + L".txt";
  const QueryScan scan = Scan();
  ASSERT_EQ(scan.queries.size(), 1u) << scan.log;
  EXPECT_EQ(scan.queries[0], ResolvedLines(Utf8(L"N:" + g_name))) << scan.log;
  EXPECT_EQ(scan.paths, Lines({std::string("N:\\pq-") + fallback + fallback + ".txt"}));
}

// Of GetFilePathFromHandleW's early returns, the argument refusals (line 329:
// INVALID_HANDLE_VALUE, no buffer, a limit of 0) cannot arise through the
// scan: the handle is a duplicate, the buffer is the request block's and the
// limit is fixed. The look-ups after it can fail.
Interpose<decltype(&::GetModuleHandleA)>* g_modulePatch = nullptr;

HMODULE WINAPI NoNtdllOnWorkers(LPCSTR name) {
  if (GetCurrentThreadId() != g_callerThread && name != nullptr &&
      lstrcmpiA(name, "ntdll.dll") == 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return g_modulePatch->original()(name);
}

TEST_F(PathQuery, FailedLookUpsEndTheWorkerEarly) {
  struct Case {
    const char* name;
    bool noModule;
    int last;
  } const kCases[] = {{"native library not found", true, 336},
                      {"entry point not found", false, 344}};
  for (const Case& c : kCases) {
    std::unique_ptr<Interpose<decltype(&::GetModuleHandleA)>> module;
    if (c.noModule) {
      g_callerThread = GetCurrentThreadId();
      module.reset(new Interpose<decltype(&::GetModuleHandleA)>("kernel32.dll", "GetModuleHandleA",
                                                                &NoNtdllOnWorkers));
      g_modulePatch = module.get();
    } else {
      probe_.script().Refuse("ZwQueryInformationFile");
    }
    ResourceLedger ledger;
    const QueryScan scan = Scan();
    ASSERT_EQ(scan.queries.size(), 1u) << c.name << "\n" << scan.log;
    EXPECT_EQ(scan.queries[0], FailedLines(c.last)) << c.name << "\n" << scan.log;
    EXPECT_TRUE(scan.paths.empty()) << c.name;
    EXPECT_TRUE(ledger.balanced()) << c.name << ": " << ledger.Describe();
    module.reset();
    g_modulePatch = nullptr;
  }
}

ImportPatch* g_allocPatch = nullptr;

LPVOID WINAPI NoSmallBlocks(HANDLE heap, DWORD flags, SIZE_T size) {
  // The scan's snapshot blocks start at 32 KiB; the request block is small.
  if (size < 32 * 1024) return nullptr;
  return reinterpret_cast<decltype(&HeapAlloc)>(g_allocPatch->original())(heap, flags, size);
}

TEST_F(PathQuery, NoRequestBlockOrNoWorker) {
  struct Case {
    const char* name;
    const char* function;
    void* replacement;
    Lines lines;
  } const kCases[] = {
      {"heap refuses the request block", "HeapAlloc", reinterpret_cast<void*>(&NoSmallBlocks),
       Lines()},
      {"no thread", "CreateThread", reinterpret_cast<void*>(&NoThread),
       Lines({"WaitForSingleObject in", "WaitForSingleObject out", "wide:"})},
  };
  for (const Case& c : kCases) {
    ResourceLedger ledger;
    ImportPatch patch("kernel32.dll", c.function, c.replacement);
    g_allocPatch = &patch;
    const size_t threads = CountOwnThreads();
    const QueryScan scan = Scan();
    EXPECT_EQ(CountOwnThreads(), threads) << c.name;
    ASSERT_EQ(scan.queries.size(), 1u) << c.name << "\n" << scan.log;
    EXPECT_EQ(scan.queries[0], c.lines) << c.name << "\n" << scan.log;
    EXPECT_TRUE(scan.paths.empty()) << c.name;
    g_allocPatch = nullptr;
    EXPECT_TRUE(ledger.balanced()) << c.name << ": " << ledger.Describe();
  }
}

}  // namespace
}  // namespace corvane_test
