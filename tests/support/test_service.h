// A real service of the prefix's service manager for the tests: the helper
// test_service.exe (test_service_main.cc), created, started, and stopped and
// deleted when the owner goes.
#ifndef CORVANE_TESTS_SUPPORT_TEST_SERVICE_H_
#define CORVANE_TESTS_SUPPORT_TEST_SERVICE_H_

#include <windows.h>

#include <string>

namespace corvane_test {

class TestService {
 public:
  // Creates the demand-start service `name` (shown as `display`), whose
  // process holds the file `held`, starts it and waits, at most 10 s, until
  // it runs. ok() says whether it does; error() says why not.
  TestService(const std::wstring& name, const std::wstring& display, const std::wstring& held);
  // Stops the service when it still runs (waiting at most 10 s for it, and
  // then for its process), and deletes it.
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  bool ok() const { return pid_ != 0; }
  const std::string& error() const { return error_; }
  DWORD pid() const { return pid_; }
  // The process, opened for SYNCHRONIZE and PROCESS_QUERY_LIMITED_INFORMATION.
  HANDLE process() const { return process_; }
  // Its state now (SERVICE_STOPPED once gone), from the service manager.
  DWORD State() const;

 private:
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  std::string error_;
};

}  // namespace corvane_test

#endif  // CORVANE_TESTS_SUPPORT_TEST_SERVICE_H_
