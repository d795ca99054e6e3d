/*
 * Answers the DLL's lookups and handle snapshots through import patches whose functions read two
 * global states, one per script class. A lookup of ZwQuerySystemInformation yields
 * EditedQuerySystemInformation, which calls the real service, then either learns the file type
 * from the result or passes the entries to the edit. Each state is created before its patches go
 * in and deleted after they come out, because the patched functions depend on it. RealSnapshot and
 * OwnEntries read the unedited table, to supply entries for such edits.
 */
#include "tests/support/proc_address_script.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace corvane_test {
namespace {

struct ScriptState {
  // Guards both maps, so lookups and a test's changes may come from different threads.
  std::mutex lock;
  std::map<std::string, void*> replaced;  // null: refused
  std::map<std::string, int> lookups;
};
ScriptState* g_script = nullptr;

FARPROC WINAPI ScriptedGetProcAddress(HMODULE module, LPCSTR name) {
  // A name whose high word is zero is an ordinal, not a string, and cannot be used as a key. It is
  // passed on uncounted.
  if (g_script != nullptr && HIWORD(reinterpret_cast<ULONG_PTR>(name)) != 0) {
    std::lock_guard<std::mutex> hold(g_script->lock);
    ++g_script->lookups[name];
    auto it = g_script->replaced.find(name);
    if (it != g_script->replaced.end()) {
      if (it->second == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
      return reinterpret_cast<FARPROC>(it->second);
    }
  }
  // This call uses the test program's own import, which the patch on the DLL leaves alone, so it
  // does not come back here.
  return GetProcAddress(module, name);
}

constexpr ULONG kExtendedHandleClass = 64;
constexpr LONG kStatusInvalidInfoClass = static_cast<LONG>(0xC0000003);

struct SnapshotState {
  SnapshotScript::Edit edit;
  HANDLE nul = INVALID_HANDLE_VALUE;
  int scans = 0;
  UCHAR fileType = 0;
  decltype(&CreateFileA) createFile = nullptr;
  decltype(&CloseHandle) closeHandle = nullptr;
};
SnapshotState* g_snapshot = nullptr;

HANDLE WINAPI SnapshotCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                                  DWORD disposition, DWORD flags, HANDLE tmpl) {
  HANDLE h = g_snapshot->createFile(name, access, share, sa, disposition, flags, tmpl);
  // A failed open stores INVALID_HANDLE_VALUE, which also means that no null device is open.
  if (name != nullptr && lstrcmpiA(name, "NUL") == 0) g_snapshot->nul = h;
  return h;
}

BOOL WINAPI SnapshotCloseHandle(HANDLE h) {
  // Forgotten before the close, since the system may give the same value to a new handle right
  // after it.
  if (h == g_snapshot->nul) g_snapshot->nul = INVALID_HANDLE_VALUE;
  return g_snapshot->closeHandle(h);
}

LONG NTAPI EditedQuerySystemInformation(ULONG cls, PVOID info, ULONG length, PULONG returned) {
  if (cls == kExtendedHandleClass) return kStatusInvalidInfoClass;
  const LONG status = ProcAddressScript::RealQuerySystemInformation()(cls, info, length, returned);
  // A failed call leaves no complete list to edit, so its status goes back unchanged.
  if (status < 0 || cls != 16) return status;
  ULONG_PTR* count = static_cast<ULONG_PTR*>(info);
  HandleEntry* entries = reinterpret_cast<HandleEntry*>(count + 1);
  if (g_snapshot->nul != INVALID_HANDLE_VALUE) {
    // The entries hold handles in 16 bits, so the real handle is cut to the same width before the
    // comparison.
    const USHORT value = static_cast<USHORT>(reinterpret_cast<ULONG_PTR>(g_snapshot->nul));
    for (ULONG i = 0; i < *count; ++i) {
      if (entries[i].handle == value && entries[i].processId == GetCurrentProcessId()) {
        g_snapshot->fileType = entries[i].objectType;
      }
    }
    return status;
  }
  // The edit works on a copy, so the list may grow beyond the caller's block. Both the edit and
  // the count come before the size check, and happen again when the caller retries with a larger
  // block.
  std::vector<HandleEntry> list(entries, entries + *count);
  g_snapshot->edit(&list);
  ++g_snapshot->scans;
  // With 24-byte entries and an 8-byte count, three entries need 80 bytes; a block of 79 is
  // refused.
  if (sizeof(ULONG_PTR) + list.size() * sizeof(HandleEntry) > length) {
    return static_cast<LONG>(0xC0000004);
  }
  // Clears the whole block, so no entry of the system's list remains behind a shorter edited one.
  std::memset(info, 0, length);
  *count = list.size();
  if (!list.empty()) std::memcpy(entries, list.data(), list.size() * sizeof(HandleEntry));
  return status;
}

}  // namespace

ProcAddressScript::ProcAddressScript() {
  if (g_script != nullptr) ReportSupportFailure("one ProcAddressScript at a time");
  g_script = new ScriptState();
  patch_.reset(new ImportPatch("kernel32.dll", "GetProcAddress",
                               reinterpret_cast<void*>(&ScriptedGetProcAddress)));
}

ProcAddressScript::~ProcAddressScript() {
  // The patch comes out first, so that new lookups reach the system before the state is deleted.
  patch_.reset();
  delete g_script;
  g_script = nullptr;
}

void ProcAddressScript::Replace(const char* name, void* function) {
  std::lock_guard<std::mutex> hold(g_script->lock);
  // A null function is stored as a refusal; only Restore, which erases the entry, hands the name
  // back to the system.
  g_script->replaced[name] = function;
}

void ProcAddressScript::ReplaceQuerySystemInformation(ZwQuerySystemInformationFn function) {
  Replace("ZwQuerySystemInformation", reinterpret_cast<void*>(function));
}

void ProcAddressScript::ReplaceQueryInformationFile(ZwQueryInformationFileFn function) {
  Replace("ZwQueryInformationFile", reinterpret_cast<void*>(function));
}

void ProcAddressScript::Refuse(const char* name) { Replace(name, nullptr); }

void ProcAddressScript::Restore(const char* name) {
  std::lock_guard<std::mutex> hold(g_script->lock);
  g_script->replaced.erase(name);
}

int ProcAddressScript::lookups(const char* name) const {
  std::lock_guard<std::mutex> hold(g_script->lock);
  auto it = g_script->lookups.find(name);
  return it == g_script->lookups.end() ? 0 : it->second;
}

// Looked up through the test program's own import, so a replacement that calls the result reaches
// the system and not itself.
ZwQuerySystemInformationFn ProcAddressScript::RealQuerySystemInformation() {
  return reinterpret_cast<ZwQuerySystemInformationFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "ZwQuerySystemInformation")));
}

ZwQueryInformationFileFn ProcAddressScript::RealQueryInformationFile() {
  return reinterpret_cast<ZwQueryInformationFileFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "ZwQueryInformationFile")));
}

SnapshotScript::SnapshotScript(ProcAddressScript* script, Edit edit) {
  if (g_snapshot != nullptr) ReportSupportFailure("one SnapshotScript at a time");
  g_snapshot = new SnapshotState();
  g_snapshot->edit = std::move(edit);
  patches_.emplace_back(new ImportPatch("kernel32.dll", "CreateFileA",
                                        reinterpret_cast<void*>(&SnapshotCreateFileA)));
  g_snapshot->createFile = reinterpret_cast<decltype(&CreateFileA)>(patches_.back()->original());
  patches_.emplace_back(new ImportPatch("kernel32.dll", "CloseHandle",
                                        reinterpret_cast<void*>(&SnapshotCloseHandle)));
  g_snapshot->closeHandle = reinterpret_cast<decltype(&CloseHandle)>(patches_.back()->original());
  // Goes in last, once both patches that track the null device are in place.
  script->ReplaceQuerySystemInformation(&EditedQuerySystemInformation);
  script_ = script;
}

SnapshotScript::~SnapshotScript() {
  // Undone in reverse order, with the state deleted last: the patched functions use g_snapshot
  // without a null check.
  script_->Restore("ZwQuerySystemInformation");
  while (!patches_.empty()) patches_.pop_back();
  delete g_snapshot;
  g_snapshot = nullptr;
}

int SnapshotScript::scans() const { return g_snapshot->scans; }
UCHAR SnapshotScript::fileType() const { return g_snapshot->fileType; }

// The text lies in the caller's block right behind the structure, and `buffer` points to it, so
// the answer lasts as long as the block. "abc" needs the structure plus 8 bytes and gives a length
// of 6 and a maximumLength of 8. The byte counts are USHORTs, so a name may have at most 32,766
// characters.
LONG AnswerUnicodeString(const std::wstring& name, PVOID info, SIZE_T length, SIZE_T* returned) {
  using corvane::NtUnicodeString;
  const SIZE_T needed = sizeof(NtUnicodeString) + (name.size() + 1) * sizeof(wchar_t);
  if (returned != nullptr) *returned = needed;
  if (length < needed) return static_cast<LONG>(0x80000005);  // STATUS_BUFFER_OVERFLOW
  NtUnicodeString* out = static_cast<NtUnicodeString*>(info);
  out->buffer = reinterpret_cast<PWSTR>(out + 1);
  out->length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  out->maximumLength = static_cast<USHORT>(out->length + sizeof(wchar_t));
  std::copy(name.begin(), name.end(), out->buffer);
  out->buffer[name.size()] = L'\0';
  return 0;
}

std::vector<HandleEntry> RealSnapshot() {
  std::vector<BYTE> buffer(1 << 16);
  for (;;) {
    const LONG status = ProcAddressScript::RealQuerySystemInformation()(
        16, buffer.data(), static_cast<ULONG>(buffer.size()), nullptr);
    // The needed size is not known beforehand, so the buffer doubles from 65,536 bytes until the
    // list fits. Any other failure gives an empty list.
    if (status == static_cast<LONG>(0xC0000004)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (status < 0) return {};
    break;
  }
  const ULONG_PTR count = *reinterpret_cast<ULONG_PTR*>(buffer.data());
  const HandleEntry* entries =
      reinterpret_cast<const HandleEntry*>(buffer.data() + sizeof(ULONG_PTR));
  return std::vector<HandleEntry>(entries, entries + count);
}

std::vector<HandleEntry> OwnEntries(const std::vector<HANDLE>& handles) {
  std::vector<HandleEntry> own;
  for (const HandleEntry& e : RealSnapshot()) {
    if (e.processId != GetCurrentProcessId()) continue;
    for (HANDLE h : handles) {
      // The result follows the snapshot's order, not that of `handles`, and a handle given twice
      // adds its entry twice.
      if (e.handle == static_cast<USHORT>(reinterpret_cast<ULONG_PTR>(h))) own.push_back(e);
    }
  }
  return own;
}

}  // namespace corvane_test
