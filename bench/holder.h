// A helper process that holds files open: bench_holder.exe, next to the
// benchmark programs.
#ifndef CORVANE_BENCH_HOLDER_H_
#define CORVANE_BENCH_HOLDER_H_

#include <windows.h>

#include <string>

#include "tests/support/corvane_module.h"

namespace corvane_bench {

class Holder {
 public:
  // Starts bench_holder.exe with `count` files in the new folder `dir` and
  // waits until it holds them all (ready() tells whether it does).
  Holder(const std::string& dir, unsigned count);
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  // Lets the process go, waits for it to end (it removes its files).
  ~Holder();

  bool ready() const { return ready_; }
  DWORD pid() const { return pid_; }
  unsigned count() const { return count_; }
  const std::string& dir() const { return dir_; }

 private:
  HANDLE process_ = nullptr;
  HANDLE quit_ = nullptr;
  DWORD pid_ = 0;
  unsigned count_;
  std::string dir_;
  bool ready_ = false;
};

// Full path of a file next to the running program.
using corvane_test::BesideExe;

}  // namespace corvane_bench

#endif  // CORVANE_BENCH_HOLDER_H_
