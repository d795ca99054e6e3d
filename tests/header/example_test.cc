// The header's example, run against the shipping DLL through its import
// library: a file this test holds open, the same folder once it is closed,
// and a scope that does not exist.
#include <windows.h>

#include <string>

#include "gtest/gtest.h"
#include "tests/support/scratch_dir.h"

extern "C" int PrintUsers(LPCWSTR scope);

namespace corvane_test {
namespace {

std::wstring Wide(const std::string& ansi) { return std::wstring(ansi.begin(), ansi.end()); }

TEST(HeaderExample, TellsHeldFromFreeOrNothingSeen) {
  CORVANE_REQUIRE_DRIVE('M');
  ScratchDir dir('M', "header-example");
  const std::wstring scope = Wide(dir.path());
  HANDLE file = CreateFileW(Wide(dir.MakeFile("held.txt")).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(PrintUsers(scope.c_str()), 1) << "held by this test";
  CloseHandle(file);
  const int status = PrintUsers(scope.c_str());
  EXPECT_TRUE(status == 0 || status == 3) << status;
  EXPECT_EQ(PrintUsers((scope + L"\\no-such-folder").c_str()), 2);
}

}  // namespace
}  // namespace corvane_test
