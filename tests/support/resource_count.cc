#include "tests/support/resource_count.h"

#include <tlhelp32.h>

#include <cstdlib>
#include <mutex>
#include <sstream>

#include "tests/support/proc_address_script.h"

namespace corvane_test {
namespace {

struct LedgerState {
  std::mutex lock;
  std::set<HANDLE> handles;
  std::set<void*> heap_blocks;
  std::set<void*> crt_blocks;
  size_t handles_opened = 0;
  size_t heap_taken = 0;
  size_t crt_taken = 0;
  std::vector<SIZE_T> heap_sizes;
  // Originals of the patched imports.
  decltype(&OpenProcess) open_process = nullptr;
  decltype(&OpenProcessToken) open_process_token = nullptr;
  decltype(&DuplicateHandle) duplicate_handle = nullptr;
  decltype(&CreateThread) create_thread = nullptr;
  decltype(&CreateFileA) create_file = nullptr;
  decltype(&CloseHandle) close_handle = nullptr;
  decltype(&HeapAlloc) heap_alloc = nullptr;
  decltype(&HeapFree) heap_free = nullptr;
  void* (*malloc_fn)(size_t) = nullptr;
  void* (*calloc_fn)(size_t, size_t) = nullptr;
  void* (*realloc_fn)(void*, size_t) = nullptr;
  void (*free_fn)(void*) = nullptr;
};

LedgerState* g_ledger = nullptr;

void AddHandle(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  std::lock_guard<std::mutex> hold(g_ledger->lock);
  g_ledger->handles.insert(handle);
  ++g_ledger->handles_opened;
}

HANDLE WINAPI LedgerOpenProcess(DWORD access, BOOL inherit, DWORD id) {
  HANDLE h = g_ledger->open_process(access, inherit, id);
  AddHandle(h);
  return h;
}

BOOL WINAPI LedgerOpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
  BOOL ok = g_ledger->open_process_token(process, access, token);
  if (ok) AddHandle(*token);
  return ok;
}

BOOL WINAPI LedgerDuplicateHandle(HANDLE sp, HANDLE sh, HANDLE tp, LPHANDLE th, DWORD access,
                                  BOOL inherit, DWORD options) {
  BOOL ok = g_ledger->duplicate_handle(sp, sh, tp, th, access, inherit, options);
  if (ok && th != nullptr && GetProcessId(tp) == GetCurrentProcessId()) AddHandle(*th);
  return ok;
}

HANDLE WINAPI LedgerCreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack,
                                 LPTHREAD_START_ROUTINE start, LPVOID param, DWORD flags,
                                 LPDWORD id) {
  HANDLE h = g_ledger->create_thread(sa, stack, start, param, flags, id);
  AddHandle(h);
  return h;
}

HANDLE WINAPI LedgerCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                                DWORD disposition, DWORD flags, HANDLE tmpl) {
  HANDLE h = g_ledger->create_file(name, access, share, sa, disposition, flags, tmpl);
  AddHandle(h);
  return h;
}

BOOL WINAPI LedgerCloseHandle(HANDLE handle) {
  {
    std::lock_guard<std::mutex> hold(g_ledger->lock);
    g_ledger->handles.erase(handle);
  }
  return g_ledger->close_handle(handle);
}

LPVOID WINAPI LedgerHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
  LPVOID block = g_ledger->heap_alloc(heap, flags, size);
  std::lock_guard<std::mutex> hold(g_ledger->lock);
  g_ledger->heap_sizes.push_back(size);
  if (block != nullptr) {
    g_ledger->heap_blocks.insert(block);
    ++g_ledger->heap_taken;
  }
  return block;
}

BOOL WINAPI LedgerHeapFree(HANDLE heap, DWORD flags, LPVOID block) {
  {
    std::lock_guard<std::mutex> hold(g_ledger->lock);
    g_ledger->heap_blocks.erase(block);
  }
  return g_ledger->heap_free(heap, flags, block);
}

void TakeCrt(void* block) {
  if (block == nullptr) return;
  std::lock_guard<std::mutex> hold(g_ledger->lock);
  g_ledger->crt_blocks.insert(block);
  ++g_ledger->crt_taken;
}

void GiveCrt(void* block) {
  std::lock_guard<std::mutex> hold(g_ledger->lock);
  g_ledger->crt_blocks.erase(block);
}

void* __cdecl LedgerMalloc(size_t size) {
  void* block = g_ledger->malloc_fn(size);
  TakeCrt(block);
  return block;
}

void* __cdecl LedgerCalloc(size_t count, size_t size) {
  void* block = g_ledger->calloc_fn(count, size);
  TakeCrt(block);
  return block;
}

void* __cdecl LedgerRealloc(void* old, size_t size) {
  void* block = g_ledger->realloc_fn(old, size);
  if (block != nullptr || size == 0) {
    GiveCrt(old);
    TakeCrt(block);
  }
  return block;
}

void __cdecl LedgerFree(void* block) {
  GiveCrt(block);
  g_ledger->free_fn(block);
}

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
    if (entry.process_id == GetCurrentProcessId()) ++own;
  }
  return own;
}

size_t CountOwnThreads() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  size_t own = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++own;
  }
  CloseHandle(snapshot);
  return own;
}

size_t CountBusyHeapBlocks() {
  HANDLE heaps[64];
  const DWORD count = GetProcessHeaps(64, heaps);
  size_t busy = 0;
  for (DWORD i = 0; i < count && i < 64; ++i) {
    HeapLock(heaps[i]);
    PROCESS_HEAP_ENTRY entry = {};
    while (HeapWalk(heaps[i], &entry)) {
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) ++busy;
    }
    HeapUnlock(heaps[i]);
  }
  return busy;
}

ProcessResources ProcessResources::Now() {
  return {CountOwnHandles(), CountOwnThreads(), CountBusyHeapBlocks()};
}

ProcessResources Settled(size_t threads) {
  ProcessResources now = ProcessResources::Now();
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

DWORD WINAPI BlockedThread(LPVOID parameter) {
  const BlockedThreadEvents* events = static_cast<const BlockedThreadEvents*>(parameter);
  SetEvent(events->started);
  WaitForSingleObject(events->never, INFINITE);
  return 0;
}

}  // namespace

size_t HeapBlocksKeptPerTerminatedThread() {
  BlockedThreadEvents events = {CreateEventA(nullptr, FALSE, FALSE, nullptr),
                                CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  const size_t threads = CountOwnThreads();
  const size_t before = Settled(threads).heap_blocks;
  const int kThreads = 5;
  for (int i = 0; i < kThreads; ++i) {
    HANDLE thread = CreateThread(nullptr, 0, &BlockedThread, &events, 0, nullptr);
    WaitForSingleObject(events.started, INFINITE);
    TerminateThread(thread, 0);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  const size_t after = Settled(threads).heap_blocks;
  CloseHandle(events.started);
  CloseHandle(events.never);
  return after > before ? (after - before + kThreads - 1) / kThreads : 0;
}

std::string ProcessResources::Describe() const {
  std::ostringstream out;
  out << handles << " handles, " << threads << " threads, " << heap_blocks << " heap blocks";
  return out.str();
}

ResourceLedger::ResourceLedger() {
  if (g_ledger != nullptr) ReportSupportFailure("one ResourceLedger at a time");
  g_ledger = new LedgerState();
  LedgerState* s = g_ledger;
  Patch(&patches_, "kernel32.dll", "OpenProcess", &LedgerOpenProcess, &s->open_process);
  Patch(&patches_, "advapi32.dll", "OpenProcessToken", &LedgerOpenProcessToken,
        &s->open_process_token);
  Patch(&patches_, "kernel32.dll", "DuplicateHandle", &LedgerDuplicateHandle, &s->duplicate_handle);
  Patch(&patches_, "kernel32.dll", "CreateThread", &LedgerCreateThread, &s->create_thread);
  Patch(&patches_, "kernel32.dll", "CreateFileA", &LedgerCreateFileA, &s->create_file);
  Patch(&patches_, "kernel32.dll", "CloseHandle", &LedgerCloseHandle, &s->close_handle);
  Patch(&patches_, "kernel32.dll", "HeapAlloc", &LedgerHeapAlloc, &s->heap_alloc);
  Patch(&patches_, "kernel32.dll", "HeapFree", &LedgerHeapFree, &s->heap_free);
  PatchCrt(&patches_, "malloc", &LedgerMalloc, &s->malloc_fn);
  PatchCrt(&patches_, "calloc", &LedgerCalloc, &s->calloc_fn);
  PatchCrt(&patches_, "realloc", &LedgerRealloc, &s->realloc_fn);
  PatchCrt(&patches_, "free", &LedgerFree, &s->free_fn);
  // A ledger that patched nothing of a kind would count nothing and pass.
  if (s->close_handle == nullptr || (s->open_process == nullptr && s->create_file == nullptr)) {
    ReportSupportFailure("the resource ledger found no handle imports to count");
  }
  if (s->heap_alloc == nullptr || s->heap_free == nullptr) {
    ReportSupportFailure("the resource ledger found no HeapAlloc/HeapFree imports to count");
  }
  if (s->free_fn == nullptr ||
      (s->malloc_fn == nullptr && s->calloc_fn == nullptr && s->realloc_fn == nullptr)) {
    ReportSupportFailure("the resource ledger found no C runtime heap imports to count");
  }
}

ResourceLedger::~ResourceLedger() {
  while (!patches_.empty()) patches_.pop_back();
  delete g_ledger;
  g_ledger = nullptr;
}

size_t ResourceLedger::open_handles() const {
  std::lock_guard<std::mutex> hold(g_ledger->lock);
  return g_ledger->handles.size();
}
size_t ResourceLedger::held_heap_blocks() const {
  std::lock_guard<std::mutex> hold(g_ledger->lock);
  return g_ledger->heap_blocks.size();
}
size_t ResourceLedger::held_crt_blocks() const {
  std::lock_guard<std::mutex> hold(g_ledger->lock);
  return g_ledger->crt_blocks.size();
}
size_t ResourceLedger::handles_opened() const {
  std::lock_guard<std::mutex> hold(g_ledger->lock);
  return g_ledger->handles_opened;
}
size_t ResourceLedger::heap_blocks_taken() const {
  std::lock_guard<std::mutex> hold(g_ledger->lock);
  return g_ledger->heap_taken;
}
size_t ResourceLedger::crt_blocks_taken() const {
  std::lock_guard<std::mutex> hold(g_ledger->lock);
  return g_ledger->crt_taken;
}
std::vector<SIZE_T> ResourceLedger::heap_sizes() const {
  std::lock_guard<std::mutex> hold(g_ledger->lock);
  return g_ledger->heap_sizes;
}

bool ResourceLedger::balanced() const {
  return open_handles() == 0 && held_heap_blocks() == 0 && held_crt_blocks() == 0;
}

std::string ResourceLedger::Describe() const {
  std::ostringstream out;
  out << "opened " << handles_opened() << " handles (" << open_handles() << " still open), took "
      << heap_blocks_taken() << " heap blocks (" << held_heap_blocks() << " held) and "
      << crt_blocks_taken() << " C runtime blocks (" << held_crt_blocks() << " held)";
  return out.str();
}

}  // namespace corvane_test
