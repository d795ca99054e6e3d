/*
 * Walks the top-level windows once, synchronously, and credits each to its process by binary
 * search on the sorted pids. The index found in the items also selects the entry in facts, so both
 * arrays must run in parallel.
 */
#include "survey/window_list.h"

#include <algorithm>

namespace corvane {
namespace survey {
namespace {

struct Walk {
  const ProcessDetail* items;
  std::size_t count;
  WindowFacts* facts;
  bool outOfMemory;
};

BOOL CALLBACK OnWindow(HWND window, LPARAM parameter) {
  Walk* walk = reinterpret_cast<Walk*>(parameter);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  const ProcessDetail* end = walk->items + walk->count;
  const ProcessDetail* at = std::lower_bound(
      walk->items, end, pid, [](const ProcessDetail& d, DWORD value) { return d.pid < value; });
  // With pids 4, 80 and 312, a window of pid 100 lands on 312 and is skipped; one of pid 80 fills
  // facts[1].
  if (at == end || at->pid != pid) return TRUE;
  WindowFacts& facts = walk->facts[at - walk->items];
  facts.anyWindow = true;
  if (facts.mainWindow || !IsWindowVisible(window) || GetWindow(window, GW_OWNER) != nullptr) {
    return TRUE;
  }
  wchar_t title[256];
  const int units = InternalGetWindowText(window, title, 256);
  // An untitled window leaves mainWindow false, so a later window of the process can still
  // qualify.
  if (units <= 0) return TRUE;
  facts.mainWindow = true;
  if (!facts.mainTitle.Assign(title, static_cast<std::size_t>(units))) {
    // FALSE ends the enumeration; the flag tells ReadWindows why.
    walk->outOfMemory = true;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

bool ReadWindows(const ProcessDetail* items, std::size_t count, WindowFacts* facts) {
  if (count == 0) return true;
  Walk walk = {items, count, facts, false};
  EnumWindows(&OnWindow, reinterpret_cast<LPARAM>(&walk));
  if (walk.outOfMemory) return false;
  HWND shell = GetShellWindow();
  DWORD shellPid = 0;
  if (shell != nullptr && GetWindowThreadProcessId(shell, &shellPid) != 0) {
    const ProcessDetail* end = items + count;
    const ProcessDetail* at = std::lower_bound(
        items, end, shellPid, [](const ProcessDetail& d, DWORD value) { return d.pid < value; });
    // A shell process absent from the items marks nothing.
    if (at != end && at->pid == shellPid) facts[at - items].shell = true;
  }
  return true;
}

}  // namespace survey
}  // namespace corvane
