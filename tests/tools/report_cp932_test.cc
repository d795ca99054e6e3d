// corvane.exe under the double-byte ANSI code page 932: names whose
// characters take two bytes (some with a trail byte of 0x5C, the backslash)
// come out as UTF-8.
#include <windows.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/file_holder.h"
#include "tests/support/scratch_dir.h"
#include "tests/tools/tool_run.h"

namespace corvane_test {
namespace {

std::string ToCodePage(UINT codePage, const std::wstring& text) {
  char bytes[MAX_PATH] = {};
  WideCharToMultiByte(codePage, 0, text.c_str(), -1, bytes, sizeof bytes, nullptr, nullptr);
  return bytes;
}

TEST(ReportToolCp932, DoubleByteNamesComeOutAsUtf8) {
  if (GetACP() != 932) GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not 932";
  CORVANE_REQUIRE_DRIVE('M');
  ScratchDir dir('M', "report-cp932");
  // U+8868 is 0x95 0x5C in code page 932.
  const std::wstring name = L"\u8868\u793a \u65e5\u672c\u8a9e.txt";
  FileHolder holder({dir.At(ToCodePage(CP_ACP, name))}, "", HolderCopy("report_cp932.exe"));
  ASSERT_TRUE(holder.ready());
  const std::string utf8 = ToCodePage(CP_UTF8, name);
  for (const char* option : {"--no-progress", "--json"}) {
    const ToolRun run = RunTool({"M:", option, "--classic"});
    EXPECT_EQ(run.status, 1u) << option << "\n" << run.err;
    const size_t pid = run.out.find(std::to_string(holder.pid()));
    ASSERT_NE(pid, std::string::npos) << option << "\n" << run.out;
    EXPECT_NE(run.out.find(utf8, pid), std::string::npos) << option << "\n" << run.out;
  }
}

}  // namespace
}  // namespace corvane_test
