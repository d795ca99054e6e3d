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
  std::string out = "{\n";
  out += "  \"drive\": " + JsonString(findings.drive) + ",\n";
  out += std::string("  \"result\": ") + (findings.result ? "true" : "false") + ",\n";
  out += "  \"processes\": [";
  for (size_t i = 0; i < findings.processes.size(); ++i) {
    const ProcessFinding& process = findings.processes[i];
    out += i == 0 ? "\n" : ",\n";
    out += "    {\n";
    out += "      \"pid\": " + std::to_string(process.pid) + ",\n";
    out += "      \"image\": " + JsonString(process.image) + ",\n";
    out += "      \"files\": " + StringArray(process.files, 8) + "\n";
    out += "    }";
  }
  out += findings.processes.empty() ? "],\n" : "\n  ],\n";
  out += "  \"folders\": " + StringArray(findings.folders, 4) + "\n";
  return out + "}\n";
}

}  // namespace corvane_report
