// The folder phase under the double-byte ANSI code page 932. The handle
// scan of every run sees an empty snapshot.
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/proc_address_script.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/shell_double.h"

namespace corvane_test {
namespace {

using Paths = std::vector<std::string>;

// Folder names in code page 932 whose trail bytes are 0x5C (a backslash as
// a single byte) and 0x61 (a lower-case a as a single byte).
const char kSoHyou[] = "\x83\x5C\x95\x5C";  // katakana so, kanji hyou
const char kFullA[] = "\x82\x61";           // fullwidth capital A

TEST(FolderPhaseCp932, FoldersWithDoubleByteNamesKeepTheirBytes) {
  if (GetACP() != 932) GTEST_SKIP() << "ANSI code page " << GetACP();
  CORVANE_REQUIRE_DRIVE('M');
  ScratchDir dir('M', "cp932");
  const std::string so = dir.At(kSoHyou);
  const std::string fullA = dir.At(kFullA);
  ASSERT_TRUE(CreateDirectoryA(so.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryA(fullA.c_str(), nullptr));
  ProcAddressScript script;
  SnapshotScript snapshot(&script, [](std::vector<HandleEntry>* entries) { entries->clear(); });
  ShellDouble shell({{so}, {"C:\\"}, {fullA}});

  struct Case {
    const char* name;
    const char* path;
    Paths want;
  } const kCases[] = {
      {"upper-case key", "M:\\", {so, fullA, ""}},
      {"lower-case key", "m:", {so, fullA, ""}},
      {"key from a lead byte", kSoHyou, {""}},
      {"key from another lead byte", kFullA, {""}},
  };
  for (const Case& c : kCases) {
    USED_PROCESS processes = {};
    PATH_NODE folders = {};
    EXPECT_EQ(Corvane().DetectFileUsed(c.path, &processes, &folders), TRUE) << c.name;
    EXPECT_EQ(FolderPaths(folders), c.want) << c.name;
    Corvane().FreeAllocBuff(&processes, &folders);
  }
  EXPECT_EQ(shell.outstanding(), 0) << shell.Describe();
  EXPECT_EQ(shell.listsNotFreed(), 0u);
}

}  // namespace
}  // namespace corvane_test
