// A block of lines on the console of standard output that is rewritten in
// place: --wait shows there what still holds the scope.
#ifndef CORVANE_TOOLS_REPORT_LIVE_AREA_H_
#define CORVANE_TOOLS_REPORT_LIVE_AREA_H_

#include <windows.h>

#include <string>

namespace corvane_report {

class LiveArea {
 public:
  // Replaces what the previous Draw wrote with `text` (UTF-8, lines ending
  // with "\n"), from the same place of the console.
  void Draw(const std::string& text);

 private:
  // The rows that the lines of `text` take on a console `width` cells wide.
  static int RowsOf(const std::string& text, int width);

  bool drawn_ = false;
  COORD origin_ = {0, 0};
  COORD end_ = {0, 0};  // where the previous text ended
};

}  // namespace corvane_report

#endif  // CORVANE_TOOLS_REPORT_LIVE_AREA_H_
