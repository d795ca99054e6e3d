/*
 * Finds the import slots of a loaded module by walking its headers in memory, and swaps the
 * pointers in them. An ImportPatch collects its slots through FindImportSlots, keeps the value of
 * the first one and writes the replacement to each; its destructor writes the kept value back to
 * the same slots. A set-up failure goes to one process-wide handler, which aborts until
 * SetSupportFailureHandler installs another.
 */
#include "tests/support/import_patch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/corvane_module.h"

namespace corvane_test {
namespace {

const IMAGE_IMPORT_DESCRIPTOR* FirstImport(HMODULE module) {
  const BYTE* base = reinterpret_cast<const BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  // Null for a module without an import directory; the loops over the descriptors test for it
  // before they read one.
  if (dir.VirtualAddress == 0) return nullptr;
  return reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
}

// The import table's page may be read-only, so it is opened for the write and then given its
// former protection back. The pointer is exchanged atomically: a thread calling through the slot
// meanwhile gets either the old function or the new one.
void WriteSlot(void** slot, void* value) {
  DWORD old = 0;
  VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &old);
  InterlockedExchangePointer(slot, value);
  VirtualProtect(slot, sizeof(void*), old, &old);
  FlushInstructionCache(GetCurrentProcess(), slot, sizeof(void*));
}

}  // namespace

std::vector<void**> FindImportSlots(HMODULE module, const char* dll, const char* function) {
  std::vector<void**> slots;
  BYTE* base = reinterpret_cast<BYTE*>(module);
  for (const IMAGE_IMPORT_DESCRIPTOR* d = FirstImport(module); d != nullptr && d->Name != 0; ++d) {
    if (lstrcmpiA(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
    const DWORD namesRva = d->OriginalFirstThunk != 0 ? d->OriginalFirstThunk : d->FirstThunk;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + namesRva);
    auto* bound = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    // The two tables run in step: entry 5 of `names` names the function whose address is in entry
    // 5 of `bound`. The match is made on the first, and the slot returned is in the second.
    for (; names->u1.AddressOfData != 0; ++names, ++bound) {
      // An import by ordinal has no name; its value is a number, not an offset to follow.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* byName =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0) {
        slots.push_back(reinterpret_cast<void**>(&bound->u1.Function));
      }
    }
  }
  return slots;
}

std::vector<std::string> ImportedDlls(HMODULE module) {
  std::vector<std::string> dlls;
  const BYTE* base = reinterpret_cast<const BYTE*>(module);
  for (const IMAGE_IMPORT_DESCRIPTOR* d = FirstImport(module); d != nullptr && d->Name != 0; ++d) {
    dlls.push_back(reinterpret_cast<const char*>(base + d->Name));
  }
  return dlls;
}

namespace {

void EndTheProcess(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

SupportFailureHandler g_failureHandler = &EndTheProcess;

}  // namespace

void SetSupportFailureHandler(SupportFailureHandler handler) {
  // Null brings the default back, so the handler can be called without a check.
  g_failureHandler = handler != nullptr ? handler : &EndTheProcess;
}

void ReportSupportFailure(const std::string& what) { g_failureHandler(what); }

ImportPatch::ImportPatch(const char* dll, const char* function, void* replacement, bool required)
    : ImportPatch(Corvane().module, dll, function, replacement, required) {}

ImportPatch::ImportPatch(HMODULE module, const char* dll, const char* function, void* replacement,
                         bool required)
    : slots_(FindImportSlots(module, dll, function)) {
  // If the handler returns, the patch lives on with no slots: original() is null and the
  // destructor restores nothing.
  if (slots_.empty()) {
    if (required) {
      ReportSupportFailure(std::string("the module imports no ") + dll + "!" + function);
    }
    return;
  }
  original_ = *slots_.front();
  for (void** slot : slots_) WriteSlot(slot, replacement);
}

ImportPatch::~ImportPatch() {
  for (void** slot : slots_) WriteSlot(slot, original_);
}

}  // namespace corvane_test
