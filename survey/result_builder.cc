/*
 * Gathers what a run finds in growing arrays and turns it into a single heap block for the host.
 * The Add and Set methods only record; CaseVariants and SetFile let the caller tell apart paths
 * that differ in case before Finish. Finish merges the uses per process and path, looks up images
 * and identities, adds up the size of everything, allocates once and fills the block with pointers
 * into itself. The size pass and the fill pass must agree on every string, because the copying has
 * no bounds check. Finish also changes the stored records in place, so it is meant to run once.
 */
#include "survey/result_builder.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <utility>

#include "base/plain_new.h"
#include "process/process_identity.h"
#include "survey/process_details.h"
#include "survey/run_processes.h"

namespace corvane {
namespace survey {
namespace {

// One finding as it was reported. Several may share a pid and path until Finish merges them, and a
// record whose kinds are 0 is void: it is skipped wherever uses are read.
struct UseRecord {
  DWORD pid = 0;
  DWORD kinds = 0;
  DWORD access = 0;
  ULONG handles = 0;
  ULONG_PTR handle = 0;  // one of its handles' values; 0: not through a handle
  ULONG file = 0;        // SetFile's name of its file; 0: not told apart
  WideString path;
};

struct ImageRecord {
  DWORD pid = 0;
  WideString path;
};

struct RemoteRecord {
  WideString path;
  WideString user;
  WideString client;
  DWORD id = 0;
  DWORD permissions = 0;
  ULONG locks = 0;
};

struct UnseenRecord {
  DWORD pid = 0;
  DWORD error = 0;
};

// One process of the block being laid out.
struct ProcessLayout {
  DWORD pid = 0;
  DWORD session = 0;
  WideString image;  // empty when unknown
  const ProcessDetail* detail = nullptr;
  ProcessEntry identity;  // from the run's snapshot, when known
  bool identityKnown = false;
  // The process's uses are the range [firstUse, firstUse + useCount) of the merged list, which
  // works because that list is sorted by pid first.
  std::size_t firstUse = 0;  // in the merged uses
  std::size_t useCount = 0;
};

struct UnseenLayout {
  DWORD pid = 0;
  DWORD error = 0;
  BOOL isProtected = FALSE;
  WideString image;
};

// Size arithmetic that reports a wrap instead of wrapping.
class Size {
 public:
  void Add(std::size_t units) {
    // The flag is never cleared, so a long series of additions needs only one check of overflow()
    // at the end, before the total is used.
    if (units > static_cast<std::size_t>(-1) - total_) overflow_ = true;
    total_ += units;
  }
  void AddTimes(std::size_t count, std::size_t each) {
    if (each != 0 && count > static_cast<std::size_t>(-1) / each) {
      overflow_ = true;
      return;
    }
    Add(count * each);
  }
  // Rounds up to a multiple of 8: a total of 13 gets 3 more and becomes 16, while 16 gets (8 - 0)
  // % 8 = 0 and stays.
  void Align() { Add((8 - total_ % 8) % 8); }
  std::size_t total() const { return total_; }
  bool overflow() const { return overflow_; }

 private:
  std::size_t total_ = 0;
  bool overflow_ = false;
};

// Copies strings into the block's text area.
class TextArea {
 public:
  explicit TextArea(wchar_t* at) : at_(at) {}
  // Takes length + 1 units and trusts that the size pass counted them. The returned pointer stays
  // valid as long as the block does.
  const wchar_t* Put(const wchar_t* text, std::size_t length) {
    wchar_t* start = at_;
    std::memcpy(start, text, length * sizeof(wchar_t));
    start[length] = L'\0';
    at_ += length + 1;
    return start;
  }

 private:
  wchar_t* at_;
};

int CompareText(const WideString& a, const WideString& b) {
  return CompareOrdinalNoCase(a.c_str(), a.size(), b.c_str(), b.size());
}

bool SameSpelling(const WideString& a, const WideString& b) {
  return a.size() == b.size() && std::wmemcmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Ordinal, with regard to case, as a tie-break after CompareText.
int CompareExact(const WideString& a, const WideString& b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  const int byUnits = std::wmemcmp(a.c_str(), b.c_str(), n);
  if (byUnits != 0) return byUnits;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The name is the tail of `image` itself, not a copy, so it lives only as long as that string
// stays unchanged.
const wchar_t* BaseName(const WideString& image, std::size_t* length) {
  const wchar_t* name = ImageBaseNameW(image.c_str());
  *length = image.size() - static_cast<std::size_t>(name - image.c_str());
  return name;
}

bool Fits(std::size_t count) { return count <= 0xFFFFFFFFu; }

}  // namespace

struct ResultBuilder::Impl {
  Array<UseRecord> uses;
  Array<ImageRecord> images;
  Array<UnseenRecord> unseen;
  Array<RemoteRecord> remotes;
  Array<WideString> folders;
};

// The allocation can fail and a constructor cannot report it, so impl_ may be null. The methods
// that touch it test for that, and outOfMemory() tells the caller.
ResultBuilder::ResultBuilder() : impl_(NewObject<Impl>()) {}
ResultBuilder::~ResultBuilder() { DeleteObject(impl_); }

bool ResultBuilder::Admit(DWORD pid) { return processes_ == nullptr || processes_->Admit(pid); }

bool ResultBuilder::outOfMemory() const {
  return impl_ == nullptr || (processes_ != nullptr && processes_->outOfMemory());
}

bool ResultBuilder::Lists(DWORD pid) const {
  if (impl_ == nullptr) return false;
  for (std::size_t i = 0; i < impl_->uses.size(); ++i) {
    if (impl_->uses[i].pid == pid && impl_->uses[i].kinds != 0) return true;
  }
  return false;
}

// On success with a list, the caller owns it and releases it with std::free. The pids are sorted
// and distinct, as ProcessDetails::Read requires: uses by 8, 4 and 8 give 4 and 8. No uses at all
// gives true with a null list, so false means only that memory ran out.
bool ResultBuilder::UsingPids(DWORD** pids, std::size_t* count) const {
  *pids = nullptr;
  *count = 0;
  if (impl_ == nullptr) return false;
  const std::size_t uses = impl_->uses.size();
  if (uses == 0) return true;
  DWORD* list = static_cast<DWORD*>(std::malloc(uses * sizeof(DWORD)));
  if (list == nullptr) return false;
  std::size_t n = 0;
  for (std::size_t i = 0; i < uses; ++i) {
    if (impl_->uses[i].kinds != 0) list[n++] = impl_->uses[i].pid;
  }
  std::sort(list, list + n);
  n = static_cast<std::size_t>(std::unique(list, list + n) - list);
  if (n == 0) {
    std::free(list);
    return true;
  }
  *pids = list;
  *count = n;
  return true;
}

// Does not look for an earlier record of the same pid and path; repeated reports are cheap to add
// and are combined in Finish.
bool ResultBuilder::AddUse(DWORD pid, const wchar_t* path, std::size_t length, DWORD kinds,
                           DWORD access, ULONG handles, ULONG_PTR handle) {
  if (impl_ == nullptr) return false;
  UseRecord* use = impl_->uses.Append();
  if (use == nullptr) return false;
  use->pid = pid;
  use->kinds = kinds;
  use->access = access;
  use->handles = handles;
  use->handle = handle;
  if (!use->path.Assign(path, length)) {
    // An empty record stays behind; it is merged away as no path.
    use->kinds = 0;
    return false;
  }
  return true;
}

// Finds, within one process, paths that are equal when case is ignored but spelt differently, and
// returns one use for each spelling. Only uses with a handle count, since the caller needs one to
// tell the files apart. If a process has C:\Dir\a once and C:\dir\a twice, the result is two
// variants in one group; a path with a single spelling yields nothing. The last member is the
// index that SetFile takes.
bool ResultBuilder::CaseVariants(Array<CaseVariant>* variants) const {
  variants->Clear();
  if (impl_ == nullptr) return false;
  const Array<UseRecord>& uses = impl_->uses;
  Array<std::size_t> order;
  for (std::size_t i = 0; i < uses.size(); ++i) {
    if (uses[i].handle == 0 || uses[i].kinds == 0) continue;
    std::size_t* at = order.Append();
    if (at == nullptr) return false;
    *at = i;
  }
  // Sorting by pid, then without case, then exactly puts equal spellings side by side, so the
  // loops below need to compare neighbours only.
  std::sort(order.begin(), order.end(), [&uses](std::size_t a, std::size_t b) {
    if (uses[a].pid != uses[b].pid) return uses[a].pid < uses[b].pid;
    const int folded = CompareText(uses[a].path, uses[b].path);
    if (folded != 0) return folded < 0;
    return CompareExact(uses[a].path, uses[b].path) < 0;
  });
  std::size_t group = 0;
  for (std::size_t start = 0; start < order.size();) {
    std::size_t end = start + 1;
    bool spellings = false;
    while (end < order.size() && uses[order[end]].pid == uses[order[start]].pid &&
           CompareText(uses[order[end]].path, uses[order[start]].path) == 0) {
      spellings = spellings || !SameSpelling(uses[order[end]].path, uses[order[end - 1]].path);
      ++end;
    }
    if (spellings) {
      for (std::size_t i = start; i < end; ++i) {
        if (i > start && SameSpelling(uses[order[i]].path, uses[order[i - 1]].path)) continue;
        CaseVariant* variant = variants->Append();
        if (variant == nullptr) return false;
        *variant = {uses[order[i]].pid, uses[order[i]].handle, group, order[i]};
      }
      // Group numbers advance only for paths that produced variants, so they run from 0 without
      // gaps.
      ++group;
    }
    start = end;
  }
  return true;
}

// CaseVariants returned just one use per spelling, so the name is spread to the process's other
// handle uses spelt exactly the same. Uses without a handle keep file 0, and Finish matches them
// up. An index out of range is ignored.
void ResultBuilder::SetFile(std::size_t use, ULONG file) {
  if (impl_ == nullptr || use >= impl_->uses.size()) return;
  Array<UseRecord>& uses = impl_->uses;
  const DWORD pid = uses[use].pid;
  const WideString& path = uses[use].path;
  for (std::size_t i = 0; i < uses.size(); ++i) {
    if (i != use && uses[i].pid == pid && uses[i].handle != 0 && SameSpelling(uses[i].path, path)) {
      uses[i].file = file;
    }
  }
  uses[use].file = file;
}

// One record per pid: a second call replaces the path. Finish prefers this path to asking the
// system.
bool ResultBuilder::SetImagePath(DWORD pid, const wchar_t* path, std::size_t length) {
  if (impl_ == nullptr) return false;
  for (std::size_t i = 0; i < impl_->images.size(); ++i) {
    if (impl_->images[i].pid == pid) return impl_->images[i].path.Assign(path, length);
  }
  ImageRecord* image = impl_->images.Append();
  if (image == nullptr) return false;
  image->pid = pid;
  return image->path.Assign(path, length);
}

bool ResultBuilder::AddUnseen(DWORD pid, DWORD error) {
  if (impl_ == nullptr) return false;
  // The first error reported for a pid is kept; later ones are dropped without being a failure.
  for (std::size_t i = 0; i < impl_->unseen.size(); ++i) {
    if (impl_->unseen[i].pid == pid) return true;
  }
  UnseenRecord* record = impl_->unseen.Append();
  if (record == nullptr) return false;
  record->pid = pid;
  record->error = error;
  return true;
}

// Opens are kept as they come, duplicates included, and Finish writes them out in this same order.
bool ResultBuilder::AddRemoteOpen(const wchar_t* path, std::size_t length, const wchar_t* user,
                                  const wchar_t* client, DWORD id, DWORD permissions, ULONG locks) {
  if (impl_ == nullptr) return false;
  RemoteRecord* record = impl_->remotes.Append();
  if (record == nullptr) return false;
  record->id = id;
  record->permissions = permissions;
  record->locks = locks;
  return record->path.Assign(path, length) && record->user.Assign(user) &&
         record->client.Assign(client);
}

bool ResultBuilder::AddFolder(const wchar_t* path, std::size_t length) {
  if (impl_ == nullptr) return false;
  return AppendText(&impl_->folders, path, length);
}

CORVANE_RESULT* ResultBuilder::Finish(const ProcessDetails* details) {
  if (impl_ == nullptr) return nullptr;
  Impl& in = *impl_;

  // Uses in order of process and path; one entry per path with all its kinds.
  const std::size_t useCount = in.uses.size();
  // Pointers are sorted rather than the records with their strings. They lead into in.uses, so
  // nothing may be appended there until Finish is done.
  Array<UseRecord*> order;
  if (!order.Resize(useCount)) return nullptr;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < useCount; ++i) {
    if (in.uses[i].kinds != 0) order[kept++] = &in.uses[i];
  }
  // Spellings of one path that are different files (SetFile) stay apart;
  // the others, and every use not told apart (file 0), go together. A use
  // not told apart goes with the file spelt exactly as it, when there is one.
  const auto byPath = [](const UseRecord* a, const UseRecord* b) {
    if (a->pid != b->pid) return a->pid < b->pid;
    const int folded = CompareText(a->path, b->path);
    if (folded != 0) return folded < 0;
    // The file comes before the exact spelling so that the uses of one file are neighbours, with
    // those of file 0 in front. The steps below rely on both.
    if (a->file != b->file) return a->file < b->file;
    return CompareExact(a->path, b->path) < 0;
  };
  std::sort(order.begin(), order.begin() + kept, byPath);
  bool moved = false;
  for (std::size_t start = 0; start < kept;) {
    std::size_t end = start + 1;
    while (end < kept && order[end]->pid == order[start]->pid &&
           CompareText(order[end]->path, order[start]->path) == 0) {
      ++end;
    }
    // Sorted by file: a group whose last use is unnamed has no file at all.
    for (std::size_t i = start; i < end && order[end - 1]->file != 0 && order[i]->file == 0; ++i) {
      // Unnamed uses are at the front of the group, so a named one can only come later. For
      // example, a use without a handle spelt C:\dir\a takes the number that SetFile gave to
      // C:\dir\a, not the one given to C:\Dir\a.
      for (std::size_t j = i + 1; j < end; ++j) {
        if (order[j]->file != 0 && SameSpelling(order[j]->path, order[i]->path)) {
          order[i]->file = order[j]->file;
          moved = true;
          break;
        }
      }
    }
    start = end;
  }
  // Giving a use a file changes its place in the order, and the merge below compares only with the
  // last entry kept.
  if (moved) std::sort(order.begin(), order.begin() + kept, byPath);
  // Compacts the list in place. A use still without a file joins its neighbour and takes over that
  // file's number: files 0, 1, 2 for one path become two entries, since the first takes 1 and then
  // differs from 2. Kinds and access are united and handle counts added, so 2 and 1 handles give
  // 3. The spelling of the first use is the one kept.
  std::size_t merged = 0;
  for (std::size_t i = 0; i < kept; ++i) {
    UseRecord* last = merged > 0 ? order[merged - 1] : nullptr;
    if (last != nullptr && last->pid == order[i]->pid &&
        CompareText(last->path, order[i]->path) == 0 &&
        (last->file == order[i]->file || last->file == 0 || order[i]->file == 0)) {
      if (last->file == 0) last->file = order[i]->file;
      order[merged - 1]->kinds |= order[i]->kinds;
      order[merged - 1]->access |= order[i]->access;
      order[merged - 1]->handles += order[i]->handles;
      continue;
    }
    order[merged++] = order[i];
  }

  // Spellings kept apart in ordinal order.
  bool anyFile = false;
  // When no use has a file, byPath has already produced the order wanted here, and the second sort
  // is skipped.
  for (std::size_t i = 0; i < merged; ++i) anyFile = anyFile || order[i]->file != 0;
  if (anyFile) {
    std::sort(order.begin(), order.begin() + merged, [](const UseRecord* a, const UseRecord* b) {
      if (a->pid != b->pid) return a->pid < b->pid;
      const int folded = CompareText(a->path, b->path);
      if (folded != 0) return folded < 0;
      return CompareExact(a->path, b->path) < 0;
    });
  }

  // The processes, with their image paths and sessions.
  Array<ProcessLayout> processes;
  // The uses are sorted by pid, so a change of pid starts a new process. Pids 4, 4, 9 give process
  // 4 with uses 0 and 1, and process 9 with use 2.
  for (std::size_t i = 0; i < merged; ++i) {
    if (processes.size() > 0 && processes[processes.size() - 1].pid == order[i]->pid) {
      ++processes[processes.size() - 1].useCount;
      continue;
    }
    ProcessLayout* process = processes.Append();
    if (process == nullptr) return nullptr;
    process->pid = order[i]->pid;
    process->firstUse = i;
    process->useCount = 1;
  }
  for (std::size_t p = 0; p < processes.size(); ++p) {
    ProcessLayout& process = processes[p];
    bool known = false;
    for (std::size_t i = 0; i < in.images.size(); ++i) {
      if (in.images[i].pid != process.pid) continue;
      if (!process.image.Assign(in.images[i].path.c_str(), in.images[i].path.size())) {
        return nullptr;
      }
      known = true;
      break;
    }
    RunProcesses::Known held;
    const bool isHeld = processes_ != nullptr && processes_->Find(process.pid, &held);
    if (!known) {
      // Through the handle the run holds: the pid may be another process's
      // by now, and the run's privilege is gone.
      if (isHeld && held.process != nullptr) {
        QueryProcessImagePathW(held.process, &process.image);
      } else if (processes_ == nullptr) {
        // Asking by pid is left to a builder that has no run processes. With them but without a
        // handle, the image stays empty.
        QueryProcessImagePathById(process.pid, &process.image);
      }
    }
    process.detail = details != nullptr ? details->Find(process.pid) : nullptr;
    // The identity kept with the held process comes first and the snapshot's entry second. If
    // neither exists, the start time and parent stay zero and only the session is asked for by
    // pid.
    if (isHeld && held.identityKnown) {
      process.identity = held.identity;
      process.identityKnown = true;
    } else if (const ProcessEntry* listed =
                   processes_ != nullptr ? processes_->snapshot().Find(process.pid) : nullptr) {
      process.identity = *listed;
      process.identityKnown = true;
    }
    process.session =
        process.identityKnown ? process.identity.session : QueryProcessSession(process.pid);
  }
  Array<ProcessLayout*> sorted;
  if (!sorted.Resize(processes.size())) return nullptr;
  // The pointers are taken only after the last process was appended, so they stay valid. This
  // order, by image name and then pid, is the one the host sees; `processes` itself stays in pid
  // order.
  for (std::size_t p = 0; p < processes.size(); ++p) sorted[p] = &processes[p];
  std::sort(sorted.begin(), sorted.end(), [](const ProcessLayout* a, const ProcessLayout* b) {
    std::size_t aLength = 0;
    std::size_t bLength = 0;
    const wchar_t* aName = BaseName(a->image, &aLength);
    const wchar_t* bName = BaseName(b->image, &bLength);
    const int byName = CompareOrdinalNoCase(aName, aLength, bName, bLength);
    if (byName != 0) return byName < 0;
    return a->pid < b->pid;
  });

  // The processes that could not be examined, by pid.
  std::sort(in.unseen.begin(), in.unseen.end(),
            [](const UnseenRecord& a, const UnseenRecord& b) { return a.pid < b.pid; });
  Array<UnseenLayout> unseen;
  for (std::size_t i = 0; i < in.unseen.size(); ++i) {
    UnseenLayout* record = unseen.Append();
    if (record == nullptr) return nullptr;
    record->pid = in.unseen[i].pid;
    record->error = in.unseen[i].error;
    RunProcesses::Known held;
    // Here a held process counts only with an open handle; without one the protection and the
    // image are asked for by pid.
    const bool isHeld =
        processes_ != nullptr && processes_->Find(record->pid, &held) && held.process != nullptr;
    // The system process (4) is the kernel's: no program can examine it.
    record->isProtected = record->pid == 4 || (isHeld ? IsProtectedProcess(held.process)
                                                      : IsProtectedProcess(record->pid))
                              ? TRUE
                              : FALSE;
    bool known = false;
    for (std::size_t j = 0; j < in.images.size(); ++j) {
      if (in.images[j].pid != record->pid) continue;
      if (!record->image.Assign(in.images[j].path.c_str(), in.images[j].path.size())) {
        return nullptr;
      }
      known = true;
      break;
    }
    if (!known) {
      if (isHeld) {
        QueryProcessImagePathW(held.process, &record->image);
      } else if (record->pid == 4) {
        record->image.Assign(L"System");
      } else {
        QueryProcessImagePathById(record->pid, &record->image);
      }
    }
  }
  // An append that failed earlier would otherwise go unnoticed and leave a folder out of the
  // result.
  if (in.folders.failed()) return nullptr;

  const std::size_t folderCount = in.folders.size();
  // The result stores its counts as ULONG, so a larger one is refused rather than cut off by the
  // casts further down.
  if (!Fits(merged) || !Fits(processes.size()) || !Fits(unseen.size()) || !Fits(folderCount)) {
    return nullptr;
  }

  // One block: the record, its arrays, then every string.
  Size size;
  // Only offsets are noted here, as there is no block yet. Each array starts at a multiple of 8 so
  // that its pointers and 64-bit members are aligned.
  size.Add(sizeof(CORVANE_RESULT));
  size.Align();
  const std::size_t processesAt = size.total();
  size.AddTimes(processes.size(), sizeof(CORVANE_PROCESS));
  size.Align();
  const std::size_t usesAt = size.total();
  size.AddTimes(merged, sizeof(CORVANE_USE));
  size.Align();
  const std::size_t unseenAt = size.total();
  size.AddTimes(unseen.size(), sizeof(CORVANE_UNSEEN));
  size.Align();
  const std::size_t foldersAt = size.total();
  size.AddTimes(folderCount, sizeof(LPCWSTR));
  size.Align();
  const std::size_t detailsAt = size.total();
  size.AddTimes(processes.size(), sizeof(CORVANE_PROCESS_DETAIL));
  size.Align();
  const std::size_t useDetailsAt = size.total();
  size.AddTimes(merged, sizeof(CORVANE_USE_DETAIL));
  size.Align();
  const std::size_t remotesAt = size.total();
  const std::size_t remoteCount = in.remotes.size();
  size.AddTimes(remoteCount, sizeof(CORVANE_REMOTE_OPEN));
  size.Align();
  const std::size_t servicesAt = size.total();
  std::size_t serviceCount = 0;
  for (std::size_t p = 0; p < processes.size(); ++p) {
    if (processes[p].detail != nullptr) serviceCount += processes[p].detail->serviceNames.size();
  }
  // Two pointers per service: one for its name and one for its display name.
  size.AddTimes(serviceCount, 2 * sizeof(LPCWSTR));
  size.Align();
  const std::size_t textAt = size.total();
  size.Add(sizeof(wchar_t));  // the shared empty string
  for (std::size_t i = 0; i < merged; ++i)
    size.AddTimes(order[i]->path.size() + 1, sizeof(wchar_t));
  for (std::size_t p = 0; p < processes.size(); ++p) {
    size.AddTimes(processes[p].image.size() + 1, sizeof(wchar_t));
    const ProcessDetail* detail = processes[p].detail;
    if (detail == nullptr) continue;
    // The application and user names are counted even when empty, although the fill then writes
    // neither. Counting a unit too many only leaves room unused; one too few would let the copying
    // run past the block.
    size.AddTimes(detail->appName.size() + 1, sizeof(wchar_t));
    size.AddTimes(detail->userName.size() + 1, sizeof(wchar_t));
    for (std::size_t i = 0; i < detail->serviceNames.size(); ++i) {
      size.AddTimes(detail->serviceNames[i].size() + 1, sizeof(wchar_t));
      // A service without a display name still needs one unit, because the fill writes an empty
      // string for it.
      const std::size_t display =
          i < detail->serviceDisplayNames.size() ? detail->serviceDisplayNames[i].size() : 0;
      size.AddTimes(display + 1, sizeof(wchar_t));
    }
  }
  for (std::size_t i = 0; i < unseen.size(); ++i) {
    std::size_t length = 0;
    // For these processes only the file name is passed on, so only its length is counted, not that
    // of the whole path.
    BaseName(unseen[i].image, &length);
    size.AddTimes(length + 1, sizeof(wchar_t));
  }
  for (std::size_t i = 0; i < folderCount; ++i) {
    size.AddTimes(in.folders[i].size() + 1, sizeof(wchar_t));
  }
  for (std::size_t i = 0; i < remoteCount; ++i) {
    const RemoteRecord& r = in.remotes[i];
    // The 3 are the terminators: lengths of 10, 5 and 6 need 24 units, or 48 bytes.
    size.AddTimes(r.path.size() + r.user.size() + r.client.size() + 3, sizeof(wchar_t));
  }
  if (size.overflow() || !Fits(remoteCount)) return nullptr;

  // Zeroed, because the fill skips what does not apply: a process without services keeps a count
  // of 0 and null lists, and an unknown start time stays 0.
  BYTE* block = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size.total()));
  if (block == nullptr) return nullptr;
  auto* result = reinterpret_cast<CORVANE_RESULT*>(block);
  auto* outProcesses = reinterpret_cast<CORVANE_PROCESS*>(block + processesAt);
  auto* outUses = reinterpret_cast<CORVANE_USE*>(block + usesAt);
  auto* outUnseen = reinterpret_cast<CORVANE_UNSEEN*>(block + unseenAt);
  auto* outFolders = reinterpret_cast<LPCWSTR*>(block + foldersAt);
  auto* outDetails = reinterpret_cast<CORVANE_PROCESS_DETAIL*>(block + detailsAt);
  auto* outUseDetails = reinterpret_cast<CORVANE_USE_DETAIL*>(block + useDetailsAt);
  auto* outServices = reinterpret_cast<LPCWSTR*>(block + servicesAt);
  auto* outRemotes = reinterpret_cast<CORVANE_REMOTE_OPEN*>(block + remotesAt);
  TextArea text(reinterpret_cast<wchar_t*>(block + textAt));
  const wchar_t* empty = text.Put(L"", 0);

  result->cbSize = CORVANE_RESULT_V2_SIZE;
  // An empty array is given as null, since its offset would be that of whatever comes next in the
  // block.
  result->pProcessDetails = processes.size() != 0 ? outDetails : nullptr;
  result->cbProcessDetail = CORVANE_PROCESS_DETAIL_V2_SIZE;
  result->cbUseDetail = CORVANE_USE_DETAIL_V2_SIZE;
  result->cbRemoteOpen = CORVANE_REMOTE_OPEN_V2_SIZE;
  result->cKernelFileHandles = counts_.kernelFileHandles;
  result->cRemoteOpens = static_cast<ULONG>(remoteCount);
  result->pRemoteOpens = remoteCount != 0 ? outRemotes : nullptr;
  for (std::size_t i = 0; i < remoteCount; ++i) {
    const RemoteRecord& r = in.remotes[i];
    CORVANE_REMOTE_OPEN& out = outRemotes[i];
    out.pszPath = text.Put(r.path.c_str(), r.path.size());
    out.pszUserName = text.Put(r.user.c_str(), r.user.size());
    out.pszClient = text.Put(r.client.c_str(), r.client.size());
    out.dwOpenId = r.id;
    out.dwPermissions = r.permissions;
    out.cLocks = r.locks;
  }
  result->cProcesses = static_cast<ULONG>(processes.size());
  result->pProcesses = processes.size() != 0 ? outProcesses : nullptr;
  result->cUnseen = static_cast<ULONG>(unseen.size());
  result->pUnseen = unseen.size() != 0 ? outUnseen : nullptr;
  result->cFolders = static_cast<ULONG>(folderCount);
  result->ppszFolders = folderCount != 0 ? outFolders : nullptr;
  result->cHandles = counts_.handles;
  result->cFileHandles = counts_.fileHandles;
  result->cNotDuplicated = counts_.notDuplicated;
  result->cTimedOut = counts_.timedOut;
  result->cUnresolved = counts_.unresolved;
  result->cModulesUnread = counts_.modulesUnread;
  result->fDebugPrivilege = counts_.debugPrivilege;
  DWORD incomplete = counts_.incomplete;
  for (std::size_t i = 0; i < unseen.size(); ++i) {
    incomplete |= unseen[i].isProtected ? CORVANE_INCOMPLETE_PROTECTED : CORVANE_INCOMPLETE_UNSEEN;
  }
  // Time-outs of the walk have a flag of their own, so only those beyond them count here. With
  // timedOut 3 and walkTimedOut 3 only the FOLDERS flag is set; with 3 and 1 both are.
  if (counts_.timedOut > counts_.walkTimedOut) incomplete |= CORVANE_INCOMPLETE_TIMED_OUT;
  if (counts_.walkTimedOut != 0) incomplete |= CORVANE_INCOMPLETE_FOLDERS;
  if (counts_.unresolved != 0) incomplete |= CORVANE_INCOMPLETE_UNRESOLVED;
  if (counts_.notDuplicated != 0) incomplete |= CORVANE_INCOMPLETE_NOT_DUPLICATED;
  if (counts_.modulesUnread != 0) incomplete |= CORVANE_INCOMPLETE_MODULES_UNREAD;
  // The file system's list of a file's openers names the kernel's too.
  if (counts_.kernelFileHandles != 0 && !counts_.openersListed) {
    incomplete |= CORVANE_INCOMPLETE_KERNEL;
  }
  result->dwIncomplete = incomplete;

  // The processes are written in name order while `order` is by pid, so these cursors run through
  // the output arrays and firstUse finds the source. That keeps the uses of one process together
  // in the block.
  std::size_t nextUse = 0;
  std::size_t nextService = 0;
  for (std::size_t p = 0; p < processes.size(); ++p) {
    const ProcessLayout& process = *sorted[p];
    CORVANE_PROCESS& out = outProcesses[p];
    CORVANE_PROCESS_DETAIL& detailOut = outDetails[p];
    out.dwProcessId = process.pid;
    out.dwSessionId = process.session;
    if (process.image.empty()) {
      out.pszImagePath = out.pszImageName = empty;
    } else {
      out.pszImagePath = text.Put(process.image.c_str(), process.image.size());
      // Points into the path just copied, so the name takes no text space of its own and was not
      // counted separately.
      out.pszImageName = ImageBaseNameW(out.pszImagePath);
    }
    out.cUses = static_cast<ULONG>(process.useCount);
    out.pUses = &outUses[nextUse];
    detailOut.pUseDetails = &outUseDetails[nextUse];
    for (std::size_t i = 0; i < process.useCount; ++i) {
      const UseRecord& use = *order[process.firstUse + i];
      outUses[nextUse].pszPath = text.Put(use.path.c_str(), use.path.size());
      outUses[nextUse].dwKinds = use.kinds;
      outUseDetails[nextUse].cHandles = use.handles;
      outUseDetails[nextUse].dwAccess = use.access;
      ++nextUse;
    }
    const ProcessDetail* detail = process.detail;
    if (process.identityKnown) {
      detailOut.ftStartTime = process.identity.start;
      detailOut.dwParentProcessId = process.identity.parent;
    }
    // The defaults come first: the image name stands in for the application name, and the user
    // name is empty. The detail replaces them only where it has text.
    detailOut.pszAppName = out.pszImageName;
    detailOut.pszUserName = empty;
    if (detail != nullptr) {
      detailOut.dwAppType = detail->appType;
      detailOut.dwFlags = detail->flags;
      detailOut.dwFlagsKnown = detail->flagsKnown;
      if (!detail->appName.empty()) {
        detailOut.pszAppName = text.Put(detail->appName.c_str(), detail->appName.size());
      }
      if (!detail->userName.empty()) {
        detailOut.pszUserName = text.Put(detail->userName.c_str(), detail->userName.size());
      }
      const std::size_t services = detail->serviceNames.size();
      if (services != 0) {
        detailOut.cServices = static_cast<ULONG>(services);
        detailOut.ppszServiceNames = &outServices[nextService];
        // Names first, then display names, in one stretch. With two services, slots 0 and 1 hold
        // the names, slots 2 and 3 the display names, and the next process starts at 4.
        detailOut.ppszServiceDisplayNames = &outServices[nextService + services];
        for (std::size_t i = 0; i < services; ++i) {
          const WideString& name = detail->serviceNames[i];
          outServices[nextService + i] = text.Put(name.c_str(), name.size());
          if (i < detail->serviceDisplayNames.size()) {
            const WideString& display = detail->serviceDisplayNames[i];
            outServices[nextService + services + i] = text.Put(display.c_str(), display.size());
          } else {
            outServices[nextService + services + i] = text.Put(L"", 0);
          }
        }
        nextService += 2 * services;
      }
    }
  }
  for (std::size_t i = 0; i < unseen.size(); ++i) {
    CORVANE_UNSEEN& out = outUnseen[i];
    out.dwProcessId = unseen[i].pid;
    out.dwError = unseen[i].error;
    out.fProtected = unseen[i].isProtected;
    std::size_t length = 0;
    const wchar_t* name = BaseName(unseen[i].image, &length);
    // An unknown image shares the empty string, so the pointer is never null.
    out.pszImageName = length != 0 ? text.Put(name, length) : empty;
  }
  for (std::size_t i = 0; i < folderCount; ++i) {
    const WideString& folder = in.folders[i];
    outFolders[i] = text.Put(folder.c_str(), folder.size());
  }
  return result;
}

// Every pointer in the result leads into the one block from the process heap, so a single free
// releases it all, and no string may be used afterwards. Null is accepted.
void FreeResultBlock(CORVANE_RESULT* result) {
  if (result != nullptr) HeapFree(GetProcessHeap(), 0, result);
}

}  // namespace survey
}  // namespace corvane
