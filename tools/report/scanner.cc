/*
 * Runs one scan through Corvane.dll and turns its result into Findings, after checking that the
 * scope exists. Scanner fixes the path in its constructor, and Run picks one of two ways. The
 * modern way gets progress and cancellation through a callback; the classic way passes no callback
 * and feeds the bar from debugger lines caught by a DebugListener. Both stop the listener and
 * finish the bar before they look at the outcome. A Scan starts as kFailed, so an early return
 * needs only its error text.
 */
#include "tools/report/scanner.h"

#include <windows.h>

#include <vector>

#include "tools/report/debug_listener.h"
#include "tools/report/interrupt.h"
#include "tools/report/text_output.h"

namespace corvane_report {
namespace {

// The Win32 error inside `hr` where there is one, so that the system's
// text is found for it.
DWORD ErrorOf(HRESULT hr) {
  return HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : static_cast<DWORD>(hr);
}

std::string ClassicFailure(DWORD lastError, const std::string& drive) {
  if (lastError == ERROR_NOT_ENOUGH_MEMORY) {
    return "Corvane.dll ran out of memory while it scanned " + drive +
           "; the report would be incomplete";
  }
  if (lastError == ERROR_INVALID_PARAMETER) {
    return "Corvane.dll rejected the arguments of DetectFileUsed: this is a bug of corvane.exe, "
           "please report it";
  }
  // The classic call fails the same way when its privileges cannot be
  // enabled and when the system's handle list cannot be read.
  return "DetectFileUsed failed (" + SystemMessageInline(lastError) +
         "): the system's handle list could not be read, or the privileges needed to read "
         "other processes' handles (debug, take ownership, security, audit) could not be "
         "enabled; corvane may need to run elevated (as administrator)";
}

// The scope for the library: separators as backslashes, the drive letter
// upper case.
std::wstring LibraryPath(const Arguments& arguments) {
  std::wstring path = Utf8ToWide(arguments.target);
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  if (arguments.network) return path;
  const size_t letter =
      path.compare(0, 4, L"\\\\?\\") == 0 || path.compare(0, 4, L"\\\\.\\") == 0 ? 4 : 0;
  if (letter < path.size()) path[letter] = static_cast<wchar_t>(arguments.drive);
  return path;
}

BOOL CALLBACK OnProgress(ULONG done, ULONG total, PVOID context) {
  if (Interrupted()) return FALSE;
  static_cast<ProgressBar*>(context)->Update(done, total);
  return TRUE;
}

// Whether `path` is \\server\share (or \\?\UNC\server\share) with nothing below
// it: the root of a share, which the system finds only with its backslash.
bool IsShareRoot(const std::wstring& path) {
  // For \\srv\data the search starts at 2, finds the backslash at 5 and no other, so it is a root.
  // \\srv\data\x has another one and is not, nor is \\srv\data\, which already ends as the system
  // needs it. \\srv alone names no share.
  const size_t from = path.compare(0, 8, L"\\\\?\\UNC\\") == 0 ? 8 : 2;
  const size_t serverEnd = path.find(L'\\', from);
  return serverEnd != std::wstring::npos && path.find(L'\\', serverEnd + 1) == std::wstring::npos;
}

}  // namespace

bool ScopeExists(const Arguments& arguments, const std::wstring& path, std::string* error) {
  if (!arguments.network) {
    const std::string drive = std::string(1, arguments.drive) + ":";
    const std::wstring root = std::wstring(1, static_cast<wchar_t>(arguments.drive)) + L":\\";
    if (GetDriveTypeW(root.c_str()) == DRIVE_NO_ROOT_DIR) {
      *error = "there is no drive " + drive + " on this system";
      return false;
    }
    // A bare drive is settled by its root, with no file attributes to read.
    if (arguments.bareDrive) return true;
  }
  std::wstring probe = path;
  if (probe.compare(0, 4, L"\\\\?\\") != 0 && probe.size() >= MAX_PATH - 12) {
    // Past MAX_PATH only the \\?\ form reaches the file (\\?\UNC\ for a
    // share); it takes a full path without "." or "..".
    std::vector<wchar_t> full(probe.size() + 16);
    const DWORD length =
        GetFullPathNameW(probe.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    // GetFullPathNameW returns 0 on failure and the size it needs when the buffer is too small; in
    // both cases the path is probed unchanged.
    if (length != 0 && length < full.size()) {
      // Skipping one character drops the first of the two leading backslashes: \\srv\data becomes
      // \\?\UNC\srv\data.
      probe = arguments.network ? L"\\\\?\\UNC" + std::wstring(full.data() + 1)
                                : L"\\\\?\\" + std::wstring(full.data());
    }
  }
  if (arguments.network && IsShareRoot(probe)) probe += L'\\';
  if (GetFileAttributesW(probe.c_str()) == INVALID_FILE_ATTRIBUTES) {
    *error = arguments.target + ": " + SystemMessage(GetLastError());
    return false;
  }
  return true;
}

Scanner::Scanner(const Arguments& arguments, const CorvaneLibrary& library, TraceFile* trace)
    : arguments_(arguments), library_(library), trace_(trace), path_(LibraryPath(arguments)) {}

Scan Scanner::Run(ProgressBar* bar, bool barShown) {
  return arguments_.classic ? RunClassic(bar, barShown) : RunModern(bar);
}

Scan Scanner::RunModern(ProgressBar* bar) {
  Scan scan;
  DebugListener listener;
  std::string error;
  // The listener serves only the trace here, as progress comes through OnProgress. A trace that
  // was asked for but cannot start ends the scan before the library is called.
  if (trace_ != nullptr &&
      !listener.Start(
          GetCurrentProcessId(), [this](const char* line) { trace_->Write(line); }, &error)) {
    scan.error = "cannot trace: " + error;
    return scan;
  }
  CORVANE_OPTIONS options = {};
  options.cbSize = CORVANE_OPTIONS_V1_SIZE;
  options.dwFlags = (trace_ != nullptr ? CORVANE_FLAG_TRACE : 0) |
                    (arguments_.wholeDisk ? CORVANE_FLAG_WHOLE_DISK : 0);
  options.pfnProgress = OnProgress;
  options.pvContext = bar;
  ModernResult result(library_.freeResult());
  SetInterruptTarget(bar, false);
  const HRESULT hr = library_.detectEx()(path_.c_str(), &options, &result.result);
  listener.Stop();
  bar->Finish();
  // Comes before the failure test because a cancelled scan also returns a failure code.
  if (Interrupted() || hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
    scan.end = ScanEnd::kInterrupted;
    return scan;
  }
  if (FAILED(hr) || result.result == nullptr) {
    scan.error = "cannot scan " + arguments_.target + ": " + SystemMessage(ErrorOf(hr));
    return scan;
  }
  scan.findings = ModernFindings(arguments_.drive, *result.result, GetCurrentProcessId());
  scan.findings.scope = path_;
  scan.findings.wholeDisk = arguments_.wholeDisk;
  scan.end = ScanEnd::kDone;
  return scan;
}

Scan Scanner::RunClassic(ProgressBar* bar, bool barShown) {
  Scan scan;
  const std::string drive = std::string(1, arguments_.drive) + ":";
  const std::string root = drive + "\\";
  DebugListener listener;
  const bool tracing = trace_ != nullptr;
  if (tracing || barShown) {
    TraceFile* trace = trace_;
    const auto onLine = [trace, bar](const char* line) {
      if (trace != nullptr) trace->Write(line);
      bar->OnLine(line);
    };
    std::string error;
    // Failing to listen is fatal only when a trace was asked for.
    if (!listener.Start(GetCurrentProcessId(), onLine, &error) && tracing) {
      scan.error = "cannot trace: " + error;
      return scan;
    }
    // Without a trace, the report goes on without the bar.
  }
  ResultLists lists(library_.release());
  // The flag is true just for the classic call, which has no callback that could return FALSE on
  // an interruption, and is set back as soon as the call returns.
  SetInterruptTarget(bar, true);
  const BOOL ok = library_.detect()(root.c_str(), &lists.processes, &lists.folders);
  // Read at once, before the calls below can overwrite the thread's last error.
  const DWORD lastError = GetLastError();
  SetInterruptTarget(bar, false);
  listener.Stop();
  bar->Finish();
  // Built even when the call failed, so the caller gets what was found along with the error.
  scan.findings = ClassicFindings(arguments_.drive, ok != FALSE, lists.processes, lists.folders,
                                  GetCurrentProcessId());
  if (!ok) {
    scan.classicFailed = true;
    scan.error = ClassicFailure(lastError, drive);
    return scan;
  }
  scan.end = ScanEnd::kDone;
  return scan;
}

}  // namespace corvane_report
