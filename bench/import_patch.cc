/*
 * Redirects a loaded module's calls to one imported function by overwriting its import address
 * table slots. FindSlots walks the import directory in memory, the constructor saves the old
 * address and writes the replacement, and the destructor puts the old address back. The module
 * must stay loaded throughout, and overlapping patches of one function must be undone in reverse
 * order.
 */
#include "bench/import_patch.h"

#include <cstring>

namespace corvane_bench {
namespace {

std::vector<void**> FindSlots(HMODULE module, const char* dll, const char* function) {
  std::vector<void**> slots;
  BYTE* base = reinterpret_cast<BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return slots;
  for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
       d->Name != 0; ++d) {
    if (lstrcmpiA(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
    const DWORD names_rva = d->OriginalFirstThunk != 0 ? d->OriginalFirstThunk : d->FirstThunk;
    // The two arrays run in parallel: the loader overwrites the `bound` entries with addresses,
    // while the name entries still tell which function each slot belongs to.
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + names_rva);
    auto* bound = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++bound) {
      // An import by ordinal carries no name to compare.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* by_name =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) == 0) {
        slots.push_back(reinterpret_cast<void**>(&bound->u1.Function));
      }
    }
  }
  return slots;
}

void WriteSlot(void** slot, void* value) {
  DWORD old = 0;
  // The table's page may be read-only, so it is made writable for the exchange and then given its
  // former protection again.
  VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &old);
  InterlockedExchangePointer(slot, value);
  VirtualProtect(slot, sizeof(void*), old, &old);
}

}  // namespace

ImportPatch::ImportPatch(HMODULE module, const char* dll, const char* function, void* replacement)
    : slots_(FindSlots(module, dll, function)) {
  if (slots_.empty()) return;
  // The address must be read before the first write, or the destructor would restore the
  // replacement.
  original_ = *slots_.front();
  for (void** slot : slots_) WriteSlot(slot, replacement);
}

ImportPatch::~ImportPatch() {
  for (void** slot : slots_) WriteSlot(slot, original_);
}

}  // namespace corvane_bench
