// Scripting what Corvane.dll finds through GetProcAddress: the native
// services it looks up at run time (ZwQuerySystemInformation,
// ZwQueryInformationFile) and QueryFullProcessImageNameA.
//
// While a ProcAddressScript lives, the DLL's GetProcAddress answers a
// replaced name with the test's function, a refused name with null
// (ERROR_PROC_NOT_FOUND), and every other name as the system does. Lookups
// are counted by name. One script at a time (a second reports a support
// failure).
#ifndef CORVANE_TESTS_SUPPORT_PROC_ADDRESS_SCRIPT_H_
#define CORVANE_TESTS_SUPPORT_PROC_ADDRESS_SCRIPT_H_

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/nt_api.h"
#include "tests/support/import_patch.h"

namespace corvane_test {

using ZwQuerySystemInformationFn = corvane::NtQuerySystemInformationFn;
using ZwQueryInformationFileFn = corvane::NtQueryInformationFileFn;

class ProcAddressScript {
 public:
  ProcAddressScript();
  ProcAddressScript(const ProcAddressScript&) = delete;
  ProcAddressScript& operator=(const ProcAddressScript&) = delete;
  ~ProcAddressScript();

  void Replace(const char* name, void* function);
  // Typed forms for the native services: a replacement of another type (an
  // NTAPI left out, a parameter missing) does not compile.
  void ReplaceQuerySystemInformation(ZwQuerySystemInformationFn function);
  void ReplaceQueryInformationFile(ZwQueryInformationFileFn function);
  void Refuse(const char* name);
  // Lets the system answer `name` again.
  void Restore(const char* name);
  int lookups(const char* name) const;

  // The system's own entry points, for fakes that pass calls on.
  static ZwQuerySystemInformationFn RealQuerySystemInformation();
  static ZwQueryInformationFileFn RealQueryInformationFile();

 private:
  std::unique_ptr<ImportPatch> patch_;
};

// One entry of a class-16 snapshot (the layout the system fills; the
// snapshot's count before the entries is a ULONG_PTR).
struct HandleEntry {
  ULONG processId;
  UCHAR objectType;
  UCHAR flags;
  USHORT handle;
  PVOID object;
  ACCESS_MASK access;
};
#if defined(_WIN64)
static_assert(sizeof(HandleEntry) == 24, "class-16 entry");
#else
static_assert(sizeof(HandleEntry) == 16, "class-16 entry");
#endif

// Rewrites the handle snapshots that the DLL's scan takes. The DLL's requests
// for class 64 are refused as unknown (STATUS_INVALID_INFO_CLASS), so it
// falls back to class 16, whose 16-byte entries `edit` sees. The snapshot that
// learns the file type number (taken while the DLL's handle to the null
// device is open) stays the system's own; every other one is the system's,
// passed through `edit`. An edited list that does not fit the DLL's block is
// answered with STATUS_INFO_LENGTH_MISMATCH, so the block grows as usual.
// `script` must outlive it; the system answers again once it goes. One at a
// time.
class SnapshotScript {
 public:
  using Edit = std::function<void(std::vector<HandleEntry>* entries)>;
  explicit SnapshotScript(ProcAddressScript* script, Edit edit);
  SnapshotScript(const SnapshotScript&) = delete;
  SnapshotScript& operator=(const SnapshotScript&) = delete;
  ~SnapshotScript();

  // Number of scan snapshots served.
  int scans() const;
  // The file type number seen in the DLL's own null-device entry (0 before).
  UCHAR fileType() const;

 private:
  std::vector<std::unique_ptr<ImportPatch>> patches_;
  ProcAddressScript* script_ = nullptr;
};

// The entries of this process for the given handles, as a real snapshot
// lists them (empty when a handle is not in it).
std::vector<HandleEntry> OwnEntries(const std::vector<HANDLE>& handles);

// A real class-16 snapshot of the whole system.
std::vector<HandleEntry> RealSnapshot();

// A scripted answer of a native name query (ObjectNameInformation, and the
// like): `name` as a UNICODE_STRING followed by its text, into `info` of
// `length` bytes. STATUS_BUFFER_OVERFLOW when it does not fit; `*returned`
// (may be null) gets the bytes needed either way.
LONG AnswerUnicodeString(const std::wstring& name, PVOID info, SIZE_T length, SIZE_T* returned);

}  // namespace corvane_test

#endif  // CORVANE_TESTS_SUPPORT_PROC_ADDRESS_SCRIPT_H_
