#include "tools/report/progress_bar.h"

#include <windows.h>

#include <cstdio>

#include "tools/report/text_output.h"

namespace corvane_report {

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
  int percent = index + 1 >= count ? 100 : static_cast<int>(progress);
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  if (percent == shown_percent_) return;
  shown_percent_ = percent;
  constexpr int kWidth = 30;
  const int filled = percent * kWidth / 100;
  char text[160];
  std::snprintf(text, sizeof text, "Scanning %s  [%s%s] %3d%%  %u of %u handles", drive_.c_str(),
                std::string(filled, '#').c_str(), std::string(kWidth - filled, '.').c_str(),
                percent, index + 1, count);
  const std::string shown = text;
  std::string out = "\r" + shown;
  if (shown.size() < drawn_) out += std::string(drawn_ - shown.size(), ' ');
  drawn_ = shown.size() > drawn_ ? shown.size() : drawn_;
  WriteText(STD_ERROR_HANDLE, out);
}

void ProgressBar::Finish() {
  if (drawn_ == 0) return;
  WriteText(STD_ERROR_HANDLE, "\r" + std::string(drawn_, ' ') + "\r");
  drawn_ = 0;
  shown_percent_ = -1;
}

}  // namespace corvane_report
