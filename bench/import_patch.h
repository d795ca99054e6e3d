// Replacing an import of a module by name in its import address table, for
// as long as the patch lives (the original goes back when it goes).
#ifndef CORVANE_BENCH_IMPORT_PATCH_H_
#define CORVANE_BENCH_IMPORT_PATCH_H_

#include <windows.h>

#include <vector>

namespace corvane_bench {

class ImportPatch {
 public:
  // Patches every slot of `module` that imports `function` from `dll` (the
  // DLL name compared without regard to case). found() tells whether any did.
  ImportPatch(HMODULE module, const char* dll, const char* function, void* replacement);
  ImportPatch(const ImportPatch&) = delete;
  ImportPatch& operator=(const ImportPatch&) = delete;
  ~ImportPatch();

  void* original() const { return original_; }
  bool found() const { return !slots_.empty(); }

 private:
  std::vector<void**> slots_;
  void* original_ = nullptr;
};

}  // namespace corvane_bench

#endif  // CORVANE_BENCH_IMPORT_PATCH_H_
