// The top-level windows of processes: whether each has a main window, and
// its title. Titles come from InternalGetWindowText, which reads the title
// the window manager keeps and never sends a message: a hung window cannot
// hold the run (WM_GETTEXT would wait for its thread).
#ifndef CORVANE_SURVEY_WINDOW_LIST_H_
#define CORVANE_SURVEY_WINDOW_LIST_H_

#include <windows.h>

#include <cstddef>

#include "base/wide_text.h"
#include "survey/process_details.h"

namespace corvane {
namespace survey {

struct WindowFacts {
  bool anyWindow = false;   // some top-level window
  bool mainWindow = false;  // a visible, unowned top-level window with a title
  bool shell = false;       // it owns the shell window (GetShellWindow)
  WideString mainTitle;     // that window's title (the first in Z order)
};

// Fills `facts[i]` for each of `items` (sorted by pid). False only when
// memory ran out.
bool ReadWindows(const ProcessDetail* items, std::size_t count, WindowFacts* facts);

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_WINDOW_LIST_H_
