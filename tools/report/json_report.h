// The report for a script: one JSON document in UTF-8,
//   {"drive": "D:", "result": true,
//    "processes": [{"pid": 1234, "image": "app.exe", "files": ["D:\\a.txt"]}],
//    "folders": ["D:\\photos"]}
// in the order of the human report. "result" is what DetectFileUsed
// returned; "image" is "" when the library could not learn it.
#ifndef CORVANE_TOOLS_REPORT_JSON_REPORT_H_
#define CORVANE_TOOLS_REPORT_JSON_REPORT_H_

#include <string>

#include "tools/report/findings.h"

namespace corvane_report {

// The document, ending with "\n".
std::string JsonReport(const Findings& findings);

// `text` as a JSON string literal, quotes included: UTF-8, with the quote,
// the backslash and every control character escaped.
std::string JsonString(const std::wstring& text);

}  // namespace corvane_report

#endif  // CORVANE_TOOLS_REPORT_JSON_REPORT_H_
