#include "tools/report/live_area.h"

#include <algorithm>

#include "tools/report/text_output.h"

namespace corvane_report {

void LiveArea::Draw(const std::string& text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(out, &info)) {
    WriteText(STD_OUTPUT_HANDLE, text);
    return;
  }
  if (drawn_) {
    SetConsoleCursorPosition(out, origin_);
  } else {
    origin_ = info.dwCursorPosition;
  }
  WriteText(STD_OUTPUT_HANDLE, text);
  if (!GetConsoleScreenBufferInfo(out, &info)) return;
  const COORD end = info.dwCursorPosition;
  const SHORT width = info.dwSize.X;
  // Blank what is left of the longer previous text.
  if (drawn_ && (end_.Y > end.Y || (end_.Y == end.Y && end_.X > end.X))) {
    const DWORD cells = static_cast<DWORD>((end_.Y - end.Y) * width + (end_.X - end.X));
    DWORD written = 0;
    FillConsoleOutputCharacterW(out, L' ', cells, end, &written);
  }
  // The text may have scrolled the buffer: its first line is as many lines
  // above its end as it has line breaks.
  const SHORT lines = static_cast<SHORT>(std::count(text.begin(), text.end(), '\n'));
  origin_.X = 0;
  origin_.Y = static_cast<SHORT>(std::max<int>(0, end.Y - lines));
  end_ = end;
  drawn_ = true;
}

}  // namespace corvane_report
