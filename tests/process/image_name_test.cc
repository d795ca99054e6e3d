// The image base name that a process record receives.
#include <windows.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/scripted_scan.h"
#include "tests/support/corvane_module.h"
#include "tests/support/detect_run.h"
#include "tests/support/file_holder.h"
#include "tests/support/resource_count.h"
#include "tests/support/scratch_dir.h"

namespace corvane_test {
namespace {

using Calls = std::vector<std::string>;

// Runs a real child from a copy with a name of its own, so the record's image can only match if
// the name came from that process's path, cut down to its last component.
TEST(ProcessImageName, ChildProcessGetsTheBaseNameOfItsExe) {
  CORVANE_REQUIRE_DRIVE('M');
  ScratchDir dir('M', "image-child");
  const std::string exe = HolderCopy("image_name_holder.exe");
  FileHolder holder({dir.At("held.txt")}, "", exe);
  ASSERT_TRUE(holder.ready());
  // Counting starts once the child is up and spans the whole run. Open handles must be zero while
  // the results are still alive; the full balance is checked only after the inner block has
  // destroyed the run.
  ResourceLedger ledger;
  {
    DetectRun run("M:\\");
    ASSERT_EQ(run.result(), TRUE);
    const DetectRun::Process* record = run.Find(holder.pid());
    ASSERT_NE(record, nullptr) << run.Describe();
    EXPECT_EQ(record->image, "image_name_holder.exe");
    EXPECT_EQ(record->files, Calls({dir.At("held.txt")}));
    EXPECT_EQ(ledger.openHandles(), 0u) << ledger.Describe();
  }
  EXPECT_TRUE(ledger.balanced()) << ledger.Describe();
}

// The scan is scripted to meet a handle of a process that has ended; the
// image queries go to the system.
TEST(ProcessImageName, EndedProcessLeavesTheNameEmpty) {
  CORVANE_REQUIRE_DRIVE('M');
  // Declared outside the block because the id must outlive the holder, which is destroyed at the
  // block's end.
  DWORD pid = 0;
  {
    FileHolder holder({});
    ASSERT_TRUE(holder.ready());
    pid = holder.pid();
  }
  // Wine keeps an ended process openable for about half a second after its
  // last handle is closed, and its image queries still answer meanwhile.
  bool gone = false;
  // At most 100 tries with 50 ms between them, about 5 seconds, well beyond the half second named
  // above.
  for (int wait = 0; wait < 100 && !gone; ++wait) {
    // A successful open keeps the process object alive, so the handle has to be closed before the
    // sleep or the wait could never end.
    HANDLE still = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    gone = still == nullptr;
    if (!gone) {
      CloseHandle(still);
      Sleep(50);
    }
  }
  if (!gone) GTEST_SKIP() << "process id " << pid << " can still be opened";
  ScriptedScan scan;
  ImageAnswers system;
  // The pid is still logged, but its 0x410 and 0x400 opens reach the system with the real id. The
  // scan's other opens are redirected to this process, so a record is built although the process
  // has ended.
  system.real = true;
  scan.Answer(pid, system);
  ASSERT_EQ(scan.Run({{pid, "M:\\gone\\a.txt"}}), TRUE);
  EXPECT_EQ(Describe(scan.processes), Describe({{pid, "", {"M:\\gone\\a.txt"}}}));
  // Two refused opens and nothing else: no name query may run without a handle, and the record
  // keeps its path.
  EXPECT_EQ(scan.Log(pid), Calls({"open 0x410 refused", "open 0x400 refused"}));
  EXPECT_EQ(scan.ledger().openHandles(), 0u) << scan.ledger().Describe();
}

struct NameCase {
  const char* name;
  ImageAnswers answers;
  const char* image;  // the record's szImageName
  // The complete log in order. An extra call, a missing close or an appended note such as " (bad
  // args)" fails the comparison.
  Calls calls;
};

// A null path makes that query fail and major 0 fails the version query; opens, load and lookup
// keep their default of succeeding.
ImageAnswers Answers(const char* module, const char* full, const char* image, DWORD major) {
  ImageAnswers a;
  a.module = module;
  a.full = full;
  a.image = image;
  a.major = major;
  return a;
}

// Takes the answers by value, so a row can flip one flag on its own copy.
template <typename Edit>
ImageAnswers With(ImageAnswers a, Edit edit) {
  edit(&a);
  return a;
}

Calls Join(std::initializer_list<Calls> parts) {
  Calls all;
  for (const Calls& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const Calls kModule = {"open 0x410", "module", "close 0x410"};
// Ends with the 0x400 handle still open, so whatever is joined after it must supply the close.
const Calls kFullLookup = {"open 0x400", "version", "load Kernel32.dll",
                           "lookup QueryFullProcessImageNameA"};
const Calls kFull = Join({kFullLookup, {"full", "close 0x400"}});
// When the full-name query fails, the image-file query follows on the same handle, without a
// second open.
const Calls kFullThenImage = Join({kFullLookup, {"full", "image", "close 0x400"}});
const Calls kImage = {"open 0x400", "version", "image", "close 0x400"};

// The full path ends in tool.exe and the other two in explorer.exe, so the name shows whether the
// full-name query supplied it; the call log separates the other two.
const char* const kDrivePath = "C:\\Windows\\explorer.exe";
const char* const kDevicePath = "\\Device\\HarddiskVolume2\\Windows\\explorer.exe";
const char* const kFullPath = "C:\\Program Files\\Tool\\tool.exe";

TEST(ProcessImageName, QueriesInTheirOrderAndHandlesOneAtATime) {
  CORVANE_REQUIRE_DRIVE('M');
  // 3 + 256 = 259 characters, which with the terminator fill a MAX_PATH buffer of 260. The rows
  // keep pointers into this string, and the expected name starts at offset 3, after "C:\".
  static const std::string kLongest = "C:\\" + std::string(256, 'n');
  // A module-name query that answers ends the search even when its text yields no base name:
  // "C:\Windows\" and "explorer.exe" both give an empty name with no later call. Only a failed
  // query or a refused open moves on.
  const NameCase kCases[] = {
      {"module-name query", Answers(kDrivePath, kFullPath, kDevicePath, 6), "explorer.exe",
       kModule},
      {"module-name query ending in a backslash",
       Answers("C:\\Windows\\", kFullPath, kDevicePath, 6), "", kModule},
      {"module-name query without a backslash", Answers("explorer.exe", kFullPath, kDevicePath, 6),
       "", kModule},
      {"module-name query of 259 characters", Answers(kLongest.c_str(), nullptr, nullptr, 6),
       kLongest.c_str() + 3, kModule},
      {"version 6: full-name query", Answers(nullptr, kFullPath, kDevicePath, 6), "tool.exe",
       Join({kModule, kFull})},
      {"version 10: full-name query", Answers(nullptr, kFullPath, kDevicePath, 10), "tool.exe",
       Join({kModule, kFull})},
      {"version 6: full-name query without a backslash",
       Answers(nullptr, "tool.exe", kDevicePath, 6), "", Join({kModule, kFull})},
      {"version 6: module handle refused",
       With(Answers(kDrivePath, kFullPath, kDevicePath, 6),
            [](ImageAnswers* a) { a->openModule = false; }),
       "tool.exe", Join({{"open 0x410 refused"}, kFull})},
      {"version 6: full-name query fails, native device path",
       Answers(nullptr, nullptr, kDevicePath, 6), "explorer.exe", Join({kModule, kFullThenImage})},
      {"version 6: full-name query not found",
       With(Answers(nullptr, kFullPath, kDevicePath, 6),
            [](ImageAnswers* a) { a->lookup = false; }),
       "explorer.exe", Join({kModule, kFullLookup, {"image", "close 0x400"}})},
      {"version 6: kernel library not loaded",
       With(Answers(nullptr, kFullPath, kDevicePath, 6), [](ImageAnswers* a) { a->load = false; }),
       "explorer.exe",
       Join({kModule, {"open 0x400", "version", "load Kernel32.dll", "image", "close 0x400"}})},
      {"version 5: image-file query, native device path",
       Answers(nullptr, kFullPath, kDevicePath, 5), "explorer.exe", Join({kModule, kImage})},
      {"version query fails: as version 5", Answers(nullptr, kFullPath, kDevicePath, 0),
       "explorer.exe", Join({kModule, kImage})},
      {"image-file query ending in a backslash",
       Answers(nullptr, nullptr, "\\Device\\HarddiskVolume2\\Windows\\", 5), "",
       Join({kModule, kImage})},
      {"image-file query without a backslash", Answers(nullptr, nullptr, "explorer.exe", 5), "",
       Join({kModule, kImage})},
      {"every query fails", Answers(nullptr, nullptr, nullptr, 6), "",
       Join({kModule, kFullThenImage})},
      {"second open refused",
       With(Answers(nullptr, kFullPath, kDevicePath, 6),
            [](ImageAnswers* a) { a->openQuery = false; }),
       "", Join({kModule, {"open 0x400 refused"}})},
      {"both opens refused",
       With(Answers(kDrivePath, kFullPath, kDevicePath, 6),
            [](ImageAnswers* a) { a->openModule = a->openQuery = false; }),
       "",
       {"open 0x410 refused", "open 0x400 refused"}},
  };
  const DWORD kPid = 900101;  // no multiple of 4: no real process
  for (const NameCase& c : kCases) {
    // A fresh scan for each row starts with an empty log, and the previous one is destroyed first
    // because only one may exist at a time.
    ScriptedScan scan;
    scan.Answer(kPid, c.answers);
    ASSERT_EQ(scan.Run({{kPid, "M:\\img\\a.txt"}}), TRUE) << c.name;
    EXPECT_EQ(Describe(scan.processes), Describe({{kPid, c.image, {"M:\\img\\a.txt"}}})) << c.name;
    EXPECT_EQ(scan.Log(kPid), c.calls) << c.name;
    EXPECT_EQ(scan.ledger().openHandles(), 0u) << c.name << ": " << scan.ledger().Describe();
  }
}

}  // namespace
}  // namespace corvane_test
