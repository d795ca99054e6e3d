/*
 * Draws a one-line bar by returning to the start of the line and writing over it. OnLine turns a
 * debugger line into a call of Update, which draws, and Finish blanks what was drawn. The lock
 * guards the drawing state, so that threads cannot mix their output; enabled_ is read outside it
 * because it is set only in the constructor.
 */
#include "tools/report/progress_bar.h"

#include <cstdio>
#include <cstdlib>

#include "tools/report/text_output.h"

namespace corvane_report {
namespace {

constexpr int kNarrow = 40;  // under this many columns, only the percentage

class Locked {
 public:
  explicit Locked(CRITICAL_SECTION* lock) : lock_(lock) { EnterCriticalSection(lock_); }
  ~Locked() { LeaveCriticalSection(lock_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  CRITICAL_SECTION* lock_;
};

}  // namespace

ProgressBar::ProgressBar(const std::string& label, bool enabled)
    : label_(label), enabled_(enabled) {
  InitializeCriticalSection(&lock_);
}

ProgressBar::~ProgressBar() {
  // Must come before the lock is deleted, since Finish enters it. No other thread may still use
  // the bar by now.
  Finish(true);
  DeleteCriticalSection(&lock_);
}

int ProgressBar::Columns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (IsConsole(err) && GetConsoleScreenBufferInfo(err, &info)) {
    const int width = info.srWindow.Right - info.srWindow.Left + 1;
    if (width > 0) return width;
  }
  char value[16] = {};
  const DWORD length = GetEnvironmentVariableA("COLUMNS", value, sizeof value);
  // When the buffer is too small the call returns the size it needs, so a length in range proves
  // that the value is complete.
  if (length > 0 && length < sizeof value) {
    const int columns = std::atoi(value);
    if (columns > 0) return columns;
  }
  return 80;
}

void ProgressBar::Update(unsigned long done, unsigned long total) {
  if (!enabled_ || total == 0) return;
  // The double keeps done * 100 from overflowing 32 bits.
  int percent = done >= total ? 100 : static_cast<int>(done * 100.0 / total);
  if (percent < 0) percent = 0;
  Locked locked(&lock_);
  if (finished_ || percent == shownPercent_) return;
  shownPercent_ = percent;
  // Measured once per drawing of the bar, not per step. The last column
  // stays free: a console wraps when it is written.
  if (drawn_ == 0) columns_ = Columns() - 1;
  const int columns = columns_;
  char number[8];
  std::snprintf(number, sizeof number, "%3d%%", percent);
  std::string shown;
  // `columns` is already one less than the width, hence the - 1: 40 columns still get a bar.
  if (columns < kNarrow - 1) {
    shown = number;
  } else {
    std::string label = "Scanning " + label_;
    const int rest = columns - static_cast<int>(label.size()) - 9;  // "  [" "] " and "100%"
    if (rest < 10) label = "Scanning";
    // With 79 columns and "Scanning M:" (11) the bar is 59 wide, and 50% fills 29.
    const int width = columns - static_cast<int>(label.size()) - 9;
    const int filled = percent * width / 100;
    shown =
        label + "  [" + std::string(filled, '#') + std::string(width - filled, '.') + "] " + number;
  }
  std::string out = "\r" + shown;
  if (shown.size() < drawn_) out += std::string(drawn_ - shown.size(), ' ');
  drawn_ = shown.size() > drawn_ ? shown.size() : drawn_;
  WriteText(STD_ERROR_HANDLE, out);
}

void ProgressBar::OnLine(const char* line) {
  float progress = 0;
  int pid = 0;
  unsigned index = 0, count = 0;
  if (std::sscanf(line, "DetectFileUsed fProgress:%f uIdProcess:%d index:%u count:%u", &progress,
                  &pid, &index, &count) != 4 ||
      count == 0) {
    return;
  }
  // The last entry shows (count - 1) * 100 / count; the bar reaches its end
  // with it.
  Update(index + 1, count);
}

void ProgressBar::Finish(bool forGood) {
  if (!enabled_) return;
  Locked locked(&lock_);
  // Set before the early return, so a bar that was never drawn is retired too.
  if (forGood) finished_ = true;
  if (drawn_ == 0) return;
  WriteText(STD_ERROR_HANDLE, "\r" + std::string(drawn_, ' ') + "\r");
  drawn_ = 0;
  // Lets the next Update draw again even at the same percentage.
  shownPercent_ = -1;
}

}  // namespace corvane_report
