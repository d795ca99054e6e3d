/*
 * Frees a path by running the requested steps in a fixed order. A survey finds who holds the path,
 * and TakeSurvey turns it into Holder records that last for the whole call. Each step walks these
 * or the survey's own lists, acts where it may and records an action for what it did or refused.
 * Wait then surveys again until the holders let go or time is up, and SettleStep corrects the
 * outcomes that were recorded in advance. Execute drives this and hands the last survey over as
 * what remains; in plan mode the steps only record what they would do.
 */
#include "release/release_run.h"

#include <cstddef>

#include "base/plain_new.h"
#include "base/unique_resource.h"
#include "base/wide_text.h"
#include "process/process_identity.h"
#include "release/action_list.h"
#include "release/folder_close.h"
#include "release/guard.h"
#include "release/handle_close.h"
#include "release/holder_windows.h"
#include "release/pod_array.h"
#include "release/process_key.h"
#include "release/release_progress.h"
#include "release/remote_opens.h"
#include "release/services.h"
#include "survey/result_builder.h"
#include "survey/scope.h"
#include "survey/survey_run.h"

namespace corvane {
namespace release {
namespace {

// The bits that stand for a step. Their number sets the count of progress phases, which is why the
// two modifier bits below are kept apart.
constexpr DWORD kStepBits = CORVANE_RELEASE_FOLDERS | CORVANE_RELEASE_ASK |
                            CORVANE_RELEASE_STOP_SERVICES | CORVANE_RELEASE_END |
                            CORVANE_RELEASE_CLOSE_HANDLES | CORVANE_RELEASE_REMOTE;
constexpr DWORD kKnownBits = kStepBits | CORVANE_RELEASE_OTHER_USERS | CORVANE_RELEASE_PLAN_ONLY;
constexpr DWORD kDefaultWaitMs = 5000;
// A longer wait is rejected as an invalid argument, not cut down.
constexpr DWORD kMostWaitMs = 60000;
// Surveys while waiting come at most this often.
constexpr DWORD kSurveyEveryMs = 250;
// While waiting, the host's routine hears at least this often.
constexpr DWORD kSliceMs = 50;
constexpr DWORD kHandleKinds = CORVANE_KIND_FILE | CORVANE_KIND_DIRECTORY | CORVANE_KIND_VOLUME;
// Uses that closing a handle would not undo. One use can carry these kinds together with those
// above.
constexpr DWORD kUnclosableKinds = CORVANE_KIND_IMAGE | CORVANE_KIND_MODULE | CORVANE_KIND_MAPPED;

// A new size of the options struct has to be added here before ReadRequest accepts it.
constexpr DWORD kPublishedOptionSizes[] = {CORVANE_RELEASE_OPTIONS_V1_SIZE};

// The host's options after checking. The pointers are borrowed, not copied, so the host's arrays
// must stay valid until the call returns.
struct Request {
  DWORD steps = 0;
  DWORD waitMs = kDefaultWaitMs;
  const CORVANE_PROCESS_KEY* targets = nullptr;
  ULONG targetCount = 0;
  const LPCWSTR* services = nullptr;
  ULONG serviceCount = 0;
  const CORVANE_OPTIONS* survey = nullptr;
  CORVANE_PROGRESS_ROUTINE routine = nullptr;
  PVOID context = nullptr;

  bool plan() const { return (steps & CORVANE_RELEASE_PLAN_ONLY) != 0; }
  bool otherUsers() const { return (steps & CORVANE_RELEASE_OTHER_USERS) != 0; }
};

// Null options leave the defaults, which name no step: the call then just surveys and reports.
// `request` is not written until every check has passed.
HRESULT ReadRequest(const CORVANE_RELEASE_OPTIONS* options, Request* request) {
  if (options == nullptr) return S_OK;
  bool published = false;
  // The size is checked first because the other fields can be read only once the struct is known
  // to contain them.
  for (DWORD size : kPublishedOptionSizes) published = published || options->cbSize == size;
  if (!published) return E_INVALIDARG;
  if ((options->dwSteps & ~kKnownBits) != 0) return E_INVALIDARG;
  if (options->dwWaitMs > kMostWaitMs) return E_INVALIDARG;
  if (options->pTargets == nullptr && options->cTargets != 0) return E_INVALIDARG;
  if (options->ppszServices == nullptr && options->cServices != 0) return E_INVALIDARG;
  for (ULONG i = 0; i < options->cServices; ++i) {
    if (options->ppszServices[i] == nullptr || options->ppszServices[i][0] == L'\0') {
      return E_INVALIDARG;
    }
  }
  if (!survey::SurveyOptionsValid(options->pSurvey)) return E_INVALIDARG;
  // Freeing works on the scope's own volume: its folder windows are closed
  // by their place on it.
  if (options->pSurvey != nullptr && CORVANE_HAS_FIELD(options->pSurvey, dwFlags) &&
      (options->pSurvey->dwFlags & CORVANE_FLAG_WHOLE_DISK) != 0) {
    return E_INVALIDARG;
  }
  request->steps = options->dwSteps;
  // Zero selects the default of 5000 ms, so a host that wants hardly any wait has to pass a small
  // number such as 1.
  request->waitMs = options->dwWaitMs == 0 ? kDefaultWaitMs : options->dwWaitMs;
  // A list with no entries becomes null, which means no restriction to named processes rather than
  // "none may be touched".
  request->targets = options->cTargets != 0 ? options->pTargets : nullptr;
  request->targetCount = options->cTargets;
  request->services = options->ppszServices;
  request->serviceCount = options->cServices;
  request->survey = options->pSurvey;
  request->routine = options->pfnProgress;
  request->context = options->pvContext;
  return S_OK;
}

// Each round clears the lowest set bit: 1011 becomes 1010, then 1000, then 0, which makes three.
ULONG CountBits(DWORD bits) {
  ULONG n = 0;
  for (; bits != 0; bits &= bits - 1) ++n;
  return n;
}

// Unwraps a Win32 error, so 0x80070005 gives 5; an HRESULT of another facility, such as
// 0x80004005, is passed on whole.
DWORD ErrorOf(HRESULT hr) {
  return HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : static_cast<DWORD>(hr);
}

// The start time the survey read for its process `p`: zero when it has none
// (a version-1 block, or a time it could not read).
FILETIME SurveyStartTime(const CORVANE_RESULT& block, ULONG p) {
  const FILETIME none = {};
  // The block may be of an older, shorter layout, so the field, the pointer and the entry size are
  // each checked before the time is read.
  if (!CORVANE_HAS_FIELD(&block, pProcessDetails) || block.pProcessDetails == nullptr ||
      block.cbProcessDetail < offsetof(CORVANE_PROCESS_DETAIL, ftStartTime) + sizeof(FILETIME)) {
    return none;
  }
  const BYTE* details = reinterpret_cast<const BYTE*>(block.pProcessDetails);
  // Entries are stepped by the size the block states, not by sizeof, so longer entries are still
  // found: with 48 bytes each, entry 2 starts at byte 96.
  return reinterpret_cast<const CORVANE_PROCESS_DETAIL*>(details + p * block.cbProcessDetail)
      ->ftStartTime;
}

bool IsZeroTime(const FILETIME& time) {
  return time.dwLowDateTime == 0 && time.dwHighDateTime == 0;
}

// Owns the current survey block. A reset frees the old block, so pointers taken from it are dead
// after the next Survey.
struct ResultOwner {
  CORVANE_RESULT* value = nullptr;
  ~ResultOwner() { survey::FreeResultBlock(value); }
  void reset(CORVANE_RESULT* next) {
    survey::FreeResultBlock(value);
    value = next;
  }
  CORVANE_RESULT* release() {
    CORVANE_RESULT* out = value;
    value = nullptr;
    return out;
  }
};

// One process that held the scope at some point of the call.
struct Holder {
  DWORD pid = 0;
  // While this handle is open Windows does not give the id to another process, which lets later
  // steps open the process again by id.
  UniqueHandle process;  // SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, for the whole call
  CORVANE_PROCESS_KEY key = {};
  WideString imageName;
  DWORD refusal = 0;       // a CORVANE_REFUSED_* reason that forbids every step on it
  bool named = false;      // in pTargets
  bool stale = false;      // its id belonged to another process by the time it was opened
  bool excluded = false;   // pTargets names others only
  bool holds = false;      // in the latest survey
  DWORD kinds = 0;         // of its uses in the latest survey
  bool asked = false;      // WM_CLOSE posted
  // Read by End in plan mode, to foretell whether this holder would have been asked.
  bool askable = true;     // had a window to ask
  bool acted = false;      // acted on by the step in progress
  // Indexes into the action list, emptied by SettleStep after each step.
  PodArray<long> pending;  // actions of the step in progress settled by the wait
};

// Collects the handles of the survey before CLOSE_HANDLES, keeping a
// duplicate of each to recognise its object by.
class HandleCollector : public survey::HandleSink {
 public:
  // The kept duplicates are closed here, so the collector must live until the last comparison with
  // them is over.
  ~HandleCollector() {
    LastErrorKeeper keep;
    for (std::size_t i = 0; i < handles_.size(); ++i) {
      if (handles_[i].seen.seen != nullptr) CloseHandle(handles_[i].seen.seen);
    }
  }
  // Called by the survey for a handle it found. A second duplicate with no access rights is made
  // for keeping. False reports lack of memory.
  bool OnHandle(DWORD pid, ULONG_PTR value, DWORD kind, HANDLE duplicate, const wchar_t* path,
                size_t length) override {
    HANDLE kept = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), duplicate, GetCurrentProcess(), &kept, 0, FALSE, 0)) {
      return true;  // not verifiable, so never closed
    }
    // The two arrays run in parallel. The path goes in first, so if the second append fails there
    // is a path too many, but never a handle without its path.
    if (!paths_.Append(path, length) || !handles_.Append({pid, kind, {value, kept, 0}})) {
      CloseHandle(kept);
      return false;
    }
    return true;
  }

  struct Item {
    DWORD pid;
    DWORD kind;
    SeenHandle seen;
  };
  PodArray<Item>& handles() { return handles_; }
  const WideString& path(std::size_t i) const { return paths_.at(i); }

 private:
  PodArray<Item> handles_;
  TextList paths_;
};

// The state of one call. The path and the request are kept by pointer and by reference, so both
// must outlive this object.
class ReleaseRun {
 public:
  // Two phases are added to the steps, for the first survey and for the end: FOLDERS with END
  // makes four phases, or 4000 units.
  ReleaseRun(LPCWSTR path, const Request& request)
      : path_(path),
        request_(request),
        progress_(request.routine, request.context, 2 + CountBits(request.steps & kStepBits)) {}
  ~ReleaseRun() {
    for (std::size_t i = 0; i < holders_.size(); ++i) DeleteObject(holders_[i]);
  }

  HRESULT Execute(CORVANE_RELEASE_RESULT** result);

 private:
  HRESULT Survey(survey::HandleSink* sink = nullptr);
  HRESULT TakeSurvey(CORVANE_RESULT* block);
  Holder* FindHolder(DWORD pid);
  void CheckTargets();
  bool Free() const;
  // Whether a step looks at the holder at all. Holders that pTargets leaves out are passed over
  // silently; a refusal is kept apart from this because it has to be recorded.
  bool Eligible(const Holder& holder) const { return holder.holds && !holder.excluded; }
  long Refuse(const Holder& holder, DWORD step, DWORD reason);
  long Record(const Holder& holder, DWORD step, DWORD outcome, DWORD error,
              const wchar_t* target = nullptr, std::size_t length = 0);

  HRESULT Folders();
  HRESULT Ask();
  HRESULT StopServices();
  HRESULT End();
  HRESULT CloseHandles();
  HRESULT Remote();
  HRESULT Wait(DWORD step);
  void SettleStep(DWORD step);

  LPCWSTR path_;
  const Request& request_;
  ReleaseProgress progress_;
  Guard guard_;
  ServiceList services_;
  ActionList actions_;
  ResultOwner current_;
  PodArray<Holder*> holders_;
  // Set when an action could not be recorded. Callers of Record may go on with their loop, and the
  // step reports the failure at its end.
  bool outOfMemory_ = false;
  bool foldersClosed_ = false;  // FOLDERS asked the shell to close windows
  bool remoteClosed_ = false;   // REMOTE asked the server to close opens
};

// When the survey fails, the previous one stays current and the holders keep their marks.
HRESULT ReleaseRun::Survey(survey::HandleSink* sink) {
  const CORVANE_OPTIONS options = progress_.SurveyOptions(request_.survey);
  CORVANE_RESULT* block = nullptr;
  const HRESULT hr = survey::RunSurvey(path_, &options, sink, &block);
  if (FAILED(hr)) return hr;
  return TakeSurvey(block);
}

// Makes `block` the current survey and brings the holders up to date: each
// new one is opened once, and keeps that handle for the whole call.
HRESULT ReleaseRun::TakeSurvey(CORVANE_RESULT* block) {
  current_.reset(block);
  // The marks are cleared first and set again for those still listed. A holder that let go stays
  // in the array with `holds` false, which is what Wait and SettleStep look for.
  for (std::size_t i = 0; i < holders_.size(); ++i) {
    holders_[i]->holds = false;
    holders_[i]->kinds = 0;
  }
  for (ULONG p = 0; p < block->cProcesses; ++p) {
    const CORVANE_PROCESS& process = block->pProcesses[p];
    Holder* holder = FindHolder(process.dwProcessId);
    if (holder == nullptr) {
      holder = NewObject<Holder>();
      if (holder == nullptr) return E_OUTOFMEMORY;
      if (!holders_.Append(holder)) {
        DeleteObject(holder);
        return E_OUTOFMEMORY;
      }
      holder->pid = process.dwProcessId;
      holder->key.dwProcessId = process.dwProcessId;
      holder->process.reset(
          OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process.dwProcessId));
      // The key is the survey's; the handle kept must be that process, not
      // one that took its id since the survey let go of its own handle.
      FILETIME opened = {};
      // When the process cannot be opened there is nothing to compare, and the survey's own time
      // stands as the key.
      const bool known = holder->process && ProcessStartTime(holder->process.get(), &opened);
      holder->key.ftStartTime = SurveyStartTime(*block, p);
      // Three cases: without a survey time the opened process supplies it; equal times confirm the
      // handle; different times mean that the id has changed hands.
      if (IsZeroTime(holder->key.ftStartTime)) {
        holder->key.ftStartTime = opened;
      } else if (known && !SameTime(opened, holder->key.ftStartTime)) {
        // Waiting on this handle would watch the wrong process, so it is dropped.
        holder->process.reset();
        holder->stale = true;
      }
      if (!holder->imageName.Assign(process.pszImageName)) return E_OUTOFMEMORY;
      // Worked out once, when the holder first appears; later surveys do not ask the guard again.
      holder->refusal = guard_.Refusal(holder->pid, holder->process.get(), process.pszImageName,
                                       request_.otherUsers());
      // Replaces the guard's reason, which may describe the process that has the id now.
      if (holder->stale) holder->refusal = CORVANE_REFUSED_PID_REUSED;
      // With a list of targets a holder is shut out until an entry names its id. If the host names
      // 1200 as started at T1 but the holder 1200 started at T2, it counts as named and is
      // refused, so the host hears of it.
      if (request_.targets != nullptr) {
        holder->excluded = true;
        for (ULONG t = 0; t < request_.targetCount; ++t) {
          if (request_.targets[t].dwProcessId != holder->pid) continue;
          holder->excluded = false;
          holder->named = true;
          if (!SameTime(request_.targets[t].ftStartTime, holder->key.ftStartTime)) {
            holder->refusal = CORVANE_REFUSED_PID_REUSED;
          }
        }
      }
    }
    holder->holds = true;
    for (ULONG u = 0; u < process.cUses; ++u) holder->kinds |= process.pUses[u].dwKinds;
  }
  for (std::size_t i = 0; i < holders_.size(); ++i) {
    Holder* holder = holders_[i];
    // A holder known only by the file system's list of openers.
    if (holder->holds && (holder->kinds & ~CORVANE_KIND_OPEN) == 0 && holder->refusal == 0) {
      // Given only where no other reason exists, and kept for the rest of the call.
      holder->refusal = CORVANE_REFUSED_OPEN_ONLY;
    }
  }
  return S_OK;
}

Holder* ReleaseRun::FindHolder(DWORD pid) {
  for (std::size_t i = 0; i < holders_.size(); ++i) {
    if (holders_[i]->pid == pid) return holders_[i];
  }
  return nullptr;
}

// A target that holds nothing but whose id now belongs to another process is
// refused as well, so that the host learns its key is stale.
void ReleaseRun::CheckTargets() {
  // Isolates the lowest requested step bit, as 0110 & -0110 gives 0010. The refusals below need
  // some step to be recorded under; with no step requested there is nothing to refuse.
  const DWORD first = request_.steps & kStepBits & (0u - (request_.steps & kStepBits));
  if (first == 0) return;
  for (ULONG t = 0; t < request_.targetCount; ++t) {
    const CORVANE_PROCESS_KEY& target = request_.targets[t];
    Holder* holder = FindHolder(target.dwProcessId);
    if (holder != nullptr) {
      if (holder->refusal == CORVANE_REFUSED_PID_REUSED) {
        Refuse(*holder, first, CORVANE_REFUSED_PID_REUSED);
      }
      // A holder with another reason, or none, is left to the steps themselves.
      continue;
    }
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, target.dwProcessId));
    FILETIME start = {};
    // Nothing is recorded when the id is free, cannot be opened or still has the start time the
    // host gave.
    if (process && ProcessStartTime(process.get(), &start) &&
        !SameTime(start, target.ftStartTime)) {
      // The key carries the start time of the process that has the id now, so the host can see how
      // it differs from its own.
      CORVANE_PROCESS_KEY key = {target.dwProcessId, start};
      WideString image;
      QueryProcessImagePathW(process.get(), &image);
      const wchar_t* name = ImageBaseNameW(image.c_str());
      if (actions_.Add(key, first, CORVANE_OUTCOME_REFUSED, CORVANE_REFUSED_PID_REUSED, name,
                       wcslen(name)) < 0) {
        outOfMemory_ = true;
      }
    }
  }
}

bool ReleaseRun::Free() const {
  const CORVANE_RESULT* result = current_.value;
  // Before the first survey the scope counts as not free.
  return result != nullptr && result->cProcesses == 0 && result->cFolders == 0;
}

// Adds an action under the holder's key. Without a target the image name stands in. The index
// returned can be put in `pending`; it is negative when memory ran out.
long ReleaseRun::Record(const Holder& holder, DWORD step, DWORD outcome, DWORD error,
                        const wchar_t* target, std::size_t length) {
  if (target == nullptr) {
    target = holder.imageName.c_str();
    length = holder.imageName.size();
  }
  const long index = actions_.Add(holder.key, step, outcome, error, target, length);
  if (index < 0) outOfMemory_ = true;
  return index;
}

long ReleaseRun::Refuse(const Holder& holder, DWORD step, DWORD reason) {
  return Record(holder, step, CORVANE_OUTCOME_REFUSED, reason);
}

// Folder windows belong to the shell, not to a holder a host can name: with
// pTargets they stay open, each one REFUSED as not named.
HRESULT ReleaseRun::Folders() {
  const CORVANE_RESULT* result = current_.value;
  const CORVANE_PROCESS_KEY none = {};
  // Planning and targets share this loop. With both set, REFUSED wins over PLANNED, because a real
  // run would refuse as well.
  if (request_.plan() || request_.targets != nullptr) {
    const DWORD outcome =
        request_.targets != nullptr ? CORVANE_OUTCOME_REFUSED : CORVANE_OUTCOME_PLANNED;
    const DWORD reason = request_.targets != nullptr ? CORVANE_REFUSED_NOT_NAMED : 0;
    for (ULONG i = 0; i < result->cFolders; ++i) {
      const wchar_t* folder = result->ppszFolders[i];
      if (actions_.Add(none, CORVANE_RELEASE_FOLDERS, outcome, reason, folder, wcslen(folder)) <
          0) {
        return E_OUTOFMEMORY;
      }
    }
    return S_OK;
  }
  if (result->cFolders == 0) return S_OK;
  FolderClosing closing;
  // Noted before the call: from here on, even a failing run hands the host its list of actions.
  actions_.MarkAttempted();
  foldersClosed_ = true;
  const HRESULT hr = CloseFolderWindows(path_, true, request_.waitMs, &closing);
  if (FAILED(hr)) return hr;
  if (closing.failed) return E_OUTOFMEMORY;
  // Which windows were closed is not known in this case, so one failure under the scope's own path
  // stands for them.
  if (closing.timedOut) {
    return actions_.Add(none, CORVANE_RELEASE_FOLDERS, CORVANE_OUTCOME_FAILED, ERROR_TIMEOUT, path_,
                        wcslen(path_)) < 0
               ? E_OUTOFMEMORY
               : S_OK;
  }
  // The two lists run in parallel, one result for each folder.
  for (std::size_t i = 0; i < closing.folders.size(); ++i) {
    const WideString& folder = closing.folders.at(i);
    const HRESULT closed = closing.results[i];
    if (actions_.Add(none, CORVANE_RELEASE_FOLDERS,
                     SUCCEEDED(closed) ? CORVANE_OUTCOME_DONE : CORVANE_OUTCOME_FAILED,
                     SUCCEEDED(closed) ? 0 : ErrorOf(closed), folder.c_str(), folder.size()) < 0) {
      return E_OUTOFMEMORY;
    }
  }
  return S_OK;
}

HRESULT ReleaseRun::Ask() {
  for (std::size_t i = 0; i < holders_.size(); ++i) {
    Holder& holder = *holders_[i];
    if (!Eligible(holder)) continue;
    if (holder.refusal != 0) {
      Refuse(holder, CORVANE_RELEASE_ASK, holder.refusal);
      continue;
    }
    PodArray<HWND> windows;
    if (!ClosableWindows(holder.pid, &windows)) return E_OUTOFMEMORY;
    // Not a failure: End can still act on such a holder if the host named it.
    if (windows.size() == 0) {
      holder.askable = false;
      Record(holder, CORVANE_RELEASE_ASK, CORVANE_OUTCOME_NOT_ASKED, 0);
      continue;
    }
    // There is one action per window, but they share their fate: the wait can tell whether the
    // process let go, not which window closed.
    for (std::size_t w = 0; w < windows.size(); ++w) {
      WideString title;
      if (!WindowTitle(windows[w], &title)) return E_OUTOFMEMORY;
      if (request_.plan()) {
        Record(holder, CORVANE_RELEASE_ASK, CORVANE_OUTCOME_PLANNED, 0, title.c_str(),
               title.size());
        continue;
      }
      actions_.MarkAttempted();
      // The message is posted, not sent, so a hung window cannot hold up this thread. The return
      // value says only that it was queued.
      if (!PostMessageW(windows[w], WM_CLOSE, 0, 0)) {
        Record(holder, CORVANE_RELEASE_ASK, CORVANE_OUTCOME_FAILED, GetLastError(), title.c_str(),
               title.size());
        continue;
      }
      holder.asked = true;
      holder.acted = true;
      // Recorded in advance as timed out. SettleStep changes it to DONE if the holder lets go, and
      // otherwise it is already right.
      const long index = Record(holder, CORVANE_RELEASE_ASK, CORVANE_OUTCOME_FAILED, ERROR_TIMEOUT,
                                title.c_str(), title.size());
      if (index >= 0 && !holder.pending.Append(index)) return E_OUTOFMEMORY;
    }
  }
  return outOfMemory_ ? E_OUTOFMEMORY : S_OK;
}

// Works in two passes: first the services the host named, then holders that run exactly one
// service. pTargets restricts the second pass only.
HRESULT ReleaseRun::StopServices() {
  // The services the host names, whoever hosts them.
  for (ULONG s = 0; s < request_.serviceCount; ++s) {
    const wchar_t* name = request_.services[s];
    const CORVANE_PROCESS_KEY none = {};
    const DWORD pid = services_.ProcessOf(name);
    // A named service is stopped even if its process holds nothing; without a Holder there is
    // simply nothing to wait for.
    Holder* host = pid != 0 ? FindHolder(pid) : nullptr;
    CORVANE_PROCESS_KEY key = host != nullptr ? host->key : none;
    // Keeps the id in the key even when no holder supplied a start time.
    key.dwProcessId = pid;
    if (host != nullptr && host->refusal != 0 && host->refusal != CORVANE_REFUSED_OTHER_USER) {
      if (actions_.Add(key, CORVANE_RELEASE_STOP_SERVICES, CORVANE_OUTCOME_REFUSED, host->refusal,
                       name, wcslen(name)) < 0) {
        return E_OUTOFMEMORY;
      }
      continue;
    }
    DWORD outcome = CORVANE_OUTCOME_PLANNED, error = 0;
    if (!request_.plan()) {
      actions_.MarkAttempted();
      error = StopService(name);
      outcome = error == ERROR_SUCCESS ? CORVANE_OUTCOME_DONE : CORVANE_OUTCOME_FAILED;
      // This error is reported as a refusal with its own reason, not as a failed attempt.
      if (error == ERROR_NOT_SUPPORTED) {
        outcome = CORVANE_OUTCOME_REFUSED;
        error = CORVANE_REFUSED_NOT_STOPPABLE;
      }
    }
    const long index =
        actions_.Add(key, CORVANE_RELEASE_STOP_SERVICES, outcome, error, name, wcslen(name));
    if (index < 0) return E_OUTOFMEMORY;
    // DONE is provisional: if the process still holds the scope after the wait, SettleStep turns
    // it into a timeout.
    if (host != nullptr && outcome == CORVANE_OUTCOME_DONE) {
      host->acted = true;
      if (!host->pending.Append(index)) return E_OUTOFMEMORY;
    }
  }
  for (std::size_t i = 0; i < holders_.size(); ++i) {
    Holder& holder = *holders_[i];
    // A process whose service was stopped in the first pass is skipped, so that it is not stopped
    // or recorded twice.
    if (!Eligible(holder) || holder.acted) continue;
    const WideString* service = nullptr;
    const ULONG count = services_.Count(holder.pid, &service);
    if (count == 0) continue;  // not a service host: nothing to stop
    // A service runs as a service account: OTHER_USER does not apply.
    if (holder.refusal != 0 && holder.refusal != CORVANE_REFUSED_OTHER_USER) {
      Refuse(holder, CORVANE_RELEASE_STOP_SERVICES, holder.refusal);
      continue;
    }
    // The survey names processes, not services, so with two or more in one process it does not
    // tell which of them holds the scope.
    if (count > 1) {
      Refuse(holder, CORVANE_RELEASE_STOP_SERVICES, CORVANE_REFUSED_SHARED_HOST);
      continue;
    }
    DWORD outcome = CORVANE_OUTCOME_PLANNED, error = 0;
    if (!request_.plan()) {
      actions_.MarkAttempted();
      error = StopService(service->c_str());
      outcome = error == ERROR_SUCCESS ? CORVANE_OUTCOME_DONE : CORVANE_OUTCOME_FAILED;
      if (error == ERROR_NOT_SUPPORTED) {
        outcome = CORVANE_OUTCOME_REFUSED;
        error = CORVANE_REFUSED_NOT_STOPPABLE;
      }
    }
    const long index = Record(holder, CORVANE_RELEASE_STOP_SERVICES, outcome, error,
                              service->c_str(), service->size());
    if (index >= 0 && outcome == CORVANE_OUTCOME_DONE) {
      holder.acted = true;
      if (!holder.pending.Append(index)) return E_OUTOFMEMORY;
    }
  }
  return outOfMemory_ ? E_OUTOFMEMORY : S_OK;
}

HRESULT ReleaseRun::End() {
  const bool asking = (request_.steps & CORVANE_RELEASE_ASK) != 0;
  for (std::size_t i = 0; i < holders_.size(); ++i) {
    Holder& holder = *holders_[i];
    if (!Eligible(holder)) continue;
    DWORD reason = holder.refusal;
    // A process that runs a service is left to STOP_SERVICES, even when the host named it.
    if (reason == 0 && services_.Count(holder.pid, nullptr) != 0) reason = CORVANE_REFUSED_SERVICE;
    // Asked and still holding, or named by the host (then it need not have
    // been asked: it may have had no window, or the host asked for no ASK).
    const bool wasAsked = request_.plan() ? asking && holder.askable : holder.asked;
    if (reason == 0 && !wasAsked && !holder.named) reason = CORVANE_REFUSED_NOT_NAMED;
    if (reason == 0) {
      const WindowState state = ReadWindowState(holder.pid);
      // An open dialog may be waiting for an answer, such as whether to save. If a window of the
      // process is hung, it may never get one, so the dialog does not protect the process then.
      if (state.modal && !state.hung) reason = CORVANE_REFUSED_MODAL;
    }
    if (reason != 0) {
      Refuse(holder, CORVANE_RELEASE_END, reason);
      continue;
    }
    if (request_.plan()) {
      Record(holder, CORVANE_RELEASE_END, CORVANE_OUTCOME_PLANNED, 0);
      continue;
    }
    actions_.MarkAttempted();
    // The kept handle means this id is still this process.
    UniqueHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, holder.pid));
    if (!process || !TerminateProcess(process.get(), 1)) {
      Record(holder, CORVANE_RELEASE_END, CORVANE_OUTCOME_FAILED, GetLastError());
      continue;
    }
    // TerminateProcess returns before the process is gone, so the DONE below is checked by the
    // wait.
    holder.acted = true;
    const long index = Record(holder, CORVANE_RELEASE_END, CORVANE_OUTCOME_DONE, 0);
    if (index >= 0 && !holder.pending.Append(index)) return E_OUTOFMEMORY;
  }
  return outOfMemory_ ? E_OUTOFMEMORY : S_OK;
}

// Takes a fresh survey with a collector, then deals with one holder at a time: uses that cannot be
// closed are reported, and its collected handles are closed together.
HRESULT ReleaseRun::CloseHandles() {
  const CORVANE_RESULT* result = current_.value;
  HandleCollector collector;
  if (!request_.plan()) {
    // A survey of its own, whose duplicates tell each value's object.
    const HRESULT hr = Survey(&collector);
    if (FAILED(hr)) return hr;
    // The survey has freed the block that `result` pointed to, so the pointer must be taken again.
    result = current_.value;
  }
  for (std::size_t i = 0; i < holders_.size(); ++i) {
    Holder& holder = *holders_[i];
    if (!Eligible(holder)) continue;
    DWORD reason = holder.refusal;
    if (reason == 0 && services_.Count(holder.pid, nullptr) != 0) reason = CORVANE_REFUSED_SERVICE;
    if (reason != 0) {
      Refuse(holder, CORVANE_RELEASE_CLOSE_HANDLES, reason);
      continue;
    }
    const CORVANE_PROCESS* process = nullptr;
    for (ULONG p = 0; p < result->cProcesses; ++p) {
      if (result->pProcesses[p].dwProcessId == holder.pid) process = &result->pProcesses[p];
    }
    if (process == nullptr) continue;
    for (ULONG u = 0; u < process->cUses; ++u) {
      const CORVANE_USE& use = process->pUses[u];
      // A use that is both a module and an open file gives two actions in a plan: FAILED for the
      // module and PLANNED for the handle.
      if ((use.dwKinds & kUnclosableKinds) != 0) {
        Record(holder, CORVANE_RELEASE_CLOSE_HANDLES, CORVANE_OUTCOME_FAILED, ERROR_NOT_SUPPORTED,
               use.pszPath, wcslen(use.pszPath));
      }
      if (request_.plan() && (use.dwKinds & kHandleKinds) != 0) {
        Record(holder, CORVANE_RELEASE_CLOSE_HANDLES, CORVANE_OUTCOME_PLANNED, 0, use.pszPath,
               wcslen(use.pszPath));
      }
    }
    if (request_.plan()) continue;
    PodArray<SeenHandle> seen;
    // Leads from the holder's own list back to the collector's. If items 3 and 7 are this
    // holder's, `origin` is {3, 7} and the path of seen[1] is path(7).
    PodArray<std::size_t> origin;
    PodArray<HandleCollector::Item>& items = collector.handles();
    for (std::size_t h = 0; h < items.size(); ++h) {
      if (items[h].pid != holder.pid) continue;
      // The copy shares the kept duplicate, which the collector still owns and closes.
      if (!seen.Append(items[h].seen) || !origin.Append(h)) return E_OUTOFMEMORY;
    }
    if (seen.size() == 0) continue;
    actions_.MarkAttempted();
    UniqueHandle dup(OpenProcess(PROCESS_DUP_HANDLE, FALSE, holder.pid));
    if (!dup) {
      const DWORD error = GetLastError();
      // None was tried, so they share the error of the failed open.
      for (std::size_t h = 0; h < seen.size(); ++h) seen[h].error = error;
    } else {
      CloseHolderHandles(holder.pid, dup.get(), seen.data(), seen.size());
    }
    for (std::size_t h = 0; h < seen.size(); ++h) {
      const WideString& path = collector.path(origin[h]);
      // These outcomes are final: the handles were checked again right after closing, so nothing
      // is left pending for a wait.
      Record(holder, CORVANE_RELEASE_CLOSE_HANDLES,
             seen[h].error == 0 ? CORVANE_OUTCOME_DONE : CORVANE_OUTCOME_FAILED, seen[h].error,
             path.c_str(), path.size());
    }
  }
  return outOfMemory_ ? E_OUTOFMEMORY : S_OK;
}

// The opens are the survey's; each one is matched again, by id, path and
// user, just before its close.
HRESULT ReleaseRun::Remote() {
  const CORVANE_PROCESS_KEY none = {};
  const CORVANE_RESULT* result = current_.value;
  if (!CORVANE_HAS_FIELD(result, cbRemoteOpen)) return S_OK;
  // One failure is recorded for the whole scope; any opens that were listed are still dealt with
  // below.
  if ((result->dwIncomplete & CORVANE_INCOMPLETE_REMOTE) != 0) {
    // The server would not list them: not allowed to (not an administrator).
    if (actions_.Add(none, CORVANE_RELEASE_REMOTE, CORVANE_OUTCOME_FAILED, ERROR_ACCESS_DENIED,
                     path_, wcslen(path_)) < 0) {
      return E_OUTOFMEMORY;
    }
  }
  // Entries too short to contain the client's name are not read.
  if (result->cRemoteOpens == 0 ||
      result->cbRemoteOpen < offsetof(CORVANE_REMOTE_OPEN, pszClient) + sizeof(LPCWSTR)) {
    return S_OK;
  }
  // The server knows the scope by its path on this machine (subst undone);
  // the survey names each open under the host's letter.
  survey::Scope scope;
  HRESULT hr = survey::ResolveScope(path_, &scope);
  if (FAILED(hr)) return hr;
  WideString base;
  if (!base.Assign(scope.target.c_str(), scope.target.size())) return E_OUTOFMEMORY;
  // A bare drive such as D: means the current directory on that drive, so the root is written as
  // D:\.
  if (base.size() == 2 && !base.Append(L"\\", 1)) return E_OUTOFMEMORY;
  const BYTE* opens = reinterpret_cast<const BYTE*>(result->pRemoteOpens);
  for (ULONG i = 0; i < result->cRemoteOpens; ++i) {
    const auto& open =
        *reinterpret_cast<const CORVANE_REMOTE_OPEN*>(opens + i * result->cbRemoteOpen);
    DWORD outcome = CORVANE_OUTCOME_PLANNED, error = 0;
    if (!request_.plan()) {
      actions_.MarkAttempted();
      // Makes Execute survey again after this step, so that the result shows which opens remain.
      remoteClosed_ = true;
      // Its path on the server: the scope's target, then the open's path
      // below the scope.
      const std::size_t shown = wcslen(open.pszPath);
      WideString server;
      // The length is tested first, so the comparison cannot read past the end of a shorter path.
      // An open that does not start with the scope's path is reported as not found.
      if (shown < scope.display.size() ||
          CompareOrdinalNoCase(open.pszPath, scope.display.size(), scope.display.c_str(),
                               scope.display.size()) != 0) {
        error = ERROR_NOT_FOUND;
      } else if (!server.Assign(scope.target.c_str(), scope.target.size()) ||
                 (scope.display.c_str()[scope.display.size() - 1] == L'\\' &&
                  !server.Append(L"\\", 1)) ||
                 !server.Append(open.pszPath + scope.display.size(),
                                shown - scope.display.size())) {
        return E_OUTOFMEMORY;
      } else {
        error = CloseRemoteOpen(base.c_str(), open.pszClient, open.dwOpenId, server.c_str(),
                                open.pszUserName);
        // Lack of memory ends the step; other errors belong to this one open and the loop goes on.
        if (error == ERROR_NOT_ENOUGH_MEMORY) return E_OUTOFMEMORY;
      }
      outcome = error == 0 ? CORVANE_OUTCOME_DONE : CORVANE_OUTCOME_FAILED;
    }
    if (actions_.Add(none, CORVANE_RELEASE_REMOTE, outcome, error, open.pszPath,
                     wcslen(open.pszPath), open.dwOpenId) < 0) {
      return E_OUTOFMEMORY;
    }
  }
  return S_OK;
}

// After a step: waits on the processes it acted on, surveying again at most
// every 250 ms, until the scope is free, none of them holds it any more, or
// the wait has passed. Folder windows closed are awaited the same way.
HRESULT ReleaseRun::Wait(DWORD step) {
  PodArray<HANDLE> waits;
  // Kept apart from `waits`: a holder without a handle, or beyond the 64 that one wait can take,
  // is still watched through the surveys.
  bool any = false;
  for (std::size_t i = 0; i < holders_.size(); ++i) {
    Holder& holder = *holders_[i];
    if (!holder.acted) continue;
    any = true;
    if (holder.process && waits.size() < MAXIMUM_WAIT_OBJECTS &&
        !waits.Append(holder.process.get())) {
      return E_OUTOFMEMORY;
    }
  }
  // Folder windows mark no holder as acted on, so the survey's folder count decides instead.
  if (step == CORVANE_RELEASE_FOLDERS) any = foldersClosed_ && current_.value->cFolders != 0;
  if (!any) return S_OK;
  const ULONGLONG start = GetTickCount64();
  ULONGLONG lastSurvey = start;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    const ULONGLONG elapsed = now - start;
    // Taken before the pause, so the last round still makes one survey and the outcomes rest on a
    // fresh state.
    const bool over = elapsed >= request_.waitMs;
    bool exited = false;
    if (waits.size() != 0) {
      DWORD slice = kSliceMs;
      // With 4980 of 5000 ms gone, the slice shrinks from 50 to 20 ms, so the wait does not
      // overrun its limit.
      if (!over && request_.waitMs - elapsed < slice)
        slice = static_cast<DWORD>(request_.waitMs - elapsed);
      // TRUE waits for all of them together, so an early return means that every process waited on
      // has exited. A timeout or a failed wait returns a value above this range.
      exited = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), TRUE,
                                      over ? 0 : slice) < WAIT_OBJECT_0 + waits.size();
    } else if (!over) {
      Sleep(kSliceMs);
    }
    // Elapsed time as thousandths of the phase: 1250 of 5000 ms gives 250. The value is capped so
    // that a late round does not exceed 1000.
    if (!progress_.Tick(static_cast<ULONG>(
            (elapsed >= request_.waitMs ? request_.waitMs : elapsed) * ReleaseProgress::kUnits /
            (request_.waitMs == 0 ? 1 : request_.waitMs)))) {
      return HRESULT_FROM_WIN32(ERROR_CANCELLED);
    }
    // An exit is checked by a survey at once, without waiting for the 250 ms to pass.
    if (exited || over || GetTickCount64() - lastSurvey >= kSurveyEveryMs) {
      const HRESULT hr = Survey();
      if (FAILED(hr)) return hr;
      lastSurvey = GetTickCount64();
      if (Free() || over) return S_OK;
      bool stillHeld = false;
      for (std::size_t i = 0; i < holders_.size(); ++i) {
        // Holders this step did not act on are ignored; they would otherwise keep the wait going
        // to its end.
        if (holders_[i]->acted && holders_[i]->holds) stillHeld = true;
      }
      if (step == CORVANE_RELEASE_FOLDERS) stillHeld = current_.value->cFolders != 0;
      if (!stillHeld) return S_OK;
    }
  }
}

// The actions the wait decides: a holder asked, or a service stopped, that
// let go is DONE; one that still holds stays FAILED with ERROR_TIMEOUT. An
// ended holder that still holds is FAILED with ERROR_TIMEOUT.
void ReleaseRun::SettleStep(DWORD step) {
  for (std::size_t i = 0; i < holders_.size(); ++i) {
    Holder& holder = *holders_[i];
    for (std::size_t a = 0; a < holder.pending.size(); ++a) {
      // Letting go is what counts, not exiting: a program that closed the file but still runs is
      // settled as DONE.
      if (!holder.holds) {
        actions_.Settle(holder.pending[a], CORVANE_OUTCOME_DONE, 0);
      } else if (step == CORVANE_RELEASE_STOP_SERVICES || step == CORVANE_RELEASE_END) {
        actions_.Settle(holder.pending[a], CORVANE_OUTCOME_FAILED, ERROR_TIMEOUT);
      }
    }
    // Both are reset for the next step, whose Wait would otherwise watch these holders again.
    holder.pending.Clear();
    holder.acted = false;
  }
}

HRESULT ReleaseRun::Execute(CORVANE_RELEASE_RESULT** result) {
  // Both must be filled before the first survey is taken in, because the guard judges a holder as
  // soon as it appears; the steps look up services later.
  if (!guard_.Learn() || !services_.Read()) return E_OUTOFMEMORY;
  progress_.NextPhase();
  HRESULT hr = Survey();
  if (FAILED(hr)) return hr;  // nothing attempted yet
  CheckTargets();
  // The order matters: End acts on holders that Ask marked as asked, and the more forceful steps
  // come after the holders had a chance to let go.
  static const DWORD kOrder[] = {CORVANE_RELEASE_FOLDERS,       CORVANE_RELEASE_ASK,
                                 CORVANE_RELEASE_STOP_SERVICES, CORVANE_RELEASE_END,
                                 CORVANE_RELEASE_CLOSE_HANDLES, CORVANE_RELEASE_REMOTE};
  for (DWORD step : kOrder) {
    if (FAILED(hr) || outOfMemory_) break;
    if ((request_.steps & step) == 0) continue;
    // Entered even if the step is then skipped because the scope is free, so the progress count
    // stays in line with the number of phases.
    progress_.NextPhase();
    // Free() looks at processes and folder windows: other machines' opens
    // may remain.
    if (!request_.plan() && step != CORVANE_RELEASE_REMOTE && Free()) continue;
    switch (step) {
      case CORVANE_RELEASE_FOLDERS:
        hr = Folders();
        break;
      case CORVANE_RELEASE_ASK:
        hr = Ask();
        break;
      case CORVANE_RELEASE_STOP_SERVICES:
        hr = StopServices();
        break;
      case CORVANE_RELEASE_END:
        hr = End();
        break;
      case CORVANE_RELEASE_CLOSE_HANDLES:
        hr = CloseHandles();
        break;
      default:
        hr = Remote();
        break;
    }
    // After a failure the test at the head of the loop ends it; a plan has nothing to wait for or
    // settle.
    if (FAILED(hr) || request_.plan()) continue;
    if (step == CORVANE_RELEASE_CLOSE_HANDLES ||
        (step == CORVANE_RELEASE_REMOTE && remoteClosed_)) {
      hr = Survey();  // the closes took effect already
    } else {
      // Returns at once if the step acted on nothing.
      hr = Wait(step);
    }
    // Runs even when the survey or wait failed; the pending actions are then judged by the last
    // survey that succeeded.
    SettleStep(step);
    // Also notices a cancel given during a survey, so the call reports it as cancelled.
    if (!progress_.Tick(ReleaseProgress::kUnits)) hr = HRESULT_FROM_WIN32(ERROR_CANCELLED);
  }
  if (outOfMemory_ && SUCCEEDED(hr)) hr = E_OUTOFMEMORY;
  // If nothing was attempted, a failure gives the error alone. Once something was, the host gets
  // the list of actions along with the failing HRESULT.
  if (!request_.plan() && !actions_.attempted() && FAILED(hr)) return hr;
  // Ownership passes to the result block; if that block cannot be made, the survey is freed here
  // instead.
  CORVANE_RESULT* remaining = current_.release();
  CORVANE_RELEASE_RESULT* block = actions_.Finish(remaining);
  if (block == nullptr) {
    survey::FreeResultBlock(remaining);
    return E_OUTOFMEMORY;
  }
  if (SUCCEEDED(hr)) {
    progress_.NextPhase();
    progress_.Finish();
  }
  *result = block;
  return hr;
}

}  // namespace

HRESULT ReleaseFileUsers(LPCWSTR path, const CORVANE_RELEASE_OPTIONS* options,
                         CORVANE_RELEASE_RESULT** result) {
  // Declared before `run`, which keeps a reference to it, and therefore destroyed after it.
  Request request;
  const HRESULT hr = ReadRequest(options, &request);
  if (FAILED(hr)) return hr;
  ReleaseRun run(path, request);
  return run.Execute(result);
}

}  // namespace release
}  // namespace corvane
