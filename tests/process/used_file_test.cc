// Filing found files under per-process records, each path once per process.
#include <windows.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/scripted_scan.h"
#include "tests/support/corvane_module.h"

namespace corvane_test {
namespace {

const DWORD kA = 900001;  // alpha.exe
const DWORD kB = 900002;  // beta.exe
const DWORD kC = 900003;  // no image name to be learned

struct FilingCase {
  const char* name;
  std::vector<Filing> filings;
  std::vector<Expected> expected;
};

void AnswerNames(ScriptedScan* scan) {
  scan->Answer(kA, ModuleAnswer("C:\\Apps\\alpha.exe"));
  scan->Answer(kB, ModuleAnswer("C:\\Apps\\beta.exe"));
}

size_t Count(const std::vector<std::string>& calls, const std::string& call) {
  size_t n = 0;
  for (const std::string& c : calls) n += c == call;
  return n;
}

// Runs each case and compares the process list; also checks that a record is
// allocated for every process but the first, a node for every path, the
// image name asked once per process, and every handle closed and every block
// given back.
void ExpectFiled(const std::vector<FilingCase>& cases) {
  for (const FilingCase& c : cases) {
    ScriptedScan scan;
    AnswerNames(&scan);
    ASSERT_EQ(scan.Run(c.filings), TRUE) << c.name;
    EXPECT_EQ(scan.queried(), c.filings.size()) << c.name << ": handles examined";
    EXPECT_EQ(Describe(scan.processes), Describe(c.expected)) << c.name;
    size_t paths = 0;
    for (const Expected& e : c.expected) {
      paths += e.paths.size();
      EXPECT_EQ(Count(scan.Log(e.pid), "open 0x410"), 1u) << c.name << ": name asked for " << e.pid;
    }
    EXPECT_EQ(scan.records(), static_cast<int>(c.expected.size()) - 1) << c.name << ": records";
    EXPECT_EQ(scan.nodes(), static_cast<int>(paths)) << c.name << ": nodes";
    EXPECT_EQ(scan.ledger().openHandles(), 0u) << c.name << ": " << scan.ledger().Describe();
    EXPECT_EQ(Corvane().FreeAllocBuff(&scan.processes, &scan.folders), TRUE);
    EXPECT_TRUE(scan.ledger().balanced()) << c.name << ": " << scan.ledger().Describe();
  }
}

TEST(AppendUsedFile, FilesEachPathOncePerProcessInOrder) {
  CORVANE_REQUIRE_DRIVE('M');
  const std::string one = "M:\\p\\one.txt", two = "M:\\p\\two.txt", three = "M:\\p\\three.txt";
  ExpectFiled({
      {"first file: the head", {{kA, one}}, {{kA, "alpha.exe", {one}}}},
      {"second file of the same process", {{kA, one}, {kA, two}}, {{kA, "alpha.exe", {one, two}}}},
      {"same path again, also in another case",
       {{kA, "M:\\data\\A.TXT"}, {kA, "M:\\Data\\a.txt"}, {kA, "M:\\data\\A.TXT"}},
       {{kA, "alpha.exe", {"M:\\data\\A.TXT"}}}},
      {"a path like an earlier one but the last",
       {{kA, one}, {kA, two}, {kA, three}, {kA, "M:\\P\\TWO.TXT"}, {kA, "M:\\p\\One.txt"}},
       {{kA, "alpha.exe", {one, two, three}}}},
      {"a path that extends or shortens another",
       {{kA, "M:\\p\\ab"}, {kA, "M:\\p\\a"}, {kA, "M:\\p\\abc"}},
       {{kA, "alpha.exe", {"M:\\p\\ab", "M:\\p\\a", "M:\\p\\abc"}}}},
      {"second process: a record after the head",
       {{kA, one}, {kB, one}},
       {{kA, "alpha.exe", {one}}, {kB, "beta.exe", {one}}}},
      {"B, A, B",
       {{kB, one}, {kA, two}, {kB, three}},
       {{kB, "beta.exe", {one, three}}, {kA, "alpha.exe", {two}}}},
      {"three processes, the first again last",
       {{kA, one}, {kB, two}, {kC, three}, {kA, three}},
       {{kA, "alpha.exe", {one, three}}, {kB, "beta.exe", {two}}, {kC, "", {three}}}},
      {"image name not learned", {{kC, one}, {kC, two}}, {{kC, "", {one, two}}}},
  });
}

// Windows-1252: only A-Z fold; E acute (0xC9) and e acute (0xE9) are two
// letters.
TEST(AppendUsedFile, SingleByteCodePageFoldsOnlyAsciiLetters) {
  CORVANE_REQUIRE_DRIVE('M');
  if (GetACP() != 1252) GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not 1252";
  const std::string upper = "M:\\d\\\xC9t\xE9.txt", lower = "M:\\d\\\xE9t\xE9.txt";
  ExpectFiled({
      {"non-ASCII letters differ in case",
       {{kA, upper}, {kA, lower}, {kA, "M:\\D\\\xC9T\xE9.TXT"}},
       {{kA, "alpha.exe", {upper, lower}}}},
  });
}

struct FailureCase {
  const char* name;
  int failAt;  // the record or node allocation that fails (1-based)
  std::vector<Filing> filings;
  std::vector<Expected> expected;  // the lists when the run has ended
};

TEST(AppendUsedFile, AllocationFailureEndsTheRunWithWellFormedLists) {
  CORVANE_REQUIRE_DRIVE('M');
  const std::string one = "M:\\p\\one.txt", two = "M:\\p\\two.txt", three = "M:\\p\\three.txt";
  const FailureCase kCases[] = {
      {"first node of the head", 1, {{kA, one}, {kB, two}}, {{kA, "alpha.exe", {}}}},
      {"second record", 2, {{kA, one}, {kB, two}, {kA, three}}, {{kA, "alpha.exe", {one}}}},
      {"first node of the second record",
       3,
       {{kA, one}, {kB, two}, {kA, three}},
       {{kA, "alpha.exe", {one}}, {kB, "beta.exe", {}}}},
      {"second node of a process",
       2,
       {{kA, one}, {kA, two}, {kB, three}},
       {{kA, "alpha.exe", {one}}}},
  };
  {
    // The first exception thrown on a thread makes the DLL's C++ runtime set
    // up state that it keeps for good (the thread's exception globals, the
    // sorted unwind tables), so the measured runs come after one unmeasured.
    ScriptedScan warmUp;
    warmUp.FailAllocation(1);
    warmUp.Run({{kA, one}});
  }
  for (const FailureCase& c : kCases) {
    ScriptedScan scan;
    AnswerNames(&scan);
    scan.FailAllocation(c.failAt);
    EXPECT_EQ(scan.Run(c.filings), FALSE) << c.name;
    EXPECT_EQ(scan.error, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY)) << c.name;
    EXPECT_EQ(Describe(scan.processes), Describe(c.expected)) << c.name;
    EXPECT_EQ(scan.ledger().openHandles(), 0u) << c.name << ": " << scan.ledger().Describe();
    EXPECT_EQ(scan.ledger().heldHeapBlocks(), 0u) << c.name << ": " << scan.ledger().Describe();
    EXPECT_EQ(Corvane().FreeAllocBuff(&scan.processes, &scan.folders), TRUE);
    EXPECT_TRUE(scan.ledger().balanced()) << c.name << ": " << scan.ledger().Describe();
  }
}

}  // namespace
}  // namespace corvane_test
