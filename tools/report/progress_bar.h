// A live progress bar on standard error (a console), driven by the
// library's progress lines
//   "DetectFileUsed fProgress:%.3f uIdProcess:%d index:%d count:%d".
#ifndef CORVANE_TOOLS_REPORT_PROGRESS_BAR_H_
#define CORVANE_TOOLS_REPORT_PROGRESS_BAR_H_

#include <string>

namespace corvane_report {

class ProgressBar {
 public:
  explicit ProgressBar(const std::string& drive) : drive_(drive) {}

  // Takes one debugger line of the library; redraws the bar when the line
  // is a progress line that moves it. Other lines are ignored.
  void OnLine(const char* line);

  // Clears the bar's line, so that what follows starts at its beginning.
  void Finish();

 private:
  std::string drive_;
  int shown_percent_ = -1;
  size_t drawn_ = 0;  // characters on the line
};

}  // namespace corvane_report

#endif  // CORVANE_TOOLS_REPORT_PROGRESS_BAR_H_
