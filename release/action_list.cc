/*
 * Gathers release actions and their target texts in two growing arrays, then packs them into a
 * single heap block. Until then an action refers to its text by index, because addresses are
 * settled only once Finish has sized the block. Finish only reads the list, and FreeReleaseBlock
 * undoes its allocation.
 */
#include "release/action_list.h"

#include <cstring>

#include "survey/result_builder.h"

namespace corvane {
namespace release {
long ActionList::Add(const CORVANE_PROCESS_KEY& key, DWORD step, DWORD outcome, DWORD error,
                     const wchar_t* target, std::size_t length, DWORD remoteId) {
  // The text goes in first, so its index is known when the action is built. If the action then
  // fails to append, the spare text only adds unused room to the block.
  if (!texts_.Append(target != nullptr ? target : L"", target != nullptr ? length : 0)) return -1;
  CORVANE_RELEASE_ACTION action = {};
  action.key = key;
  action.dwStep = step;
  action.dwOutcome = outcome;
  action.dwError = error;
  action.dwRemoteId = remoteId;
  action.pszTarget = reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(texts_.size() - 1));
  if (!actions_.Append(action)) return -1;
  return static_cast<long>(actions_.size() - 1);
}

void ActionList::Settle(long index, DWORD outcome, DWORD error) {
  // Lets a caller pass on the -1 of a failed Add unchecked.
  if (index < 0) return;
  actions_[static_cast<std::size_t>(index)].dwOutcome = outcome;
  actions_[static_cast<std::size_t>(index)].dwError = error;
}

CORVANE_RELEASE_RESULT* ActionList::Finish(CORVANE_RESULT* remaining) const {
  const std::size_t count = actions_.size();
  std::size_t textUnits = 0;
  for (std::size_t i = 0; i < texts_.size(); ++i) textUnits += texts_.at(i).size() + 1;
  // Rounds the record's size up to a multiple of 8 so that the actions start aligned: 20 would
  // become 24, and 24 stays 24.
  const std::size_t head = (sizeof(CORVANE_RELEASE_RESULT) + 7) & ~static_cast<std::size_t>(7);
  const std::size_t bytes =
      head + count * sizeof(CORVANE_RELEASE_ACTION) + textUnits * sizeof(wchar_t);
  BYTE* block = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes));
  if (block == nullptr) return nullptr;
  auto* result = reinterpret_cast<CORVANE_RELEASE_RESULT*>(block);
  auto* actions = reinterpret_cast<CORVANE_RELEASE_ACTION*>(block + head);
  // The texts can follow the actions directly, as wchar_t needs no stricter alignment than they
  // do.
  auto* text = reinterpret_cast<wchar_t*>(actions + count);
  result->cbSize = CORVANE_RELEASE_RESULT_V1_SIZE;
  result->cActions = static_cast<ULONG>(count);
  result->pActions = count == 0 ? nullptr : actions;
  result->pRemaining = remaining;
  for (std::size_t i = 0; i < count; ++i) {
    actions[i] = actions_[i];
    // Reads the index from the list's own entry; the copy in the block receives the real address
    // below.
    const WideString& source = texts_.at(reinterpret_cast<ULONG_PTR>(actions_[i].pszTarget));
    std::memcpy(text, source.c_str(), source.size() * sizeof(wchar_t));
    text[source.size()] = L'\0';
    actions[i].pszTarget = text;
    // Steps past the terminator too: a text of 3 units takes 4.
    text += source.size() + 1;
  }
  return result;
}

void FreeReleaseBlock(CORVANE_RELEASE_RESULT* result) {
  if (result == nullptr) return;
  // Must come before HeapFree, since the pointer is stored in the block itself.
  survey::FreeResultBlock(const_cast<CORVANE_RESULT*>(result->pRemaining));
  HeapFree(GetProcessHeap(), 0, result);
}

}  // namespace release
}  // namespace corvane
