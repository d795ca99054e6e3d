// A stand-in Corvane.dll for corvane.exe, built to bin/fake/Corvane.dll: it
// gives the lists and results that the environment asks for, so that the
// tool's handling of them can be checked exactly.
//   CORVANE_FAKE_MODE  DetectFileUsed: "found" (fixed lists, TRUE),
//                      "privileges" (FALSE, ERROR_ACCESS_DENIED, as when the
//                      process token cannot be opened), "memory" (FALSE,
//                      ERROR_NOT_ENOUGH_MEMORY), "invalid" (FALSE,
//                      ERROR_INVALID_PARAMETER, heads untouched), "long"
//                      (progress lines for a minute, then the fixed lists);
//                      "found" when unset. DetectFileUsedExW: see the modern
//                      part below.
//   CORVANE_FAKE_LOG   a file that receives one line per call:
//                      "detect PATH PROCESS-HEAD FOLDER-HEAD",
//                      "free PROCESS-HEAD FOLDER-HEAD FREED-RECORDS"
// Its processes have pids that are not multiples of 4: Windows and Wine give
// every real process a multiple of 4, so none of them can be a process of
// the system (the tool would leave its own pid out as itself).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "include/corvane.h"

namespace {

int g_records = 0;  // records handed out and not yet freed

std::string Env(const char* name) {
  char value[MAX_PATH] = {};
  const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
  return length > 0 && length < sizeof value ? value : "";
}

void Log(const std::string& line) {
  const std::string path = Env("CORVANE_FAKE_LOG");
  if (path.empty()) return;
  if (FILE* file = std::fopen(path.c_str(), "a")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
}

std::string Pointer(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

PATH_NODE* Node(const char* path) {
  auto* node = new PATH_NODE();
  ++g_records;
  std::strncpy(node->szPath, path, CORVANE_PATH_CHARS - 1);
  return node;
}

void Fill(USED_PROCESS* p, DWORD pid, const char* image, std::initializer_list<const char*> files) {
  p->dwProcessId = pid;
  std::strncpy(p->szImageName, image, CORVANE_PATH_CHARS - 1);
  PATH_NODE** tail = &p->pFileList;
  for (const char* file : files) {
    *tail = Node(file);
    tail = &(*tail)->pNext;
  }
}

USED_PROCESS* Append(USED_PROCESS* last) {
  last->pNext = new USED_PROCESS();
  ++g_records;
  return last->pNext;
}

}  // namespace

extern "C" BOOL WINAPI DetectFileUsed(LPCSTR path, USED_PROCESS* processHead,
                                      PATH_NODE* folderHead) {
  Log(std::string("detect ") + path + " " + Pointer(processHead) + " " + Pointer(folderHead));
  const std::string mode = Env("CORVANE_FAKE_MODE");
  // As the DLL does with a NULL argument: nothing written, nothing cleared.
  if (mode == "invalid") {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::memset(processHead, 0, sizeof *processHead);
  std::memset(folderHead, 0, sizeof *folderHead);
  // Folder windows: the head, an allocated node, the empty end node.
  std::strcpy(folderHead->szPath, "M:\\photos");
  folderHead->pNext = Node("m:\\Album");
  folderHead->pNext->pNext = Node("");
  if (mode == "long") {
    // A classic run cannot be cancelled: it writes its progress lines and
    // goes on.
    for (int i = 0; i < 6000; ++i) {
      char line[128];
      std::snprintf(line, sizeof line,
                    "DetectFileUsed fProgress:%.3f uIdProcess:%d index:%d count:%d",
                    i * 100.0 / 6000, 1, i, 6000);
      OutputDebugStringA(line);
      if (i == 10) Log("scanning");
      Sleep(10);
    }
  }
  if (mode == "privileges") {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  Fill(processHead, 30, "zeta.exe", {"M:\\b.txt", "M:\\A.txt"});
  USED_PROCESS* p = Append(processHead);
  Fill(p, 21, "Alpha.exe", {"M:\\tab\there.txt", "M:\\quote\"d.txt", "M:\\caf\xe9.txt"});
  p = Append(p);
  Fill(p, GetCurrentProcessId(), "corvane.exe", {"M:\\trace.txt"});
  p = Append(p);
  Fill(p, 41, "", {"M:\\nameless.txt"});
  p = Append(p);
  Fill(p, 10, "alpha.exe", {"M:\\x.txt"});
  if (mode == "memory") {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

extern "C" BOOL WINAPI FreeAllocBuff(USED_PROCESS* processHead, PATH_NODE* folderHead) {
  int freed = 0;
  for (USED_PROCESS* p = processHead; p != nullptr;) {
    for (PATH_NODE* f = p->pFileList; f != nullptr;) {
      PATH_NODE* next = f->pNext;
      delete f;
      ++freed;
      f = next;
    }
    USED_PROCESS* next = p->pNext;
    p->pFileList = nullptr;
    if (p != processHead) delete p, ++freed;
    p = next;
  }
  if (processHead != nullptr) processHead->pNext = nullptr;
  for (PATH_NODE* f = folderHead; f != nullptr;) {
    PATH_NODE* next = f->pNext;
    if (f != folderHead) delete f, ++freed;
    f = next;
  }
  if (folderHead != nullptr) folderHead->pNext = nullptr;
  g_records -= freed;
  Log("free " + Pointer(processHead) + " " + Pointer(folderHead) + " " + std::to_string(freed) +
      " left " + std::to_string(g_records));
  return TRUE;
}

// ---------------------------------------------------------------------------
// The modern entry points, scripted by CORVANE_FAKE_MODE:
//   "found"      every kind of use, a long and a non-ANSI path, two folder
//                windows, a protected unseen process; complete (the default)
//   "free"       nothing found; complete
//   "protected"  nothing found but a protected unseen process
//   "unseen"     nothing found; one process could not be opened (access
//                denied) and a protected one
//   "unseen-held" as "unseen", and one process holds a file
//   "counts"     nothing found; cNotDuplicated, cTimedOut, cUnresolved and
//                cModulesUnread from CORVANE_FAKE_COUNTS ("1,0,0,0")
//   "long"       progress every 10 ms for a minute, until the callback
//                cancels: HRESULT_FROM_WIN32(ERROR_CANCELLED)
//   "hresult"    fails with the HRESULT CORVANE_FAKE_HRESULT (hex)
//   "v2"         a version-2 result: an editor with a writing handle and an
//                application name, a service host with two services and a
//                read-only handle, a viewer named as its image, three kernel
//                file handles, a protected unseen process, a remote open;
//                complete (PROTECTED and KERNEL only)
//   "v2-folders" a version-2 result, nothing found, dwIncomplete FOLDERS
// Every call logs "ex PATH FLAGS CALLBACK" and its end ("ex-done HRESULT",
// "cancelled"); FreeDetectResult logs "result-free left N". With
// CORVANE_FLAG_TRACE it writes debugger lines "DetectFileUsedExW IN",
// "DetectFileUsedExW handle N" for N = 0..4 and "DetectFileUsedExW OUT".
// Results follow the contract: sorted, strings never NULL, arrays NULL
// exactly when empty, one allocation freed by FreeDetectResult.

namespace {

int g_results = 0;  // results handed out and not yet freed

struct FakeProcess {
  DWORD pid;
  const wchar_t* image;
  const wchar_t* imagePath;
  std::vector<std::pair<std::wstring, DWORD>> uses;
};

// A result and everything it points to, in one allocation owned by the
// stand-in.
struct Block {
  CORVANE_RESULT result = {};
  std::deque<std::wstring> strings;
  std::vector<std::vector<CORVANE_USE>> uses;
  std::vector<CORVANE_PROCESS> processes;
  std::vector<LPCWSTR> folders;
  std::vector<CORVANE_UNSEEN> unseen;
  std::vector<CORVANE_PROCESS_DETAIL> details;
  std::vector<std::vector<CORVANE_USE_DETAIL>> useDetails;
  std::deque<std::vector<LPCWSTR>> serviceNames;
  std::vector<CORVANE_REMOTE_OPEN> remoteOpens;

  LPCWSTR Keep(const std::wstring& text) {
    strings.push_back(text);
    return strings.back().c_str();
  }
};

// A path longer than MAX_PATH.
std::wstring LongPath() {
  std::wstring path = L"M:\\deep";
  for (int i = 0; i < 30; ++i) path += L"\\level-" + std::to_wstring(i);
  return path + L"\\end.txt";
}

Block* Build(const std::string& mode) {
  auto* block = new Block();
  std::vector<FakeProcess> processes;
  std::vector<std::wstring> folders;
  struct Unseen {
    DWORD pid;
    DWORD error;
    BOOL isProtected;
    const wchar_t* image;
  };
  std::vector<Unseen> unseen;
  const Unseen kProtected = {9, ERROR_ACCESS_DENIED, TRUE, L"MsMpEng.exe"};
  CORVANE_RESULT& r = block->result;
  r.cHandles = 400;
  r.cFileHandles = 120;
  r.fDebugPrivilege = TRUE;
  if (mode == "found" || mode.empty()) {
    // Sorted by image name (the unknown, empty, name first), then pid;
    // uses by path, ordinal and without regard to case.
    processes = {
        {41, L"", L"", {{L"M:\\nameless.txt", CORVANE_KIND_FILE}}},
        {10,
         L"alpha.exe",
         L"C:\\windows\\alpha.exe",
         {{L"M:\\", CORVANE_KIND_VOLUME},
          {L"M:\\data.bin", CORVANE_KIND_FILE | CORVANE_KIND_MAPPED},
          {L"M:\\x.txt", CORVANE_KIND_FILE}}},
        {21,
         L"app.exe",
         L"M:\\app\\app.exe",
         {{L"M:\\app", CORVANE_KIND_DIRECTORY},
          {L"M:\\app\\app.exe", CORVANE_KIND_IMAGE},
          {L"M:\\app\\lib.dll", CORVANE_KIND_MODULE}}},
        {GetCurrentProcessId(),
         L"corvane.exe",
         L"C:\\corvane.exe",
         {{L"M:\\trace.txt", CORVANE_KIND_FILE}}},
        {30,
         L"holder.exe",
         L"C:\\holder.exe",
         {{LongPath(), CORVANE_KIND_FILE},
          {L"M:\\\u65e5\u672c\\\u30d5\u30a1\u30a4\u30eb.txt", CORVANE_KIND_FILE}}},
    };
    folders = {L"M:\\Album", L"M:\\photos"};
    unseen.push_back(kProtected);
  } else if (mode == "protected") {
    unseen.push_back(kProtected);
  } else if (mode == "unseen" || mode == "unseen-held") {
    r.fDebugPrivilege = FALSE;
    unseen.push_back(kProtected);
    unseen.push_back({77, ERROR_ACCESS_DENIED, FALSE, L"guard.exe"});
    unseen.push_back({78, ERROR_ACCESS_DENIED, FALSE, L"watch.exe"});
    if (mode == "unseen-held")
      processes = {{50, L"held.exe", L"C:\\held.exe", {{L"M:\\h.txt", CORVANE_KIND_FILE}}}};
  } else if (mode == "v2") {
    processes = {
        {10, L"editor.exe", L"C:\\editor.exe", {{L"M:\\doc.txt", CORVANE_KIND_FILE}}},
        {22, L"svchost.exe", L"C:\\windows\\svchost.exe", {{L"M:\\index.db", CORVANE_KIND_FILE}}},
        {30,
         L"viewer.exe",
         L"M:\\viewer.exe",
         {{L"M:\\pic.png", CORVANE_KIND_FILE | CORVANE_KIND_MAPPED},
          {L"M:\\viewer.exe", CORVANE_KIND_IMAGE}}},
    };
    unseen.push_back(kProtected);
  } else if (mode == "counts") {
    const std::string counts = Env("CORVANE_FAKE_COUNTS");
    unsigned long v[4] = {};
    std::sscanf(counts.c_str(), "%lu,%lu,%lu,%lu", &v[0], &v[1], &v[2], &v[3]);
    r.cNotDuplicated = v[0];
    r.cTimedOut = v[1];
    r.cUnresolved = v[2];
    r.cModulesUnread = v[3];
  }
  block->uses.reserve(processes.size());
  for (const FakeProcess& p : processes) {
    std::vector<CORVANE_USE> uses;
    for (const auto& use : p.uses) uses.push_back({block->Keep(use.first), use.second});
    block->uses.push_back(std::move(uses));
    CORVANE_PROCESS process = {};
    process.dwProcessId = p.pid;
    process.dwSessionId = 1;
    process.pszImagePath = block->Keep(p.imagePath);
    process.pszImageName = block->Keep(p.image);
    process.cUses = static_cast<ULONG>(block->uses.back().size());
    process.pUses = process.cUses != 0 ? block->uses.back().data() : nullptr;
    block->processes.push_back(process);
  }
  for (const std::wstring& folder : folders) block->folders.push_back(block->Keep(folder));
  for (const Unseen& u : unseen) {
    block->unseen.push_back({u.pid, u.error, u.isProtected, block->Keep(u.image)});
  }
  r.cbSize = CORVANE_RESULT_V1_SIZE;
  if (mode == "v2" || mode == "v2-folders") {
    // 2026-12-26T09:15:02.125Z in FILETIME ticks.
    const ULONGLONG start = 134427501021250000ull;
    struct Detail {
      const wchar_t* app;
      DWORD type;
      std::vector<std::pair<const wchar_t*, const wchar_t*>> services;
      std::vector<CORVANE_USE_DETAIL> uses;
    };
    const DWORD kRead = 0x120089, kWrite = 0x12019f;
    const Detail details[] = {
        {L"Text Editor", CORVANE_APP_MAIN_WINDOW, {}, {{1, kWrite}}},
        {L"Host Process for Windows Services",
         CORVANE_APP_SERVICE,
         {{L"WSearch", L"Windows Search"}, {L"a,b", L"Comma Service"}},
         {{2, kRead}}},
        {L"viewer.exe", CORVANE_APP_OTHER_WINDOW, {}, {{1, kRead}, {0, 0}}},
    };
    for (size_t i = 0; i < block->processes.size(); ++i) {
      const Detail& d = details[i];
      block->useDetails.push_back(d.uses);
      CORVANE_PROCESS_DETAIL detail = {};
      detail.ftStartTime.dwLowDateTime = static_cast<DWORD>(start + i);
      detail.ftStartTime.dwHighDateTime = static_cast<DWORD>((start + i) >> 32);
      detail.dwParentProcessId = 4 + static_cast<DWORD>(i);
      detail.dwAppType = d.type;
      detail.dwFlags = i == 1 ? CORVANE_PROCESS_OTHER_SESSION : 0;
      detail.dwFlagsKnown = CORVANE_PROCESS_OTHER_SESSION | CORVANE_PROCESS_WOW64;
      detail.pszAppName = block->Keep(d.app);
      detail.pszUserName = block->Keep(i == 1 ? L"NT AUTHORITY\\SYSTEM" : L"HOST\\ann");
      detail.pUseDetails = block->useDetails.back().data();
      if (!d.services.empty()) {
        std::vector<LPCWSTR> names;
        for (const auto& service : d.services) names.push_back(block->Keep(service.first));
        for (const auto& service : d.services) names.push_back(block->Keep(service.second));
        block->serviceNames.push_back(names);
        detail.cServices = static_cast<ULONG>(d.services.size());
        detail.ppszServiceNames = block->serviceNames.back().data();
        detail.ppszServiceDisplayNames = detail.ppszServiceNames + d.services.size();
      }
      block->details.push_back(detail);
    }
    r.cbSize = CORVANE_RESULT_V2_SIZE;
    r.pProcessDetails = block->details.empty() ? nullptr : block->details.data();
    r.cbProcessDetail = CORVANE_PROCESS_DETAIL_V2_SIZE;
    r.cbUseDetail = CORVANE_USE_DETAIL_V2_SIZE;
    r.cbRemoteOpen = CORVANE_REMOTE_OPEN_V2_SIZE;
    if (mode == "v2") {
      r.dwIncomplete = CORVANE_INCOMPLETE_PROTECTED | CORVANE_INCOMPLETE_KERNEL;
      r.cKernelFileHandles = 3;
      block->remoteOpens.push_back({block->Keep(L"M:\\share\\report.docx"), block->Keep(L"ann"),
                                    block->Keep(L"\\\\PC7"), 12, 3, 1});
      r.cRemoteOpens = 1;
      r.pRemoteOpens = block->remoteOpens.data();
    } else {
      r.dwIncomplete = CORVANE_INCOMPLETE_FOLDERS;
    }
  }
  r.cProcesses = static_cast<ULONG>(block->processes.size());
  r.pProcesses = r.cProcesses != 0 ? block->processes.data() : nullptr;
  r.cFolders = static_cast<ULONG>(block->folders.size());
  r.ppszFolders = r.cFolders != 0 ? block->folders.data() : nullptr;
  r.cUnseen = static_cast<ULONG>(block->unseen.size());
  r.pUnseen = r.cUnseen != 0 ? block->unseen.data() : nullptr;
  return block;
}

std::string Narrow(LPCWSTR text) {
  std::string out;
  for (; text != nullptr && *text != L'\0'; ++text)
    out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

}  // namespace

extern "C" HRESULT WINAPI DetectFileUsedExW(LPCWSTR pszPath, const CORVANE_OPTIONS* pOptions,
                                            CORVANE_RESULT** ppResult) {
  if (ppResult == nullptr) return E_POINTER;
  *ppResult = nullptr;
  if (pszPath == nullptr || pszPath[0] == L'\0') return E_INVALIDARG;
  CORVANE_OPTIONS options = {};
  if (pOptions != nullptr) {
    if (pOptions->cbSize != CORVANE_OPTIONS_V1_SIZE) return E_INVALIDARG;
    options = *pOptions;
  }
  char line[64];
  std::snprintf(line, sizeof line, " %lx %d", static_cast<unsigned long>(options.dwFlags),
                options.pfnProgress != nullptr ? 1 : 0);
  Log("ex " + Narrow(pszPath) + line);
  const bool trace = (options.dwFlags & CORVANE_FLAG_TRACE) != 0;
  if (trace) OutputDebugStringA("DetectFileUsedExW IN");
  const std::string mode = Env("CORVANE_FAKE_MODE");
  const auto report = [&](ULONG done, ULONG total) {
    return options.pfnProgress == nullptr || options.pfnProgress(done, total, options.pvContext);
  };
  const auto cancelled = [&]() {
    Log("cancelled");
    if (trace) OutputDebugStringA("DetectFileUsedExW OUT");
    return HRESULT_FROM_WIN32(ERROR_CANCELLED);
  };
  if (mode == "hresult") {
    const HRESULT hr =
        static_cast<HRESULT>(std::strtoul(Env("CORVANE_FAKE_HRESULT").c_str(), nullptr, 16));
    Log("ex-done " + Env("CORVANE_FAKE_HRESULT"));
    return hr;
  }
  const ULONG total = mode == "long" ? 6000 : 5;
  for (ULONG done = 0; done <= total; ++done) {
    if (!report(done, total)) return cancelled();
    if (trace && done < 5) {
      char text[64];
      std::snprintf(text, sizeof text, "DetectFileUsedExW handle %lu", done);
      OutputDebugStringA(text);
    }
    if (mode == "long") {
      if (done == 10) Log("scanning");
      Sleep(10);
    }
  }
  Block* block = Build(mode);
  ++g_results;
  *ppResult = &block->result;
  if (trace) OutputDebugStringA("DetectFileUsedExW OUT");
  Log("ex-done 0");
  return S_OK;
}

extern "C" void WINAPI FreeDetectResult(CORVANE_RESULT* pResult) {
  if (pResult == nullptr) return;
  // The result is the first member of its block.
  delete reinterpret_cast<Block*>(pResult);
  --g_results;
  Log("result-free left " + std::to_string(g_results));
}

// Freeing is not part of this stand-in: it refuses, and so the tool's freeing
// options are shown against the real DLL only.
extern "C" HRESULT WINAPI ReleaseFileUsersW(LPCWSTR, const CORVANE_RELEASE_OPTIONS*,
                                            CORVANE_RELEASE_RESULT** ppResult) {
  if (ppResult != nullptr) *ppResult = nullptr;
  Log("release");
  return E_NOTIMPL;
}

extern "C" void WINAPI FreeReleaseResult(CORVANE_RELEASE_RESULT*) {}
