#include "tools/report/human_report.h"

#include <algorithm>

#include "tools/report/text_output.h"

namespace corvane_report {
namespace {

std::string Count(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string PadRight(const std::wstring& text, size_t width) {
  return WideToUtf8(text) + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

std::string PadLeft(const std::string& text, size_t width) {
  return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

}  // namespace

std::string Summary(const Findings& findings) {
  const std::string drive = WideToUtf8(findings.drive);
  const size_t processes = findings.processes.size();
  const size_t folders = findings.folders.size();
  std::string line;
  if (processes == 0) {
    line = "No process holds a file on " + drive;
  } else {
    line = Count(processes, "process holds ", "processes hold ") +
           Count(findings.FileCount(), "file", "files") + " on " + drive;
  }
  if (folders == 0) {
    line += "; no folder window shows " + drive;
  } else {
    line += "; " + Count(folders, "folder window shows ", "folder windows show ") + drive;
  }
  return line;
}

std::string HumanReport(const Findings& findings) {
  const std::string drive = WideToUtf8(findings.drive);
  if (findings.Empty()) {
    return "No process holds a file on " + drive + " and no folder window shows " + drive + ".\n";
  }
  std::string out;
  if (!findings.processes.empty()) {
    const std::wstring unknown = L"(unknown)";
    size_t pid_width = 3, image_width = 5;
    for (const ProcessFinding& process : findings.processes) {
      pid_width = std::max(pid_width, std::to_string(process.pid).size());
      image_width = std::max(image_width, (process.image.empty() ? unknown : process.image).size());
    }
    const std::string indent(pid_width + 2, ' ');
    out += PadLeft("PID", pid_width) + "  " + PadRight(L"IMAGE", image_width) + "  FILES\n";
    for (const ProcessFinding& process : findings.processes) {
      out += PadLeft(std::to_string(process.pid), pid_width) + "  " +
             PadRight(process.image.empty() ? unknown : process.image, image_width) + "  " +
             PadLeft(std::to_string(process.files.size()), 5) + "\n";
      for (const std::wstring& file : process.files) out += indent + WideToUtf8(file) + "\n";
    }
  }
  if (!findings.folders.empty()) {
    if (!out.empty()) out += "\n";
    out += "Folder windows showing " + drive + "\n";
    for (const std::wstring& folder : findings.folders) out += "  " + WideToUtf8(folder) + "\n";
  }
  out += "\n" + Summary(findings) + ".\n";
  return out;
}

}  // namespace corvane_report
