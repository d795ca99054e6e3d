// corvane.exe, run as a child process against real helper processes that
// hold real files on the mapped drives: its output, its exit status and its
// trace. The classic run (--classic) here; the classic stand-in states at
// the end.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/file_holder.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/survey_result.h"
#include "tests/tools/tool_run.h"

namespace corvane_test {
namespace {

struct Row {
  DWORD pid;
  std::string image;
  size_t count;
  std::vector<std::string> files;
  size_t line;  // where the row starts in the output
};

// The process table of a human report: "PID IMAGE FILES" rows, each
// followed by its indented files.
std::vector<Row> Table(const std::string& out) {
  std::vector<Row> rows;
  const std::vector<std::string> lines = Lines(out);
  for (size_t i = 0; i < lines.size(); ++i) {
    unsigned long pid = 0;
    char image[300];
    unsigned long count = 0;
    if (std::sscanf(lines[i].c_str(), " %lu %299s %lu", &pid, image, &count) == 3) {
      rows.push_back({static_cast<DWORD>(pid), image, count, {}, i});
    } else if (!rows.empty() && lines[i].size() > 2 && lines[i][0] == ' ' &&
               lines[i].find_first_not_of(' ') > 3 &&
               rows.back().line + rows.back().files.size() + 1 == i) {
      rows.back().files.push_back(lines[i].substr(lines[i].find_first_not_of(' ')));
    }
  }
  return rows;
}

std::string Utf8(const std::wstring& wide) {
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string text(bytes > 0 ? bytes - 1 : 0, '\0');
  if (bytes > 1)
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, &text[0], bytes, nullptr, nullptr);
  return text;
}

const Row* RowOf(const std::vector<Row>& rows, DWORD pid) {
  for (const Row& row : rows) {
    if (row.pid == pid) return &row;
  }
  return nullptr;
}

TEST(ReportTool, TableNamesEachHelperWithItsFilesSorted) {
  CORVANE_REQUIRE_DRIVE('M');
  ScratchDir dir('M', "report");
  FileHolder beta({dir.At("zeta.txt"), dir.At("beta.txt")}, "", HolderCopy("report_beta.exe"));
  FileHolder alpha({dir.At("b.txt"), dir.At("A.txt"), dir.At("c.txt")}, "",
                   HolderCopy("report_alpha.exe"));
  ASSERT_TRUE(alpha.ready());
  ASSERT_TRUE(beta.ready());

  // A path names its drive, whatever the letter case.
  std::string path = dir.path();
  path[0] = static_cast<char>(tolower(path[0]));
  const ToolRun run = RunTool({path, "--classic"});
  EXPECT_EQ(run.status, 1u) << run.err;
  const std::vector<Row> rows = Table(run.out);
  const Row* a = RowOf(rows, alpha.pid());
  const Row* b = RowOf(rows, beta.pid());
  ASSERT_NE(a, nullptr) << run.out;
  ASSERT_NE(b, nullptr) << run.out;
  EXPECT_EQ(a->image, "report_alpha.exe");
  EXPECT_EQ(a->count, 3u);
  EXPECT_EQ(a->files, (std::vector<std::string>{dir.At("A.txt"), dir.At("b.txt"), dir.At("c.txt")}))
      << run.out;
  EXPECT_EQ(b->image, "report_beta.exe");
  EXPECT_EQ(b->files, (std::vector<std::string>{dir.At("beta.txt"), dir.At("zeta.txt")}));
  EXPECT_LT(a->line, b->line) << "processes are sorted by image name\n" << run.out;
  for (size_t i = 1; i < rows.size(); ++i) {
    EXPECT_LE(_stricmp(rows[i - 1].image.c_str(), rows[i].image.c_str()), 0) << run.out;
  }
  EXPECT_EQ(RowOf(rows, GetCurrentProcessId()), nullptr);

  // The summary counts what the table shows, in words that agree with the
  // numbers.
  size_t files = 0;
  for (const Row& row : rows) files += row.files.size();
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(),
            "(--classic cannot tell whether it saw every process; without it corvane says so.)");
  const std::string summary = lines[lines.size() - 2];
  const std::string expected =
      std::to_string(rows.size()) + (rows.size() == 1 ? " process holds " : " processes hold ") +
      std::to_string(files) + (files == 1 ? " file" : " files") + " on M:; ";
  EXPECT_EQ(summary.substr(0, expected.size()), expected) << run.out;
  EXPECT_TRUE(summary.find("folder window") != std::string::npos && summary.back() == '.')
      << summary;
  // The classic call takes only the drive of the folder, and says so.
  EXPECT_EQ(run.err, "corvane: --classic reports the whole drive M:, not only " + path + "\n");
}

TEST(ReportTool, JsonNamesTheHelperAndEscapesItsPaths) {
  CORVANE_REQUIRE_DRIVE('M');
  ScratchDir dir('M', "report-json");
  FileHolder holder({dir.At("one.txt")}, "", HolderCopy("report_json.exe"));
  ASSERT_TRUE(holder.ready());
  const ToolRun run = RunTool({"M:", "--json", "--classic"});
  EXPECT_EQ(run.status, 1u) << run.err;
  std::string escaped;
  for (char c : dir.At("one.txt")) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  const std::string pid = "\"pid\": " + std::to_string(holder.pid()) + ",";
  const size_t at = run.out.find(pid);
  ASSERT_NE(at, std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"image\": \"report_json.exe\"", at), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"" + escaped + "\"", at), std::string::npos) << run.out;
  const std::string head =
      "{\n  \"schema\": 3,\n  \"scope\": \"M:\",\n  \"drive\": \"M:\",\n  \"whole_disk\": false,\n";
  EXPECT_EQ(run.out.compare(0, head.size(), head), 0) << run.out;
  EXPECT_TRUE(run.err.empty()) << run.err;
}

// Paths arrive in the ANSI code page; redirected output is UTF-8.
TEST(ReportTool, RedirectedOutputIsUtf8) {
  CORVANE_REQUIRE_DRIVE('M');
  char ansi[16] = {};
  BOOL lost = FALSE;
  if (WideCharToMultiByte(CP_ACP, 0, L"caf\u00e9.txt", -1, ansi, sizeof ansi, nullptr, &lost) ==
          0 ||
      lost) {
    GTEST_SKIP() << "the ANSI code page " << GetACP() << " has no e with acute accent";
  }
  ScratchDir dir('M', "report-utf8");
  FileHolder holder({dir.At(ansi)}, "", HolderCopy("report_utf8.exe"));
  ASSERT_TRUE(holder.ready());
  const std::string utf8 = "caf\xc3\xa9.txt";
  for (const char* option : {"--no-progress", "--json"}) {
    const ToolRun run = RunTool({"M:", option, "--classic"});
    EXPECT_EQ(run.status, 1u) << option << "\n" << run.err;
    EXPECT_NE(run.out.find(utf8), std::string::npos) << option << "\n" << run.out;
    EXPECT_EQ(run.out.find(ansi), std::string::npos) << option;
  }
}

TEST(ReportTool, TraceHoldsTheWholeRunInOrderAndTheToolLeavesItselfOut) {
  CORVANE_REQUIRE_DRIVE('T');
  ScratchDir dir('T', "report-trace");
  const std::string trace = dir.At("trace.txt");
  // Nothing but corvane.exe itself (its trace file) holds T: in this test;
  // another test may use T: for a moment, so a busy drive is asked again.
  ToolRun run;
  for (int attempt = 0; attempt < 10; ++attempt) {
    run = RunTool({"T:", "--trace", trace, "--classic"});
    if (run.status != 1) break;
    Sleep(500);
  }
  EXPECT_EQ(run.status, 0u) << run.out << run.err;
  EXPECT_EQ(run.out,
            "No process holds a file on T: and no folder window shows T:.\n"
            "(--classic cannot tell whether it saw every process; without it corvane says so.)\n");

  HANDLE file =
      CreateFileA(trace.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const std::vector<std::string> lines = Lines(ReadAll(file));
  CloseHandle(file);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "DetectFileUsed IN");
  EXPECT_EQ(lines.back(), "DetectFileUsed OUT");
  // One progress line per snapshot entry, none lost, in order.
  unsigned expectedIndex = 0, count = 0;
  for (const std::string& line : lines) {
    unsigned index = 0, total = 0;
    float progress = 0;
    int pid = 0;
    if (std::sscanf(line.c_str(), "DetectFileUsed fProgress:%f uIdProcess:%d index:%u count:%u",
                    &progress, &pid, &index, &total) != 4) {
      continue;
    }
    ASSERT_EQ(index, expectedIndex) << line;
    ++expectedIndex;
    count = total;
  }
  EXPECT_GT(count, 0u);
  EXPECT_EQ(expectedIndex, count);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DetectFileUsed Debug 3"), lines.end());
  // The name-query workers write from threads of their own.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.compare(0, 34, "GetFilePathFromHandleW DEBUG LIND:") == 0;
  }));
}

// Every kind from real helpers on M:: a long path and a non-ANSI name held
// open (f) in the helper's current directory (d), a program started from
// M: (e), a DLL loaded from it (l) and a view of a file whose handles are
// closed (m). The table and the JSON show each with its kind.
TEST(ReportTool, TableAndJsonShowEveryKindOfRealHelpers) {
  CORVANE_REQUIRE_DRIVE('M');
  ScratchDir dir('M', "report-kinds");
  const std::string image = dir.At("report_image.exe");
  const std::string module = dir.At("report_module.dll");
  const std::string data = dir.MakeFile("data.bin");
  ASSERT_TRUE(CopyFileA(BesideExe("file_holder.exe").c_str(), image.c_str(), FALSE));
  ASSERT_TRUE(CopyFileA(BesideExe("locker_module.dll").c_str(), module.c_str(), FALSE));
  {
    HANDLE h = CreateFileA(data.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::string content(5000, 'x');
    DWORD written = 0;
    WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(h);
  }
  // The folders of the long path, made and removed here: past MAX_PATH only
  // the \\?\ form reaches them.
  std::vector<std::wstring> folders;
  std::wstring deep = Wide(dir.path());
  for (int i = 0; i < 12; ++i) {
    deep += L"\\a-rather-long-folder-name-" + std::to_wstring(i);
    folders.push_back(L"\\\\?\\" + deep);
    ASSERT_TRUE(CreateDirectoryW(folders.back().c_str(), nullptr)) << GetLastError();
  }
  const std::wstring longFile = deep + L"\\end.txt";
  const std::wstring japanese = Wide(dir.path()) + L"\\\u65e5\u672c\u30d5\u30a1\u30a4\u30eb.txt";
  ASSERT_GT(longFile.size(), static_cast<size_t>(MAX_PATH));
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  {
    FileHolder holder(WideHold({longFile, japanese}, Wide(dir.path())));
    FileHolder started({"--cd", temp}, "", image);
    FileHolder loader({"--load", module, "--cd", temp}, "", HolderCopy("report_loader.exe"));
    FileHolder viewer({"--view", data, "--cd", temp}, "", HolderCopy("report_viewer.exe"));
    for (const FileHolder* h : {&holder, &started, &loader, &viewer}) ASSERT_TRUE(h->ready());
    struct Expected {
      const FileHolder* holder;
      std::wstring path;
      const char* letters;  // kinds, then the access letter of a handle use
      const char* kinds;
      const char* handles;  // in the JSON, after the kinds
    };
    // The helper holds its files read-write and its folder for listing only.
    const Expected expected[] = {
        {&holder, Wide(dir.path()), "d     r", "[\"directory\"]", ", \"handles\": 1, "},
        {&holder, longFile, "f     w", "[\"file\"]", ", \"handles\": 1, "},
        {&holder, japanese, "f     w", "[\"file\"]", ", \"handles\": 1, "},
        {&started, Wide(image), "e      ", "[\"image\"]", ", \"handles\": 0, \"access\": 0}"},
        {&loader, Wide(module), "l      ", "[\"module\"]", ", \"handles\": 0, \"access\": 0}"},
        {&viewer, Wide(data), "m      ", "[\"mapped\"]", ", \"handles\": 0, \"access\": 0}"},
    };
    const ToolRun table = RunTool({"--no-progress", dir.path()});
    const ToolRun json = RunTool({dir.path(), "--json"});
    EXPECT_EQ(table.status, 1u) << table.err;
    EXPECT_EQ(json.status, 1u) << json.err;
    const std::vector<std::string> lines = Lines(table.out);
    for (const Expected& e : expected) {
      const std::string path = Utf8(e.path);
      // The use lines under the helper's row: its letters, then the path whole.
      bool listed = false, inRow = false;
      for (const std::string& line : lines) {
        unsigned long pid = 0, count = 0;
        char name[300];
        if (std::sscanf(line.c_str(), " %lu %299s %lu", &pid, name, &count) == 3) {
          inRow = pid == e.holder->pid();
        } else if (inRow && !line.empty()) {
          const std::string use = line.substr(line.find_first_not_of(' '));
          listed = listed || use == std::string(e.letters) + "  " + path;
        } else {
          inRow = false;
        }
      }
      EXPECT_TRUE(listed) << e.letters << " " << path << "\n" << table.out;
      std::string escaped;
      for (char c : path) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
      EXPECT_NE(json.out.find("{\"path\": \"" + escaped + "\", \"kinds\": " + e.kinds + e.handles),
                std::string::npos)
          << path << "\n"
          << json.out;
    }
    // A file scope covers that file alone: only its holder, by its non-ANSI name.
    const ToolRun file = RunTool({Utf8(japanese), "--pids"});
    EXPECT_EQ(file.status, 1u) << file.err;
    EXPECT_EQ(file.out, std::to_string(holder.pid()) + "\n");
  }
  DeleteFileW((L"\\\\?\\" + longFile).c_str());
  for (auto f = folders.rbegin(); f != folders.rend(); ++f) RemoveDirectoryW(f->c_str());
}

// Nothing holds an empty folder: 0 when the scan saw everything, otherwise 3
// with the lines that say what it could not see; the JSON agrees.
TEST(ReportTool, FreeScopeIsZeroOrSaysWhatTheScanCouldNotSee) {
  CORVANE_REQUIRE_DRIVE('M');
  ScratchDir dir('M', "report-free");
  const ToolRun run = RunTool({dir.path()});
  const ToolRun json = RunTool({dir.path(), "--json"});
  ASSERT_TRUE(run.status == 0 || run.status == 3) << run.status << "\n" << run.out << run.err;
  EXPECT_NE(run.out.find("No process uses " + dir.path() + " and no folder window shows it.\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("The scan is incomplete") != std::string::npos, run.status == 3)
      << run.out;
  EXPECT_NE(json.out.find(json.status == 0 ? "\"complete\": true" : "\"complete\": false"),
            std::string::npos)
      << json.status << "\n"
      << json.out;
}

// --whole-disk through the real library. Wine names no disk below any
// drive (its extents query answers no extent), so the scan covers the
// folder's drive as without the flag, and says that its disks are unknown.
TEST(ReportTool, WholeDiskUnderWineSaysTheDisksAreUnknown) {
  CORVANE_REQUIRE_DRIVE('M');
  ScratchDir dir('M', "report-disk");
  FileHolder holder({dir.At("one.txt")});
  ASSERT_TRUE(holder.ready());
  const ToolRun run = RunTool({"--whole-disk", dir.path()});
  EXPECT_EQ(run.status, 1u) << run.err;
  EXPECT_NE(run.out.find(dir.At("one.txt")), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("on the disks of " + dir.path()), std::string::npos) << run.out;
  EXPECT_NE(
      run.out.find("The disks that hold " + dir.path() + ", or some of their volumes, could not"),
      std::string::npos)
      << run.out;
  const ToolRun json = RunTool({dir.path(), "--json", "--whole-disk"});
  EXPECT_EQ(json.status, 1u) << json.err;
  EXPECT_NE(json.out.find("\"whole_disk\": true,"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"disks\""), std::string::npos) << json.out;
  const ToolRun help = RunTool({"--help"});
  EXPECT_NE(help.out.find("--whole-disk"), std::string::npos) << help.out;
}

// --wait scans again until the drive is free or the time is up. N: is
// held by nothing but the test's helper.
TEST(ReportTool, WaitEndsWhenTheHolderQuitsAndGivesOneAtTheLimit) {
  CORVANE_REQUIRE_DRIVE('N');
  ScratchDir dir('N', "report-wait");
  struct Quit {
    bool classic;
    const char* change;  // the first line, after its seconds, while the helper holds its file
    const char* free;    // in the final report
  };
  const Quit quits[] = {
      {true, "1 process holds 1 file on N:",
       "No process holds a file on N: and no folder window shows N:.\n"},
      {false, "1 process uses 1 path on N:", "No process uses N: and no folder window shows it.\n"},
  };
  for (const Quit& q : quits) {
    FileHolder holder({dir.At("held.txt")}, "", HolderCopy("report_wait.exe"));
    ASSERT_TRUE(holder.ready());
    std::vector<std::string> args = {"--wait=60", "N:"};
    if (q.classic) args.push_back("--classic");
    ToolProcess tool(BesideExe("corvane.exe"), args);
    ASSERT_TRUE(tool.started());
    Sleep(2500);    // a scan or two while the helper holds its file
    holder.Stop();  // told to quit through its event
    const ToolRun run = tool.Finish(60000);
    // Freed: 0, or 3 when the last scan could not see everything, and then
    // it says so.
    const bool incomplete = run.out.find("The scan is incomplete") != std::string::npos;
    EXPECT_EQ(run.status, incomplete ? 3u : 0u) << run.out << run.err;
    EXPECT_FALSE(q.classic && incomplete);
    // One line per change while it waits, then the final report.
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_GE(lines.size(), 2u) << run.out;
    // "S s: ...", S the seconds since the tool started: 0 on an idle
    // machine, more on a loaded one.
    const size_t seconds = lines[0].find_first_not_of("0123456789");
    EXPECT_GT(seconds, 0u) << run.out;
    EXPECT_EQ(lines[0].find(std::string(" s: ") + q.change), seconds) << run.out;
    EXPECT_NE(lines[0].find("(report_wait.exe " + std::to_string(holder.pid()) + ")"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(q.free), std::string::npos) << run.out;
  }
  FileHolder holder({dir.At("stays.txt")}, "", HolderCopy("report_wait.exe"));
  ASSERT_TRUE(holder.ready());
  struct Case {
    std::vector<std::string> args;
    const char* once;  // printed exactly once: the last scan's report
  };
  const Case cases[] = {
      {{"N:", "--wait=3"}, "1 process uses 1 path on N:; no folder window shows it.\n"},
      {{"N:", "--wait=3", "--classic"},
       "1 process holds 1 file on N:; no folder window shows N:.\n"},
      {{"N:", "--wait=3", "--classic", "--json"}, "\"schema\": 3"},
  };
  for (const Case& c : cases) {
    const ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.status, 1u) << c.args.back() << "\n" << run.out << run.err;
    const size_t at = run.out.find(c.once);
    EXPECT_NE(at, std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(c.once, at + 1), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(std::to_string(holder.pid())), std::string::npos) << run.out;
  }
}

// Two reports at once on the same prefix: each gets the whole answer.
TEST(ReportTool, TwoToolsAtOnceBothAnswerRight) {
  CORVANE_REQUIRE_DRIVE('M');
  ScratchDir dir('M', "report-two");
  FileHolder holder({dir.At("one.txt"), dir.At("two.txt")}, "", HolderCopy("report_two.exe"));
  ASSERT_TRUE(holder.ready());
  ToolProcess first(BesideExe("corvane.exe"), {"M:", "--progress"});
  ToolProcess second(BesideExe("corvane.exe"), {"M:", "--pids"});
  const ToolRun a = first.Finish();
  const ToolRun b = second.Finish();
  EXPECT_EQ(a.status, 1u) << a.err;
  EXPECT_EQ(b.status, 1u) << b.err;
  const std::vector<Row> rows = Table(a.out);
  const Row* row = RowOf(rows, holder.pid());
  ASSERT_NE(row, nullptr) << a.out;
  EXPECT_EQ(row->files, (std::vector<std::string>{"f     w  " + dir.At("one.txt"),
                                                  "f     w  " + dir.At("two.txt")}));
  const std::vector<std::string> pids = Lines(b.out);
  EXPECT_NE(std::find(pids.begin(), pids.end(), std::to_string(holder.pid())), pids.end()) << b.out;
  EXPECT_EQ(BarDrawings(a.err).back(), "") << "the bar is cleared\n" << a.err;
}

TEST(ReportTool, HelpDescribesTheExitStatus) {
  for (const char* option : {"--help", "-h", "/?"}) {
    const ToolRun run = RunTool({option});
    EXPECT_EQ(run.status, 0u) << option;
    EXPECT_EQ(run.out.compare(0, 15, "Usage: corvane "), 0) << option << "\n" << run.out;
    EXPECT_NE(run.out.find("Exit status:"), std::string::npos) << option;
  }
}

// The parser's table of refused argument lists runs in-process (unit_test's
// ReportArguments); a few of them here, for what the tool makes of the
// parser's sentence: exit status 2, nothing on standard output, and the
// sentence on standard error after "corvane: ".
TEST(ReportTool, ArgumentsThatNameNoDriveAreErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* says;  // part of the message
  };
  const Case cases[] = {
      {{}, "name a drive"},
      {{"MM:"}, "\"MM:\" is not a drive: a drive is one letter and a colon"},
      {{"M:", "--frobnicate"}, "unknown option --frobnicate"},
      {{"M:", "--json", "--json"}, "option --json is given twice"},
      {{"M:", "-q", "--json"}, "options --quiet and --json cannot be used together"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += "[" + arg + "] ";
    const ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.status, 2u) << shown;
    EXPECT_TRUE(run.out.empty()) << shown << run.out;
    EXPECT_EQ(run.err.compare(0, 9, "corvane: "), 0) << shown << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << shown << run.err;
  }
}

// A scope that does not exist is an error in the system's own words; a
// drive letter with no drive keeps its plain sentence.
TEST(ReportTool, MissingScopesAreErrors) {
  char letter = '\0';
  const DWORD drives = GetLogicalDrives();
  for (char c = 'Z'; c >= 'D' && letter == '\0'; --c) {
    if ((drives & (1u << (c - 'A'))) == 0) letter = c;
  }
  ASSERT_NE(letter, '\0') << "every drive letter is taken";
  const std::string drive = std::string(1, letter) + ":";
  char text[512] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 ERROR_FILE_NOT_FOUND, 0, text, sizeof text, nullptr);
  std::string notFound = text;
  while (!notFound.empty() && (notFound.back() == '\n' || notFound.back() == '\r' ||
                               notFound.back() == '.' || notFound.back() == ' ')) {
    notFound.pop_back();
  }
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  std::vector<Case> cases = {
      {{drive}, "corvane: there is no drive " + drive + " on this system\n"},
      {{drive + "\\photos", "--classic"},
       "corvane: there is no drive " + drive + " on this system\n"},
  };
  if (DriveMapped('M')) {
    cases.push_back(
        {{"M:\\no-such-file.txt"}, "corvane: M:\\no-such-file.txt: " + notFound + "\n"});
    cases.push_back(
        {{"--json", "M:\\no-such-file.txt"}, "corvane: M:\\no-such-file.txt: " + notFound + "\n"});
  }
  for (const Case& c : cases) {
    const ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.status, 2u) << c.args[0];
    EXPECT_EQ(run.err, c.says) << c.args[0];
    EXPECT_TRUE(run.out.empty()) << c.args[0] << "\n" << run.out;
  }
}

TEST(ReportTool, MissingOrBrokenLibraryIsNamed) {
  CORVANE_REQUIRE_DRIVE('M');
  ScratchDir dir('M', "report-dll");
  const std::string exe = dir.At("corvane.exe");
  ASSERT_TRUE(CopyFileA(BesideExe("corvane.exe").c_str(), exe.c_str(), FALSE));
  const std::string dll = dir.At("Corvane.dll");
  {
    const ToolRun run = RunExe(exe, {"M:"});
    EXPECT_EQ(run.status, 2u) << "missing DLL";
    EXPECT_NE(run.err.find("cannot load " + dll), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
  {
    HANDLE file = CreateFileA(dll.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, "not a DLL", 9, &written, nullptr);
    CloseHandle(file);
    const ToolRun run = RunExe(exe, {"M:"});
    EXPECT_EQ(run.status, 2u) << "broken DLL";
    EXPECT_NE(run.err.find("cannot load " + dll), std::string::npos) << run.err;
  }
}

// corvane.exe next to the stand-in bin/fake/Corvane.dll, on its classic
// entry points (--classic).
class ReportOnStandIn : public ::testing::Test {
 protected:
  ToolRun Run(const char* mode, std::vector<std::string> args) {
    args.push_back("--classic");
    return standIn_.Run(mode, args);
  }

  // The calls that the stand-in saw: one run and the release of the same
  // heads, with every record it handed out freed.
  void ExpectOneRunReleased(const char* mode) {
    const std::vector<std::string> calls = standIn_.Calls();
    ASSERT_EQ(calls.size(), 2u) << mode << "\n" << JoinLines(calls);
    char path[16], processHead[32], folderHead[32];
    ASSERT_EQ(std::sscanf(calls[0].c_str(), "detect %15s %31s %31s", path, processHead, folderHead),
              3)
        << calls[0];
    EXPECT_STREQ(path, "M:\\") << mode;
    const std::string sameHeads = std::string("free ") + processHead + " " + folderHead + " ";
    EXPECT_EQ(calls[1].compare(0, sameHeads.size(), sameHeads), 0) << mode << ": " << calls[1];
    EXPECT_EQ(calls[1].substr(calls[1].size() - 7), " left 0") << mode << ": " << calls[1];
  }

  StandIn standIn_;
};

TEST_F(ReportOnStandIn, HumanReportReadsInOrder) {
  const ToolRun run = Run("found", {"m:"});
  EXPECT_EQ(run.status, 1u) << run.err;
  EXPECT_EQ(run.out,
            "PID  IMAGE      FILES\n"
            " 10  alpha.exe      1\n"
            "     M:\\x.txt\n"
            " 21  Alpha.exe      3\n"
            "     M:\\caf\xc3\xa9.txt\n"
            "     M:\\quote\"d.txt\n"
            "     M:\\tab\there.txt\n"
            " 30  zeta.exe       2\n"
            "     M:\\A.txt\n"
            "     M:\\b.txt\n"
            " 41  (unknown)      1\n"
            "     M:\\nameless.txt\n"
            "\n"
            "Folder windows showing M:\n"
            "  m:\\Album\n"
            "  M:\\photos\n"
            "\n"
            "4 processes hold 7 files on M:; 2 folder windows show M:.\n"
            "(--classic cannot tell whether it saw every process; without it corvane says so.)\n");
  EXPECT_TRUE(run.err.empty()) << run.err;
  ExpectOneRunReleased("found");
}

TEST_F(ReportOnStandIn, JsonEscapesAndConverts) {
  const ToolRun run = Run("found", {"M", "--json"});
  EXPECT_EQ(run.status, 1u) << run.err;
  // The stand-in's processes; their paths as JSON writes them (escaped, and
  // the ANSI names converted to UTF-8). A classic run tells nothing more of a
  // process, nor a kind, handle count or access of a use.
  struct Process {
    int pid;
    const char* image;
    std::vector<const char*> files;
  };
  const Process processes[] = {
      {10, "alpha.exe", {"M:\\\\x.txt"}},
      {21, "Alpha.exe", {"M:\\\\caf\xc3\xa9.txt", "M:\\\\quote\\\"d.txt", "M:\\\\tab\\there.txt"}},
      {30, "zeta.exe", {"M:\\\\A.txt", "M:\\\\b.txt"}},
      {41, "", {"M:\\\\nameless.txt"}},
  };
  std::string expected =
      "{\n"
      "  \"schema\": 3,\n"
      "  \"scope\": \"M:\",\n"
      "  \"drive\": \"M:\",\n"
      "  \"whole_disk\": false,\n"
      "  \"result\": true,\n"
      "  \"complete\": null,\n"
      "  \"processes\": [\n";
  for (const Process& p : processes) {
    std::string files;
    std::string uses;
    for (const char* file : p.files) {
      const char* comma = file == p.files.back() ? "\n" : ",\n";
      files += std::string("        \"") + file + "\"" + comma;
      uses += std::string("        {\"path\": \"") + file +
              "\", \"kinds\": [], \"handles\": null, \"access\": null}" + comma;
    }
    expected +=
        "    {\n"
        "      \"pid\": " +
        std::to_string(p.pid) +
        ",\n"
        "      \"session\": null,\n"
        "      \"image\": \"" +
        p.image +
        "\",\n"
        "      \"image_path\": \"\",\n"
        "      \"files\": [\n" +
        files +
        "      ],\n"
        "      \"uses\": [\n" +
        uses +
        "      ],\n"
        "      \"start_time\": null,\n"
        "      \"parent\": null,\n"
        "      \"user\": null,\n"
        "      \"app_name\": null,\n"
        "      \"services\": null,\n"
        "      \"app_type\": null,\n"
        "      \"flags\": null\n"
        "    }" +
        (&p == &processes[3] ? "\n" : ",\n");
  }
  expected +=
      "  ],\n"
      "  \"folders\": [\n"
      "    \"m:\\\\Album\",\n"
      "    \"M:\\\\photos\"\n"
      "  ],\n"
      "  \"unseen\": [],\n"
      "  \"counts\": null,\n"
      "  \"debug_privilege\": null,\n"
      "  \"incomplete\": null,\n"
      "  \"kernel_file_handles\": null,\n"
      "  \"remote_opens\": null\n"
      "}\n";
  EXPECT_EQ(run.out, expected);
  ExpectOneRunReleased("found --json");
}

TEST_F(ReportOnStandIn, FailedRunsSayWhyAndStillRelease) {
  struct Case {
    const char* mode;
    const char* says;
  };
  const Case cases[] = {
      {"privileges", "could not be enabled; corvane may need to run elevated"},
      {"memory", "ran out of memory"},
      {"invalid", "a bug of corvane.exe"},
  };
  for (const Case& c : cases) {
    for (bool json : {false, true}) {
      const std::string shown = std::string(c.mode) + (json ? " --json" : "");
      std::vector<std::string> args = {"M:"};
      if (json) args.push_back("--json");
      const ToolRun run = Run(c.mode, args);
      EXPECT_EQ(run.status, 2u) << shown;
      EXPECT_EQ(run.err.compare(0, 9, "corvane: "), 0) << shown << ": " << run.err;
      EXPECT_NE(run.err.find(c.says), std::string::npos) << shown << ": " << run.err;
      if (json) {
        EXPECT_NE(run.out.find("\"result\": false"), std::string::npos) << shown << run.out;
      } else {
        EXPECT_TRUE(run.out.empty()) << shown << ": " << run.out;
      }
      ExpectOneRunReleased(shown.c_str());
    }
  }
}

}  // namespace
}  // namespace corvane_test
