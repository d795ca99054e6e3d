#include "tests/tools/tool_run.h"

#include <sstream>

#include "tests/support/corvane_module.h"
#include "tests/support/process_start.h"

namespace corvane_test {
namespace {

// One argument in the quoting that CommandLineToArgvW undoes.
std::string Quote(const std::string& arg) {
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted += std::string(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  return quoted + std::string(backslashes * 2, '\\') + "\"";
}

}  // namespace

std::string ReadAll(HANDLE file) {
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got != 0) text.append(buffer, got);
  return text;
}

namespace {

// Once the writer has ended, what is left in the pipe is read for at most
// this long.
constexpr DWORD kDrainMs = 2000;
constexpr DWORD kPollMs = 5;

// Reads `pipe` into `text` while `writer` runs, and then what the pipe holds,
// never waiting for its end: a program that Wine starts on the side (the
// desktop, a wineserver) inherits the writer's end and can keep it open for
// minutes after the writer itself has ended.
void ReadWhileRunning(HANDLE pipe, HANDLE writer, std::string* text) {
  char buffer[4096];
  ULONGLONG drainUntil = 0;
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr))
      return;  // every writer closed
    if (available != 0) {
      DWORD got = 0;
      if (!ReadFile(pipe, buffer, available < sizeof buffer ? available : sizeof buffer, &got,
                    nullptr)) {
        return;
      }
      text->append(buffer, got);
      if (drainUntil == 0 || GetTickCount64() < drainUntil) continue;
      return;
    }
    if (drainUntil != 0) return;  // the ended writer's last words are read
    if (WaitForSingleObject(writer, kPollMs) == WAIT_OBJECT_0) {
      drainUntil = GetTickCount64() + kDrainMs;
    }
  }
}

}  // namespace

ToolProcess::ToolProcess(const std::string& exe, const std::vector<std::string>& args,
                         DWORD flags) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE outWrite = nullptr, errWrite = nullptr;
  if (!CreatePipe(&out_, &outWrite, &inherit, 0)) return;
  if (!CreatePipe(&err_, &errWrite, &inherit, 0)) {
    CloseHandle(outWrite);
    return;
  }
  SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_, HANDLE_FLAG_INHERIT, 0);
  std::string command = Quote(exe);
  for (const std::string& arg : args) command += " " + Quote(arg);
  // UTF-8, so that any name reaches the child as itself.
  std::wstring wide(command.size() + 1, L'\0');
  wide.resize(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, command.c_str(), -1, &wide[0],
                                                      static_cast<int>(wide.size()))));
  // Input from NUL, never the test's own: run from a terminal, the test's
  // input is a console, and the tool would then ask its questions there
  // instead of acting as it does without one (as under ctest in CI).
  HANDLE inRead = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inRead;
  si.hStdOutput = outWrite;
  si.hStdError = errWrite;
  PROCESS_INFORMATION pi = {};
  const BOOL started = inRead != INVALID_HANDLE_VALUE && !wide.empty() &&
                       StartProcess(&wide[0], TRUE, flags, &si, &pi);
  if (inRead != INVALID_HANDLE_VALUE) CloseHandle(inRead);
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  if (!started) return;
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  pid_ = pi.dwProcessId;
  outReader_ = std::thread([this] { ReadWhileRunning(out_, process_, &run_.out); });
  errReader_ = std::thread([this] { ReadWhileRunning(err_, process_, &run_.err); });
}

ToolProcess::~ToolProcess() {
  Finish(0);
  if (out_ != nullptr) CloseHandle(out_);
  if (err_ != nullptr) CloseHandle(err_);
}

ToolRun ToolProcess::Finish(DWORD timeoutMs) {
  if (process_ == nullptr) return run_;
  if (WaitForSingleObject(process_, timeoutMs) != WAIT_OBJECT_0) {
    TerminateProcess(process_, 0xffffffff);
    WaitForSingleObject(process_, INFINITE);
  }
  outReader_.join();
  errReader_.join();
  GetExitCodeProcess(process_, &run_.status);
  CloseHandle(process_);
  process_ = nullptr;
  return run_;
}

ToolRun RunExe(const std::string& exe, const std::vector<std::string>& args) {
  return ToolProcess(exe, args).Finish();
}

ToolRun RunTool(const std::vector<std::string>& args) {
  return RunExe(BesideExe("corvane.exe"), args);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> FileLines(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  const std::string text = ReadAll(file);
  CloseHandle(file);
  return Lines(text);
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string joined;
  for (const std::string& line : lines) joined += "  | " + line + "\n";
  return joined;
}

std::vector<std::string> BarDrawings(const std::string& err) {
  std::vector<std::string> drawings;
  size_t start = 0;
  for (;;) {
    const size_t cr = err.find('\r', start);
    drawings.push_back(err.substr(start, cr == std::string::npos ? std::string::npos : cr - start));
    if (cr == std::string::npos) break;
    start = cr + 1;
  }
  return drawings;
}

StandIn::StandIn() {
  exe_ = BesideExe("fake\\corvane.exe");
  CopyFileA(BesideExe("corvane.exe").c_str(), exe_.c_str(), FALSE);
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  log_ = std::string(temp) + "corvane-fake-" + std::to_string(GetCurrentProcessId()) + ".log";
}

StandIn::~StandIn() {
  SetEnvironmentVariableA("CORVANE_FAKE_MODE", nullptr);
  SetEnvironmentVariableA("CORVANE_FAKE_LOG", nullptr);
  for (const std::string& name : set_) SetEnvironmentVariableA(name.c_str(), nullptr);
  DeleteFileA(log_.c_str());
}

void StandIn::Script(const char* mode, const std::vector<std::string>& extra) {
  DeleteFileA(log_.c_str());
  for (const std::string& name : set_) SetEnvironmentVariableA(name.c_str(), nullptr);
  set_.clear();
  SetEnvironmentVariableA("CORVANE_FAKE_MODE", mode);
  SetEnvironmentVariableA("CORVANE_FAKE_LOG", log_.c_str());
  for (const std::string& variable : extra) {
    const size_t equals = variable.find('=');
    const std::string name = variable.substr(0, equals);
    SetEnvironmentVariableA(name.c_str(), variable.substr(equals + 1).c_str());
    set_.push_back(name);
  }
}

ToolRun StandIn::Run(const char* mode, const std::vector<std::string>& args,
                     const std::vector<std::string>& extra) {
  Script(mode, extra);
  return RunExe(exe_, args);
}

}  // namespace corvane_test
