// The report for a script: one JSON document in UTF-8, schema 3 (every
// field of schema 2 kept, in its place, and more added):
//   {"schema": 3, "scope": "D:\\photos", "drive": "D:", "result": true,
//    "complete": true,
//    "processes": [{"pid": 1234, "session": 1, "image": "app.exe",
//                   "image_path": "D:\\app.exe", "files": ["D:\\a.txt"],
//                   "uses": [{"path": "D:\\a.txt", "kinds": ["file"],
//                             "handles": 1, "access": 1180063}],
//                   "start_time": "2026-12-26T09:15:02.125Z", "parent": 880,
//                   "user": "HOST\\ann", "app_name": "App",
//                   "services": [{"name": "WSearch", "display_name": "Windows Search"}],
//                   "app_type": "main_window",
//                   "flags": {"elevated": false, "wow64": null,
//                             "other_session": false, "critical": false}}],
//    "folders": ["D:\\photos"],
//    "unseen": [{"pid": 4321, "image": "av.exe", "error": 5, "protected": true}],
//    "counts": {"handles", "file_handles", "not_duplicated", "timed_out",
//               "unresolved", "modules_unread"},
//    "debug_privilege": true,
//    "incomplete": ["protected"], "kernel_file_handles": 0,
//    "remote_opens": [{"path", "user", "client", "id", "permissions", "locks"}]}
// in the order of the human report. "files" lists the path of every use.
// "app_type" is one of unknown, main_window, other_window, service, shell,
// console, critical; a flag is null where the DLL could not read it; the
// "incomplete" names are the CORVANE_INCOMPLETE_* bits in lower case.
// The fields that schema 3 added are null when the DLL wrote a version-1
// result (which does not carry them) and under --classic. Under --classic
// "complete", "session", "counts" and "debug_privilege" are null too,
// "image_path" is "", every "kinds" is [] (the classic run does not say),
// and "result" is what DetectFileUsed returned.
#ifndef CORVANE_TOOLS_REPORT_JSON_REPORT_H_
#define CORVANE_TOOLS_REPORT_JSON_REPORT_H_

#include <string>
#include <vector>

#include "tools/report/findings.h"

namespace corvane_report {

// The document, ending with "\n".
std::string JsonReport(const Findings& findings);

// `text` as a JSON string literal, quotes included: UTF-8, with the quote,
// the backslash and every control character escaped.
std::string JsonString(const std::wstring& text);

// The names of the CORVANE_INCOMPLETE_* bits of `incomplete`, in bit order.
std::vector<std::string> IncompleteReasonNames(DWORD incomplete);

}  // namespace corvane_report

#endif  // CORVANE_TOOLS_REPORT_JSON_REPORT_H_
