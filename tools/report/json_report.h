// The report for a script: one JSON document in UTF-8, schema 2:
//   {"schema": 2, "scope": "D:\\photos", "drive": "D:", "result": true,
//    "complete": true,
//    "processes": [{"pid": 1234, "session": 1, "image": "app.exe",
//                   "image_path": "D:\\app.exe", "files": ["D:\\a.txt"],
//                   "uses": [{"path": "D:\\a.txt", "kinds": ["file"]}]}],
//    "folders": ["D:\\photos"],
//    "unseen": [{"pid": 4321, "image": "av.exe", "error": 5, "protected": true}],
//    "counts": {"handles", "file_handles", "not_duplicated", "timed_out",
//               "unresolved", "modules_unread"},
//    "debug_privilege": true}
// in the order of the human report. "files" lists the path of every use.
// Under --classic "complete", "session", "counts" and "debug_privilege"
// are null, "image_path" is "", every "kinds" is [] (the classic run does
// not say), and "result" is what DetectFileUsed returned.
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
