// Hanging Corvane.dll's object-name queries at its import boundary, for the
// name of chosen files only.
//
// While a NameHang lives, NtQueryObject and ZwQueryObject, whether the DLL
// looks them up through GetProcAddress or imports them from ntdll, answer
// as the system does; while hanging, an ObjectNameInformation query whose
// answer contains `marker` (a folder name, say) then blocks until its thread
// is ended, as a query stuck in the system would. Install it before the
// DLL's first run, so that a looked-up entry point it keeps is the script's.
// One at a time, and not beside another ProcAddressScript.
#ifndef CORVANE_BENCH_NAME_HANG_H_
#define CORVANE_BENCH_NAME_HANG_H_

#include <windows.h>

#include <memory>
#include <string>

namespace corvane_bench {

class NameHang {
 public:
  NameHang(HMODULE corvane, const std::wstring& marker);
  NameHang(const NameHang&) = delete;
  NameHang& operator=(const NameHang&) = delete;
  ~NameHang();

  void Hang(bool hang);
  // Name queries that matched the marker while hanging, so far.
  long hung() const;

 private:
  struct Scripts;
  std::unique_ptr<Scripts> scripts_;
};

}  // namespace corvane_bench

#endif  // CORVANE_BENCH_NAME_HANG_H_
