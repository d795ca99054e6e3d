// Owner of one kernel handle whose failure value is NULL (events, file
// mappings, threads). Closes it exactly once.
#ifndef CORVANE_TOOLS_REPORT_OWNED_HANDLE_H_
#define CORVANE_TOOLS_REPORT_OWNED_HANDLE_H_

#include <windows.h>

namespace corvane_report {

class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void reset(HANDLE handle = nullptr) {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// A file handle (INVALID_HANDLE_VALUE on failure), closed exactly once.
class OwnedFile {
 public:
  OwnedFile() = default;
  explicit OwnedFile(HANDLE handle) : handle_(handle) {}
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;
  ~OwnedFile() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE handle = INVALID_HANDLE_VALUE) {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace corvane_report

#endif  // CORVANE_TOOLS_REPORT_OWNED_HANDLE_H_
