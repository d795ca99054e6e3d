#include "survey/lockers.h"

#include <psapi.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "base/unique_resource.h"
#include "handles/system_handles.h"
#include "survey/locker_read.h"

namespace corvane {
namespace survey {

namespace {

// A section handle of the snapshot.
struct SectionEntry {
  ULONG_PTR pid;
  ULONG_PTR value;
};

// Where the worker stands, as the gate and the watchdog see it.
enum GateState : LONG {
  kIdle = 0,       // between queries: may not be ended, only given up
  kInQuery = 1,    // inside a call that may hang: may be ended
  kEnding = 2,     // the watchdog ends it (the call came back too late)
  kAbandoned = 3,  // given up: stops at its next query
};

// What the watchdog and its workers share. Freed by the last of them that
// lets go (a worker that was ended lets go through the watchdog).
struct Run final : QueryGate {
  volatile LONG refs = 1;
  volatile LONG state = kIdle;
  volatile LONG enteredAt = 0;  // GetTickCount() of the last Enter
  volatile LONG current = 0;    // index of the process being read
  LockerNatives natives;
  ProcessReading* readings = nullptr;
  LONG count = 0;
  DWORD* pids = nullptr;
  SectionEntry* sections = nullptr;
  ULONG_PTR* sectionValues = nullptr;
  bool sectionsKnown = false;
  NameBuffer buffer;

  ~Run() {
    delete[] readings;
    std::free(pids);
    std::free(sections);
    std::free(sectionValues);
  }

  bool Enter() override {
    InterlockedExchange(&enteredAt, static_cast<LONG>(GetTickCount()));
    return InterlockedCompareExchange(&state, kInQuery, kIdle) == kIdle;
  }
  bool Leave() override {
    const LONG was = InterlockedCompareExchange(&state, kIdle, kInQuery);
    if (was == kInQuery) return true;
    // The watchdog is about to end this thread: wait for it here, where it
    // may, and touch nothing more.
    if (was == kEnding) {
      for (;;) Sleep(INFINITE);
    }
    return false;
  }
  void Release() {
    if (InterlockedDecrement(&refs) == 0) delete this;
  }
};

// One worker; `parameter` is the Run, with a reference for the worker, and
// the module a reference of its own (the worker may outlive the call).
DWORD WINAPI ReadWorker(LPVOID parameter) {
  Run* run = static_cast<Run*>(parameter);
  for (;;) {
    const LONG index = run->current;
    if (index >= run->count || run->state == kAbandoned) break;
    ReadProcess(run->natives, run, &run->buffer, &run->readings[index]);
    if (run->readings[index].outcome == ProcessReading::kPending) break;  // given up
    InterlockedExchange(&run->current, index + 1);
  }
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ReadWorker), &self);
  run->Release();
  FreeLibraryAndExitThread(self, 0);
  return 0;
}

// Starts a worker on `run` from run->current; null when none could start.
HANDLE StartWorker(Run* run) {
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&ReadWorker), &self)) {
    return nullptr;
  }
  InterlockedIncrement(&run->refs);
  HANDLE thread = CreateThread(nullptr, 0, &ReadWorker, run, 0, nullptr);
  if (thread == nullptr) {
    InterlockedDecrement(&run->refs);
    FreeLibrary(self);
  }
  return thread;
}

// Ends a worker that is inside a query (state kEnding) and takes over its
// references and what it held.
void EndWorker(Run* run, HANDLE thread) {
  TerminateThread(thread, ERROR_TIMEOUT);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  HMODULE self = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&ReadWorker), &self)) {
    FreeLibrary(self);
  }
  if (run->current < run->count) ReleaseProcessReading(&run->readings[run->current]);
  InterlockedDecrement(&run->refs);  // never the last: the watchdog holds one
}

// The processes of the system above id 4, sorted. False when memory ran out.
bool ListProcesses(DWORD** pids, LONG* count) {
  for (DWORD room = 1024;; room *= 2) {
    DWORD* list = static_cast<DWORD*>(std::malloc(room * sizeof(DWORD)));
    if (list == nullptr) return false;
    DWORD bytes = 0;
    if (!EnumProcesses(list, room * sizeof(DWORD), &bytes)) bytes = 0;
    if (bytes == room * sizeof(DWORD) && room < 0x100000) {
      std::free(list);
      continue;
    }
    LONG kept = 0;
    for (DWORD i = 0; i < bytes / sizeof(DWORD); ++i) {
      if (list[i] > 4) list[kept++] = list[i];
    }
    std::sort(list, list + kept);
    *pids = list;
    *count = kept;
    return true;
  }
}

// The section handles of the system, sorted by process; `*known` false when
// their type could not be learnt. False when memory ran out.
bool ListSections(SectionEntry** sections, std::size_t* count, bool* known) {
  *sections = nullptr;
  *count = 0;
  *known = false;
  // A section of the caller's own, open while the snapshot is taken, tells
  // which type number the snapshot gives sections (their position in the
  // type list, not the TypeIndex that the type list itself reports).
  UniqueHandle own(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                      nullptr));
  if (!own) return true;
  HandleSnapshot snapshot;
  if (!snapshot.Take(nullptr)) return true;
  const USHORT type = FindOwnHandleType(snapshot, own.get());
  if (type == 0) return true;
  const ULONG_PTR self = GetCurrentProcessId();
  const HANDLE ownValue = own.get();
  std::size_t found = 0;
  for (ULONG_PTR i = 0; i < snapshot.count(); ++i) {
    const HandleSnapshot::Entry e = snapshot.at(i);
    if (e.uObjectType == type && e.uIdProcess > 4) ++found;
  }
  SectionEntry* list =
      static_cast<SectionEntry*>(std::malloc((found == 0 ? 1 : found) * sizeof(SectionEntry)));
  if (list == nullptr) return false;
  std::size_t kept = 0;
  for (ULONG_PTR i = 0; i < snapshot.count() && kept < found; ++i) {
    const HandleSnapshot::Entry e = snapshot.at(i);
    if (e.uObjectType != type || e.uIdProcess <= 4) continue;
    if (e.uIdProcess == self &&
        e.hValue == (reinterpret_cast<ULONG_PTR>(ownValue) &
                     (snapshot.extended() ? ~static_cast<ULONG_PTR>(0) : 0xFFFF))) {
      continue;
    }
    list[kept++] = {e.uIdProcess, e.hValue};
  }
  std::sort(list, list + kept, [](const SectionEntry& a, const SectionEntry& b) {
    return a.pid != b.pid ? a.pid < b.pid : a.value < b.value;
  });
  *sections = list;
  *count = kept;
  *known = true;
  return true;
}

// Gives each reading its process and its section handles.
bool PrepareRun(Run* run) {
  if (!ListProcesses(&run->pids, &run->count)) return false;
  std::size_t sectionCount = 0;
  bool known = false;
  if (!ListSections(&run->sections, &sectionCount, &known)) return false;
  run->readings = new (std::nothrow) ProcessReading[run->count == 0 ? 1 : run->count];
  run->sectionValues =
      static_cast<ULONG_PTR*>(std::malloc((sectionCount == 0 ? 1 : sectionCount) * sizeof(ULONG_PTR)));
  if (run->readings == nullptr || run->sectionValues == nullptr) return false;
  std::size_t s = 0;
  for (LONG i = 0; i < run->count; ++i) {
    ProcessReading& reading = run->readings[i];
    reading.pid = run->pids[i];
    while (s < sectionCount && run->sections[s].pid < reading.pid) ++s;
    const std::size_t first = s;
    for (; s < sectionCount && run->sections[s].pid == reading.pid; ++s) {
      run->sectionValues[s] = run->sections[s].value;
    }
    reading.sections = run->sectionValues + first;
    reading.sectionCount = s - first;
  }
  run->sectionsKnown = known;
  return true;
}

// Files what `reading` found in the scope. False when memory ran out.
bool FileReading(const VolumeMap& volumes, const ProcessReading& reading, bool sectionsKnown,
                 ResultBuilder* results) {
  if (reading.outcome == ProcessReading::kEnded) return true;
  if (reading.outcome == ProcessReading::kOutOfMemory) return false;
  bool outOfMemory = false;
  WideString image;
  bool used = false;
  if (!reading.image.empty() &&
      volumes.Place(reading.image.c_str(), reading.image.size(), &image, &outOfMemory) ==
          VolumeMap::kInScope) {
    if (!results->AddUse(reading.pid, image.c_str(), image.size(), CORVANE_KIND_IMAGE)) {
      return false;
    }
    used = true;
  }
  if (outOfMemory) return false;
  WideString placed;
  for (std::size_t i = 0; i < reading.names.size(); ++i) {
    const WideString& name = reading.names.at(i);
    if (volumes.Place(name.c_str(), name.size(), &placed, &outOfMemory) != VolumeMap::kInScope) {
      if (outOfMemory) return false;
      continue;
    }
    // The executable's own image is its IMAGE, not one of its modules.
    if (reading.kinds[i] == CORVANE_KIND_MODULE && !image.empty() &&
        CompareOrdinalNoCase(placed.c_str(), placed.size(), image.c_str(), image.size()) == 0) {
      continue;
    }
    if (!results->AddUse(reading.pid, placed.c_str(), placed.size(), reading.kinds[i])) {
      return false;
    }
    used = true;
  }
  if (used && !reading.image.empty() &&
      !results->SetImagePath(reading.pid, reading.image.c_str(), reading.image.size())) {
    return false;
  }
  if (reading.outcome != ProcessReading::kRead || !sectionsKnown) {
    ++results->counts().cModulesUnread;
  }
  return true;
}

}  // namespace

HRESULT SurveyLockers(const VolumeMap& volumes, const SurveySettings& settings, Progress* progress,
                      ResultBuilder* results) {
  Run* run = new (std::nothrow) Run;
  if (run == nullptr) return E_OUTOFMEMORY;
  run->natives.Load();
  if (!PrepareRun(run)) {
    run->Release();
    return E_OUTOFMEMORY;
  }
  const bool sectionsKnown = run->sectionsKnown;
  progress->AddWork(static_cast<ULONG>(run->count));
  const DWORD timeout = settings.dwQueryTimeoutMs;
  const DWORD step = std::min<DWORD>(10, std::max<DWORD>(1, timeout / 4));
  LONG reported = 0;
  bool cancelled = false;
  HANDLE thread = run->count > 0 ? StartWorker(run) : nullptr;
  if (run->count > 0 && thread == nullptr) {
    run->Release();
    return E_OUTOFMEMORY;
  }
  while (thread != nullptr) {
    const bool ended = WaitForSingleObject(thread, step) == WAIT_OBJECT_0;
    const LONG current = run->current;
    if (current > reported) {
      cancelled = !progress->Advance(static_cast<ULONG>(current - reported));
      reported = current;
    } else {
      cancelled = !progress->Tick();
    }
    if (ended) {
      CloseHandle(thread);
      thread = nullptr;
      break;
    }
    if (cancelled) {
      // Inside a query the worker is ended; anywhere else it is given up.
      if (InterlockedCompareExchange(&run->state, kAbandoned, kIdle) == kIdle) {
        CloseHandle(thread);
        thread = nullptr;
      } else if (InterlockedCompareExchange(&run->state, kEnding, kInQuery) == kInQuery) {
        EndWorker(run, thread);
        thread = nullptr;
      } else {
        continue;  // it just left or entered a query: look again
      }
      break;
    }
    const LONG since = static_cast<LONG>(GetTickCount()) - run->enteredAt;
    if (run->state == kInQuery && since >= 0 && static_cast<DWORD>(since) > timeout &&
        InterlockedCompareExchange(&run->state, kEnding, kInQuery) == kInQuery) {
      // That process answers too slowly: it counts as unread, and a new
      // worker reads on from the next.
      // The worker cannot have moved on since it entered the query.
      const LONG hung = run->current;
      EndWorker(run, thread);
      thread = nullptr;
      run->readings[hung].outcome = ProcessReading::kUnread;
      InterlockedExchange(&run->current, hung + 1);
      InterlockedExchange(&run->state, kIdle);
      if (hung + 1 < run->count) {
        thread = StartWorker(run);
        if (thread == nullptr) {
          run->Release();
          return E_OUTOFMEMORY;
        }
      }
    }
  }
  if (cancelled) {
    run->Release();
    return HRESULT_FROM_WIN32(ERROR_CANCELLED);
  }
  if (reported < run->count && !progress->Advance(static_cast<ULONG>(run->count - reported))) {
    run->Release();
    return HRESULT_FROM_WIN32(ERROR_CANCELLED);
  }
  HRESULT hr = S_OK;
  for (LONG i = 0; i < run->count && hr == S_OK; ++i) {
    if (!FileReading(volumes, run->readings[i], sectionsKnown, results)) hr = E_OUTOFMEMORY;
  }
  run->Release();
  return hr;
}

}  // namespace survey
}  // namespace corvane
