/*
 * Builds the JSON document by appending to one string from the first brace to the last, so the
 * order of the statements is the order of the fields. Text from the findings goes through
 * JsonString, which adds quotes and escapes; StringArray, StartTime and Flags also return finished
 * JSON values that are appended as they are. Commas, line breaks and closing brackets are written
 * by hand beside each field, so a field that is added or moved must keep them balanced.
 */
#include "tools/report/json_report.h"

#include <cstdio>

#include "tools/report/text_output.h"

namespace corvane_report {
namespace {

// `items` as a JSON array whose elements sit one per line at `indent`
// spaces, the closing bracket two spaces less.
std::string StringArray(const std::vector<std::wstring>& items, size_t indent) {
  // Without this an empty list would get its two brackets on separate lines.
  if (items.empty()) return "[]";
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    out += std::string(indent, ' ') + JsonString(items[i]);
  }
  // `indent` is unsigned and must be at least 2, or the subtraction wraps to a huge count. The
  // callers pass 8 and 4, which puts the bracket at 6 and 2 spaces.
  return out + "\n" + std::string(indent - 2, ' ') + "]";
}

const char* AppTypeName(DWORD type) {
  switch (type) {
    case CORVANE_APP_MAIN_WINDOW:
      return "main_window";
    case CORVANE_APP_OTHER_WINDOW:
      return "other_window";
    case CORVANE_APP_SERVICE:
      return "service";
    case CORVANE_APP_SHELL:
      return "shell";
    case CORVANE_APP_CONSOLE:
      return "console";
    case CORVANE_APP_CRITICAL:
      return "critical";
    // A value without a case of its own still yields a valid name, so the field is never empty.
    default:
      return "unknown";
  }
}

// FILETIME ticks as ISO 8601 UTC with milliseconds; null when unknown.
std::string StartTime(ULONGLONG ticks) {
  // Ticks count from 1601, so a 0 that was converted would print as a real date in that year.
  if (ticks == 0) return "null";
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  SYSTEMTIME utc;
  if (!FileTimeToSystemTime(&time, &utc)) return "null";
  char text[40];
  // The quotes belong to the format, so the caller gets either a complete string literal or a bare
  // null. A four-digit year makes 26 characters, well within the buffer; ticks below a millisecond
  // are dropped.
  std::snprintf(text, sizeof text, "\"%04u-%02u-%02uT%02u:%02u:%02u.%03uZ\"", utc.wYear, utc.wMonth,
                utc.wDay, utc.wHour, utc.wMinute, utc.wSecond, utc.wMilliseconds);
  return text;
}

// Each flag true or false where the DLL could read it, null where not.
std::string Flags(const ProcessFinding& process) {
  static const struct {
    DWORD bit;
    const char* name;
  } kFlags[] = {{CORVANE_PROCESS_ELEVATED, "elevated"},
                {CORVANE_PROCESS_WOW64, "wow64"},
                {CORVANE_PROCESS_OTHER_SESSION, "other_session"},
                {CORVANE_PROCESS_CRITICAL, "critical"}};
  std::string out = "{";
  for (const auto& flag : kFlags) {
    // A size of 1 means that only the opening brace is there, so the first flag gets no comma
    // before it.
    out += std::string(out.size() == 1 ? "" : ", ") + "\"" + flag.name + "\": ";
    // flagsKnown is tested first: a bit that is clear in `flags` means false only if the same bit
    // is set in flagsKnown.
    out += (process.flagsKnown & flag.bit) == 0 ? "null"
           : (process.flags & flag.bit) != 0    ? "true"
                                                : "false";
  }
  return out + "}";
}

}  // namespace

// The order of the names is the order of the rows, and a set bit that has no row is dropped
// without notice, so a new bit needs a row here to be reported.
std::vector<std::string> IncompleteReasonNames(DWORD incomplete) {
  static const struct {
    DWORD bit;
    const char* name;
  } kReasons[] = {
      {CORVANE_INCOMPLETE_UNSEEN, "unseen"},
      {CORVANE_INCOMPLETE_PROTECTED, "protected"},
      {CORVANE_INCOMPLETE_TIMED_OUT, "timed_out"},
      {CORVANE_INCOMPLETE_UNRESOLVED, "unresolved"},
      {CORVANE_INCOMPLETE_NOT_DUPLICATED, "not_duplicated"},
      {CORVANE_INCOMPLETE_MODULES_UNREAD, "modules_unread"},
      {CORVANE_INCOMPLETE_FOLDERS, "folders"},
      {CORVANE_INCOMPLETE_KERNEL, "kernel"},
      {CORVANE_INCOMPLETE_REMOTE, "remote"},
      {CORVANE_INCOMPLETE_DISKS, "disks"},
  };
  std::vector<std::string> names;
  for (const auto& reason : kReasons) {
    if (incomplete & reason.bit) names.push_back(reason.name);
  }
  return names;
}

// Copies runs of plain characters in one piece and writes an escape between them. For a"b the
// quote at index 1 flushes "a", moves `plain` to 2 and adds \"; the end at index 3 then flushes
// "b".
std::string JsonString(const std::wstring& text) {
  std::string out = "\"";
  size_t plain = 0;  // start of the run of characters that need no escape
  // Goes one step past the last character, so that the final run is flushed by the same code as
  // the others.
  for (size_t i = 0; i <= text.size(); ++i) {
    const wchar_t c = i < text.size() ? text[i] : L'\0';
    const bool end = i == text.size();
    if (!end && c >= 0x20 && c != L'"' && c != L'\\') continue;
    // Runs are cut only at ASCII characters, so a surrogate pair stays whole within one
    // conversion.
    out += WideToUtf8(text.substr(plain, i - plain));
    plain = i + 1;
    if (end) break;
    switch (c) {
      case L'"':
        out += "\\\"";
        break;
      case L'\\':
        out += "\\\\";
        break;
      case L'\b':
        out += "\\b";
        break;
      case L'\f':
        out += "\\f";
        break;
      case L'\n':
        out += "\\n";
        break;
      case L'\r':
        out += "\\r";
        break;
      case L'\t':
        out += "\\t";
        break;
      default: {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
        out += escaped;
      }
    }
  }
  return out + "\"";
}

std::string JsonReport(const Findings& findings) {
  static const struct {
    DWORD bit;
    const char* name;
  } kKindNames[] = {
      {CORVANE_KIND_FILE, "file"},     {CORVANE_KIND_DIRECTORY, "directory"},
      {CORVANE_KIND_IMAGE, "image"},   {CORVANE_KIND_MODULE, "module"},
      {CORVANE_KIND_MAPPED, "mapped"}, {CORVANE_KIND_VOLUME, "volume"},
      {CORVANE_KIND_OPEN, "open"},
  };
  const bool classic = findings.classic;
  const auto number = [](unsigned long n) { return std::to_string(n); };
  std::string out = "{\n";
  out += "  \"schema\": 3,\n";
  // Without a scope of its own the run covered the drive, so "scope" repeats it and remains a
  // string, while "drive" below turns null when empty.
  out += "  \"scope\": " + JsonString(findings.scope.empty() ? findings.drive : findings.scope) +
         ",\n";
  out += "  \"drive\": " + (findings.drive.empty() ? "null" : JsonString(findings.drive)) + ",\n";
  // The std::string is needed: the literal and the chosen word are both char pointers, which +
  // cannot join.
  out += std::string("  \"whole_disk\": ") + (findings.wholeDisk ? "true" : "false") + ",\n";
  out += std::string("  \"result\": ") + (findings.result ? "true" : "false") + ",\n";
  // The classic run is tested first, so its answer is null whatever Complete() would say.
  out += std::string("  \"complete\": ") +
         (classic               ? "null"
          : findings.Complete() ? "true"
                                : "false") +
         ",\n";
  out += "  \"processes\": [";
  for (size_t i = 0; i < findings.processes.size(); ++i) {
    const ProcessFinding& process = findings.processes[i];
    std::vector<std::wstring> files;
    // One entry per use, repeats included, so "files" and "uses" have the same length and order.
    for (const UseFinding& use : process.uses) files.push_back(use.path);
    out += i == 0 ? "\n" : ",\n";
    out += "    {\n";
    out += "      \"pid\": " + number(process.pid) + ",\n";
    out += "      \"session\": " + (process.hasSession ? number(process.session) : "null") + ",\n";
    out += "      \"image\": " + JsonString(process.image) + ",\n";
    out += "      \"image_path\": " + JsonString(process.imagePath) + ",\n";
    out += "      \"files\": " + StringArray(files, 8) + ",\n";
    out += "      \"uses\": [";
    for (size_t u = 0; u < process.uses.size(); ++u) {
      const UseFinding& use = process.uses[u];
      std::string kinds;
      // Tests the bits in table order: a use with the FILE and MAPPED bits gives "file", "mapped",
      // and one with no listed bit gives an empty array.
      for (const auto& kind : kKindNames) {
        if (use.kinds & kind.bit)
          kinds += (kinds.empty() ? "\"" : ", \"") + std::string(kind.name) + "\"";
      }
      out += u == 0 ? "\n" : ",\n";
      out += "        {\"path\": " + JsonString(use.path) + ", \"kinds\": [" + kinds + "]" +
             ", \"handles\": " + (use.hasDetail ? number(use.handles) : "null") +
             ", \"access\": " + (use.hasDetail ? number(use.access) : "null") + "}";
    }
    // The bracket moves to its own line only when entries were written, so an empty array stays
    // "[]".
    out += process.uses.empty() ? "],\n" : "\n      ],\n";
    const bool detail = process.hasDetail;
    out += "      \"start_time\": " + (detail ? StartTime(process.startTime) : "null") + ",\n";
    // A parent of 0 counts as unknown and gives null, just as missing detail does.
    out +=
        "      \"parent\": " + (detail && process.parent != 0 ? number(process.parent) : "null") +
        ",\n";
    out += "      \"user\": " + (detail ? JsonString(process.user) : "null") + ",\n";
    out += "      \"app_name\": " + (detail ? JsonString(process.appName) : "null") + ",\n";
    out += "      \"services\": ";
    // Null says the services are not known; an empty array says that the process has none listed.
    if (!detail) {
      out += "null";
    } else {
      out += "[";
      for (size_t s = 0; s < process.services.size(); ++s) {
        out += std::string(s == 0 ? "" : ", ") +
               "{\"name\": " + JsonString(process.services[s].name) +
               ", \"display_name\": " + JsonString(process.services[s].displayName) + "}";
      }
      out += "]";
    }
    out += ",\n";
    out += std::string("      \"app_type\": ") +
           (detail ? "\"" + std::string(AppTypeName(process.appType)) + "\"" : "null") + ",\n";
    out += "      \"flags\": " + (detail ? Flags(process) : "null") + "\n";
    out += "    }";
  }
  out += findings.processes.empty() ? "],\n" : "\n  ],\n";
  out += "  \"folders\": " + StringArray(findings.folders, 4) + ",\n";
  out += "  \"unseen\": [";
  for (size_t i = 0; i < findings.unseen.size(); ++i) {
    const UnseenFinding& u = findings.unseen[i];
    out += i == 0 ? "\n" : ",\n";
    out += "    {\"pid\": " + number(u.pid) + ", \"image\": " + JsonString(u.image) +
           ", \"error\": " + number(u.error) +
           ", \"protected\": " + (u.isProtected ? "true" : "false") + "}";
  }
  out += findings.unseen.empty() ? "],\n" : "\n  ],\n";
  // The keys are written in both branches, so a script finds the same fields in every document and
  // needs to test only for null.
  if (classic) {
    out += "  \"counts\": null,\n";
    out += "  \"debug_privilege\": null,\n";
  } else {
    const Counts& c = findings.counts;
    out += "  \"counts\": {\"handles\": " + number(c.handles) +
           ", \"file_handles\": " + number(c.fileHandles) +
           ", \"not_duplicated\": " + number(c.notDuplicated) +
           ", \"timed_out\": " + number(c.timedOut) + ", \"unresolved\": " + number(c.unresolved) +
           ", \"modules_unread\": " + number(c.modulesUnread) + "},\n";
    out += std::string("  \"debug_privilege\": ") + (findings.debugPrivilege ? "true" : "false") +
           ",\n";
  }
  // Depends on hasV2 and not on `classic`, because a modern run can also lack these fields.
  if (findings.hasV2) {
    std::string reasons;
    for (const std::string& name : IncompleteReasonNames(findings.incomplete)) {
      reasons += (reasons.empty() ? "\"" : ", \"") + name + "\"";
    }
    out += "  \"incomplete\": [" + reasons + "],\n";
    out += "  \"kernel_file_handles\": " + number(findings.kernelFileHandles) + ",\n";
    out += "  \"remote_opens\": [";
    for (size_t i = 0; i < findings.remoteOpens.size(); ++i) {
      const RemoteOpenFinding& r = findings.remoteOpens[i];
      out += i == 0 ? "\n" : ",\n";
      out += "    {\"path\": " + JsonString(r.path) + ", \"user\": " + JsonString(r.user) +
             ", \"client\": " + JsonString(r.client) + ", \"id\": " + number(r.id) +
             ", \"permissions\": " + number(r.permissions) + ", \"locks\": " + number(r.locks) +
             "}";
    }
    // This is the last field of the document, so neither branch may end it with a comma.
    out += findings.remoteOpens.empty() ? "]\n" : "\n  ]\n";
  } else {
    out += "  \"incomplete\": null,\n";
    out += "  \"kernel_file_handles\": null,\n";
    out += "  \"remote_opens\": null\n";
  }
  return out + "}\n";
}

}  // namespace corvane_report
