// The handle survey of DetectFileUsedExW, end to end against real holder
// processes on M:, with the platform's answers scripted at the DLL's imports
// where Wine cannot produce them (a process that refuses to open, a name
// query that hangs, a refused snapshot).
#include <windows.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/debug_capture.h"
#include "tests/support/file_holder.h"
#include "tests/support/import_patch.h"
#include "tests/support/proc_address_script.h"
#include "tests/support/resource_count.h"
#include "tests/support/scratch_dir.h"

namespace corvane_test {
namespace {

CORVANE_RESULT* const kSentinel =
    reinterpret_cast<CORVANE_RESULT*>(static_cast<ULONG_PTR>(0x5A5A5A50));

std::wstring Long(const std::wstring& path) { return L"\\\\?\\" + path; }

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(size, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &utf8[0], size, nullptr, nullptr);
  utf8.resize(size - 1);
  return utf8;
}

// A folder of M: for wide and long names, removed with all it holds.
class WideTree {
 public:
  explicit WideTree(const std::wstring& name)
      : root_(L"M:\\" + name + L"-" + std::to_wstring(GetCurrentProcessId())) {
    Remove(root_);
    CreateDirectoryW(Long(root_).c_str(), nullptr);
  }
  ~WideTree() { Remove(root_); }
  const std::wstring& root() const { return root_; }

  // Creates the folders on the way to `relative` and the file itself.
  std::wstring File(const std::wstring& relative) const {
    const std::wstring full = Folder(relative.substr(0, relative.rfind(L'\\') + 1)) +
                              relative.substr(relative.rfind(L'\\') + 1);
    HANDLE file = CreateFileW(Long(full).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return full;
  }
  // Creates the folders of `relative` (ending in a backslash, or empty) and
  // gives the full path with its backslash.
  std::wstring Folder(const std::wstring& relative) const {
    std::wstring path = root_ + L"\\";
    for (size_t start = 0, end; (end = relative.find(L'\\', start)) != std::wstring::npos;
         start = end + 1) {
      path += relative.substr(start, end - start) + L"\\";
      CreateDirectoryW(Long(path).c_str(), nullptr);
    }
    return path;
  }

 private:
  static void Remove(const std::wstring& dir) {
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(Long(dir + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          Remove(dir + L"\\" + name);
        } else {
          DeleteFileW(Long(dir + L"\\" + name).c_str());
        }
      } while (FindNextFileW(find, &found));
      FindClose(find);
    }
    RemoveDirectoryW(Long(dir).c_str());
  }

  std::wstring root_;
};

// One call of DetectFileUsedExW; the result goes with the object.
struct Survey {
  HRESULT hr = E_FAIL;
  CORVANE_RESULT* result = kSentinel;

  explicit Survey(const std::wstring& path, DWORD flags = CORVANE_FLAG_NO_FOLDERS,
                  DWORD timeout = 0, CORVANE_PROGRESS_ROUTINE routine = nullptr,
                  void* context = nullptr) {
    CORVANE_OPTIONS options = {};
    options.cbSize = CORVANE_OPTIONS_V1_SIZE;
    options.dwFlags = flags;
    options.dwQueryTimeoutMs = timeout;
    options.pfnProgress = routine;
    options.pvContext = context;
    hr = Corvane().DetectFileUsedExW(path.c_str(), &options, &result);
  }
  Survey(const Survey&) = delete;
  Survey& operator=(const Survey&) = delete;
  ~Survey() {
    if (result != kSentinel) Corvane().FreeDetectResult(result);
  }

  const CORVANE_PROCESS* Find(DWORD pid) const {
    for (ULONG i = 0; result != nullptr && i < result->cProcesses; ++i) {
      if (result->pProcesses[i].dwProcessId == pid) return &result->pProcesses[i];
    }
    return nullptr;
  }
  // The uses of `pid`: path -> kinds.
  std::map<std::wstring, DWORD> Uses(DWORD pid) const {
    std::map<std::wstring, DWORD> uses;
    if (const CORVANE_PROCESS* p = Find(pid)) {
      for (ULONG i = 0; i < p->cUses; ++i) uses[p->pUses[i].pszPath] = p->pUses[i].dwKinds;
    }
    return uses;
  }
  const CORVANE_UNSEEN* Unseen(DWORD pid) const {
    for (ULONG i = 0; result != nullptr && i < result->cUnseen; ++i) {
      if (result->pUnseen[i].dwProcessId == pid) return &result->pUnseen[i];
    }
    return nullptr;
  }
};

std::string Describe(const std::map<std::wstring, DWORD>& uses) {
  std::string text;
  for (const auto& use : uses) text += Utf8(use.first) + " " + std::to_string(use.second) + "\n";
  return text;
}

// Resources of the whole process before and after, and what the DLL itself
// opened and took meanwhile. The first run of a process loads and sets up
// what the system keeps for good (modules, the token's caches), so one run
// goes before the first count.
class Balance {
 public:
  Balance() {
    static const bool warm = [] {
      Survey warmUp(L"M:\\");
      return warmUp.hr == S_OK;
    }();
    (void)warm;
    before_ = ProcessResources::Now();
    ledger_.reset(new ResourceLedger());
  }
  void Check(const char* what) {
    EXPECT_TRUE(ledger_->balanced()) << what << "\n" << ledger_->Describe();
    ledger_.reset();
    const ProcessResources after = ProcessResources::Now();
    EXPECT_EQ(after.handles, before_.handles) << what;
    EXPECT_EQ(after.threads, before_.threads) << what;
    EXPECT_EQ(after.heap_blocks, before_.heap_blocks) << what;
  }

 private:
  ProcessResources before_ = {};
  std::unique_ptr<ResourceLedger> ledger_;
};

TEST(HandleSurvey, FindsWhatHoldersHoldAtAnyLengthInAnyScript) {
  CORVANE_REQUIRE_DRIVE('M');
  CORVANE_REQUIRE_DRIVE('N');
  WideTree tree(L"survey-held");
  const std::wstring shortFile = tree.File(L"short.txt");
  std::wstring deep;  // a path of more than 260 characters
  while (tree.root().size() + deep.size() < 300) deep += std::wstring(60, L'd') + L"\\";
  const std::wstring longFile = tree.File(deep + L"long.txt");
  std::wstring deeper;  // about 1,000 characters
  while (tree.root().size() + deeper.size() < 990) deeper += std::wstring(120, L'e') + L"\\";
  const std::wstring veryLongFile = tree.File(deeper + L"very-long.txt");
  const std::wstring japanese = tree.File(L"\x65E5\x672C\\\x30D5\x30A1\x30A4\x30EB.txt");
  const std::wstring folder = tree.Folder(L"held-dir\\");
  const std::wstring cwd = tree.Folder(L"cwd-dir\\");
  ASSERT_GT(longFile.size(), 260u);
  ASSERT_GT(veryLongFile.size(), 990u);

  FileHolder holder(WideHold({shortFile, longFile, veryLongFile, japanese, folder, L"\\\\.\\M:"},
                             cwd.substr(0, cwd.size() - 1)));
  ASSERT_TRUE(holder.ready());
  const std::wstring heldFolder = folder.substr(0, folder.size() - 1);
  const std::wstring heldCwd = cwd.substr(0, cwd.size() - 1);

  struct Case {
    const char* name;
    std::wstring scope;
    std::map<std::wstring, DWORD> expected;
  };
  const std::vector<Case> cases = {
      {"the drive",
       L"M:",
       {{shortFile, CORVANE_KIND_FILE},
        {longFile, CORVANE_KIND_FILE},
        {veryLongFile, CORVANE_KIND_FILE},
        {japanese, CORVANE_KIND_FILE},
        {heldFolder, CORVANE_KIND_DIRECTORY},
        {heldCwd, CORVANE_KIND_DIRECTORY},
        {L"M:\\", CORVANE_KIND_VOLUME}}},
      {"the folder of the long paths",
       tree.root() + L"\\" + deep.substr(0, 60),
       {{longFile, CORVANE_KIND_FILE}}},
      {"a non-ANSI file", japanese, {{japanese, CORVANE_KIND_FILE}}},
      {"another drive", L"N:\\", {}},
  };
  for (const Case& c : cases) {
    Balance balance;
    {
      Survey survey(c.scope, CORVANE_FLAG_NO_FOLDERS | CORVANE_FLAG_HANDLES_ONLY);
      ASSERT_EQ(survey.hr, S_OK) << c.name;
      ASSERT_NE(survey.result, nullptr);
      std::map<std::wstring, DWORD> uses = survey.Uses(holder.pid());
      // Only what the test placed under its tree (and the volume) counts:
      // the holder's image and its other handles are not the point.
      for (auto it = uses.begin(); it != uses.end();) {
        const bool ours = it->first.compare(0, tree.root().size(), tree.root()) == 0 ||
                          it->first == L"M:\\";
        it = ours ? std::next(it) : uses.erase(it);
      }
      EXPECT_EQ(uses, c.expected) << c.name << "\n" << Describe(uses);
      EXPECT_EQ(survey.Unseen(holder.pid()), nullptr) << c.name;
      EXPECT_GT(survey.result->cHandles, 0u);
      EXPECT_GE(survey.result->cFileHandles, 7u) << c.name;
      EXPECT_EQ(survey.result->cTimedOut, 0u) << c.name;
      EXPECT_TRUE(survey.result->fDebugPrivilege == TRUE || survey.result->fDebugPrivilege == FALSE);
    }
    balance.Check(c.name);
  }
}

// Scripted refusals of the two calls that bring a process's handles in.
DWORD g_refused_pid = 0;
DWORD g_refusal = 0;
bool g_refuse_duplicates = false;  // else OpenProcess is refused
HANDLE g_refused_process = nullptr;  // what OpenProcess gave for that pid
Interpose<decltype(&::OpenProcess)>* g_open = nullptr;
Interpose<decltype(&::DuplicateHandle)>* g_duplicate = nullptr;

HANDLE WINAPI RefusingOpenProcess(DWORD access, BOOL inherit, DWORD pid) {
  if (!g_refuse_duplicates && pid == g_refused_pid) {
    SetLastError(g_refusal);
    return nullptr;
  }
  HANDLE process = g_open->original()(access, inherit, pid);
  if (pid == g_refused_pid) g_refused_process = process;
  return process;
}

BOOL WINAPI RefusingDuplicateHandle(HANDLE sp, HANDLE sh, HANDLE tp, LPHANDLE th, DWORD access,
                                    BOOL inherit, DWORD options) {
  if (g_refuse_duplicates && sp == g_refused_process && sp != nullptr) {
    SetLastError(g_refusal);
    return FALSE;
  }
  return g_duplicate->original()(sp, sh, tp, th, access, inherit, options);
}

TEST(HandleSurvey, ProcessesThatCannotBeExaminedAreUnseenAndEndedOnesAbsent) {
  CORVANE_REQUIRE_DRIVE('M');
  ScratchDir dir('M', "survey-unseen");
  FileHolder holder({dir.MakeFile("a.txt"), dir.MakeFile("b.txt")});
  ASSERT_TRUE(holder.ready());
  struct Case {
    const char* name;
    bool duplicate;  // refuse DuplicateHandle (else OpenProcess)
    DWORD error;
    bool unseen;     // listed with `error`
  };
  const Case cases[] = {
      {"open refused", false, ERROR_ACCESS_DENIED, true},
      {"ended before it was opened", false, ERROR_INVALID_PARAMETER, false},
      {"duplicates refused", true, ERROR_ACCESS_DENIED, true},
      {"handles closed since the snapshot", true, ERROR_INVALID_HANDLE, false},
  };
  for (const Case& c : cases) {
    Balance balance;
    {
      g_refused_pid = holder.pid();
      g_refusal = c.error;
      g_refuse_duplicates = c.duplicate;
      Interpose<decltype(&::OpenProcess)> open("kernel32.dll", "OpenProcess", &RefusingOpenProcess);
      Interpose<decltype(&::DuplicateHandle)> duplicate("kernel32.dll", "DuplicateHandle",
                                                        &RefusingDuplicateHandle);
      g_open = &open;
      g_duplicate = &duplicate;
      Survey survey(L"M:\\");
      ASSERT_EQ(survey.hr, S_OK) << c.name;
      EXPECT_EQ(survey.Find(holder.pid()), nullptr) << c.name;
      const CORVANE_UNSEEN* unseen = survey.Unseen(holder.pid());
      EXPECT_EQ(unseen != nullptr, c.unseen) << c.name;
      if (unseen != nullptr) {
        EXPECT_EQ(unseen->dwError, c.error) << c.name;
      }
      if (c.duplicate) {
        EXPECT_GE(survey.result->cNotDuplicated, 2u) << c.name;
      }
      g_open = nullptr;
      g_duplicate = nullptr;
    }
    balance.Check(c.name);
  }
}

}  // namespace
}  // namespace corvane_test
