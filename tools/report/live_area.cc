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
  // Unless the text reached the last row of the buffer, nothing scrolled
  // and it starts where it was drawn. Otherwise its first line is as many
  // rows above its end as its lines take, each wrapped at the width.
  origin_.X = 0;
  if (end.Y >= info.dwSize.Y - 1) {
    origin_.Y = static_cast<SHORT>(std::max<int>(0, end.Y - RowsOf(text, width)));
  }
  end_ = end;
  drawn_ = true;
}

int LiveArea::RowsOf(const std::string& text, int width) {
  int rows = 0;
  size_t start = 0;
  for (size_t newline; (newline = text.find('\n', start)) != std::string::npos;
       start = newline + 1) {
    const int units = static_cast<int>(Utf8ToWide(text.substr(start, newline - start)).size());
    rows += width > 0 && units > width ? (units + width - 1) / width : 1;
  }
  return rows;
}

}  // namespace corvane_report
