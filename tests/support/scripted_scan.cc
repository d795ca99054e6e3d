/*
 * Runs DetectFileUsed against a made-up system: a scripted handle list, scripted file names and
 * scripted answers about the processes' images. Run turns the filings into fake process ids and
 * names, then makes the call, and the replaced imports answer from g_scan while logging each
 * process's queries in order. Process ids that are neither fake nor scripted go through to the
 * real functions. Answers and a refused allocation have to be set before Run, and the log and
 * counters are read after it, since those accessors do not take the lock.
 */
#include "tests/support/scripted_scan.h"

#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"

namespace corvane_test {
namespace {

constexpr DWORD kModuleAccess = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;  // 0x410
constexpr DWORD kQueryAccess = PROCESS_QUERY_INFORMATION;                     // 0x400

// Run fills `fake` and `names`, Answer fills `answers`, and the replaced functions keep the log,
// the open name handles and the counters. `currentPid` ties calls that carry no process handle,
// such as GetVersionExA, to the process being examined.
struct ScanState {
  std::mutex lock;
  std::set<DWORD> fake;
  std::map<DWORD, ImageAnswers> answers;
  std::map<DWORD, std::vector<std::string>> log;          // image-name calls per pid
  std::map<HANDLE, std::pair<DWORD, DWORD>> nameHandles;  // handle -> pid, access
  const USED_PROCESS* head = nullptr;                     // the run's process list
  HANDLE current = nullptr;                               // the name handle open now
  DWORD currentPid = 0;
  std::vector<std::wstring> names;  // relative names, one per examined handle
  size_t queried = 0;
  int allocations = 0;  // record and node allocations asked for
  int records = 0;
  int nodes = 0;
  int failAt = 0;  // the allocation to refuse (1-based); 0: none

  decltype(&OpenProcess) openProcess = nullptr;
  decltype(&CloseHandle) closeHandle = nullptr;
  decltype(&GetVersionExA) getVersion = nullptr;
  decltype(&LoadLibraryA) loadLibrary = nullptr;
  decltype(&GetProcAddress) getProcAddress = nullptr;
  DWORD(WINAPI* moduleName)(HANDLE, HMODULE, LPSTR, DWORD) = nullptr;
  DWORD(WINAPI* imageFile)(HANDLE, LPSTR, DWORD) = nullptr;
  void*(__cdecl* callocFn)(size_t, size_t) = nullptr;
};

ScanState* g_scan = nullptr;

namespace scripted {

void Log(DWORD pid, const std::string& text) { g_scan->log[pid].push_back(text); }

// The scripted answers for the process behind a name handle, or null when
// the system answers.
const ImageAnswers* ScriptedFor(DWORD pid) {
  auto it = g_scan->answers.find(pid);
  if (it == g_scan->answers.end()) {
    static const ImageAnswers kNone;  // every query fails
    return g_scan->fake.count(pid) != 0 ? &kNone : nullptr;
  }
  // An entry marked `real` yields null even for a fake process id, so the system is then asked
  // about that id itself.
  return it->second.real ? nullptr : &it->second;
}

std::string Hex(DWORD access) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%03lx", static_cast<unsigned long>(access));
  return text;
}

// Logs `what` for the process behind `handle`; " (bad args)" is appended when
// the handle is not the name handle open now or `argsOk` is false.
DWORD LogQuery(HANDLE handle, const char* what, bool argsOk) {
  auto it = g_scan->nameHandles.find(handle);
  const DWORD pid = it == g_scan->nameHandles.end() ? 0 : it->second.first;
  Log(pid, std::string(what) + (argsOk && handle == g_scan->current ? "" : " (bad args)"));
  return pid;
}

DWORD Answer(const char* path, LPSTR buffer, DWORD size) {
  if (path == nullptr) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  const size_t length = std::strlen(path);
  // A path that does not fit is cut to leave room for the terminator: with size 5, "abcdef"
  // becomes "abcd" and 4 is returned. `size` must be at least 1.
  const size_t copied = length < size ? length : size - 1;
  std::memcpy(buffer, path, copied);
  buffer[copied] = '\0';
  return static_cast<DWORD>(copied);
}

// Whether the list holds a record of `pid` (when the name is asked, the
// record is already linked and carries its id).
bool Linked(DWORD pid) {
  int n = 0;
  // The limit of 1000 records ends the walk if the list loops back on itself.
  for (const USED_PROCESS* p = g_scan->head; p != nullptr && n < 1000; p = p->pNext, ++n) {
    if (p->dwProcessId == pid) return true;
  }
  return false;
}

HANDLE WINAPI OpenProcessFake(DWORD access, BOOL inherit, DWORD pid) {
  std::lock_guard<std::mutex> hold(g_scan->lock);
  const bool fake = g_scan->fake.count(pid) != 0;
  // Opens with other access rights are not name queries and go unlogged. A fake id need not name a
  // running process, so this process is opened in its place and the caller gets a real handle.
  if (access != kModuleAccess && access != kQueryAccess) {
    return g_scan->openProcess(access, inherit, fake ? GetCurrentProcessId() : pid);
  }
  const ImageAnswers* a = ScriptedFor(pid);
  HANDLE handle = nullptr;
  if (a == nullptr) {
    handle = g_scan->openProcess(access, inherit, pid);
  } else if (access == kModuleAccess ? a->openModule : a->openQuery) {
    handle = g_scan->openProcess(access, inherit, GetCurrentProcessId());
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
  }
  if (!fake) return handle;
  Log(pid, "open " + Hex(access) + (handle == nullptr ? " refused" : "") +
               (g_scan->current != nullptr ? " (another still open)" : "") +
               (inherit ? " (inheritable)" : "") + (Linked(pid) ? "" : " (record not linked)"));
  if (handle != nullptr) {
    g_scan->nameHandles[handle] = {pid, access};
    g_scan->current = handle;
    g_scan->currentPid = pid;
  }
  return handle;
}

BOOL WINAPI CloseHandleFake(HANDLE handle) {
  {
    std::lock_guard<std::mutex> hold(g_scan->lock);
    auto it = g_scan->nameHandles.find(handle);
    if (it != g_scan->nameHandles.end()) {
      Log(it->second.first, "close " + Hex(it->second.second));
      // Forgotten before the real close, since the system may give the same value to a new handle
      // right after it.
      g_scan->nameHandles.erase(it);
      if (g_scan->current == handle) {
        g_scan->current = nullptr;
        g_scan->currentPid = 0;
      }
    }
  }
  return g_scan->closeHandle(handle);
}

DWORD WINAPI ModuleNameFake(HANDLE process, HMODULE module, LPSTR buffer, DWORD size) {
  std::lock_guard<std::mutex> hold(g_scan->lock);
  const DWORD pid = LogQuery(process, "module", module == nullptr && size == MAX_PATH);
  const ImageAnswers* a = ScriptedFor(pid);
  if (a == nullptr) return g_scan->moduleName(process, module, buffer, size);
  return Answer(a->module, buffer, size);
}

DWORD WINAPI ImageFileFake(HANDLE process, LPSTR buffer, DWORD size) {
  std::lock_guard<std::mutex> hold(g_scan->lock);
  const DWORD pid = LogQuery(process, "image", size == MAX_PATH);
  const ImageAnswers* a = ScriptedFor(pid);
  if (a == nullptr) return g_scan->imageFile(process, buffer, size);
  return Answer(a->image, buffer, size);
}

// Reached only through the pointer that GetProcAddressFake returns. `*size` is the capacity on
// entry and the length without the terminator on success, and it is left as it was on failure.
// Without a script the call fails instead of asking the system.
BOOL WINAPI FullNameFake(HANDLE process, DWORD flags, LPSTR buffer, PDWORD size) {
  std::lock_guard<std::mutex> hold(g_scan->lock);
  const DWORD pid = LogQuery(process, "full", flags == 0 && size != nullptr && *size == MAX_PATH);
  const ImageAnswers* a = ScriptedFor(pid);
  if (a == nullptr || size == nullptr) return FALSE;
  const DWORD stored = Answer(a->full, buffer, *size);
  if (stored == 0) return FALSE;
  *size = stored;
  return TRUE;
}

BOOL WINAPI GetVersionFake(LPOSVERSIONINFOA version) {
  std::lock_guard<std::mutex> hold(g_scan->lock);
  // The call carries no process handle, so it is put down to the process whose name handle is
  // open. With none open the id is 0 and nothing is logged.
  const DWORD pid = g_scan->currentPid;
  const ImageAnswers* a = ScriptedFor(pid);
  if (pid != 0) {
    Log(pid,
        version->dwOSVersionInfoSize == sizeof(OSVERSIONINFOA) ? "version" : "version (bad args)");
  }
  if (a == nullptr) return g_scan->getVersion(version);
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

HMODULE WINAPI LoadLibraryFake(LPCSTR name) {
  const ImageAnswers* a = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_scan->lock);
    if (g_scan->currentPid != 0) {
      Log(g_scan->currentPid, std::string("load ") + name);
      a = ScriptedFor(g_scan->currentPid);
    }
  }
  // `a` is used after the lock is released: std::map entries stay where they are, and none is
  // erased during the run.
  if (a != nullptr && !a->load && lstrcmpiA(name, "Kernel32.dll") == 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return g_scan->loadLibrary(name);
}

FARPROC WINAPI GetProcAddressFake(HMODULE module, LPCSTR name) {
  const ImageAnswers* a = nullptr;
  // A name with a zero upper word is an ordinal, not a string. `a` then stays null, which also
  // keeps strcmp from reading it.
  if (HIWORD(reinterpret_cast<ULONG_PTR>(name)) != 0) {
    std::lock_guard<std::mutex> hold(g_scan->lock);
    if (g_scan->currentPid != 0) {
      Log(g_scan->currentPid,
          std::string("lookup ") + name +
              (module == GetModuleHandleA("kernel32.dll") ? "" : " (bad args)"));
      a = ScriptedFor(g_scan->currentPid);
    }
  }
  if (a != nullptr && std::strcmp(name, "QueryFullProcessImageNameA") == 0) {
    if (!a->lookup) {
      SetLastError(ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&FullNameFake));
  }
  return g_scan->getProcAddress(module, name);
}

struct FileNameRecord {
  ULONG length;
  WCHAR name[1];
};

// Names are handed out by order of call, whatever handle is passed: the third query gets the third
// name that Run stored. They match the handles because the snapshot lists the filings in that same
// order.
LONG NTAPI QueryNameFake(HANDLE, PVOID, PVOID information, ULONG length, ULONG) {
  std::lock_guard<std::mutex> hold(g_scan->lock);
  if (g_scan->queried >= g_scan->names.size()) return static_cast<LONG>(0xC0000008);
  const std::wstring& name = g_scan->names[g_scan->queried++];
  const ULONG bytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
  // The stored length is in bytes, and the name follows it without a terminator: 10 characters
  // need 4 + 20 = 24 bytes. sizeof(FileNameRecord) would not do here, as it includes the
  // one-element array and padding.
  if (length < sizeof(ULONG) + bytes) return static_cast<LONG>(0x80000005);
  auto* record = static_cast<FileNameRecord*>(information);
  record->length = bytes;
  std::memcpy(record->name, name.data(), bytes);
  return 0;
}

void* __cdecl CallocFake(size_t count, size_t size) {
  const size_t bytes = count * size;
  if (bytes == sizeof(USED_PROCESS) || bytes == sizeof(PATH_NODE)) {
    std::lock_guard<std::mutex> hold(g_scan->lock);
    // Records and nodes are recognised by size alone and share one counter. With failAt at 3, the
    // first two requests are passed on, the third returns null and the fourth is passed on again.
    // A failAt of 0 never matches, as the counter is raised before the comparison.
    if (++g_scan->allocations == g_scan->failAt) return nullptr;
    ++(bytes == sizeof(USED_PROCESS) ? g_scan->records : g_scan->nodes);
  }
  return g_scan->callocFn(count, size);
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

}  // namespace

ScriptedScan::ScriptedScan() : dir_('M', "process-scan") {
  file_ = CreateFileA(dir_.MakeFile("held.txt").c_str(), GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(g_scan, nullptr) << "one ScriptedScan at a time";
  g_scan = new ScanState();
  // Installed before the fakes, so that the originals they call are the ledger's functions. An
  // allocation refused by CallocFake thus never reaches the ledger.
  ledger_.reset(new ResourceLedger());
  script_.reset(new ProcAddressScript());
  // The callback replaces the whole list with one entry per filing, each a copy of the entry for
  // the held file with another process id. It reads filings_ and ownEntry_ when the snapshot is
  // asked for, so Run sets both before its call.
  snapshot_.reset(new SnapshotScript(script_.get(), [this](std::vector<HandleEntry>* entries) {
    entries->clear();
    for (const Filing& f : filings_) {
      HandleEntry e = ownEntry_;
      e.processId = f.pid;
      entries->push_back(e);
    }
  }));
  script_->ReplaceQueryInformationFile(&scripted::QueryNameFake);
  using namespace scripted;
  ScanState* s = g_scan;
  s->openProcess = Patch("kernel32.dll", "OpenProcess", &OpenProcessFake);
  s->closeHandle = Patch("kernel32.dll", "CloseHandle", &CloseHandleFake);
  s->getVersion = Patch("kernel32.dll", "GetVersionExA", &GetVersionFake);
  s->loadLibrary = Patch("kernel32.dll", "LoadLibraryA", &LoadLibraryFake);
  s->getProcAddress = Patch("kernel32.dll", "GetProcAddress", &GetProcAddressFake);
  s->callocFn = Patch("msvcrt.dll", "calloc", &CallocFake);
  s->moduleName = PatchEither(
      &patches_,
      {{"kernel32.dll", "K32GetModuleFileNameExA"}, {"psapi.dll", "GetModuleFileNameExA"}},
      &ModuleNameFake);
  s->imageFile = PatchEither(
      &patches_,
      {{"kernel32.dll", "K32GetProcessImageFileNameA"}, {"psapi.dll", "GetProcessImageFileNameA"}},
      &ImageFileFake);
}
ScriptedScan::~ScriptedScan() {
  // The results are freed while the patches and the ledger are still in place, then the set-up is
  // undone in reverse order. g_scan goes only after the patches that use it.
  Corvane().FreeAllocBuff(&processes, &folders);
  while (!patches_.empty()) patches_.pop_back();
  snapshot_.reset();
  script_.reset();
  ledger_.reset();
  delete g_scan;
  g_scan = nullptr;
  // Closed before the member dir_ is destroyed, because the file was opened without
  // FILE_SHARE_DELETE and an open handle would keep RemoveTree from deleting it.
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
}

void ScriptedScan::Answer(DWORD pid, const ImageAnswers& answers) {
  g_scan->answers[pid] = answers;
}
void ScriptedScan::FailAllocation(int n) { g_scan->failAt = n; }
std::vector<std::string> ScriptedScan::Log(DWORD pid) const { return g_scan->log[pid]; }
size_t ScriptedScan::queried() const { return g_scan->queried; }
int ScriptedScan::records() const { return g_scan->records; }
int ScriptedScan::nodes() const { return g_scan->nodes; }

BOOL ScriptedScan::Run(const std::vector<Filing>& filings) {
  std::vector<HandleEntry> own = OwnEntries({file_});
  if (!own.empty()) ownEntry_ = own.front();
  filings_ = filings;
  for (const Filing& f : filings) {
    g_scan->fake.insert(f.pid);
    // Drops the drive letter and colon, so M:\a.txt becomes \a.txt.
    const std::string relative = f.path.size() > 2 ? f.path.substr(2) : std::string();
    // The extra element keeps the buffer non-empty for an empty path, for which the conversion
    // returns 0 and the name ends up empty.
    std::wstring wide(relative.size() + 1, L'\0');
    const int units =
        MultiByteToWideChar(CP_ACP, 0, relative.data(), static_cast<int>(relative.size()), &wide[0],
                            static_cast<int>(wide.size()));
    wide.resize(units > 0 ? units : 0);
    g_scan->names.push_back(wide);
  }
  // Non-zero filler makes a field that the call does not set stand out instead of passing for
  // null.
  std::memset(&processes, 0x5A, sizeof processes);
  std::memset(&folders, 0x5A, sizeof folders);
  // Linked walks this list while the call is running, so the head has to be known beforehand.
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

template <typename Fn>
Fn ScriptedScan::Patch(const char* dll, const char* function, Fn replacement) {
  patches_.emplace_back(new ImportPatch(dll, function, reinterpret_cast<void*>(replacement)));
  return reinterpret_cast<Fn>(patches_.back()->original());
}

// One process with two paths comes out as 12 'a.exe' [M:\a | M:\b], and processes are separated by
// semicolons.
std::string Describe(const std::vector<Expected>& list) {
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
