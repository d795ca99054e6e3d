// The text of corvane --help.
#ifndef CORVANE_TOOLS_REPORT_USAGE_H_
#define CORVANE_TOOLS_REPORT_USAGE_H_

#include <string>

namespace corvane_report {

std::string UsageText();

}  // namespace corvane_report

#endif  // CORVANE_TOOLS_REPORT_USAGE_H_
