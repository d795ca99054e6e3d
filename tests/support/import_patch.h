// Interposing on Corvane.dll's imports.
//
// An ImportPatch replaces every slot of the DLL's import address table that
// imports `function` from `dll` (names compared as the import table spells
// them, the DLL name without regard to case) with `replacement`, and puts the
// original back when it goes. Matching by name rather than by address also
// catches imports that the loader bound to a forwarder's target
// (kernel32!HeapAlloc is ntdll!RtlAllocateHeap).
//
// Patches stack: a later patch of the same import sees the earlier patch's
// replacement as its original(). A replacement that passes a call on calls
// original(), so every patch below it sees the call too. Destroy patches in
// the reverse order of their creation (scopes do that).
#ifndef CORVANE_TESTS_SUPPORT_IMPORT_PATCH_H_
#define CORVANE_TESTS_SUPPORT_IMPORT_PATCH_H_

#include <windows.h>

#include <string>
#include <vector>

namespace corvane_test {

// How the support pieces that need no GoogleTest report a broken set-up (a
// required import that the module lacks). The tests' main fails the current
// test with ADD_FAILURE; by default (benchmarks) the message goes to stderr
// and the process ends.
using SupportFailureHandler = void (*)(const std::string& what);
void SetSupportFailureHandler(SupportFailureHandler handler);
void ReportSupportFailure(const std::string& what);

class ImportPatch {
 public:
  // Patches Corvane.dll. When it imports no such function, a required patch
  // reports a support failure (see above) and an optional one does nothing.
  ImportPatch(const char* dll, const char* function, void* replacement, bool required = true);
  ImportPatch(HMODULE module, const char* dll, const char* function, void* replacement,
              bool required = true);
  ImportPatch(const ImportPatch&) = delete;
  ImportPatch& operator=(const ImportPatch&) = delete;
  ~ImportPatch();

  void* original() const { return original_; }
  bool found() const { return !slots_.empty(); }

 private:
  std::vector<void**> slots_;
  void* original_ = nullptr;
};

// Typed form: Interpose<decltype(&::HeapAlloc)> p("kernel32.dll", "HeapAlloc", &MyHeapAlloc);
template <typename Fn>
class Interpose {
 public:
  Interpose(const char* dll, const char* function, Fn replacement)
      : patch_(dll, function, reinterpret_cast<void*>(replacement)) {}
  Fn original() const { return reinterpret_cast<Fn>(patch_.original()); }

 private:
  ImportPatch patch_;
};

// The slots of `module`'s import table that import `function` from `dll`.
std::vector<void**> FindImportSlots(HMODULE module, const char* dll, const char* function);

// The names of the DLLs that `module` imports from.
std::vector<std::string> ImportedDlls(HMODULE module);

}  // namespace corvane_test

#endif  // CORVANE_TESTS_SUPPORT_IMPORT_PATCH_H_
