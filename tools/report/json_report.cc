#include "tools/report/json_report.h"

#include <cstdio>

#include "tools/report/text_output.h"

namespace corvane_report {
namespace {

// `items` as a JSON array whose elements sit one per line at `indent`
// spaces, the closing bracket two spaces less.
std::string StringArray(const std::vector<std::wstring>& items, size_t indent) {
  if (items.empty()) return "[]";
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    out += std::string(indent, ' ') + JsonString(items[i]);
  }
  return out + "\n" + std::string(indent - 2, ' ') + "]";
}

}  // namespace

std::string JsonString(const std::wstring& text) {
  std::string out = "\"";
  size_t plain = 0;  // start of the run of characters that need no escape
  for (size_t i = 0; i <= text.size(); ++i) {
    const wchar_t c = i < text.size() ? text[i] : L'\0';
    const bool end = i == text.size();
    if (!end && c >= 0x20 && c != L'"' && c != L'\\') continue;
    out += WideToUtf8(text.substr(plain, i - plain));
    plain = i + 1;
    if (end) break;
    switch (c) {
      case L'"': out += "\\\""; break;
      case L'\\': out += "\\\\"; break;
      case L'\b': out += "\\b"; break;
      case L'\f': out += "\\f"; break;
      case L'\n': out += "\\n"; break;
      case L'\r': out += "\\r"; break;
      case L'\t': out += "\\t"; break;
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
  };
  const bool classic = findings.classic;
  const auto number = [](unsigned long n) { return std::to_string(n); };
  std::string out = "{\n";
  out += "  \"schema\": 2,\n";
  out += "  \"scope\": " + JsonString(findings.scope.empty() ? findings.drive : findings.scope) +
         ",\n";
  out += "  \"drive\": " + JsonString(findings.drive) + ",\n";
  out += std::string("  \"result\": ") + (findings.result ? "true" : "false") + ",\n";
  out += std::string("  \"complete\": ") +
         (classic ? "null" : findings.Complete() ? "true" : "false") + ",\n";
  out += "  \"processes\": [";
  for (size_t i = 0; i < findings.processes.size(); ++i) {
    const ProcessFinding& process = findings.processes[i];
    std::vector<std::wstring> files;
    for (const UseFinding& use : process.uses) files.push_back(use.path);
    out += i == 0 ? "\n" : ",\n";
    out += "    {\n";
    out += "      \"pid\": " + number(process.pid) + ",\n";
    out += "      \"session\": " + (process.has_session ? number(process.session) : "null") + ",\n";
    out += "      \"image\": " + JsonString(process.image) + ",\n";
    out += "      \"image_path\": " + JsonString(process.image_path) + ",\n";
    out += "      \"files\": " + StringArray(files, 8) + ",\n";
    out += "      \"uses\": [";
    for (size_t u = 0; u < process.uses.size(); ++u) {
      const UseFinding& use = process.uses[u];
      std::string kinds;
      for (const auto& kind : kKindNames) {
        if (use.kinds & kind.bit) kinds += (kinds.empty() ? "\"" : ", \"") + std::string(kind.name) + "\"";
      }
      out += u == 0 ? "\n" : ",\n";
      out += "        {\"path\": " + JsonString(use.path) + ", \"kinds\": [" + kinds + "]}";
    }
    out += process.uses.empty() ? "]\n" : "\n      ]\n";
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
           ", \"protected\": " + (u.is_protected ? "true" : "false") + "}";
  }
  out += findings.unseen.empty() ? "],\n" : "\n  ],\n";
  if (classic) {
    out += "  \"counts\": null,\n";
    out += "  \"debug_privilege\": null\n";
  } else {
    const Counts& c = findings.counts;
    out += "  \"counts\": {\"handles\": " + number(c.handles) +
           ", \"file_handles\": " + number(c.file_handles) +
           ", \"not_duplicated\": " + number(c.not_duplicated) +
           ", \"timed_out\": " + number(c.timed_out) + ", \"unresolved\": " +
           number(c.unresolved) + ", \"modules_unread\": " + number(c.modules_unread) + "},\n";
    out += std::string("  \"debug_privilege\": ") + (findings.debug_privilege ? "true" : "false") +
           "\n";
  }
  return out + "}\n";
}

}  // namespace corvane_report
