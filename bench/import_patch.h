// Replacing an import of Corvane.dll by name in its import address table,
// for as long as the patch lives: the test support's ImportPatch, made
// optional (found() tells whether any slot was patched).
#ifndef CORVANE_BENCH_IMPORT_PATCH_H_
#define CORVANE_BENCH_IMPORT_PATCH_H_

#include <windows.h>

#include "tests/support/import_patch.h"

namespace corvane_bench {

class ImportPatch : public corvane_test::ImportPatch {
 public:
  ImportPatch(HMODULE module, const char* dll, const char* function, void* replacement)
      : corvane_test::ImportPatch(module, dll, function, replacement, /*required=*/false) {}
};

}  // namespace corvane_bench

#endif  // CORVANE_BENCH_IMPORT_PATCH_H_
