/*
 * Measures kernel handles, threads and heap blocks in two ways: by counting what the whole process
 * holds, and by keeping a ledger of what a module's calls take and give back. The process-wide
 * counts come from system snapshots and heap walks, and the waiting helpers repeat them until
 * passing threads are gone or a time limit is reached. The ledger swaps imported functions for
 * replacements that call the original and note the outcome in one shared state. That state must
 * exist before the first swap and outlive the last one.
 */
#include "tests/support/resource_count.h"

#include <psapi.h>
#include <tlhelp32.h>

#include <cstdlib>
#include <mutex>
#include <sstream>

#include "tests/support/proc_address_script.h"

namespace corvane_test {
namespace {

// The sets hold what is outstanding now, while the counters only grow: two successful mallocs and
// one free leave one entry in crtBlocks and crtTaken at 2. The lock guards the sets, the counters
// and heapSizes, but not the function pointers.
struct LedgerState {
  std::mutex lock;
  std::set<HANDLE> handles;
  std::set<void*> heapBlocks;
  std::set<void*> crtBlocks;
  size_t handlesOpened = 0;
  size_t heapTaken = 0;
  size_t crtTaken = 0;
  std::vector<SIZE_T> heapSizes;
  // Originals of the patched imports.
  decltype(&OpenProcess) openProcess = nullptr;
  decltype(&OpenProcessToken) openProcessToken = nullptr;
  decltype(&DuplicateHandle) duplicateHandle = nullptr;
  decltype(&CreateThread) createThread = nullptr;
  decltype(&CreateFileA) createFile = nullptr;
  decltype(&CloseHandle) closeHandle = nullptr;
  decltype(&HeapAlloc) heapAlloc = nullptr;
  decltype(&HeapFree) heapFree = nullptr;
  void* (*mallocFn)(size_t) = nullptr;
  void* (*callocFn)(size_t, size_t) = nullptr;
  void* (*reallocFn)(void*, size_t) = nullptr;
  void (*freeFn)(void*) = nullptr;
};

// The replacements must keep the signatures of the functions they stand for, so they find their
// state here. They dereference it unchecked, so it must be set whenever an import is patched.
LedgerState* g_ledger = nullptr;

// OpenProcess and CreateThread report failure with null, CreateFileA with INVALID_HANDLE_VALUE.
// Both are turned away here, so those callers can pass a result on untested.
void AddHandle(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  std::lock_guard<std::mutex> hold(g_ledger->lock);
  g_ledger->handles.insert(handle);
  ++g_ledger->handlesOpened;
}

HANDLE WINAPI LedgerOpenProcess(DWORD access, BOOL inherit, DWORD id) {
  HANDLE h = g_ledger->openProcess(access, inherit, id);
  AddHandle(h);
  return h;
}

BOOL WINAPI LedgerOpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
  BOOL ok = g_ledger->openProcessToken(process, access, token);
  if (ok) AddHandle(*token);
  return ok;
}

BOOL WINAPI LedgerDuplicateHandle(HANDLE sp, HANDLE sh, HANDLE tp, LPHANDLE th, DWORD access,
                                  BOOL inherit, DWORD options) {
  BOOL ok = g_ledger->duplicateHandle(sp, sh, tp, th, access, inherit, options);
  // Only a handle placed in this process's own table belongs in the ledger. The target is compared
  // by process id because it can be given as a pseudo handle or as a real one.
  if (ok && th != nullptr && GetProcessId(tp) == GetCurrentProcessId()) AddHandle(*th);
  return ok;
}

HANDLE WINAPI LedgerCreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack,
                                 LPTHREAD_START_ROUTINE start, LPVOID param, DWORD flags,
                                 LPDWORD id) {
  HANDLE h = g_ledger->createThread(sa, stack, start, param, flags, id);
  AddHandle(h);
  return h;
}

HANDLE WINAPI LedgerCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                                DWORD disposition, DWORD flags, HANDLE tmpl) {
  HANDLE h = g_ledger->createFile(name, access, share, sa, disposition, flags, tmpl);
  AddHandle(h);
  return h;
}

BOOL WINAPI LedgerCloseHandle(HANDLE handle) {
  {
    // The entry goes before the handle is closed. Once closed, the value can be given out again at
    // once, and a later erase could remove the entry made for its new owner on another thread.
    std::lock_guard<std::mutex> hold(g_ledger->lock);
    g_ledger->handles.erase(handle);
  }
  return g_ledger->closeHandle(handle);
}

LPVOID WINAPI LedgerHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
  LPVOID block = g_ledger->heapAlloc(heap, flags, size);
  std::lock_guard<std::mutex> hold(g_ledger->lock);
  g_ledger->heapSizes.push_back(size);
  if (block != nullptr) {
    g_ledger->heapBlocks.insert(block);
    ++g_ledger->heapTaken;
  }
  return block;
}

BOOL WINAPI LedgerHeapFree(HANDLE heap, DWORD flags, LPVOID block) {
  {
    // Forgotten before the real free for the same reason as a handle: the address may be reused
    // straight afterwards.
    std::lock_guard<std::mutex> hold(g_ledger->lock);
    g_ledger->heapBlocks.erase(block);
  }
  return g_ledger->heapFree(heap, flags, block);
}

void TakeCrt(void* block) {
  if (block == nullptr) return;
  std::lock_guard<std::mutex> hold(g_ledger->lock);
  g_ledger->crtBlocks.insert(block);
  ++g_ledger->crtTaken;
}

void GiveCrt(void* block) {
  std::lock_guard<std::mutex> hold(g_ledger->lock);
  g_ledger->crtBlocks.erase(block);
}

void* __cdecl LedgerMalloc(size_t size) {
  void* block = g_ledger->mallocFn(size);
  TakeCrt(block);
  return block;
}

void* __cdecl LedgerCalloc(size_t count, size_t size) {
  void* block = g_ledger->callocFn(count, size);
  TakeCrt(block);
  return block;
}

void* __cdecl LedgerRealloc(void* old, size_t size) {
  void* block = g_ledger->reallocFn(old, size);
  // A failed realloc leaves the old block valid and still owned, so the ledger keeps it. A null
  // result for size 0 is no failure: the old block has been freed and must leave the set.
  if (block != nullptr || size == 0) {
    GiveCrt(old);
    TakeCrt(block);
  }
  return block;
}

void __cdecl LedgerFree(void* block) {
  GiveCrt(block);
  g_ledger->freeFn(block);
}

// Fn is deduced from both the replacement and the slot for the original, so a pair with different
// signatures does not compile. When the import is not found the slot becomes null, which PatchCrt
// and the constructor test for.
template <typename Fn>
void Patch(std::vector<std::unique_ptr<ImportPatch>>* patches, const char* dll,
           const char* function, Fn replacement, Fn* original) {
  patches->emplace_back(new ImportPatch(dll, function, reinterpret_cast<void*>(replacement),
                                        /*required=*/false));
  *original =
      patches->back()->found() ? reinterpret_cast<Fn>(patches->back()->original()) : nullptr;
}

// Patches `function` in the first of the C runtime DLLs that the module
// imports it from (msvcrt with MinGW's default runtime, the UCRT otherwise).
template <typename Fn>
void PatchCrt(std::vector<std::unique_ptr<ImportPatch>>* patches, const char* function,
              Fn replacement, Fn* original) {
  for (const char* dll : {"msvcrt.dll", "ucrtbase.dll", "api-ms-win-crt-heap-l1-1-0.dll"}) {
    Patch(patches, dll, function, replacement, original);
    if (*original != nullptr) return;
    patches->pop_back();
  }
}

}  // namespace

size_t CountOwnHandles() {
  size_t own = 0;
  for (const HandleEntry& entry : RealSnapshot()) {
    if (entry.processId == GetCurrentProcessId()) ++own;
  }
  return own;
}

namespace {

// Where one listed thread of this process started.
enum class Start { kIn, kOut, kEnded, kUnknown };

// The snapshot is a copy: a thread that ends after it is taken no longer
// opens (its id names nothing), or opens signalled while a handle keeps it.
// Counted, such a thread makes a count too high whenever one ends at the
// wrong moment, as the system thread pool's idle workers do. Under Wine the
// start of a thread that has not yet run reads 0 (it is recorded when the
// thread first runs); the caller asks again.
Start StartOf(DWORD threadId, const MODULEINFO& image) {
  using QueryThreadFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  static const auto query = reinterpret_cast<QueryThreadFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
  HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION | SYNCHRONIZE, FALSE, threadId);
  if (thread == nullptr) return Start::kEnded;
  const ULONG kWin32StartAddress = 9;  // ThreadQuerySetWin32StartAddress
  ULONG_PTR start = 0;
  const bool known = query(thread, kWin32StartAddress, &start, sizeof start, nullptr) >= 0;
  // A zero timeout only polls: a thread object is signalled once its thread has ended. This is
  // asked after the start address and wins over it, so a thread that ends between the two calls is
  // left out.
  const bool ended = WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
  CloseHandle(thread);
  if (ended) return Start::kEnded;
  if (!known || start == 0) return Start::kUnknown;
  const auto begin = reinterpret_cast<ULONG_PTR>(image.lpBaseOfDll);
  // The upper bound is exclusive. For an image at 0x10000 of size 0x3000, a start of 0x12fff is
  // inside and 0x13000 is outside. Testing start >= begin first keeps the unsigned subtraction
  // from wrapping.
  return start >= begin && start - begin < image.SizeOfImage ? Start::kIn : Start::kOut;
}

// The ids of this process's live threads that started in `module` (`in`),
// or of those that did not. A thread whose start stays unknown for a second
// (one created suspended) is counted in both.
std::vector<DWORD> Threads(HMODULE module, bool in) {
  MODULEINFO image = {};
  GetModuleInformation(GetCurrentProcess(), module, &image, sizeof image);
  std::vector<DWORD> ids;
  const ULONGLONG deadline = GetTickCount64() + 1000;
  for (;;) {
    ids.clear();
    bool unknown = false;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
      if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
      const Start start = StartOf(entry.th32ThreadID, image);
      switch (start) {
        case Start::kEnded:
          break;
        case Start::kUnknown:
          unknown = true;
          // Listed provisionally: unless the deadline has passed, the next pass clears the list
          // and asks again.
          ids.push_back(entry.th32ThreadID);
          break;
        default:
          if ((start == Start::kIn) == in) ids.push_back(entry.th32ThreadID);
      }
    }
    CloseHandle(snapshot);
    if (!unknown || GetTickCount64() >= deadline) return ids;
    Sleep(1);
  }
}

}  // namespace

size_t CountOwnThreads() { return Threads(GetModuleHandleW(L"ntdll.dll"), false).size(); }

std::vector<DWORD> ThreadsStartedIn(HMODULE module) { return Threads(module, true); }

ProcessResources SettledOf(HMODULE module) {
  AwaitThreadsOf(module);
  return ProcessResources::Now();
}

// Polls up to 1000 times, 10 ms apart. One poll can itself take a second while a thread's start is
// unknown, and such a thread is listed too and keeps the wait going.
bool AwaitThreadsOf(HMODULE module) {
  for (int i = 0; i < 1000; ++i) {
    if (ThreadsStartedIn(module).empty()) return true;
    Sleep(10);
  }
  return false;
}

size_t CountBusyHeapBlocks() {
  HANDLE heaps[64];
  const DWORD count = GetProcessHeaps(64, heaps);
  size_t busy = 0;
  for (DWORD i = 0; i < count && i < 64; ++i) {
    HeapLock(heaps[i]);
    // The zeroed entry has a null lpData, which tells HeapWalk to begin at the first element. Each
    // call then continues from what the last one left in `entry`.
    PROCESS_HEAP_ENTRY entry = {};
    while (HeapWalk(heaps[i], &entry)) {
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) ++busy;
    }
    HeapUnlock(heaps[i]);
  }
  return busy;
}

// The braces evaluate left to right, so the counts are taken one after another and do not show a
// single instant. The thread id list is already freed when the heaps are walked.
ProcessResources ProcessResources::Now() {
  return {CountOwnHandles(), CountOwnThreads(), CountBusyHeapBlocks()};
}

ProcessResources Settled(size_t threads) {
  ProcessResources now = ProcessResources::Now();
  // Only the number of threads is waited for. With `threads` at 4 and 6 running, the loop goes on
  // until 4 or fewer are left or the tries run out.
  for (int i = 0; i < 1000 && now.threads > threads; ++i) {
    Sleep(10);
    now = ProcessResources::Now();
  }
  return now;
}

namespace {

struct BlockedThreadEvents {
  HANDLE started;
  HANDLE never;
};

// Nothing sets `never`, so the thread stays in the second wait until it is terminated. The events
// lie on the stack of HeapBlocksKeptPerTerminatedThread, which waits for each thread to end before
// it returns.
DWORD WINAPI BlockedThread(LPVOID parameter) {
  const BlockedThreadEvents* events = static_cast<const BlockedThreadEvents*>(parameter);
  SetEvent(events->started);
  WaitForSingleObject(events->never, INFINITE);
  return 0;
}

}  // namespace

size_t HeapBlocksKeptPerTerminatedThread() {
  // `started` resets itself when a wait is satisfied, so each round of the loop waits for its own
  // thread and not for the signal of the one before.
  BlockedThreadEvents events = {CreateEventA(nullptr, FALSE, FALSE, nullptr),
                                CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  const size_t threads = CountOwnThreads();
  const size_t before = Settled(threads).heapBlocks;
  const int kThreads = 5;
  for (int i = 0; i < kThreads; ++i) {
    HANDLE thread = CreateThread(nullptr, 0, &BlockedThread, &events, 0, nullptr);
    WaitForSingleObject(events.started, INFINITE);
    TerminateThread(thread, 0);
    // TerminateThread returns without waiting for the thread to be gone.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  const size_t after = Settled(threads).heapBlocks;
  CloseHandle(events.started);
  CloseHandle(events.never);
  // The average is rounded up: 23 extra blocks over 5 threads give (23 + 4) / 5 = 5, and 26 give
  // 6. The comparison keeps the unsigned difference from wrapping when fewer blocks are left than
  // before.
  return after > before ? (after - before + kThreads - 1) / kThreads : 0;
}

std::string ProcessResources::Describe() const {
  std::ostringstream out;
  out << handles << " handles, " << threads << " threads, " << heapBlocks << " heap blocks";
  return out.str();
}

ResourceLedger::ResourceLedger() {
  if (g_ledger != nullptr) ReportSupportFailure("one ResourceLedger at a time");
  g_ledger = new LedgerState();
  LedgerState* s = g_ledger;
  Patch(&patches_, "kernel32.dll", "OpenProcess", &LedgerOpenProcess, &s->openProcess);
  Patch(&patches_, "advapi32.dll", "OpenProcessToken", &LedgerOpenProcessToken,
        &s->openProcessToken);
  Patch(&patches_, "kernel32.dll", "DuplicateHandle", &LedgerDuplicateHandle, &s->duplicateHandle);
  Patch(&patches_, "kernel32.dll", "CreateThread", &LedgerCreateThread, &s->createThread);
  Patch(&patches_, "kernel32.dll", "CreateFileA", &LedgerCreateFileA, &s->createFile);
  Patch(&patches_, "kernel32.dll", "CloseHandle", &LedgerCloseHandle, &s->closeHandle);
  Patch(&patches_, "kernel32.dll", "HeapAlloc", &LedgerHeapAlloc, &s->heapAlloc);
  Patch(&patches_, "kernel32.dll", "HeapFree", &LedgerHeapFree, &s->heapFree);
  PatchCrt(&patches_, "malloc", &LedgerMalloc, &s->mallocFn);
  PatchCrt(&patches_, "calloc", &LedgerCalloc, &s->callocFn);
  PatchCrt(&patches_, "realloc", &LedgerRealloc, &s->reallocFn);
  PatchCrt(&patches_, "free", &LedgerFree, &s->freeFn);
  // A ledger that patched nothing of a kind would count nothing and pass.
  if (s->closeHandle == nullptr || (s->openProcess == nullptr && s->createFile == nullptr)) {
    ReportSupportFailure("the resource ledger found no handle imports to count");
  }
  // Both halves are needed: without HeapFree a block once taken would never leave the set, and
  // without HeapAlloc there would be nothing to compare.
  if (s->heapAlloc == nullptr || s->heapFree == nullptr) {
    ReportSupportFailure("the resource ledger found no HeapAlloc/HeapFree imports to count");
  }
  if (s->freeFn == nullptr ||
      (s->mallocFn == nullptr && s->callocFn == nullptr && s->reallocFn == nullptr)) {
    ReportSupportFailure("the resource ledger found no C runtime heap imports to count");
  }
}

// Patches go last to first, an order that the vector's own destructor does not promise, and before
// the state is deleted, because the replacements use it while they are in place.
ResourceLedger::~ResourceLedger() {
  while (!patches_.empty()) patches_.pop_back();
  delete g_ledger;
  g_ledger = nullptr;
}

size_t ResourceLedger::openHandles() const {
  std::lock_guard<std::mutex> hold(g_ledger->lock);
  return g_ledger->handles.size();
}
size_t ResourceLedger::heldHeapBlocks() const {
  std::lock_guard<std::mutex> hold(g_ledger->lock);
  return g_ledger->heapBlocks.size();
}
size_t ResourceLedger::heldCrtBlocks() const {
  std::lock_guard<std::mutex> hold(g_ledger->lock);
  return g_ledger->crtBlocks.size();
}
size_t ResourceLedger::handlesOpened() const {
  std::lock_guard<std::mutex> hold(g_ledger->lock);
  return g_ledger->handlesOpened;
}
size_t ResourceLedger::heapBlocksTaken() const {
  std::lock_guard<std::mutex> hold(g_ledger->lock);
  return g_ledger->heapTaken;
}
size_t ResourceLedger::crtBlocksTaken() const {
  std::lock_guard<std::mutex> hold(g_ledger->lock);
  return g_ledger->crtTaken;
}
std::vector<SIZE_T> ResourceLedger::heapSizes() const {
  std::lock_guard<std::mutex> hold(g_ledger->lock);
  return g_ledger->heapSizes;
}

// Each of the three counts takes the lock by itself, so the answer is only meaningful while no
// other thread is allocating or closing.
bool ResourceLedger::balanced() const {
  return openHandles() == 0 && heldHeapBlocks() == 0 && heldCrtBlocks() == 0;
}

std::string ResourceLedger::Describe() const {
  std::ostringstream out;
  out << "opened " << handlesOpened() << " handles (" << openHandles() << " still open), took "
      << heapBlocksTaken() << " heap blocks (" << heldHeapBlocks() << " held) and "
      << crtBlocksTaken() << " C runtime blocks (" << heldCrtBlocks() << " held)";
  return out.str();
}

}  // namespace corvane_test
