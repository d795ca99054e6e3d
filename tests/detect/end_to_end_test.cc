// Whole runs against real processes holding real files on the mapped drives,
// with nothing of the platform scripted: the lists must say what the test
// knows the helpers hold.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/debug_capture.h"
#include "tests/support/detect_run.h"
#include "tests/support/file_holder.h"
#include "tests/support/resource_count.h"
#include "tests/support/scratch_dir.h"

namespace corvane_test {
namespace {

using Files = std::vector<std::string>;

struct Found {
  std::string image;
  Files files;  // in list order
};

Files Sorted(Files files) {
  std::sort(files.begin(), files.end());
  return files;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_DRIVE('M');
    CORVANE_REQUIRE_DRIVE('N');
    m_.reset(new ScratchDir('M', "e2e"));
    n_.reset(new ScratchDir('N', "e2e"));
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    cFile_ = std::string(temp) + "corvane-e2e-" + std::to_string(GetCurrentProcessId()) + ".txt";
    CreateDirectoryA(m_->At("beta-cwd").c_str(), nullptr);
    alpha_.reset(new FileHolder({m_->At("shared.txt"), m_->At("shared.txt"), m_->At("SHARED.TXT"),
                                 m_->At("alpha.txt"), n_->At("elsewhere.txt"), cFile_},
                                "", HolderCopy("holder_alpha.exe")));
    beta_.reset(
        new FileHolder({m_->At("shared.txt")}, m_->At("beta-cwd"), HolderCopy("holder_beta.exe")));
    ASSERT_TRUE(alpha_->ready());
    ASSERT_TRUE(beta_->ready());
    hostFile_ = CreateFileA(m_->MakeFile("host.txt").c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(hostFile_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    if (hostFile_ != INVALID_HANDLE_VALUE) CloseHandle(hostFile_);
    alpha_.reset();
    beta_.reset();
    DeleteFileA(cFile_.c_str());
  }

  // The process list of a run for `path` as a map from pid, after checking
  // its shape and freeing it.
  std::map<DWORD, Found> Detect(const char* path) {
    DetectRun run(path);
    EXPECT_EQ(run.result(), TRUE) << path;
    EXPECT_EQ(run.faults(), "") << path;
    std::map<DWORD, Found> found;
    for (const DetectRun::Process& p : run.processes()) found[p.pid] = {p.image, p.files};
    EXPECT_EQ(run.Free(), TRUE);
    EXPECT_EQ(run.processHead().pNext, nullptr);
    EXPECT_EQ(run.processHead().pFileList, nullptr);
    return found;
  }

  std::unique_ptr<ScratchDir> m_, n_;
  std::string cFile_;
  std::unique_ptr<FileHolder> alpha_, beta_;
  HANDLE hostFile_ = INVALID_HANDLE_VALUE;
};

TEST_F(EndToEnd, ReportsWhatEachProcessHoldsOnTheDrive) {
  std::map<DWORD, Found> found = Detect("M:\\");
  ASSERT_EQ(found.count(alpha_->pid()), 1u);
  ASSERT_EQ(found.count(beta_->pid()), 1u);
  ASSERT_EQ(found.count(GetCurrentProcessId()), 1u) << "the host's own file";
  const Found& alpha = found[alpha_->pid()];
  const Found& beta = found[beta_->pid()];
  EXPECT_EQ(alpha.image, "holder_alpha.exe");
  EXPECT_EQ(beta.image, "holder_beta.exe");
  // Three handles to shared.txt, one of them opened as SHARED.TXT: one path.
  EXPECT_EQ(Sorted(alpha.files), Sorted({m_->At("alpha.txt"), m_->At("shared.txt")}));
  // A current directory is an open file; it resolves without a trailing
  // backslash.
  EXPECT_EQ(Sorted(beta.files), Sorted({m_->At("beta-cwd"), m_->At("shared.txt")}));
  EXPECT_EQ(found[GetCurrentProcessId()].files, Files({m_->At("host.txt")}));
  for (const auto& entry : found) {
    for (const std::string& file : entry.second.files) {
      EXPECT_EQ(Lower(file.substr(0, 3)), "m:\\") << file << " of pid " << entry.first;
    }
  }
}

TEST_F(EndToEnd, TheKeyIgnoresCaseAndTheRestOfThePath) {
  // Other tests' processes may come and go on M: meanwhile: compare ours.
  const DWORD ours[] = {alpha_->pid(), beta_->pid(), GetCurrentProcessId()};
  const std::map<DWORD, Found> upper = Detect("M:");
  for (const char* path : {"m:", "m:\\e2e\\whatever", "Mx"}) {
    const std::map<DWORD, Found> other = Detect(path);
    for (DWORD pid : ours) {
      ASSERT_EQ(upper.count(pid), 1u) << "pid " << pid;
      ASSERT_EQ(other.count(pid), 1u) << path << ": pid " << pid;
      EXPECT_EQ(Sorted(other.at(pid).files), Sorted(upper.at(pid).files)) << path;
    }
  }
  const std::map<DWORD, Found> onN = Detect("n:");
  ASSERT_EQ(onN.count(alpha_->pid()), 1u);
  EXPECT_EQ(onN.at(alpha_->pid()).files, Files({n_->At("elsewhere.txt")}));
  EXPECT_EQ(onN.count(beta_->pid()), 0u);
}

TEST_F(EndToEnd, NamesThatDifferOnlyInCaseAreOneFileInTheFormMetFirst) {
  const std::string lower = "M:\\case-pair\\pair.txt", upper = "M:\\case-pair\\PAIR.TXT";
  FileHolder pair({lower, upper});
  ASSERT_TRUE(pair.ready());
  BY_HANDLE_FILE_INFORMATION a = {}, b = {};
  HANDLE ha = CreateFileA(lower.c_str(), 0, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE hb = CreateFileA(upper.c_str(), 0, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  GetFileInformationByHandle(ha, &a);
  GetFileInformationByHandle(hb, &b);
  CloseHandle(ha);
  CloseHandle(hb);
  if (a.nFileIndexLow == b.nFileIndexLow && a.nFileIndexHigh == b.nFileIndexHigh) {
    GTEST_SKIP() << "this file system keeps no two names that differ only in case";
  }
  const std::map<DWORD, Found> found = Detect("M:");
  ASSERT_EQ(found.count(pair.pid()), 1u);
  // The holder opens pair.txt first, so the scan meets its handle first.
  EXPECT_EQ(found.at(pair.pid()).files, Files({lower}));
}

TEST_F(EndToEnd, ProcessesEndingDuringTheScanDoNotDisturbIt) {
  std::vector<std::unique_ptr<FileHolder>> brief;
  for (int i = 0; i < 6; ++i) {
    brief.emplace_back(new FileHolder({m_->At("brief" + std::to_string(i) + ".txt")}, "",
                                      "file_holder.exe", 20 + 30 * i));
  }
  const std::map<DWORD, Found> found = Detect("M:");
  EXPECT_EQ(found.count(alpha_->pid()), 1u);
  EXPECT_EQ(found.count(beta_->pid()), 1u);
  for (const auto& holder : brief) {
    auto it = found.find(holder->pid());
    if (it == found.end()) continue;
    for (const std::string& file : it->second.files) {
      EXPECT_NE(file.find("\\brief"), std::string::npos)
          << file << " is no file of pid " << it->first;
    }
  }
}

TEST_F(EndToEnd, LogsOneProgressLinePerEntryAndEachExaminedHandleInSequence) {
  DebugCapture capture;
  USED_PROCESS processes = {};
  PATH_NODE folders = {};
  ASSERT_EQ(Corvane().DetectFileUsed("M:", &processes, &folders), TRUE);
  Corvane().FreeAllocBuff(&processes, &folders);
  std::vector<std::string> lines;
  for (const DebugLine& line : capture.Lines()) {
    if (line.thread == GetCurrentThreadId()) lines.push_back(line.text);
  }
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines.front(), "DetectFileUsed IN");
  ASSERT_EQ(lines[lines.size() - 4], "DetectFileUsed Debug 3");
  EXPECT_EQ(lines[lines.size() - 3], "DetectFileUsed OUT");
  EXPECT_EQ(lines[lines.size() - 2], "FreeAllocBuff IN");

  // Each entry: its progress line, then for an examined handle "Finding:",
  // "WaitForSingleObject in", "WaitForSingleObject out", the wide path,
  // "Finding Over", and for a file on the drive "File Finded: P", "Append Over".
  unsigned long expectedIndex = 0, count = 0, findings = 0;
  size_t i = 1;
  while (i < lines.size() - 4) {
    float progress = 0;
    unsigned long pid = 0, index = 0, n = 0;
    ASSERT_EQ(std::sscanf(lines[i].c_str(),
                          "DetectFileUsed fProgress:%f uIdProcess:%lu index:%lu count:%lu",
                          &progress, &pid, &index, &n),
              4)
        << "line " << i << ": " << lines[i];
    if (expectedIndex == 0) count = n;
    EXPECT_EQ(index, expectedIndex);
    EXPECT_EQ(n, count);
    // The header's promise: index * 100 / count, with three decimals.
    EXPECT_NEAR(progress, index * 100.0 / n, 0.0006) << lines[i];
    const size_t dot = lines[i].find('.');
    ASSERT_NE(dot, std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].find(" uIdProcess:"), dot + 4) << "three decimals: " << lines[i];
    ++expectedIndex;
    ++i;
    if (i < lines.size() - 4 && lines[i].rfind("Finding: ", 0) == 0) {
      ++findings;
      ASSERT_LT(i + 4, lines.size());
      EXPECT_EQ(lines[i + 1], "WaitForSingleObject in");
      EXPECT_EQ(lines[i + 2], "WaitForSingleObject out");
      const std::string path = lines[i + 3];
      EXPECT_EQ(lines[i + 4], "Finding Over");
      i += 5;
      if (lines[i].rfind("File Finded: ", 0) == 0) {
        EXPECT_EQ(lines[i], "File Finded: " + path);
        EXPECT_EQ(Lower(path.substr(0, 3)), "m:\\");
        EXPECT_EQ(lines[i + 1], "Append Over");
        i += 2;
      }
    }
  }
  EXPECT_EQ(expectedIndex, count) << "one progress line per snapshot entry";
  EXPECT_GT(findings, 4u);
}

// Past 16,384 handles a process's handle values need more than 16 bits
// (under Wine the next one after 17,000 events is 0x109d0), and so may its
// process id on Windows. The scan uses them whole.
constexpr DWORD kManyHandles = 17000;

TEST_F(EndToEnd, AHelperWithManyHandlesHasItsFileFoundAtItsWholeValue) {
  FileHolder busy({m_->At("busy.txt")}, "", "file_holder.exe", 0, kManyHandles);
  ASSERT_TRUE(busy.ready());
  DebugCapture capture;
  const std::map<DWORD, Found> found = Detect("M:");
  ASSERT_EQ(found.count(busy.pid()), 1u) << "the busy helper's file was missed";
  EXPECT_EQ(found.at(busy.pid()).files, Files({m_->At("busy.txt")}));
  EXPECT_EQ(Sorted(found.at(alpha_->pid()).files),
            Sorted({m_->At("alpha.txt"), m_->At("shared.txt")}));
  unsigned long widest = 0;
  for (const DebugLine& line : capture.Lines()) {
    unsigned long pid = 0, value = 0;
    if (std::sscanf(line.text.c_str(), "Finding: uIdProcess:%lu Info->aSH[r].Handle:0x%lx", &pid,
                    &value) == 2 &&
        pid == busy.pid()) {
      widest = std::max(widest, value);
    }
  }
  EXPECT_GT(widest, 0xFFFFul) << "no line shows the helper's handle above 0xFFFF";
}

TEST_F(EndToEnd, AHostHoldingManyHandlesStillFindsTheHelpersFiles) {
  std::vector<HANDLE> events;
  for (DWORD i = 0; i < kManyHandles; ++i) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) break;
    events.push_back(event);
  }
  HANDLE late = CreateFileA(m_->MakeFile("late.txt").c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  const std::map<DWORD, Found> found = Detect("M:");
  CloseHandle(late);
  for (HANDLE event : events) CloseHandle(event);
  ASSERT_EQ(events.size(), kManyHandles);
  ASSERT_GT(reinterpret_cast<ULONG_PTR>(late), 0xFFFFu);
  ASSERT_EQ(found.count(alpha_->pid()), 1u);
  ASSERT_EQ(found.count(beta_->pid()), 1u);
  ASSERT_EQ(found.count(GetCurrentProcessId()), 1u);
  EXPECT_EQ(Sorted(found.at(alpha_->pid()).files),
            Sorted({m_->At("alpha.txt"), m_->At("shared.txt")}));
  EXPECT_EQ(Sorted(found.at(beta_->pid()).files),
            Sorted({m_->At("beta-cwd"), m_->At("shared.txt")}));
  EXPECT_EQ(Sorted(found.at(GetCurrentProcessId()).files),
            Sorted({m_->At("host.txt"), m_->At("late.txt")}));
}

TEST_F(EndToEnd, RunsReleaseEverythingTheyTake) {
  // An idle worker of an earlier modern run leaves first.
  const size_t threads = SettledOf(Corvane().module).threads;
  Detect("M:");  // warm-up: first-use allocations of the system libraries
  // A worker of the warm-up given up at its time-out (see below) must have
  // left before the counts start, or its end reads as a release.
  Settled(threads);
  ResourceLedger ledger;
  const ProcessResources before = ProcessResources::Now();
  for (int i = 0; i < 5; ++i) Detect("M:");
  // A name-query worker that a loaded machine kept from its query for the
  // classic 200 ms is given up and leaves by itself, freeing what it holds:
  // the counts are taken once such workers have ended.
  const ProcessResources after = Settled(before.threads);
  EXPECT_TRUE(ledger.balanced()) << ledger.Describe();
  EXPECT_GT(ledger.handlesOpened(), 20u);
  EXPECT_EQ(after.handles, before.handles) << before.Describe() << " -> " << after.Describe();
  EXPECT_EQ(after.threads, before.threads) << before.Describe() << " -> " << after.Describe();
}

}  // namespace
}  // namespace corvane_test
