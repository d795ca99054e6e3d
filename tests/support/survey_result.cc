/*
 * Runs the survey once per SurveyResult and makes its block searchable, printable and checkable
 * for tests. The constructor makes the call and settles the HRESULT and the pointer together, so a
 * run that did not give S_OK leaves no block. The lookups walk the block's arrays and return
 * pointers into it, which die with the SurveyResult. OwnUses chains the pieces: options, run, rule
 * check, then this process's uses filtered by path. The text helpers turn failures into UTF-8 for
 * gtest messages.
 */
#include "tests/support/survey_result.h"

#include <sstream>

#include "tests/support/corvane_module.h"

namespace corvane_test {
namespace {

// CompareStringOrdinal answers 1, 2 or 3, and taking off CSTR_EQUAL (2) makes that -1, 0 or 1,
// without regard to case. A failed call answers 0, which becomes -2 and reads as "less".
int Compare(LPCWSTR a, LPCWSTR b) { return CompareStringOrdinal(a, -1, b, -1, TRUE) - CSTR_EQUAL; }

bool ContainsNoCase(const std::wstring& text, const std::wstring& part) {
  if (part.size() > text.size()) return false;
  // Tries each start at which the part still fits: a text of 10 characters and a part of 4 give
  // starts 0 to 6.
  for (size_t at = 0; at + part.size() <= text.size(); ++at) {
    if (CompareStringOrdinal(text.c_str() + at, static_cast<int>(part.size()), part.c_str(),
                             static_cast<int>(part.size()), TRUE) == CSTR_EQUAL) {
      return true;
    }
  }
  return false;
}

// What the system says of a drive-letter path and its drive, right now.
std::string PathState(const std::wstring& path) {
  // Any other form, such as a UNC path, gives an empty string, and Describe then prints no "then"
  // line.
  if (path.size() < 2 || path[1] != L':') return std::string();
  std::ostringstream text;
  const wchar_t drive[3] = {path[0], L':', L'\0'};
  wchar_t device[512] = {};
  if (QueryDosDeviceW(drive, device, 512) != 0) {
    // The buffer may hold several null-terminated mappings. The conversion to a wstring stops at
    // the first null, so the text shows the current one, which comes first.
    text << "QueryDosDeviceW: " << Narrow(device);
  } else {
    text << "QueryDosDeviceW: error " << GetLastError();
  }
  // The prefix passes the path on without normalisation or the MAX_PATH limit, so a long path is
  // not reported as an error for its length alone.
  const DWORD attributes = GetFileAttributesW((L"\\\\?\\" + path).c_str());
  text << "; GetFileAttributesW: ";
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    text << "0x" << std::hex << attributes << std::dec;
  } else {
    text << "error " << GetLastError();
  }
  return text.str();
}

}  // namespace

SurveyResult::SurveyResult(const std::wstring& path, const CORVANE_OPTIONS* options) {
  // The sentinel is not null, so a failed run that leaves the pointer untouched is told apart from
  // one that sets it to null.
  result_ = reinterpret_cast<CORVANE_RESULT*>(static_cast<ULONG_PTR>(0x5A5A5A50));
  hr_ = Corvane().DetectFileUsedExW(path.c_str(), options, &result_);
  if (hr_ != S_OK && result_ != nullptr) {
    // A broken promise; the block cannot be trusted, nor freed.
    result_ = nullptr;
    // The DLL's own code is given up here: a test that expects a certain failure then fails,
    // instead of passing despite the stale pointer. Success codes other than S_OK count as
    // failures too.
    hr_ = E_UNEXPECTED;
  }
  // Asked at once, while the drive and path are most likely still as the run met them.
  if (hr_ != S_OK) pathState_ = PathState(path);
}

SurveyResult::~SurveyResult() { Corvane().FreeDetectResult(result_); }

const CORVANE_PROCESS* SurveyResult::Find(DWORD pid) const {
  if (result_ == nullptr) return nullptr;
  for (ULONG i = 0; i < result_->cProcesses; ++i) {
    if (result_->pProcesses[i].dwProcessId == pid) return &result_->pProcesses[i];
  }
  return nullptr;
}

UseMap SurveyResult::Uses(DWORD pid) const {
  UseMap uses;
  const CORVANE_PROCESS* process = Find(pid);
  if (process == nullptr) return uses;
  for (ULONG i = 0; i < process->cUses; ++i) {
    // Kinds of entries with the same spelling are merged, so a path listed twice does not show
    // here; BlockProblems reports it. Paths that differ in case stay separate keys.
    uses[process->pUses[i].pszPath] |= process->pUses[i].dwKinds;
  }
  return uses;
}

const CORVANE_UNSEEN* SurveyResult::FindUnseen(DWORD pid) const {
  if (result_ == nullptr) return nullptr;
  for (ULONG i = 0; i < result_->cUnseen; ++i) {
    if (result_->pUnseen[i].dwProcessId == pid) return &result_->pUnseen[i];
  }
  return nullptr;
}

std::string SurveyResult::Describe() const {
  std::ostringstream text;
  // std::hex stays set on the stream, so std::dec must follow or the pids and errors below would
  // print in hexadecimal.
  text << "hr 0x" << std::hex << hr_ << std::dec << "\n";
  if (!pathState_.empty()) text << "then " << pathState_ << "\n";
  if (result_ == nullptr) return text.str();
  for (ULONG p = 0; p < result_->cProcesses; ++p) {
    const CORVANE_PROCESS& process = result_->pProcesses[p];
    text << process.dwProcessId << " " << Narrow(process.pszImageName) << "\n";
    for (ULONG u = 0; u < process.cUses; ++u) {
      text << "  " << Narrow(process.pUses[u].pszPath) << " 0x" << std::hex
           << process.pUses[u].dwKinds << std::dec << "\n";
    }
  }
  for (ULONG f = 0; f < result_->cFolders; ++f) {
    text << "folder " << Narrow(result_->ppszFolders[f]) << "\n";
  }
  for (ULONG i = 0; i < result_->cUnseen; ++i) {
    text << "unseen " << result_->pUnseen[i].dwProcessId << " error " << result_->pUnseen[i].dwError
         << "\n";
  }
  return text.str();
}

// Gathers one line per broken rule and goes on after most of them, so one failed test shows as
// much as possible.
std::string BlockProblems(const CORVANE_RESULT& r) {
  std::ostringstream problems;
  if (r.cbSize != CORVANE_RESULT_V2_SIZE) problems << "cbSize " << r.cbSize << "\n";
  if (r.cbProcessDetail != CORVANE_PROCESS_DETAIL_V2_SIZE ||
      r.cbUseDetail != CORVANE_USE_DETAIL_V2_SIZE ||
      r.cbRemoteOpen != CORVANE_REMOTE_OPEN_V2_SIZE) {
    problems << "element sizes\n";
  }
  // Unequal truth values catch both faults: a count of 0 with an array, and a count of 3 with a
  // null pointer.
  if ((r.cProcesses == 0) != (r.pProcessDetails == nullptr))
    problems << "pProcessDetails vs count\n";
  if ((r.cRemoteOpens == 0) != (r.pRemoteOpens == nullptr)) problems << "pRemoteOpens vs count\n";
  for (ULONG i = 0; i < r.cRemoteOpens; ++i) {
    const CORVANE_REMOTE_OPEN& open = r.pRemoteOpens[i];
    if (open.pszPath == nullptr || open.pszUserName == nullptr || open.pszClient == nullptr) {
      problems << "remote open " << i << ": null string\n";
    }
  }
  if ((r.cProcesses == 0) != (r.pProcesses == nullptr)) problems << "pProcesses vs count\n";
  if ((r.cFolders == 0) != (r.ppszFolders == nullptr)) problems << "ppszFolders vs count\n";
  if ((r.cUnseen == 0) != (r.pUnseen == nullptr)) problems << "pUnseen vs count\n";
  for (ULONG p = 0; p < r.cProcesses; ++p) {
    const CORVANE_PROCESS& process = r.pProcesses[p];
    if (process.pszImagePath == nullptr || process.pszImageName == nullptr) {
      problems << "process " << process.dwProcessId << ": null image string\n";
      // The checks below read the image name, so this process's details, order and uses are passed
      // over.
      continue;
    }
    if ((process.cUses == 0) != (process.pUses == nullptr)) {
      problems << "process " << process.dwProcessId << ": pUses vs count\n";
    }
    if (r.pProcessDetails != nullptr) {
      // Details run parallel to the processes, index for index, and pUseDetails likewise shares
      // the process's cUses.
      const CORVANE_PROCESS_DETAIL& detail = r.pProcessDetails[p];
      if (detail.pszAppName == nullptr || detail.pszUserName == nullptr) {
        problems << "process " << process.dwProcessId << ": null detail string\n";
      }
      if ((process.cUses == 0) != (detail.pUseDetails == nullptr)) {
        problems << "process " << process.dwProcessId << ": pUseDetails vs count\n";
      }
      if ((detail.cServices == 0) != (detail.ppszServiceNames == nullptr) ||
          (detail.cServices == 0) != (detail.ppszServiceDisplayNames == nullptr)) {
        problems << "process " << process.dwProcessId << ": services vs count\n";
      }
      for (ULONG i = 0; i < detail.cServices; ++i) {
        if (detail.ppszServiceNames[i] == nullptr || detail.ppszServiceDisplayNames[i] == nullptr) {
          problems << "process " << process.dwProcessId << ": null service name\n";
        }
      }
      // An empty application name is accepted only beside an empty image name.
      if (process.pszImageName[0] != L'\0' && detail.pszAppName[0] == L'\0') {
        problems << "process " << process.dwProcessId << ": no application name\n";
      }
    }
    if (p > 0) {
      const CORVANE_PROCESS& before = r.pProcesses[p - 1];
      // A null name before this one was already reported. It makes the comparison fail and read as
      // "less", so no second complaint follows.
      const int order = Compare(before.pszImageName, process.pszImageName);
      // Equal names need rising pids: a.exe 8 then A.EXE 12 passes, while 12 then 8, or 8 twice,
      // is reported.
      if (order > 0 || (order == 0 && before.dwProcessId >= process.dwProcessId)) {
        problems << "process " << process.dwProcessId << " out of order\n";
      }
    }
    for (ULONG u = 0; u < process.cUses; ++u) {
      if (process.pUses[u].pszPath == nullptr) {
        problems << "process " << process.dwProcessId << ": null path\n";
        // The next round would compare against this null path.
        break;
      }
      // Paths that differ only in case (two files) come in ordinal order.
      const int order =
          u == 0 ? -1 : Compare(process.pUses[u - 1].pszPath, process.pUses[u].pszPath);
      // For "M:\A.txt" then "M:\a.txt" the first comparison gives 0 and the exact one "less",
      // since A sorts before a, so the pair passes. The reverse order or the same spelling twice
      // is reported. The first use has order -1 and never looks back.
      if (order > 0 || (order == 0 && CompareStringOrdinal(process.pUses[u - 1].pszPath, -1,
                                                           process.pUses[u].pszPath, -1,
                                                           FALSE) != CSTR_LESS_THAN)) {
        problems << "process " << process.dwProcessId << ": " << Narrow(process.pUses[u].pszPath)
                 << " out of order or twice\n";
      }
    }
  }
  for (ULONG f = 0; f < r.cFolders; ++f) {
    if (r.ppszFolders[f] == nullptr) problems << "null folder\n";
  }
  for (ULONG i = 0; i < r.cUnseen; ++i) {
    if (r.pUnseen[i].pszImageName == nullptr) problems << "null unseen image name\n";
  }
  return problems.str();
}

CORVANE_OPTIONS SurveyOptions(DWORD flags, DWORD timeoutMs) {
  // Zeroing first leaves no field undefined that is not set below.
  CORVANE_OPTIONS options = {};
  options.cbSize = CORVANE_OPTIONS_V1_SIZE;
  options.dwFlags = flags;
  options.dwQueryTimeoutMs = timeoutMs;
  return options;
}

::testing::AssertionResult OwnUses(const std::wstring& scope, const std::wstring& part,
                                   UseMap* uses) {
  const CORVANE_OPTIONS options =
      SurveyOptions(CORVANE_FLAG_NO_FOLDERS | CORVANE_FLAG_HANDLES_ONLY);
  SurveyResult result(scope, &options);
  if (result.hr() != S_OK) return ::testing::AssertionFailure() << result.Describe();
  const std::string problems = BlockProblems(*result.get());
  if (!problems.empty()) return ::testing::AssertionFailure() << problems;
  // Reached only after a good run, so a failure leaves the caller's map as it was.
  uses->clear();
  for (const auto& use : result.Uses(GetCurrentProcessId())) {
    if (ContainsNoCase(use.first, part)) (*uses)[use.first] |= use.second;
  }
  return ::testing::AssertionSuccess();
}

std::string Describe(const UseMap& uses) {
  std::ostringstream text;
  for (const auto& use : uses) text << Narrow(use.first) << " 0x" << std::hex << use.second << "\n";
  return text.str();
}

std::string Narrow(const std::wstring& text) {
  // The first call only measures. With the length given, no terminator is counted and embedded
  // nulls survive; one accented letter such as U+00E9 gives 2 bytes. Empty text measures 0 and
  // gives an empty string.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &narrow[0], size,
                      nullptr, nullptr);
  return narrow;
}

std::wstring Wide(const std::string& text) {
  // Measures and then converts, as Narrow does, here counting UTF-16 units: the 2 bytes of U+00E9
  // become 1.
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &wide[0], size);
  return wide;
}

}  // namespace corvane_test
