// Process records under the double-byte ANSI code page 932: the last
// backslash of an image path and the same-path comparison read the text as
// characters, never a trail byte on its own.
//
// Bytes used: 0x83 0x5C katakana SO (trail byte '\'), 0x83 0x41 katakana A
// (trail 'A'), 0x83 0x61 katakana DI (trail 'a'), 0x82 0x60 / 0x82 0x81
// full-width A / a, 0x83 0x9F / 0x83 0xBF Greek capital / small alpha,
// 0x84 0x40 / 0x84 0x70 Cyrillic capital / small a.
#include <windows.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/scripted_scan.h"
#include "tests/support/corvane_module.h"

namespace corvane_test {
namespace {

const DWORD kA = 900201;

class CodePage932 : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_DRIVE('M');
    if (GetACP() != 932) GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not 932";
  }
};

TEST_F(CodePage932, BaseNameStartsAfterTheLastRealBackslash) {
  struct Case {
    const char* name;
    const char* module;  // what the module-name query gives
    const char* image;   // the record's szImageName
  } const kCases[] = {
      {"last character SO", "C:\\Apps\\\x83\x5C", "\x83\x5C"},
      {"SO in a folder and the name", "C:\\\x83\x5C\\x\x83\x5C.exe", "x\x83\x5C.exe"},
      {"SO before a real backslash", "C:\\\x83\x5C\\tool.exe", "tool.exe"},
      {"no real backslash", "ab\x83\x5C.exe", ""},
  };
  for (const Case& c : kCases) {
    ScriptedScan scan;
    scan.Answer(kA, ModuleAnswer(c.module));
    ASSERT_EQ(scan.Run({{kA, "M:\\k\\a.txt"}}), TRUE) << c.name;
    EXPECT_EQ(Describe(scan.processes), Describe({{kA, c.image, {"M:\\k\\a.txt"}}})) << c.name;
    EXPECT_EQ(scan.Log(kA), std::vector<std::string>({"open 0x410", "module", "close 0x410"}))
        << c.name << ": no later query";
  }
}

TEST_F(CodePage932, NativeDevicePathIsSplitTheSameWay) {
  ScriptedScan scan;
  ImageAnswers a;
  a.major = 5;
  a.image = "\\Device\\HarddiskVolume2\\\x83\x5C\\\x83\x5C.exe";
  scan.Answer(kA, a);
  ASSERT_EQ(scan.Run({{kA, "M:\\k\\a.txt"}}), TRUE);
  EXPECT_EQ(Describe(scan.processes), Describe({{kA, "\x83\x5C.exe", {"M:\\k\\a.txt"}}}));
}

// The code page's case mapping is that of the characters the pairs decode to
// (the system's lower-case mapping): full-width Latin, Greek and Cyrillic
// letters fold; kana have no case; a trail byte is never a letter of its own.
TEST_F(CodePage932, SamePathComparisonFoldsCharactersNotBytes) {
  struct Case {
    const char* name;
    std::vector<std::string> filed;
    std::vector<std::string> kept;
  } const kCases[] = {
      {"trail bytes 'A' and 'a'",
       {"M:\\k\\\x83\x41", "M:\\k\\\x83\x61"},
       {"M:\\k\\\x83\x41", "M:\\k\\\x83\x61"}},
      {"full-width A and a",
       {"M:\\k\\\x82\x60.txt", "M:\\k\\\x82\x81.txt"},
       {"M:\\k\\\x82\x60.txt"}},
      {"Greek capital and small alpha",
       {"M:\\k\\\x83\xBF", "M:\\k\\\x83\x9F"},
       {"M:\\k\\\x83\xBF"}},
      {"Cyrillic capital and small a", {"M:\\k\\\x84\x40", "M:\\k\\\x84\x70"}, {"M:\\k\\\x84\x40"}},
      {"ASCII letters after a double-byte character",
       {"M:\\k\\\x83\x41x.TXT", "M:\\K\\\x83\x41X.txt"},
       {"M:\\k\\\x83\x41x.TXT"}},
      {"full-width and ASCII A", {"M:\\k\\\x82\x60", "M:\\k\\A"}, {"M:\\k\\\x82\x60", "M:\\k\\A"}},
  };
  for (const Case& c : kCases) {
    ScriptedScan scan;
    scan.Answer(kA, ModuleAnswer("C:\\Apps\\alpha.exe"));
    std::vector<Filing> filings;
    for (const std::string& path : c.filed) filings.push_back({kA, path});
    ASSERT_EQ(scan.Run(filings), TRUE) << c.name;
    EXPECT_EQ(scan.queried(), filings.size()) << c.name;
    EXPECT_EQ(Describe(scan.processes), Describe({{kA, "alpha.exe", c.kept}})) << c.name;
  }
}

}  // namespace
}  // namespace corvane_test
