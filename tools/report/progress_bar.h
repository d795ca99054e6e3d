// A live progress bar on one line of standard error. The modern run feeds
// it from its progress callback; the classic run from the library's
// progress lines
//   "DetectFileUsed fProgress:%.3f uIdProcess:%d index:%d count:%d".
// It fits the width of the console (of COLUMNS, or 80, when standard error
// is no console) and is a bare percentage under 40 columns. Any thread may
// draw or clear it; a cleared bar stays cleared.
#ifndef CORVANE_TOOLS_REPORT_PROGRESS_BAR_H_
#define CORVANE_TOOLS_REPORT_PROGRESS_BAR_H_

#include <windows.h>

#include <string>

namespace corvane_report {

class ProgressBar {
 public:
  // `label` names what is scanned ("M:", "M:\photos"); `enabled` false
  // makes every call do nothing.
  ProgressBar(const std::string& label, bool enabled);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  ~ProgressBar();

  // Shows `done` of `total`; redraws only when the shown percentage moves.
  void Update(unsigned long done, unsigned long total);

  // Takes one debugger line of the classic run; other lines are ignored.
  void OnLine(const char* line);

  // Clears the bar's line, so that what follows starts at its beginning.
  // With `forGood`, later updates draw nothing.
  void Finish(bool forGood = false);

  // The columns the bar may use.
  static int Columns();

 private:
  std::string label_;
  bool enabled_;
  bool finished_ = false;
  int shownPercent_ = -1;
  size_t drawn_ = 0;  // characters on the line
  int columns_ = 0;   // the width it fits, learnt when it is first drawn
  CRITICAL_SECTION lock_;
};

}  // namespace corvane_report

#endif  // CORVANE_TOOLS_REPORT_PROGRESS_BAR_H_
