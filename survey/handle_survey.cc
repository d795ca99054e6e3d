#include "survey/handle_survey.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "base/nt_api.h"
#include "base/nt_status.h"
#include "base/unique_resource.h"
#include "handles/system_handles.h"
#include "survey/run_privilege.h"
#include "survey/survey_run.h"
#include "survey/worker.h"

// How a run examines the handles.
//
// The caller thread takes the snapshot, opens each process once, duplicates
// its file handles in batches and files what they name; the run's one worker
// (survey/worker.h) asks the name of each duplicate, one object-name query
// per handle (\??\M:\f.txt under Wine, \Device\HarddiskVolume2\f.txt on
// Windows: the volume comes with the name). The caller places each name;
// only for those in the scope does the worker then ask whether it is a
// directory, of the duplicate itself (FileStandardInformation, which needs
// no access right). No name is ever opened: on Windows an open by name is a
// create request that goes through every file-system filter, is audited,
// and wakes card readers, serial devices and dead network shares, for files
// that are not even the host's. While the worker answers one batch the
// caller closes the one before and duplicates the next. The caller waits for
// each job as the watchdog: a query that outlives the time-out ends the
// worker, the query is counted as timed out, and a new worker answers the
// rest of the batch. A kind query that does not answer in time leaves the
// kind unknown: the handle is filed as a file.
//
// The duplicates are made with no access rights (the two queries need none),
// so that a snapshot of another run in this process (overlapping, or nested
// in a progress callback) can tell them from the host's own handles and pass
// them over.

namespace corvane {
namespace survey {
namespace {

constexpr ULONG kBatch = 64;
// Room for the names of one batch. An object name is at most 65,534 bytes,
// so a name that does not fit in what is left of the arena always fits in an
// empty one: the job stops there and the rest of the batch goes again.
constexpr ULONG kArenaBytes = 256 * 1024;
constexpr ULONG kLongestName = 65534 + 2 * sizeof(void*) + 8;
// The caller's watchdog slice: progress is reported at least this often.
constexpr DWORD kTickMs = 50;

struct FileStandardRecord {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  ULONG NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
};

enum ItemStage : UCHAR {
  kNotReached,  // the job stopped before it
  kNamed,       // the name query answered (status holds its status)
};

// One handle of a batch, as the worker answers it.
struct NameItem {
  HANDLE duplicate;
  LONG status;       // of the name query
  ULONG nameOffset;  // of the name's first unit in the arena
  USHORT nameBytes;
  UCHAR stage;
  UCHAR wantKind;   // set by the caller: in the scope, its kind is asked
  UCHAR directory;  // the kind query's answer
};

// The job area of the handle job. The name job moves `cursor`, the kind job
// `kindCursor`, so that either can be resumed after a forced end.
struct NameJob {
  NtQueryObjectFn queryObject;
  NtQueryInformationFileFn queryFile;
  ULONG count;
  volatile ULONG cursor;  // the item being named; count when done
  ULONG arenaUsed;
  volatile ULONG kindCursor;  // the item whose kind is being asked
  ULONG kindEnd;              // kindCursor's end
  NameItem items[kBatch];
  alignas(8) BYTE arena[kArenaBytes];
};

// The worker's routine over a NameJob: memory work and its queries only.
void AnswerNames(WorkerGate* gate, void* area) {
  NameJob* job = static_cast<NameJob*>(area);
  for (ULONG i = job->cursor; i < job->count; ++i) {
    job->cursor = i;
    NameItem& item = job->items[i];
    const ULONG used = (job->arenaUsed + 7) & ~7u;
    const ULONG room = used >= kArenaBytes ? 0 : kArenaBytes - used;
    if (used > 0 && room < 1024) return;  // the rest goes again, with an empty arena
    NtUnicodeString* name = reinterpret_cast<NtUnicodeString*>(job->arena + used);
    ULONG returned = 0;
    if (!gate->EnterQuery(reinterpret_cast<const void*>(job->queryObject))) return;
    const LONG status =
        job->queryObject(item.duplicate, kObjectNameInformation, name, room, &returned);
    gate->LeaveQuery();
    if ((status == kStatusBufferOverflow || status == kStatusInfoLengthMismatch ||
         status == kStatusBufferTooSmall) &&
        room < kLongestName && used > 0) {
      return;  // the rest goes again, with an empty arena
    }
    item.status = status;
    item.nameBytes = 0;
    if (status >= 0 && name->buffer != nullptr) {
      item.nameOffset = static_cast<ULONG>(reinterpret_cast<BYTE*>(name->buffer) - job->arena);
      item.nameBytes = name->length;
      job->arenaUsed = item.nameOffset + name->length;
    }
    item.stage = kNamed;
  }
  job->cursor = job->count;
}

// The worker's routine over the items from kindCursor to kindEnd that the
// caller marked: whether each is a directory, asked of the duplicate.
void AnswerKinds(WorkerGate* gate, void* area) {
  NameJob* job = static_cast<NameJob*>(area);
  for (ULONG i = job->kindCursor; i < job->kindEnd; ++i) {
    job->kindCursor = i;
    NameItem& item = job->items[i];
    if (!item.wantKind) continue;
    FileStandardRecord standard = {};
    NtIoStatusBlock io = {};
    if (!gate->EnterQuery(reinterpret_cast<const void*>(job->queryFile))) return;
    const LONG status =
        job->queryFile(item.duplicate, &io, &standard, sizeof standard, kFileStandardInformation);
    gate->LeaveQuery();
    item.directory = status >= 0 && standard.Directory ? 1 : 0;
  }
  job->kindCursor = job->kindEnd;
}

HRESULT FromStatus(LONG status) {
  if (status == kStatusNoMemory) return E_OUTOFMEMORY;
  return HRESULT_FROM_NT(status);
}

struct Candidate {
  ULONG_PTR pid;
  ULONG_PTR value;
  DWORD access;
  bool self;
};

// The system process, whose handles are the kernel's.
constexpr ULONG_PTR kSystemPid = 4;

// A batch as the caller holds it: the duplicates it owns and whose they are.
struct Batch {
  ULONG count = 0;
  HANDLE duplicates[kBatch];
  ULONG_PTR pids[kBatch];
  ULONG_PTR values[kBatch];
  DWORD access[kBatch];
  bool timedOut[kBatch];

  void Close() {
    LastErrorKeeper keep;
    for (ULONG i = 0; i < count; ++i) CloseHandle(duplicates[i]);
    count = 0;
  }
};

void AppendNumber(WideString* line, ULONG_PTR value, unsigned base) {
  wchar_t digits[24];
  int n = 0;
  do {
    const unsigned d = static_cast<unsigned>(value % base);
    digits[n++] = static_cast<wchar_t>(d < 10 ? L'0' + d : L'a' + d - 10);
    value /= base;
  } while (value != 0);
  wchar_t text[24];
  for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  line->Append(text, static_cast<size_t>(n));
}

class HandleExamination {
 public:
  HandleExamination(const VolumeMap& volumes, const SurveySettings& settings, Progress* progress,
                    ResultBuilder* results, const Scope& scope)
      : volumes_(volumes),
        settings_(settings),
        progress_(progress),
        results_(results),
        scope_(scope) {}

  // Starts the worker: before the snapshot, so that its handles cannot take
  // the values of listed handles that are closed meanwhile.
  // With too many lost workers in the process, the run asks nothing and
  // counts every file handle as unresolved.
  HRESULT Prepare() {
    const HRESULT hr = worker_.Start(sizeof(NameJob), settings_.queryTimeoutMs);
    exhausted_ = hr == kWorkersExhausted;
    return exhausted_ ? S_OK : hr;
  }
  HRESULT Examine(const HandleSnapshot& snapshot, USHORT fileType, HANDLE calibration);

 private:
  HRESULT Fill(Batch* batch);
  void Submit(Batch* batch);
  HRESULT Await(Batch* batch);
  HRESULT AwaitKinds(Batch* batch);
  bool InScope(const NameItem& item, bool* outOfMemory);
  HRESULT Consume(Batch* batch, ULONG begin, ULONG end);
  HRESULT CountUnasked(ULONG duplicated);
  HRESULT FileItem(const Batch& batch, ULONG i, const NameItem& item);
  void Trace(ULONG_PTR pid, ULONG_PTR value, const wchar_t* what, const wchar_t* name,
             size_t length);
  bool Sink(const Batch& batch, ULONG i, DWORD kind, const wchar_t* path, size_t length) {
    return settings_.sink == nullptr ||
           settings_.sink->OnHandle(static_cast<DWORD>(batch.pids[i]), batch.values[i], kind,
                                    batch.duplicates[i], path, length);
  }

  const VolumeMap& volumes_;
  const SurveySettings& settings_;
  Progress* progress_;
  ResultBuilder* results_;
  const Scope& scope_;
  Worker worker_;
  NtQueryObjectFn queryObject_ = nullptr;
  NtQueryInformationFileFn queryFile_ = nullptr;

  Candidate* candidates_ = nullptr;
  ULONG_PTR candidateCount_ = 0;
  ULONG_PTR next_ = 0;    // the next candidate to duplicate
  UniqueHandle process_;  // of candidates_[next_ - 1]'s process
  ULONG_PTR processId_ = 0;
  bool processOpen_ = false;  // process_ is usable (or is this process)
  bool processSeen_ = false;  // its id was tried already
  bool reported_ = false;     // it is in the unseen list already
  ULONG consumed_ = 0;        // items of the batch in flight already filed
  bool exhausted_ = false;    // no worker may start: nothing more is asked
  WideString path_;
};

HRESULT HandleExamination::Examine(const HandleSnapshot& snapshot, USHORT fileType,
                                   HANDLE calibration) {
  queryObject_ = NtProc<NtQueryObjectFn>("NtQueryObject");
  queryFile_ = NtProc<NtQueryInformationFileFn>("NtQueryInformationFile");
  if (queryObject_ == nullptr) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);

  const ULONG_PTR count = snapshot.count();
  SurveyCounts& counts = results_->counts();
  counts.cHandles = count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ULONG>(count);

  // The file handles, grouped by process (this process first, before any
  // duplicate of the run can take the value of a handle closed meanwhile).
  const ULONG_PTR self = GetCurrentProcessId();
  UniqueHeapBlock block(
      GetProcessHeap(),
      count == 0 ? nullptr : HeapAlloc(GetProcessHeap(), 0, count * sizeof(Candidate)));
  if (count != 0 && !block) return E_OUTOFMEMORY;
  candidates_ = block.as<Candidate>();
  for (ULONG_PTR i = 0; i < count; ++i) {
    const HandleSnapshot::Entry e = snapshot.at(i);
    if (e.uIdProcess < kSystemPid || e.uObjectType != fileType) continue;
    const bool own = e.uIdProcess == self;
    // The run's own probe, and duplicates of other runs in this process.
    if (own && (e.hValue == reinterpret_cast<ULONG_PTR>(calibration) || e.GrantedAccess == 0)) {
      continue;
    }
    candidates_[candidateCount_++] = {e.uIdProcess, e.hValue, e.GrantedAccess, own};
  }
  std::sort(candidates_, candidates_ + candidateCount_, [](const Candidate& a, const Candidate& b) {
    if (a.self != b.self) return a.self;
    if (a.pid != b.pid) return a.pid < b.pid;
    return a.value < b.value;
  });
  progress_->AddWork(candidateCount_ > 0xFFFFFFF0u ? 0xFFFFFFF0u
                                                   : static_cast<ULONG>(candidateCount_));
  if (exhausted_) return CountUnasked(0);

  HRESULT hr = S_OK;
  Batch batches[2];
  Batch* inFlight = nullptr;
  Batch* filling = &batches[0];
  for (;;) {
    hr = Fill(filling);
    Batch* answered = nullptr;
    if (inFlight != nullptr) {
      // The duplicates go only once the worker is done with them.
      if (FAILED(hr)) worker_.RequestStop();
      const HRESULT waited = Await(inFlight);
      if (SUCCEEDED(hr)) hr = waited;
      if (SUCCEEDED(hr)) hr = Consume(inFlight, consumed_, inFlight->count);
      answered = inFlight;
      inFlight = nullptr;
    }
    if (SUCCEEDED(hr) && exhausted_) hr = CountUnasked(filling->count);
    if (FAILED(hr) || filling->count == 0 || exhausted_) {
      if (answered != nullptr) answered->Close();
      break;
    }
    // The next batch first: the answered one is closed while the worker
    // answers it (under Wine each close is a server round trip).
    Submit(filling);
    if (answered != nullptr) answered->Close();
    inFlight = filling;
    filling = filling == &batches[0] ? &batches[1] : &batches[0];
  }
  filling->Close();
  process_.reset();
  return hr;
}

// Duplicates up to a batch of the next candidates, opening each process once.
HRESULT HandleExamination::Fill(Batch* batch) {
  batch->count = 0;
  SurveyCounts& counts = results_->counts();
  ULONG advanced = 0;
  HRESULT hr = S_OK;
  while (batch->count < kBatch && next_ < candidateCount_) {
    const Candidate& c = candidates_[next_++];
    ++advanced;
    if (!processSeen_ || c.pid != processId_) {
      process_.reset();
      processId_ = c.pid;
      processSeen_ = true;
      reported_ = false;
      processOpen_ = c.self;
      // A process that ended, or whose pid another one has taken since the
      // run's process snapshot, is absent.
      if (!c.self && !results_->Admit(static_cast<DWORD>(c.pid))) {
        if (results_->outOfMemory()) {
          hr = E_OUTOFMEMORY;
          break;
        }
        continue;
      }
      if (!c.self) {
        process_.reset(
            OpenProcess(PROCESS_DUP_HANDLE | SYNCHRONIZE, FALSE, static_cast<DWORD>(c.pid)));
        processOpen_ = process_.valid();
        // A process that ended after the snapshot is absent, not unseen.
        const DWORD error = GetLastError();
        if (!processOpen_ && error != ERROR_INVALID_PARAMETER) {
          if (!results_->AddUnseen(static_cast<DWORD>(c.pid), error)) {
            hr = E_OUTOFMEMORY;
            break;
          }
          reported_ = true;
        }
      }
    }
    if (!processOpen_) {
      // The system process's handles that it could not open.
      if (c.pid == kSystemPid && reported_) ++counts.cKernelFileHandles;
      continue;
    }
    const HANDLE source = c.self ? GetCurrentProcess() : process_.get();
    HANDLE duplicate = nullptr;
    if (!DuplicateHandle(source, reinterpret_cast<HANDLE>(c.value), GetCurrentProcess(), &duplicate,
                         0, FALSE, 0)) {
      const DWORD error = GetLastError();
      if (!c.self && WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) {
        processOpen_ = false;  // it ended: absent from here on
        continue;
      }
      // A handle closed since the snapshot holds nothing: not counted.
      if (error == ERROR_INVALID_HANDLE) continue;
      // Every handle counted here has its process in the unseen list; those
      // of the system process are the kernel's.
      if (c.pid == kSystemPid) {
        ++counts.cKernelFileHandles;
      } else {
        ++counts.cNotDuplicated;
      }
      if (!reported_) {
        if (!results_->AddUnseen(static_cast<DWORD>(c.pid), error)) {
          hr = E_OUTOFMEMORY;
          break;
        }
        reported_ = true;
      }
      continue;
    }
    const ULONG i = batch->count++;
    batch->duplicates[i] = duplicate;
    batch->pids[i] = c.pid;
    batch->values[i] = c.value;
    batch->access[i] = c.access;
    batch->timedOut[i] = false;
    --advanced;  // counted when its answer is filed
  }
  if (SUCCEEDED(hr) && !progress_->Advance(advanced)) hr = HRESULT_FROM_WIN32(ERROR_CANCELLED);
  return hr;
}

void HandleExamination::Submit(Batch* batch) {
  NameJob* job = static_cast<NameJob*>(worker_.area());
  job->queryObject = queryObject_;
  job->queryFile = queryFile_;
  job->count = batch->count;
  job->cursor = 0;
  job->arenaUsed = 0;
  job->kindCursor = 0;
  job->kindEnd = 0;
  for (ULONG i = 0; i < batch->count; ++i) {
    NameItem& item = job->items[i];
    item = NameItem();
    item.duplicate = batch->duplicates[i];
  }
  consumed_ = 0;
  worker_.Post(&AnswerNames);
}

// Waits for the batch with the worker, reporting progress. A query that
// outlives the time-out is counted as timed out and the rest of the batch
// goes to a new worker; when the names filled the arena, those answered are
// filed and the rest goes again with an empty one. Returns once the worker
// is done with the batch (S_OK: every item answered or timed out, and the
// items from consumed_ on are still to be filed).
HRESULT HandleExamination::Await(Batch* batch) {
  HRESULT hr = S_OK;
  for (;;) {
    const DWORD due = progress_->NextTickIn();
    const Worker::WaitResult result = worker_.Wait(due < kTickMs ? due : kTickMs);
    NameJob* job = static_cast<NameJob*>(worker_.area());
    // Also after a forced end: hung queries in a row must not hold the host's
    // routine back for longer than its 100 ms.
    if (SUCCEEDED(hr) && !progress_->Tick()) {
      hr = HRESULT_FROM_WIN32(ERROR_CANCELLED);
      worker_.RequestStop();
    }
    if (result == Worker::kRunning) continue;
    if (result != Worker::kDone) {
      // The item at the cursor hung; the worker is gone.
      batch->timedOut[job->cursor] = true;
      if (FAILED(hr)) return hr;  // cancelled: no new worker
      const HRESULT restart = worker_.Restart();
      if (restart == kWorkersExhausted) {
        exhausted_ = true;  // the rest of the batch is not asked
        return hr;
      }
      if (FAILED(restart)) return restart;
      job = static_cast<NameJob*>(worker_.area());
      job->cursor += 1;
    } else if (FAILED(hr) || job->cursor >= job->count) {
      return hr;
    } else {
      // Stopped at the cursor with the arena full.
      hr = Consume(batch, consumed_, job->cursor);
      if (FAILED(hr)) return hr;
      job = static_cast<NameJob*>(worker_.area());  // a kind query may have moved it
      consumed_ = job->cursor;
      job->arenaUsed = 0;
    }
    if (job->cursor >= job->count) return hr;
    worker_.Post(&AnswerNames);
  }
}

void HandleExamination::Trace(ULONG_PTR pid, ULONG_PTR value, const wchar_t* what,
                              const wchar_t* name, size_t length) {
  if ((settings_.flags & CORVANE_FLAG_TRACE) == 0) return;
  WideString line;
  line.Append(L"DetectFileUsedExW: pid ");
  AppendNumber(&line, pid, 10);
  line.Append(L" handle 0x");
  AppendNumber(&line, value, 16);
  line.Append(L" ");
  line.Append(what);
  if (length != 0) {
    line.Append(L" ");
    line.Append(name, length);
  }
  OutputDebugStringW(line.c_str());
}

HRESULT HandleExamination::FileItem(const Batch& batch, ULONG i, const NameItem& item) {
  SurveyCounts& counts = results_->counts();
  const NameJob* job = static_cast<const NameJob*>(worker_.area());
  ++counts.cFileHandles;
  const ULONG_PTR pid = batch.pids[i];
  const ULONG_PTR value = batch.values[i];
  if (item.stage == kNotReached && exhausted_ && !batch.timedOut[i]) {
    // Never asked: no worker could be started for it.
    ++counts.cUnresolved;
    Trace(pid, value, L"not asked", nullptr, 0);
    return S_OK;
  }
  if (item.stage == kNotReached) {
    // Hung in the name query (or, after a stop, never asked).
    ++counts.cTimedOut;
    Trace(pid, value, L"timed out", nullptr, 0);
    return S_OK;
  }
  if (item.status < 0) {
    ++counts.cUnresolved;
    Trace(pid, value, L"no name", nullptr, 0);
    return S_OK;
  }
  const wchar_t* name = reinterpret_cast<const wchar_t*>(job->arena + item.nameOffset);
  const size_t length = item.nameBytes / sizeof(wchar_t);
  if (batch.timedOut[i]) ++counts.cTimedOut;  // its kind query hung: filed as a file
  const wchar_t* root = length != 0 ? volumes_.ScopeVolumeRoot(name, length) : nullptr;
  if (root != nullptr) {
    const std::size_t rootLength = wcslen(root);
    Trace(pid, value, L"volume", name, length);
    if (!Sink(batch, i, CORVANE_KIND_VOLUME, root, rootLength)) return E_OUTOFMEMORY;
    return results_->AddUse(static_cast<DWORD>(pid), root, rootLength, CORVANE_KIND_VOLUME,
                            batch.access[i], 1)
               ? S_OK
               : E_OUTOFMEMORY;
  }
  // A file object without a name is on no volume (consoles, some pipes).
  if (length == 0) {
    Trace(pid, value, L"unnamed", nullptr, 0);
    return S_OK;
  }
  const Placement placement = volumes_.Place(name, length, &path_);
  if (placement == Placement::kNoMemory) return E_OUTOFMEMORY;
  if (placement == Placement::kUnknown) {
    ++counts.cUnresolved;
    Trace(pid, value, L"unplaced", name, length);
    return S_OK;
  }
  if (placement == Placement::kElsewhere) {
    Trace(pid, value, L"elsewhere", name, length);
    return S_OK;
  }
  const DWORD kind = item.directory ? CORVANE_KIND_DIRECTORY : CORVANE_KIND_FILE;
  Trace(pid, value, L"in scope", name, length);
  if (!Sink(batch, i, kind, path_.c_str(), path_.size())) return E_OUTOFMEMORY;
  return results_->AddUse(static_cast<DWORD>(pid), path_.c_str(), path_.size(), kind,
                          batch.access[i], 1)
             ? S_OK
             : E_OUTOFMEMORY;
}

// Whether the named item lies in the scope as a file or a directory (not the
// volume itself): the items whose kind the worker is asked.
bool HandleExamination::InScope(const NameItem& item, bool* outOfMemory) {
  *outOfMemory = false;
  if (item.stage == kNotReached || item.status < 0 || item.nameBytes == 0) return false;
  const NameJob* job = static_cast<const NameJob*>(worker_.area());
  const wchar_t* name = reinterpret_cast<const wchar_t*>(job->arena + item.nameOffset);
  const size_t length = item.nameBytes / sizeof(wchar_t);
  if (volumes_.IsScopeVolume(name, length)) return false;
  const Placement placement = volumes_.Place(name, length, &path_);
  *outOfMemory = placement == Placement::kNoMemory;
  return placement == Placement::kInScope;
}

// Waits for the kind job as Await waits for names: a kind query that
// outlives the time-out ends the worker and leaves that item's kind unknown
// (timedOut), and a new worker asks the rest.
HRESULT HandleExamination::AwaitKinds(Batch* batch) {
  HRESULT hr = S_OK;
  for (;;) {
    const DWORD due = progress_->NextTickIn();
    const Worker::WaitResult result = worker_.Wait(due < kTickMs ? due : kTickMs);
    NameJob* job = static_cast<NameJob*>(worker_.area());
    if (SUCCEEDED(hr) && !progress_->Tick()) {
      hr = HRESULT_FROM_WIN32(ERROR_CANCELLED);
      worker_.RequestStop();
    }
    if (result == Worker::kRunning) continue;
    if (result == Worker::kDone) return hr;
    batch->timedOut[job->kindCursor] = true;
    if (FAILED(hr)) return hr;
    const HRESULT restart = worker_.Restart();
    if (restart == kWorkersExhausted) {
      exhausted_ = true;  // the other kinds stay unknown: filed as files
      return hr;
    }
    if (FAILED(restart)) return restart;
    job = static_cast<NameJob*>(worker_.area());
    job->kindCursor += 1;
    if (job->kindCursor >= job->kindEnd) return hr;
    worker_.Post(&AnswerKinds);
  }
}

// Once no worker may start: the `duplicated` handles of the batch being
// filled and every candidate not yet reached count as unresolved.
HRESULT HandleExamination::CountUnasked(ULONG duplicated) {
  const ULONG_PTR left = duplicated + (candidateCount_ - next_);
  SurveyCounts& counts = results_->counts();
  const ULONG add = left > 0xFFFFFFF0u ? 0xFFFFFFF0u : static_cast<ULONG>(left);
  counts.cUnresolved =
      counts.cUnresolved + add < counts.cUnresolved ? 0xFFFFFFFFu : counts.cUnresolved + add;
  next_ = candidateCount_;
  return progress_->Advance(add) ? S_OK : HRESULT_FROM_WIN32(ERROR_CANCELLED);
}

HRESULT HandleExamination::Consume(Batch* batch, ULONG begin, ULONG end) {
  NameJob* job = static_cast<NameJob*>(worker_.area());
  // Placed first: only names in the scope have their kind asked.
  bool anyKind = false;
  for (ULONG i = begin; i < end; ++i) {
    bool outOfMemory = false;
    const bool wanted = queryFile_ != nullptr && InScope(job->items[i], &outOfMemory);
    if (outOfMemory) return E_OUTOFMEMORY;
    job->items[i].wantKind = wanted ? 1 : 0;
    anyKind = anyKind || wanted;
  }
  if (anyKind && !exhausted_) {
    job->kindCursor = begin;
    job->kindEnd = end;
    worker_.Post(&AnswerKinds);
    const HRESULT hr = AwaitKinds(batch);
    if (FAILED(hr)) return hr;
    job = static_cast<NameJob*>(worker_.area());
  }
  for (ULONG i = begin; i < end; ++i) {
    const HRESULT hr = FileItem(*batch, i, job->items[i]);
    if (FAILED(hr)) return hr;
    // One by one, so that the host hears after each further 1%.
    if (!progress_->Advance(1)) return HRESULT_FROM_WIN32(ERROR_CANCELLED);
  }
  return S_OK;
}

}  // namespace

HRESULT SurveyHandles(const Scope& scope, const VolumeMap& volumes, const SurveySettings& settings,
                      Progress* progress, ResultBuilder* results) {
  SurveySettings effective = settings;
  if (effective.queryTimeoutMs == 0) effective.queryTimeoutMs = 200;
  ScopedRunPrivilege privilege(progress);
  results->counts().fDebugPrivilege = privilege.enabled() ? TRUE : FALSE;

  HRESULT hr = S_OK;
  {
    // The file type is learnt from the run's own handle to the null device,
    // listed in the same snapshot that the run then examines. (Another type,
    // such as that of sections, is learnt the same way: hold an object of
    // that type of the run's own across the snapshot and look up its entry.)
    UniqueFileHandle probe(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr));
    HandleExamination examination(volumes, effective, progress, results, scope);
    HandleSnapshot snapshot(GetProcessHeap());
    LONG status = 0;
    if (!probe) {
      hr = HRESULT_FROM_WIN32(GetLastError());
    } else if (FAILED(hr = examination.Prepare())) {
    } else if (!snapshot.Take(&status)) {
      hr = FromStatus(status);
    } else {
      const USHORT fileType = FindOwnHandleType(snapshot, probe.get());
      hr = fileType == 0 ? HRESULT_FROM_NT(kStatusObjectTypeMismatch)
                         : examination.Examine(snapshot, fileType, probe.get());
    }
  }
  return hr;
}

}  // namespace survey
}  // namespace corvane
