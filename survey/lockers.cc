#include "survey/lockers.h"

#include <psapi.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "base/unique_resource.h"
#include "handles/system_handles.h"
#include "process/process_identity.h"
#include "survey/locker_read.h"
#include "survey/run_processes.h"
#include "survey/short_name.h"
#include "survey/worker.h"

namespace corvane {
namespace survey {

namespace {

constexpr DWORD kTickMs = 50;

// Whether a 32-bit reader on a 64-bit system looks at a 64-bit process,
// whose modules load above 4 GB where its walk cannot reach.
bool IsWiderThanReader(HANDLE process) {
#if defined(_WIN64)
  (void)process;
  return false;
#else
  BOOL selfWow64 = FALSE;
  if (!IsWow64Process(GetCurrentProcess(), &selfWow64) || !selfWow64) return false;
  BOOL targetWow64 = TRUE;
  return IsWow64Process(process, &targetWow64) && !targetWow64;
#endif
}

bool HasEnded(HANDLE process) {
  DWORD code = STILL_ACTIVE;
  return GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
}

// The processes of the system above id 4, sorted. False when memory ran out.
bool ListProcesses(Array<DWORD>* pids) {
  for (DWORD room = 1024;; room *= 2) {
    if (!pids->Resize(room)) return false;
    DWORD bytes = 0;
    if (!EnumProcesses(pids->begin(), room * sizeof(DWORD), &bytes)) bytes = 0;
    if (bytes == room * sizeof(DWORD) && room < 0x100000) continue;  // perhaps cut short
    std::size_t kept = 0;
    for (DWORD i = 0; i < bytes / sizeof(DWORD); ++i) {
      if ((*pids)[i] > 4) (*pids)[kept++] = (*pids)[i];
    }
    pids->Resize(kept);
    std::sort(pids->begin(), pids->end());
    return true;
  }
}

// What one process ties to itself in the scope, kept until it is read whole
// (a process that ends midway is left out).
struct Found {
  struct Use {
    WideString path;
    DWORD kinds = 0;
  };
  WideString imagePath;    // as the system gives it
  WideString placedImage;  // in the scope's terms; empty when outside it
  Array<Use> uses;
  bool unread = false;

  bool Add(const wchar_t* path, std::size_t length, DWORD kind) {
    Use use;
    if (!use.path.Assign(path, length)) return false;
    use.kinds = kind;
    return uses.Append(std::move(use));
  }
};

// Processes are read on this many workers at once: under Wine a thread other
// than the process's first waits about twice as long for each query of
// another process, and a few threads asking at once win that back.
constexpr std::size_t kLanes = 4;

// One worker and the process it reads.
struct Lane {
  Worker own;
  Worker* worker = nullptr;  // `own`, or the run's worker
  bool busy = false;         // a job is posted
  DWORD pid = 0;
  HANDLE process = nullptr;  // `opened`, or the run's own handle of the process
  UniqueHandle opened;
  bool duplicates = false;  // the process handle may duplicate handles
  const LockerSection* sections = nullptr;
  std::size_t sectionCount = 0;
  std::size_t nextSection = 0;
  Found* found = nullptr;  // made in `storage` while a process is read
  alignas(Found) unsigned char storage[sizeof(Found)];
};

// The long form of a name asked once in the run.
struct LongName {
  WideString name;      // as read
  WideString longForm;  // its volume part and its long name from the root; empty: not learnt
};

class LockerRun {
 public:
  LockerRun(const Scope& scope, const VolumeMap& volumes, const SurveySettings& settings,
            Progress* progress, ResultBuilder* results, Worker* runWorker)
      : scope_(scope),
        volumes_(volumes),
        settings_(settings),
        progress_(progress),
        results_(results),
        runWorker_(runWorker) {}
  ~LockerRun() {
    for (Lane& lane : lanes_) Drop(&lane);
  }

  HRESULT Read(const LockerList& list);

 private:
  HRESULT Begin(Lane* lane, DWORD pid, const LockerSection* sections, std::size_t sectionCount);
  bool PostNext(Lane* lane);
  HRESULT Continue(Lane* lane, Worker::WaitResult result);
  HRESULT Place(const wchar_t* name, std::size_t length, DWORD kind, Found* found);
  HRESULT PlaceLong(const wchar_t** name, std::size_t* length, bool* unread);
  bool AskLong(const wchar_t* ntPrefix, std::size_t prefixLength, const wchar_t* rest,
               std::size_t restLength, WideString* out);
  HRESULT ReadModuleList(HANDLE process, Found* found);
  HRESULT Finish(Lane* lane);
  HRESULT File(DWORD pid, const Found& found);
  void Drop(Lane* lane);
  void CloseSections(Lane* lane);
  void Stop();

  const Scope& scope_;
  const VolumeMap& volumes_;
  const SurveySettings& settings_;
  Progress* progress_;
  ResultBuilder* results_;
  Worker* runWorker_;  // the run's worker, or null
  Lane lanes_[kLanes];
  LockerNatives natives_;
  // The image ends the walks confirmed, for the walks after them.
  LockerImageEnds imageEnds_ = {};
  Worker longWorker_;  // started at the first name that needs it
  bool longStarted_ = false;
  bool longUnavailable_ = false;  // no worker for it: no further name is asked
  Array<LongName> longNames_;
  bool sectionsKnown_ = false;
  bool stopping_ = false;   // cancelled, or failed: no new process, jobs asked to stop
  bool exhausted_ = false;  // no worker may start (survey/worker.h): no new process
  std::size_t completed_ = 0;
};

HRESULT LockerRun::Read(const LockerList& list) {
  natives_.Load();
  sectionsKnown_ = list.sectionsKnown();
  const std::size_t count = list.count();
  const std::size_t sectionCount = list.sectionCount();
  const LockerSection* sections = list.sections();
  std::size_t lanes = 0;
  for (; lanes < kLanes && lanes < count; ++lanes) {
    Lane& lane = lanes_[lanes];
    // The run's worker, idle since the handle survey, is the first lane:
    // one thread start less.
    if (lanes == 0 && runWorker_ != nullptr &&
        runWorker_->Ready(sizeof(LockerJob), settings_.queryTimeoutMs)) {
      lane.worker = runWorker_;
      continue;
    }
    lane.worker = &lane.own;
    const HRESULT started = lane.own.Start(sizeof(LockerJob), settings_.queryTimeoutMs);
    if (FAILED(started)) {
      if (lanes == 0 && started == kWorkersExhausted) {
        // Hung queries cost the process its workers already: nothing is read.
        results_->counts().modulesUnread += static_cast<ULONG>(count);
        return progress_->Advance(static_cast<ULONG>(count)) ? S_OK
                                                             : HRESULT_FROM_WIN32(ERROR_CANCELLED);
      }
      if (lanes == 0) return started;
      break;  // fewer lanes do
    }
  }
  HRESULT hr = S_OK;
  bool cancelled = false;
  std::size_t next = 0, s = 0, reported = 0;
  for (;;) {
    for (std::size_t l = 0; l < lanes; ++l) {
      while (!lanes_[l].busy && next < count && !stopping_ && !exhausted_) {
        const DWORD pid = list.pid(next++);
        while (s < sectionCount && sections[s].pid < pid) ++s;
        std::size_t end = s;
        while (end < sectionCount && sections[end].pid == pid) ++end;
        const HRESULT begun = Begin(&lanes_[l], pid, sections + s, end - s);
        s = end;
        if (FAILED(begun)) {
          hr = begun;
          Stop();
        }
      }
    }
    if (completed_ > reported) {
      if (!stopping_ && !progress_->Advance(static_cast<ULONG>(completed_ - reported))) {
        cancelled = true;
        Stop();
      }
      reported = completed_;
    }
    Worker* busy[kLanes];
    Lane* owners[kLanes];
    std::size_t running = 0;
    for (std::size_t l = 0; l < lanes; ++l) {
      if (!lanes_[l].busy) continue;
      busy[running] = lanes_[l].worker;
      owners[running++] = &lanes_[l];
    }
    if (running == 0) {
      if (exhausted_ && !stopping_ && next < count) {
        // The processes no worker could read are not read whole.
        results_->counts().modulesUnread += static_cast<ULONG>(count - next);
        if (!progress_->Advance(static_cast<ULONG>(count - next))) cancelled = true;
        next = count;
      }
      break;
    }
    Worker::WaitResult result = Worker::kRunning;
    const DWORD due = progress_->NextTickIn();
    const std::size_t index =
        Worker::WaitAny(busy, running, due < kTickMs ? due : kTickMs, &result);
    if (!stopping_ && !progress_->Tick()) {
      cancelled = true;
      Stop();
    }
    if (index == running) continue;
    const HRESULT continued = Continue(owners[index], result);
    if (FAILED(continued) && SUCCEEDED(hr)) {
      hr = continued;
      Stop();
    }
  }
  if (FAILED(hr)) return hr;
  if (cancelled || progress_->cancelled()) return HRESULT_FROM_WIN32(ERROR_CANCELLED);
  return S_OK;
}

void LockerRun::Stop() {
  stopping_ = true;
  for (Lane& lane : lanes_) {
    if (lane.busy) lane.worker->RequestStop();
  }
}

// Asks the worker the long form of the NT name `ntPrefix` + `rest` and
// writes into `*out` the device of the file it names and its long name from
// that volume's root, with the stream suffix of `rest` when the answer names
// none; when the file lies on another volume than the scope's, its object
// name as the system gives it. False when it could not be learnt (refused,
// ended at the time-out, no worker, no memory); `*out` is then empty.
bool LockerRun::AskLong(const wchar_t* ntPrefix, std::size_t prefixLength, const wchar_t* rest,
                        std::size_t restLength, WideString* out) {
  out->Clear();
  if (longUnavailable_ || prefixLength + restLength >= 0x7FFF) return false;
  if (!longStarted_) {
    if (FAILED(longWorker_.Start(sizeof(LongNameJob), settings_.queryTimeoutMs))) {
      longUnavailable_ = true;
      return false;
    }
    longStarted_ = true;
  }
  LongNameJob* job = static_cast<LongNameJob*>(longWorker_.area());
  job->openFile = NtProc<NtOpenFileFn>("NtOpenFile");
  job->queryFile = NtProc<NtQueryInformationFileFn>("NtQueryInformationFile");
  job->queryObject = NtProc<NtQueryObjectFn>("NtQueryObject");
  if (job->openFile == nullptr || job->queryFile == nullptr || job->queryObject == nullptr) {
    return false;
  }
  std::copy(ntPrefix, ntPrefix + prefixLength, job->name);
  std::copy(rest, rest + restLength, job->name + prefixLength);
  job->nameUnits = static_cast<ULONG>(prefixLength + restLength);
  job->file = nullptr;
  longWorker_.Post(&ReadLongName);
  Worker::WaitResult result = Worker::kRunning;
  while ((result = longWorker_.Wait(kTickMs)) == Worker::kRunning) {
    if (!stopping_ && !progress_->Tick()) Stop();
    if (stopping_) longWorker_.RequestStop();
  }
  job = static_cast<LongNameJob*>(longWorker_.area());
  if (job->file != nullptr) CloseHandle(job->file);
  job->file = nullptr;
  const bool answered = result == Worker::kDone && job->status == 0;
  if (result != Worker::kDone && FAILED(longWorker_.Restart())) longUnavailable_ = true;
  if (!answered) return false;
  // OBJECT_NAME_INFORMATION: a UNICODE_STRING pointing into the same buffer.
  NtUnicodeString object = {};
  std::memcpy(&object, job->objectName, sizeof object);
  const wchar_t* objectText = object.buffer;
  const std::size_t objectUnits = object.length / sizeof(wchar_t);
  if (objectUnits == 0 || objectText == nullptr ||
      reinterpret_cast<const unsigned char*>(objectText) < job->objectName ||
      reinterpret_cast<const unsigned char*>(objectText + objectUnits) >
          job->objectName + sizeof job->objectName) {
    return false;
  }
  const std::size_t device =
      ScopeVolumePrefix(objectText, objectUnits, scope_.finalName.c_str(), scope_.finalName.size());
  if (device == 0) {
    // Another volume: its name says where it is.
    if (!out->Assign(objectText, objectUnits)) return false;
    return true;
  }
  // FILE_NAME_INFORMATION: its length in bytes, then the name.
  ULONG bytes = 0;
  std::memcpy(&bytes, job->answer, sizeof bytes);
  const std::size_t units = bytes / sizeof(wchar_t);
  if (units == 0 || units > (sizeof job->answer - 8 - sizeof bytes) / sizeof(wchar_t)) return false;
  const wchar_t* text = reinterpret_cast<const wchar_t*>(job->answer + sizeof bytes);
  if (!out->Assign(objectText, device) || !out->Append(text, units)) {
    out->Clear();
    return false;
  }
  std::size_t last = units;
  while (last > 0 && text[last - 1] != L'\\') --last;
  if (std::find(text + last, text + units, L':') != text + units) return true;
  std::size_t from = restLength;
  while (from > 0 && rest[from - 1] != L'\\') --from;
  const wchar_t* suffix = std::find(rest + from, rest + restLength, L':');
  if (suffix != rest + restLength && !out->Append(suffix, rest + restLength - suffix)) {
    out->Clear();
    return false;
  }
  return true;
}

// A name on the scope's volume with a component of short-name shape is
// placed by its long form: `*name` and `*length` then give it. Every other
// name is left as read. Each such name is asked once in the run; one whose
// long form could not be learnt stays as read and sets `*unread`.
HRESULT LockerRun::PlaceLong(const wchar_t** name, std::size_t* length, bool* unread) {
  const wchar_t* text = *name;
  const std::size_t size = *length;
  const wchar_t* finalName = scope_.finalName.c_str();
  const std::size_t finalLength = scope_.finalName.size();
  if (finalLength == 0) return S_OK;  // a whole volume, or no final name to compare with
  const std::size_t volume = ScopeVolumePrefix(text, size, finalName, finalLength);
  const wchar_t* ntPrefix = text;
  std::size_t prefixLength = volume;
  const wchar_t* rest = text + volume;
  std::size_t restLength = size - volume;
  if (volume == 0) {
    // A drive-letter name (the image path, the module list) on the letter
    // of the scope's volume, as \\?\C:\..., \??\C:\... or C:\...
    std::size_t skip = 0;
    if (size >= 4 && text[0] == L'\\' && (text[1] == L'\\' || text[1] == L'?') && text[2] == L'?' &&
        text[3] == L'\\') {
      skip = 4;
    }
    const wchar_t* target = scope_.target.c_str();
    if (scope_.target.size() < 2 || target[1] != L':' || size < skip + 3 ||
        text[skip + 1] != L':' || text[skip + 2] != L'\\' ||
        CompareOrdinalNoCase(text + skip, 1, target, 1) != 0) {
      return S_OK;
    }
    ntPrefix = L"\\??\\";
    prefixLength = 4;
    rest = text + skip;
    restLength = size - skip;
    if (!HasShortNameComponent(rest + 2, restLength - 2)) return S_OK;
  } else if (!HasShortNameComponent(rest, restLength)) {
    return S_OK;
  }
  const LongName* known = nullptr;
  for (const LongName& asked : longNames_) {
    if (CompareOrdinalNoCase(asked.name.c_str(), asked.name.size(), text, size) == 0) {
      known = &asked;
      break;
    }
  }
  if (known == nullptr) {
    LongName asked;
    if (!asked.name.Assign(text, size)) return E_OUTOFMEMORY;
    AskLong(ntPrefix, prefixLength, rest, restLength, &asked.longForm);
    if (!longNames_.Append(std::move(asked))) return E_OUTOFMEMORY;
    known = &longNames_[longNames_.size() - 1];
  }
  if (known->longForm.empty()) {
    *unread = true;
  } else {
    *name = known->longForm.c_str();
    *length = known->longForm.size();
  }
  return S_OK;
}

HRESULT LockerRun::Place(const wchar_t* name, std::size_t length, DWORD kind, Found* found) {
  const HRESULT expanded = PlaceLong(&name, &length, &found->unread);
  if (FAILED(expanded)) return expanded;
  WideString placed;
  const Placement placement = volumes_.Place(name, length, &placed);
  if (placement != Placement::kInScope) {
    return placement == Placement::kNoMemory ? E_OUTOFMEMORY : S_OK;
  }
  // The executable's own image is its IMAGE, not one of its modules.
  if (kind == CORVANE_KIND_MODULE && !found->placedImage.empty() &&
      CompareOrdinalNoCase(placed.c_str(), placed.size(), found->placedImage.c_str(),
                           found->placedImage.size()) == 0) {
    return S_OK;
  }
  return found->Add(placed.c_str(), placed.size(), kind) ? S_OK : E_OUTOFMEMORY;
}

void LockerRun::CloseSections(Lane* lane) {
  LockerJob* job = static_cast<LockerJob*>(lane->worker->area());
  if (job->view != nullptr) UnmapViewOfFile(job->view);
  job->view = nullptr;
  for (ULONG i = 0; i < job->sectionCount; ++i) CloseHandle(job->sections[i]);
  job->sectionCount = 0;
}

void LockerRun::Drop(Lane* lane) {
  if (lane->found != nullptr) lane->found->~Found();
  lane->found = nullptr;
  lane->process = nullptr;
  lane->opened.reset();
  lane->busy = false;
}

HRESULT LockerRun::Finish(Lane* lane) {
  const HRESULT hr = File(lane->pid, *lane->found);
  Drop(lane);
  ++completed_;
  return hr;
}

HRESULT LockerRun::ReadModuleList(HANDLE process, Found* found) {
  Array<HMODULE> modules;
  DWORD needed = 0;
  for (DWORD room = 256;; room *= 2) {
    if (!modules.Resize(room)) return E_OUTOFMEMORY;
    // A process created suspended answers ERROR_PARTIAL_COPY until it runs.
    if (!EnumProcessModulesEx(process, modules.begin(), room * sizeof(HMODULE), &needed,
                              LIST_MODULES_ALL)) {
      return S_OK;
    }
    if (needed <= room * sizeof(HMODULE) || room >= 0x10000) break;
  }
  WideString name;
  if (!name.Reserve(0x8000)) return E_OUTOFMEMORY;
  wchar_t* buffer = const_cast<wchar_t*>(name.c_str());
  for (DWORD i = 0; i < needed / sizeof(HMODULE); ++i) {
    const DWORD length = GetModuleFileNameExW(process, modules[i], buffer, 0x8000);
    if (length == 0) continue;
    const HRESULT hr = Place(buffer, length, CORVANE_KIND_MODULE, found);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT LockerRun::Begin(Lane* lane, DWORD pid, const LockerSection* sections,
                         std::size_t sectionCount) {
  // A process that ended, or whose pid another has taken since the run's
  // process snapshot, is left out.
  if (!results_->Admit(pid)) {
    if (results_->outOfMemory()) return E_OUTOFMEMORY;
    ++completed_;
    return S_OK;
  }
  constexpr DWORD kReadAccess = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE;
  const DWORD wanted = kReadAccess | (sectionCount != 0 ? PROCESS_DUP_HANDLE : 0);
  // The handle the run holds for the process when it grants all this; else
  // the process is opened here.
  const RunProcesses* processes = results_->processes();
  lane->process = processes != nullptr ? processes->HandleFor(pid, wanted) : nullptr;
  lane->duplicates = lane->process != nullptr && sectionCount != 0;
  if (lane->process == nullptr) {
    lane->opened.reset(OpenProcess(wanted, FALSE, pid));
    lane->duplicates = lane->opened.valid() && sectionCount != 0;
    if (!lane->opened && sectionCount != 0) {
      lane->opened.reset(OpenProcess(kReadAccess, FALSE, pid));
    }
    lane->process = lane->opened.get();
  }
  const bool full = lane->process != nullptr;
  if (!full) {
    lane->opened.reset(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
    lane->process = lane->opened.get();
  }
  if (lane->process == nullptr) {
    // ERROR_INVALID_PARAMETER: no such process any more.
    if (GetLastError() != ERROR_INVALID_PARAMETER) ++results_->counts().modulesUnread;
    ++completed_;
    return S_OK;
  }
  // A process that has ended, whose object another handle still keeps, holds
  // nothing and cannot be read: it is left out, as one gone.
  if (WaitForSingleObject(lane->process, 0) == WAIT_OBJECT_0) {
    lane->process = nullptr;
    lane->opened.reset();
    ++completed_;
    return S_OK;
  }
  lane->pid = pid;
  lane->sections = sections;
  lane->sectionCount = sectionCount;
  lane->nextSection = 0;
  lane->found = new (lane->storage) Found;
  Found* found = lane->found;
  found->unread = !full || !sectionsKnown_ || (sectionCount != 0 && !lane->duplicates);
  if (QueryProcessImagePathW(lane->process, &found->imagePath)) {
    // QueryFullProcessImageNameW does not promise a long name.
    const wchar_t* image = found->imagePath.c_str();
    std::size_t imageLength = found->imagePath.size();
    if (FAILED(PlaceLong(&image, &imageLength, &found->unread))) {
      Drop(lane);
      return E_OUTOFMEMORY;
    }
    const Placement placement = volumes_.Place(image, imageLength, &found->placedImage);
    if (placement == Placement::kNoMemory) {
      Drop(lane);
      return E_OUTOFMEMORY;
    }
    if (placement != Placement::kInScope) found->placedImage.Clear();
  } else if (HasEnded(lane->process)) {
    Drop(lane);
    ++completed_;
    return S_OK;
  } else {
    found->unread = true;
  }
  // The 32-bit reader reads only the image path of a 64-bit process.
  const bool walk = full && !IsWiderThanReader(lane->process);
  if (full && !walk) found->unread = true;
  LockerJob* job = static_cast<LockerJob*>(lane->worker->area());
  ResetLockerJob(job, natives_);
  job->imageEnds = imageEnds_;
  job->process = walk ? lane->process : nullptr;
  job->walkDone = !walk;
  if (!PostNext(lane)) return Finish(lane);
  return S_OK;
}

// Duplicates the next sections into the job and posts it, when there is
// anything left to read. False when there is not.
bool LockerRun::PostNext(Lane* lane) {
  LockerJob* job = static_cast<LockerJob*>(lane->worker->area());
  job->sectionCount = 0;
  job->sectionCursor = 0;
  for (; lane->duplicates && lane->nextSection < lane->sectionCount &&
         job->sectionCount < kLockerSectionsPerJob;
       ++lane->nextSection) {
    HANDLE duplicate = nullptr;
    if (DuplicateHandle(
            lane->process, reinterpret_cast<HANDLE>(lane->sections[lane->nextSection].value),
            GetCurrentProcess(), &duplicate, SECTION_QUERY | SECTION_MAP_READ, FALSE, 0)) {
      job->sections[job->sectionCount++] = duplicate;
    } else if (GetLastError() != ERROR_INVALID_HANDLE) {
      // (A handle closed since the snapshot ties the process to nothing.)
      lane->found->unread = true;
    }
  }
  if (job->walkDone && job->sectionCount == 0) return false;
  lane->busy = true;
  lane->worker->Post(&ReadLockers);
  return true;
}

HRESULT LockerRun::Continue(Lane* lane, Worker::WaitResult result) {
  Found* found = lane->found;
  lane->busy = false;
  // The job area is the caller's again, with the names answered so far.
  LockerJob* job = static_cast<LockerJob*>(lane->worker->area());
  // Later processes are not asked for what the system refused to tell, and
  // try the image ends this one confirmed.
  if (job->natives.regionInformationRefused) natives_.regionInformationRefused = true;
  for (ULONG i = 0; i < job->imageEnds.count; ++i) {
    KeepImageEnd(&imageEnds_, job->imageEnds.ends[i].base, job->imageEnds.ends[i].end);
  }
  for (const LockerName* name = NextLockerName(*job, nullptr); name != nullptr;
       name = NextLockerName(*job, name)) {
    const HRESULT hr = Place(name->text, name->units, name->kind, found);
    if (FAILED(hr)) {
      CloseSections(lane);
      Drop(lane);
      if (result != Worker::kDone) lane->worker->Restart();
      return hr;
    }
  }
  if (result != Worker::kDone) {
    // A query outlived the time-out: this process is not read whole, what it
    // answered before stays, and a new worker reads on.
    CloseSections(lane);
    found->unread = true;
    HRESULT restart = lane->worker->Restart();
    if (restart == kWorkersExhausted) {
      exhausted_ = true;  // this lane reads no further process
      restart = S_OK;
    }
    if (stopping_) {
      Drop(lane);
      return restart;
    }
    const HRESULT filed = Finish(lane);
    return FAILED(restart) ? restart : filed;
  }
  ClearLockerNames(job);
  if (stopping_ || job->outcome == LockerJob::kStopped || job->outcome == LockerJob::kEnded) {
    // A process that ended meanwhile is left out.
    CloseSections(lane);
    Drop(lane);
    if (job->outcome == LockerJob::kEnded) ++completed_;
    return S_OK;
  }
  if (job->outcome == LockerJob::kMore) {
    lane->busy = true;
    lane->worker->Post(&ReadLockers);
    return S_OK;
  }
  if (job->walkRefused) {
    // The modules can still be named; the views cannot.
    found->unread = true;
    job->walkRefused = false;
    const HRESULT listed = ReadModuleList(lane->process, found);
    if (FAILED(listed)) {
      CloseSections(lane);
      Drop(lane);
      return listed;
    }
  }
  if (job->sectionsUnread != 0) found->unread = true;
  CloseSections(lane);
  job->walkDone = true;  // further sections do not walk again
  if (PostNext(lane)) return S_OK;
  return Finish(lane);
}

HRESULT LockerRun::File(DWORD pid, const Found& found) {
  bool used = false;
  if (!found.placedImage.empty()) {
    if (!results_->AddUse(pid, found.placedImage.c_str(), found.placedImage.size(),
                          CORVANE_KIND_IMAGE)) {
      return E_OUTOFMEMORY;
    }
    used = true;
  }
  for (const Found::Use& use : found.uses) {
    if (!results_->AddUse(pid, use.path.c_str(), use.path.size(), use.kinds)) return E_OUTOFMEMORY;
    used = true;
  }
  if (used && !found.imagePath.empty() &&
      !results_->SetImagePath(pid, found.imagePath.c_str(), found.imagePath.size())) {
    return E_OUTOFMEMORY;
  }
  if (found.unread) ++results_->counts().modulesUnread;
  return S_OK;
}

}  // namespace

bool LockerList::Take(const ProcessSnapshot& processes, Progress* progress) {
  bool listed = true;
  if (processes.available()) {
    pids_.Clear();
    for (std::size_t i = 0; i < processes.count() && listed; ++i) {
      if (processes.at(i).pid > 4) listed = pids_.Append(DWORD{processes.at(i).pid});
    }
  } else {
    listed = ListProcesses(&pids_);
  }
  if (!listed) {
    pids_.Clear();
    return false;
  }
  progress->AddWork(static_cast<ULONG>(pids_.size()));
  return true;
}

void LockerList::Prepare() {
  ownSection_.reset(
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr));
}

bool LockerList::Take(const HandleSnapshot& snapshot) {
  sections_.Clear();
  sectionsKnown_ = false;
  const UniqueHandle own(ownSection_.release());
  if (!own) return true;
  const USHORT type = FindOwnHandleType(snapshot, own.get());
  if (type == 0) return true;
  std::size_t found = 0;
  for (ULONG_PTR i = 0; i < snapshot.count(); ++i) {
    const HandleSnapshot::Entry e = snapshot.at(i);
    if (e.objectType == type && e.processId > 4) ++found;
  }
  if (!sections_.Reserve(found)) return false;
  const ULONG_PTR self = GetCurrentProcessId();
  ULONG_PTR ownValue = reinterpret_cast<ULONG_PTR>(own.get());
  if (!snapshot.extended()) ownValue &= 0xFFFF;
  for (ULONG_PTR i = 0; i < snapshot.count() && sections_.size() < found; ++i) {
    const HandleSnapshot::Entry e = snapshot.at(i);
    if (e.objectType != type || e.processId <= 4) continue;
    if (e.processId == self && e.value == ownValue) continue;
    sections_.Append(LockerSection{e.processId, e.value});  // room was reserved
  }
  std::sort(sections_.begin(), sections_.end(), [](const LockerSection& a, const LockerSection& b) {
    return a.pid != b.pid ? a.pid < b.pid : a.value < b.value;
  });
  sectionsKnown_ = true;
  return true;
}

HRESULT SurveyLockers(const LockerList& list, const Scope& scope, const VolumeMap& volumes,
                      const SurveySettings& settings, Progress* progress, ResultBuilder* results,
                      Worker* worker) {
  LockerRun run(scope, volumes, settings, progress, results, worker);
  return run.Read(list);
}

}  // namespace survey
}  // namespace corvane
