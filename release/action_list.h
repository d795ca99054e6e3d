// The record of a release call: every action taken, planned or refused, laid
// out as the one block that ReleaseFileUsersW hands to the host.
#ifndef CORVANE_RELEASE_ACTION_LIST_H_
#define CORVANE_RELEASE_ACTION_LIST_H_

#include <windows.h>

#include "base/wide_text.h"
#include "include/corvane.h"
#include "release/pod_array.h"

namespace corvane {
namespace release {

class ActionList {
 public:
  ActionList() = default;
  ActionList(const ActionList&) = delete;
  ActionList& operator=(const ActionList&) = delete;

  // Appends an action; returns its index, or -1 when memory ran out.
  long Add(const CORVANE_PROCESS_KEY& key, DWORD step, DWORD outcome, DWORD error,
           const wchar_t* target, std::size_t length, DWORD remoteId = 0);
  // Sets the outcome of action `index`.
  void Settle(long index, DWORD outcome, DWORD error);
  std::size_t size() const { return actions_.size(); }
  // Something was done to another process, a window or a service (the
  // caller says so before it acts).
  void MarkAttempted() { attempted_ = true; }
  bool attempted() const { return attempted_; }

  // One block (HeapAlloc of the process heap): the record, the actions and
  // their texts; `remaining` (may be null) becomes its pRemaining and is
  // freed with it. Null when memory ran out (`remaining` is then left to
  // the caller).
  CORVANE_RELEASE_RESULT* Finish(CORVANE_RESULT* remaining) const;

 private:
  PodArray<CORVANE_RELEASE_ACTION> actions_;  // pszTarget holds the index into texts_
  TextList texts_;
  bool attempted_ = false;
};

// Frees a block of ActionList::Finish, its pRemaining with it; null is fine.
void FreeReleaseBlock(CORVANE_RELEASE_RESULT* result);

}  // namespace release
}  // namespace corvane

#endif  // CORVANE_RELEASE_ACTION_LIST_H_
