// Corvane.dll, loaded from the folder of corvane.exe.
#ifndef CORVANE_TOOLS_REPORT_CORVANE_LIBRARY_H_
#define CORVANE_TOOLS_REPORT_CORVANE_LIBRARY_H_

#include <windows.h>

#include <string>

#include "base/unique_resource.h"
#include "include/corvane.h"

namespace corvane_report {

class CorvaneLibrary {
 public:
  CorvaneLibrary() = default;
  CorvaneLibrary(const CorvaneLibrary&) = delete;
  CorvaneLibrary& operator=(const CorvaneLibrary&) = delete;
  // Unloads the library.
  ~CorvaneLibrary() = default;

  // Loads Corvane.dll from the folder of the running executable and looks up
  // its entry points: the classic pair, and the modern pair unless
  // `classicOnly`. On failure returns false, leaves nothing loaded and sets
  // `error` to a sentence that names the path tried.
  bool Load(bool classicOnly, std::string* error);

  PFN_DETECTFILEUSED detect() const { return detect_; }
  PFN_FREEALLOCBUFF release() const { return release_; }
  PFN_DETECTFILEUSEDEXW detectEx() const { return detectEx_; }
  PFN_FREEDETECTRESULT freeResult() const { return freeResult_; }
  // Null when the DLL cannot free a scope (a DLL older than freeing).
  PFN_RELEASEFILEUSERSW releaseFiles() const { return releaseFiles_; }
  PFN_FREERELEASERESULT freeRelease() const { return freeRelease_; }

 private:
  corvane::UniqueModule module_;
  PFN_DETECTFILEUSED detect_ = nullptr;
  PFN_FREEALLOCBUFF release_ = nullptr;
  PFN_DETECTFILEUSEDEXW detectEx_ = nullptr;
  PFN_FREEDETECTRESULT freeResult_ = nullptr;
  PFN_RELEASEFILEUSERSW releaseFiles_ = nullptr;
  PFN_FREERELEASERESULT freeRelease_ = nullptr;
};

// A result of DetectFileUsedExW, freed by FreeDetectResult when the object
// goes (NULL is fine).
class ModernResult {
 public:
  explicit ModernResult(PFN_FREEDETECTRESULT release) : release_(release) {}
  ModernResult(const ModernResult&) = delete;
  ModernResult& operator=(const ModernResult&) = delete;
  ~ModernResult() {
    if (result != nullptr) release_(result);
  }

  CORVANE_RESULT* result = nullptr;

 private:
  PFN_FREEDETECTRESULT release_;
};

// The two heads of one run, owned here: FreeAllocBuff is called on them when
// the object goes, whatever the run returned.
class ResultLists {
 public:
  explicit ResultLists(PFN_FREEALLOCBUFF release) : release_(release) {}
  ResultLists(const ResultLists&) = delete;
  ResultLists& operator=(const ResultLists&) = delete;
  ~ResultLists() { release_(&processes, &folders); }

  USED_PROCESS processes = {};
  PATH_NODE folders = {};

 private:
  PFN_FREEALLOCBUFF release_;
};

}  // namespace corvane_report

#endif  // CORVANE_TOOLS_REPORT_CORVANE_LIBRARY_H_
