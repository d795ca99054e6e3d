// A detection run on M: whose findings are scripted end to end, so that the
// process records see exactly the calls a test wants.
//
// The scan's snapshot lists one real file handle of this process once per
// filing, each time labelled with the filing's (fake) process id; opening a
// fake process for the scan gives a handle to this process, so the handle is
// duplicated as usual; the name query of the i-th examined handle answers the
// i-th filing's path. The image-name queries of a fake process answer what the
// test scripted for it, and every call they make is logged per process id.
// Record and node allocations are counted, and the n-th one can be refused.
//
// Header only: each test executable of this folder includes it once.
#ifndef CORVANE_TESTS_PROCESS_SCRIPTED_SCAN_H_
#define CORVANE_TESTS_PROCESS_SCRIPTED_SCAN_H_

#include <windows.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/detect_run.h"
#include "tests/support/import_patch.h"
#include "tests/support/proc_address_script.h"
#include "tests/support/resource_count.h"
#include "tests/support/scratch_dir.h"

namespace corvane_test {

constexpr DWORD kModuleAccess = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;  // 0x410
constexpr DWORD kQueryAccess = PROCESS_QUERY_INFORMATION;                     // 0x400

// What the image queries of one fake process answer. A null path makes that
// query fail.
struct ImageAnswers {
  const char* module = nullptr;  // GetModuleFileNameExA
  const char* full = nullptr;    // QueryFullProcessImageNameA
  const char* image = nullptr;   // GetProcessImageFileNameA
  DWORD major = 6;               // GetVersionExA; 0: the call fails
  bool open_module = true;       // OpenProcess(0x410) succeeds
  bool open_query = true;        // OpenProcess(0x400) succeeds
  bool load = true;              // LoadLibraryA of the kernel library succeeds
  bool lookup = true;            // GetProcAddress finds the full-name query
  bool real = false;             // none of the above: the system answers
};

// An answer of the module-name query alone.
inline ImageAnswers ModuleAnswer(const char* path) {
  ImageAnswers a;
  a.module = path;
  return a;
}

// One file handle that the scan meets: its process and its path ("M:\...",
// in the ANSI code page).
struct Filing {
  DWORD pid;
  std::string path;
};

// A process record as a test expects it.
struct Expected {
  DWORD pid;
  std::string image;
  std::vector<std::string> paths;
};

struct ScanState {
  std::mutex lock;
  std::set<DWORD> fake;
  std::map<DWORD, ImageAnswers> answers;
  std::map<DWORD, std::vector<std::string>> log;           // image-name calls per pid
  std::map<HANDLE, std::pair<DWORD, DWORD>> name_handles;  // handle -> pid, access
  const USED_PROCESS* head = nullptr;                      // the run's process list
  HANDLE current = nullptr;                                // the name handle open now
  DWORD current_pid = 0;
  std::vector<std::wstring> names;  // relative names, one per examined handle
  size_t queried = 0;
  int allocations = 0;  // record and node allocations asked for
  int records = 0;
  int nodes = 0;
  int fail_at = 0;  // the allocation to refuse (1-based); 0: none

  decltype(&OpenProcess) open_process = nullptr;
  decltype(&CloseHandle) close_handle = nullptr;
  decltype(&GetVersionExA) get_version = nullptr;
  decltype(&LoadLibraryA) load_library = nullptr;
  decltype(&GetProcAddress) get_proc_address = nullptr;
  DWORD(WINAPI* module_name)(HANDLE, HMODULE, LPSTR, DWORD) = nullptr;
  DWORD(WINAPI* image_file)(HANDLE, LPSTR, DWORD) = nullptr;
  void*(__cdecl* calloc_fn)(size_t, size_t) = nullptr;
};

inline ScanState* g_scan = nullptr;

namespace scripted {

inline void Log(DWORD pid, const std::string& text) { g_scan->log[pid].push_back(text); }

// The scripted answers for the process behind a name handle, or null when
// the system answers.
inline const ImageAnswers* ScriptedFor(DWORD pid) {
  auto it = g_scan->answers.find(pid);
  if (it == g_scan->answers.end()) {
    static const ImageAnswers kNone;  // every query fails
    return g_scan->fake.count(pid) != 0 ? &kNone : nullptr;
  }
  return it->second.real ? nullptr : &it->second;
}

inline std::string Hex(DWORD access) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%03lx", static_cast<unsigned long>(access));
  return text;
}

// Logs `what` for the process behind `handle`; " (bad args)" is appended when
// the handle is not the name handle open now or `args_ok` is false.
inline DWORD LogQuery(HANDLE handle, const char* what, bool args_ok) {
  auto it = g_scan->name_handles.find(handle);
  const DWORD pid = it == g_scan->name_handles.end() ? 0 : it->second.first;
  Log(pid, std::string(what) + (args_ok && handle == g_scan->current ? "" : " (bad args)"));
  return pid;
}

inline DWORD Answer(const char* path, LPSTR buffer, DWORD size) {
  if (path == nullptr) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  const size_t length = std::strlen(path);
  const size_t copied = length < size ? length : size - 1;
  std::memcpy(buffer, path, copied);
  buffer[copied] = '\0';
  return static_cast<DWORD>(copied);
}

// Whether the list holds a record of `pid` (when the name is asked, the
// record is already linked and carries its id).
inline bool Linked(DWORD pid) {
  int n = 0;
  for (const USED_PROCESS* p = g_scan->head; p != nullptr && n < 1000; p = p->pNext, ++n) {
    if (p->dwProcessId == pid) return true;
  }
  return false;
}

inline HANDLE WINAPI OpenProcessFake(DWORD access, BOOL inherit, DWORD pid) {
  std::lock_guard<std::mutex> hold(g_scan->lock);
  const bool fake = g_scan->fake.count(pid) != 0;
  if (access != kModuleAccess && access != kQueryAccess) {
    return g_scan->open_process(access, inherit, fake ? GetCurrentProcessId() : pid);
  }
  const ImageAnswers* a = ScriptedFor(pid);
  HANDLE handle = nullptr;
  if (a == nullptr) {
    handle = g_scan->open_process(access, inherit, pid);
  } else if (access == kModuleAccess ? a->open_module : a->open_query) {
    handle = g_scan->open_process(access, inherit, GetCurrentProcessId());
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
  }
  if (!fake) return handle;
  Log(pid, "open " + Hex(access) + (handle == nullptr ? " refused" : "") +
               (g_scan->current != nullptr ? " (another still open)" : "") +
               (inherit ? " (inheritable)" : "") + (Linked(pid) ? "" : " (record not linked)"));
  if (handle != nullptr) {
    g_scan->name_handles[handle] = {pid, access};
    g_scan->current = handle;
    g_scan->current_pid = pid;
  }
  return handle;
}

inline BOOL WINAPI CloseHandleFake(HANDLE handle) {
  {
    std::lock_guard<std::mutex> hold(g_scan->lock);
    auto it = g_scan->name_handles.find(handle);
    if (it != g_scan->name_handles.end()) {
      Log(it->second.first, "close " + Hex(it->second.second));
      g_scan->name_handles.erase(it);
      if (g_scan->current == handle) {
        g_scan->current = nullptr;
        g_scan->current_pid = 0;
      }
    }
  }
  return g_scan->close_handle(handle);
}

inline DWORD WINAPI ModuleNameFake(HANDLE process, HMODULE module, LPSTR buffer, DWORD size) {
  std::lock_guard<std::mutex> hold(g_scan->lock);
  const DWORD pid = LogQuery(process, "module", module == nullptr && size == MAX_PATH);
  const ImageAnswers* a = ScriptedFor(pid);
  if (a == nullptr) return g_scan->module_name(process, module, buffer, size);
  return Answer(a->module, buffer, size);
}

inline DWORD WINAPI ImageFileFake(HANDLE process, LPSTR buffer, DWORD size) {
  std::lock_guard<std::mutex> hold(g_scan->lock);
  const DWORD pid = LogQuery(process, "image", size == MAX_PATH);
  const ImageAnswers* a = ScriptedFor(pid);
  if (a == nullptr) return g_scan->image_file(process, buffer, size);
  return Answer(a->image, buffer, size);
}

inline BOOL WINAPI FullNameFake(HANDLE process, DWORD flags, LPSTR buffer, PDWORD size) {
  std::lock_guard<std::mutex> hold(g_scan->lock);
  const DWORD pid = LogQuery(process, "full", flags == 0 && size != nullptr && *size == MAX_PATH);
  const ImageAnswers* a = ScriptedFor(pid);
  if (a == nullptr || size == nullptr) return FALSE;
  const DWORD stored = Answer(a->full, buffer, *size);
  if (stored == 0) return FALSE;
  *size = stored;
  return TRUE;
}

inline BOOL WINAPI GetVersionFake(LPOSVERSIONINFOA version) {
  std::lock_guard<std::mutex> hold(g_scan->lock);
  const DWORD pid = g_scan->current_pid;
  const ImageAnswers* a = ScriptedFor(pid);
  if (pid != 0) {
    Log(pid,
        version->dwOSVersionInfoSize == sizeof(OSVERSIONINFOA) ? "version" : "version (bad args)");
  }
  if (a == nullptr) return g_scan->get_version(version);
  if (a->major == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  version->dwMajorVersion = a->major;
  version->dwMinorVersion = 0;
  version->dwBuildNumber = 1000;
  version->dwPlatformId = VER_PLATFORM_WIN32_NT;
  return TRUE;
}

inline HMODULE WINAPI LoadLibraryFake(LPCSTR name) {
  const ImageAnswers* a = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_scan->lock);
    if (g_scan->current_pid != 0) {
      Log(g_scan->current_pid, std::string("load ") + name);
      a = ScriptedFor(g_scan->current_pid);
    }
  }
  if (a != nullptr && !a->load && lstrcmpiA(name, "Kernel32.dll") == 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return g_scan->load_library(name);
}

inline FARPROC WINAPI GetProcAddressFake(HMODULE module, LPCSTR name) {
  const ImageAnswers* a = nullptr;
  if (HIWORD(reinterpret_cast<ULONG_PTR>(name)) != 0) {
    std::lock_guard<std::mutex> hold(g_scan->lock);
    if (g_scan->current_pid != 0) {
      Log(g_scan->current_pid,
          std::string("lookup ") + name +
              (module == GetModuleHandleA("kernel32.dll") ? "" : " (bad args)"));
      a = ScriptedFor(g_scan->current_pid);
    }
  }
  if (a != nullptr && std::strcmp(name, "QueryFullProcessImageNameA") == 0) {
    if (!a->lookup) {
      SetLastError(ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&FullNameFake));
  }
  return g_scan->get_proc_address(module, name);
}

struct FileNameRecord {
  ULONG length;
  WCHAR name[1];
};

inline LONG NTAPI QueryNameFake(HANDLE, PVOID, PVOID information, ULONG length, ULONG) {
  std::lock_guard<std::mutex> hold(g_scan->lock);
  if (g_scan->queried >= g_scan->names.size()) return static_cast<LONG>(0xC0000008);
  const std::wstring& name = g_scan->names[g_scan->queried++];
  const ULONG bytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
  if (length < sizeof(ULONG) + bytes) return static_cast<LONG>(0x80000005);
  auto* record = static_cast<FileNameRecord*>(information);
  record->length = bytes;
  std::memcpy(record->name, name.data(), bytes);
  return 0;
}

inline void* __cdecl CallocFake(size_t count, size_t size) {
  const size_t bytes = count * size;
  if (bytes == sizeof(USED_PROCESS) || bytes == sizeof(PATH_NODE)) {
    std::lock_guard<std::mutex> hold(g_scan->lock);
    if (++g_scan->allocations == g_scan->fail_at) return nullptr;
    ++(bytes == sizeof(USED_PROCESS) ? g_scan->records : g_scan->nodes);
  }
  return g_scan->calloc_fn(count, size);
}

// Patches the first of `names` (dll, function) that the DLL imports; the
// process-status functions come from kernel32 (K32...) or from psapi,
// depending on the toolchain.
template <typename Fn>
Fn PatchEither(std::vector<std::unique_ptr<ImportPatch>>* patches,
               std::initializer_list<std::pair<const char*, const char*>> names, Fn replacement) {
  for (const auto& name : names) {
    patches->emplace_back(
        new ImportPatch(name.first, name.second, reinterpret_cast<void*>(replacement), false));
    if (patches->back()->found()) return reinterpret_cast<Fn>(patches->back()->original());
    patches->pop_back();
  }
  ADD_FAILURE() << "the DLL imports none of the names for " << names.begin()->second;
  return nullptr;
}

}  // namespace scripted

// A scripted detection run. Tests skip when M: is not mapped.
class ScriptedScan {
 public:
  ScriptedScan() : dir_('M', "process-scan") {
    file_ = CreateFileA(dir_.MakeFile("held.txt").c_str(), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(g_scan, nullptr) << "one ScriptedScan at a time";
    g_scan = new ScanState();
    ledger_.reset(new ResourceLedger());
    script_.reset(new ProcAddressScript());
    snapshot_.reset(new SnapshotScript(script_.get(), [this](std::vector<HandleEntry>* entries) {
      entries->clear();
      for (const Filing& f : filings_) {
        HandleEntry e = own_entry_;
        e.process_id = f.pid;
        entries->push_back(e);
      }
    }));
    script_->Replace("ZwQueryInformationFile", reinterpret_cast<void*>(&scripted::QueryNameFake));
    using namespace scripted;
    ScanState* s = g_scan;
    s->open_process = Patch("kernel32.dll", "OpenProcess", &OpenProcessFake);
    s->close_handle = Patch("kernel32.dll", "CloseHandle", &CloseHandleFake);
    s->get_version = Patch("kernel32.dll", "GetVersionExA", &GetVersionFake);
    s->load_library = Patch("kernel32.dll", "LoadLibraryA", &LoadLibraryFake);
    s->get_proc_address = Patch("kernel32.dll", "GetProcAddress", &GetProcAddressFake);
    s->calloc_fn = Patch("msvcrt.dll", "calloc", &CallocFake);
    s->module_name = PatchEither(
        &patches_,
        {{"kernel32.dll", "K32GetModuleFileNameExA"}, {"psapi.dll", "GetModuleFileNameExA"}},
        &ModuleNameFake);
    s->image_file = PatchEither(&patches_,
                                {{"kernel32.dll", "K32GetProcessImageFileNameA"},
                                 {"psapi.dll", "GetProcessImageFileNameA"}},
                                &ImageFileFake);
  }
  ScriptedScan(const ScriptedScan&) = delete;
  ScriptedScan& operator=(const ScriptedScan&) = delete;
  ~ScriptedScan() {
    Corvane().FreeAllocBuff(&processes, &folders);
    while (!patches_.empty()) patches_.pop_back();
    snapshot_.reset();
    script_.reset();
    ledger_.reset();
    delete g_scan;
    g_scan = nullptr;
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }

  bool ready() const { return file_ != INVALID_HANDLE_VALUE && own_entry_.process_id != 0; }

  void Answer(DWORD pid, const ImageAnswers& answers) { g_scan->answers[pid] = answers; }
  // Refuses the n-th record or node allocation of the run (1-based).
  void FailAllocation(int n) { g_scan->fail_at = n; }

  // One run over `filings`; returns its result and keeps its last error.
  BOOL Run(const std::vector<Filing>& filings) {
    std::vector<HandleEntry> own = OwnEntries({file_});
    if (!own.empty()) own_entry_ = own.front();
    filings_ = filings;
    for (const Filing& f : filings) {
      g_scan->fake.insert(f.pid);
      const std::string relative = f.path.size() > 2 ? f.path.substr(2) : std::string();
      std::wstring wide(relative.size() + 1, L'\0');
      const int units =
          MultiByteToWideChar(CP_ACP, 0, relative.data(), static_cast<int>(relative.size()),
                              &wide[0], static_cast<int>(wide.size()));
      wide.resize(units > 0 ? units : 0);
      g_scan->names.push_back(wide);
    }
    std::memset(&processes, 0x5A, sizeof processes);
    std::memset(&folders, 0x5A, sizeof folders);
    g_scan->head = &processes;
    BOOL result = FALSE;
    try {
      result = Corvane().DetectFileUsed("M:\\", &processes, &folders);
      error = GetLastError();
    } catch (...) {
      ADD_FAILURE() << "an exception reached the host";
    }
    return result;
  }

  // The image-name calls made for `pid`, in order.
  std::vector<std::string> Log(DWORD pid) const { return g_scan->log[pid]; }
  size_t queried() const { return g_scan->queried; }
  int records() const { return g_scan->records; }
  int nodes() const { return g_scan->nodes; }
  const ResourceLedger& ledger() const { return *ledger_; }

  USED_PROCESS processes = {};
  PATH_NODE folders = {};
  DWORD error = 0;

 private:
  template <typename Fn>
  Fn Patch(const char* dll, const char* function, Fn replacement) {
    patches_.emplace_back(new ImportPatch(dll, function, reinterpret_cast<void*>(replacement)));
    return reinterpret_cast<Fn>(patches_.back()->original());
  }

  ScratchDir dir_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  HandleEntry own_entry_ = {};
  std::vector<Filing> filings_;
  std::unique_ptr<ResourceLedger> ledger_;
  std::unique_ptr<ProcAddressScript> script_;
  std::unique_ptr<SnapshotScript> snapshot_;
  std::vector<std::unique_ptr<ImportPatch>> patches_;
};

// The process list as text: "pid name [path | path]; ..." ("(empty)" for
// an empty head).
inline std::string Describe(const USED_PROCESS& head) { return DescribeProcesses(head); }

inline std::string Describe(const std::vector<Expected>& list) {
  if (list.empty()) return "(empty)";
  std::string text;
  for (const Expected& e : list) {
    if (!text.empty()) text += "; ";
    text += std::to_string(e.pid) + " '" + e.image + "' [";
    for (size_t i = 0; i < e.paths.size(); ++i) text += (i != 0 ? " | " : "") + e.paths[i];
    text += "]";
  }
  return text;
}

}  // namespace corvane_test

#endif  // CORVANE_TESTS_PROCESS_SCRIPTED_SCAN_H_
