// corvane.exe on DetectFileUsedExW, against the stand-in DLL where the
// state cannot be produced for real: kinds, unseen processes, counts, the
// exit statuses, the options, the bar, Ctrl-Break and the trace.
#include <windows.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/tools/tool_run.h"

namespace corvane_test {
namespace {

// The system's text for `code`, as the tool shows it: no final full stop.
std::string SystemText(DWORD code) {
  // The buffer starts zeroed, so when the system has no text for the code the result is an empty
  // string. Callers build their expected messages from this text, which lets the tests pass
  // whatever language the system speaks.
  char text[512] = {};
  // Some system messages hold inserts such as %1. No arguments are passed here, so the ignore flag
  // must stay: without it FormatMessageA would look for them through the null last parameter.
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                 sizeof text, nullptr);
  std::string message = text;
  // The text usually ends in a full stop, a carriage return and a line feed, so the loop strips
  // these from the back in whatever order they come: "Access is denied.\r\n" becomes "Access is
  // denied". The empty check comes first because back() may not be called on an empty string.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  return message;
}

// True when this test runs as a 32-bit process on 64-bit Windows; a failed query counts as false.
// It asks about the test's own process and not the tool's, so expectations built on it hold only
// while both are built for the same bitness.
bool Wow64() {
  BOOL wow64 = FALSE;
  return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The stand-in's calls of one modern run: the call, its end, the result
// freed with none left.
void ExpectOneResultFreed(const std::vector<std::string>& calls, const std::string& shown) {
  // The size is asserted before the three lines are indexed. A failed ASSERT returns from this
  // helper only, and the calling test goes on.
  ASSERT_EQ(calls.size(), 3u) << shown << "\n" << JoinLines(calls);
  EXPECT_EQ(calls[0].compare(0, 3, "ex "), 0) << shown << "\n" << JoinLines(calls);
  EXPECT_EQ(calls[1], "ex-done 0") << shown;
  EXPECT_EQ(calls[2], "result-free left 0") << shown;
}

const char kLongPath[] =
    "M:\\deep\\level-0\\level-1\\level-2\\level-3\\level-4\\level-5\\level-6\\level-7\\level-8"
    "\\level-9\\level-10\\level-11\\level-12\\level-13\\level-14\\level-15\\level-16\\level-17"
    "\\level-18\\level-19\\level-20\\level-21\\level-22\\level-23\\level-24\\level-25\\level-26"
    "\\level-27\\level-28\\level-29\\end.txt";
// M:\日本\ファイル.txt in UTF-8.
const char kJapanese[] =
    "M:\\\xe6\x97\xa5\xe6\x9c\xac\\\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab.txt";

TEST(ReportModern, TableShowsEveryKindWholePathsAndProtectedProcesses) {
  StandIn standIn;
  const ToolRun run = standIn.Run("found", {"M:"});
  EXPECT_EQ(run.status, 1u) << run.err;
  EXPECT_EQ(
      run.out,
      "PID  IMAGE        USES\n"
      " 10  alpha.exe       3\n"
      "     v     M:\\\n"
      "     fm    M:\\data.bin\n"
      "     f     M:\\x.txt\n"
      " 21  app.exe         3\n"
      "     d     M:\\app\n"
      "     e     M:\\app\\app.exe\n"
      "     l     M:\\app\\lib.dll\n"
      " 30  holder.exe      2\n"
      "     f     " +
          std::string(kLongPath) +
          "\n"
          "     f     " +
          kJapanese +
          "\n"
          " 41  (unknown)       1\n"
          "     f     M:\\nameless.txt\n"
          "\n"
          "Folder windows showing M:\n"
          "  M:\\Album\n"
          "  M:\\photos\n"
          "\n"
          "Kinds: f file, d directory, e executable, l loaded library, m mapped view, v volume.\n"
          "\n"
          "Protected processes, which no program can examine: MsMpEng.exe (pid 9).\n"
          "\n"
          "4 processes use 9 paths on M:; 2 folder windows show it.\n");
  EXPECT_TRUE(run.err.empty()) << run.err;
  ExpectOneResultFreed(standIn.Calls(), "found");
  // The whole run: lockers and folder windows included, no trace, a callback.
  EXPECT_EQ(standIn.Calls()[0], "ex M: 0 1");
}

// A version-2 result: application names, services after their host, an
// access letter per handle use, other machines' opens and the kernel's
// handles.
TEST(ReportModern, VersionTwoTableNamesApplicationsServicesAccessAndRemoteOpens) {
  StandIn standIn;
  const ToolRun run = standIn.Run("v2", {"M:"});
  EXPECT_EQ(run.status, 1u) << run.err;
  // The application column is blank for viewer.exe because its application name equals its image
  // name. For svchost.exe the column gives the image name and the services, each as display name
  // and then short name, in place of the application name. The executable's row has no access
  // letter, since its use detail holds no handles and no access. The remote open is not counted:
  // the paths are 1 + 1 + 2 = 4.
  EXPECT_EQ(run.out,
            "PID  IMAGE         USES  APPLICATION\n"
            " 10  editor.exe       1  Text Editor\n"
            "     f     w  M:\\doc.txt\n"
            " 22  svchost.exe      1  svchost.exe: Windows Search (WSearch), Comma Service (a,b)\n"
            "     f     r  M:\\index.db\n"
            " 30  viewer.exe       2\n"
            "     fm    r  M:\\pic.png\n"
            "     e        M:\\viewer.exe\n"
            "\n"
            "Kinds: f file, e executable, m mapped view.\n"
            "Access: w may write or delete, r reads only.\n"
            "\n"
            "Opened from other machines through this machine's shares\n"
            "  M:\\share\\report.docx  by ann from \\\\PC7 (open 12)\n"
            "\n"
            "Protected processes, which no program can examine: MsMpEng.exe (pid 9).\n"
            "\n"
            "The system (pid 4) holds 3 file handles that no program can name; a driver or the "
            "file system itself may be using M:.\n"
            "\n"
            "3 processes use 4 paths on M:; no folder window shows it.\n");
  EXPECT_TRUE(run.err.empty()) << run.err;
  ExpectOneResultFreed(standIn.Calls(), "v2");

  const ToolRun json = standIn.Run("v2", {"M:", "--json"});
  EXPECT_EQ(json.status, 1u) << json.err;
  // Each part must appear unbroken, but the order of the parts is not checked. The access 1180063
  // is 0x12019f, the mask of the editor's handle. The service host is the second process, so its
  // parent is 4 + 1 = 5, and its start time is one 100 ns tick later, which does not show in
  // milliseconds. Its "elevated" and "critical" flags are null because the result marks only the
  // other two as known; null must not turn into false.
  const char* const parts[] = {
      "{\n  \"schema\": 3,\n",
      "  \"complete\": true,\n",
      "        {\"path\": \"M:\\\\doc.txt\", \"kinds\": [\"file\"], \"handles\": 1, "
      "\"access\": 1180063}\n",
      "      \"start_time\": \"2026-12-26T09:15:02.125Z\",\n      \"parent\": 5,\n"
      "      \"user\": \"NT AUTHORITY\\\\SYSTEM\",\n"
      "      \"app_name\": \"Host Process for Windows Services\",\n"
      "      \"services\": [{\"name\": \"WSearch\", \"display_name\": \"Windows Search\"}, "
      "{\"name\": \"a,b\", \"display_name\": \"Comma Service\"}],\n"
      "      \"app_type\": \"service\",\n"
      "      \"flags\": {\"elevated\": null, \"wow64\": false, \"other_session\": true, "
      "\"critical\": null}\n",
      "  \"incomplete\": [\"protected\", \"kernel\"],\n  \"kernel_file_handles\": 3,\n"
      "  \"remote_opens\": [\n    {\"path\": \"M:\\\\share\\\\report.docx\", \"user\": \"ann\", "
      "\"client\": \"\\\\\\\\PC7\", \"id\": 12, \"permissions\": 3, \"locks\": 1}\n  ]\n}\n",
  };
  for (const char* part : parts) EXPECT_TRUE(Contains(json.out, part)) << part << "\n" << json.out;
}

TEST(ReportModern, JsonCarriesKindsUnseenCountsAndCompleteness) {
  StandIn standIn;
  const ToolRun run = standIn.Run("found", {"--json", "M:"});
  EXPECT_EQ(run.status, 1u) << run.err;
  // This mode gives a version-1 result, whose size ends before the version-2 fields. The handles,
  // access, start time, incomplete, kernel handle and remote open values must therefore be null,
  // not 0 or an empty list. The protected process is listed as unseen with error 5, access denied,
  // and still leaves "complete" true.
  const char* const parts[] = {
      "{\n  \"schema\": 3,\n  \"scope\": \"M:\",\n  \"drive\": \"M:\",\n  \"whole_disk\": false,\n "
      " \"result\": true,\n"
      "  \"complete\": true,\n",
      "      \"pid\": 21,\n      \"session\": 1,\n      \"image\": \"app.exe\",\n"
      "      \"image_path\": \"M:\\\\app\\\\app.exe\",\n      \"files\": [\n"
      "        \"M:\\\\app\",\n        \"M:\\\\app\\\\app.exe\",\n        "
      "\"M:\\\\app\\\\lib.dll\"\n"
      "      ],\n      \"uses\": [\n"
      "        {\"path\": \"M:\\\\app\", \"kinds\": [\"directory\"], \"handles\": null, "
      "\"access\": null},\n"
      "        {\"path\": \"M:\\\\app\\\\app.exe\", \"kinds\": [\"image\"], \"handles\": null, "
      "\"access\": null},\n"
      "        {\"path\": \"M:\\\\app\\\\lib.dll\", \"kinds\": [\"module\"], \"handles\": null, "
      "\"access\": null}\n      ],\n"
      "      \"start_time\": null,\n",
      "{\"path\": \"M:\\\\\", \"kinds\": [\"volume\"], \"handles\": null, \"access\": null}",
      "{\"path\": \"M:\\\\data.bin\", \"kinds\": [\"file\", \"mapped\"], \"handles\": null, "
      "\"access\": null}",
      "  \"unseen\": [\n    {\"pid\": 9, \"image\": \"MsMpEng.exe\", \"error\": 5, \"protected\": "
      "true}\n"
      "  ],\n",
      "  \"counts\": {\"handles\": 400, \"file_handles\": 120, \"not_duplicated\": 0, "
      "\"timed_out\": 0, \"unresolved\": 0, \"modules_unread\": 0},\n"
      "  \"debug_privilege\": true,\n"
      "  \"incomplete\": null,\n  \"kernel_file_handles\": null,\n  \"remote_opens\": null\n}\n",
  };
  for (const char* part : parts) EXPECT_TRUE(Contains(run.out, part)) << part << "\n" << run.out;
  EXPECT_FALSE(Contains(run.out, "corvane.exe")) << "the tool leaves itself out";
  ExpectOneResultFreed(standIn.Calls(), "found --json");

  // Two of the three unseen processes are not protected, and those are what makes the scan
  // incomplete; with nothing found the status is 3.
  const ToolRun unseen = standIn.Run("unseen", {"M:", "--json"});
  EXPECT_EQ(unseen.status, 3u);
  EXPECT_TRUE(Contains(unseen.out, "  \"complete\": false,\n")) << unseen.out;
  EXPECT_TRUE(Contains(unseen.out,
                       "{\"pid\": 77, \"image\": \"guard.exe\", \"error\": 5, "
                       "\"protected\": false}"))
      << unseen.out;
  // The classic call reports neither sessions nor counts, and cannot tell whether it saw every
  // process, so "complete" is null here: neither true nor false.
  const ToolRun classic = standIn.Run("found", {"M:", "--json", "--classic"});
  EXPECT_EQ(classic.status, 1u);
  EXPECT_TRUE(Contains(classic.out, "  \"complete\": null,\n")) << classic.out;
  EXPECT_TRUE(Contains(classic.out, "\"session\": null")) << classic.out;
  EXPECT_TRUE(Contains(classic.out, "  \"counts\": null,\n")) << classic.out;
}

// Every exit status of the tool, with what it says.
TEST(ReportModern, ExitStatusesAndWhatTheySay) {
  // The advice depends on bitness, because a 32-bit process cannot read the module lists of 64-bit
  // ones and running it again would not help.
  const std::string modulesAdvice = Wow64() ? "this 32-bit corvane.exe cannot read those of 64-bit "
                                              "processes; run the 64-bit corvane.exe, which "
                                              "reads them all"
                                            : "run again to retry";
  struct Case {
    const char* mode;
    std::vector<std::string> args;
    std::vector<std::string> extra;
    // 0 means nothing uses the drive, 1 that something does, 2 that the scan failed, and 3 that
    // nothing was found but the scan was incomplete. A use that was found outweighs
    // incompleteness: "unseen-held" gives 1 where "unseen" gives 3.
    DWORD status;
    std::string says;  // part of standard output, or of standard error when status is 2
  };
  // Each "counts" case sets one of the four counters and leaves the others 0, with a different
  // number each time, so a message that read the wrong field would show the wrong count; the 1
  // also checks the singular wording. The "hresult" values carry a Win32 code in their low 16
  // bits: 80070005 is 5, access denied, and 8007000e is 14, out of memory.
  const Case cases[] = {
      {"free", {"M:"}, {}, 0, "No process uses M: and no folder window shows it.\n"},
      {"protected",
       {"M:"},
       {},
       0,
       "Protected processes, which no program can examine: "
       "MsMpEng.exe (pid 9).\n\nNo process uses M:"},
      {"found", {"M:"}, {}, 1, "4 processes use 9 paths on M:"},
      {"unseen-held", {"M:"}, {}, 1, "The scan is incomplete"},
      {"unseen",
       {"M:"},
       {},
       3,
       "\nThe scan is incomplete, so M: may be in use all the same:\n"
       "  2 processes could not be examined (access denied): guard.exe (pid 77), watch.exe "
       "(pid 78); run elevated to include them.\n"},
      {"counts",
       {"M:"},
       {"CORVANE_FAKE_COUNTS=1,0,0,0"},
       3,
       "  1 handle of examined processes could not be read"},
      {"counts", {"M:"}, {"CORVANE_FAKE_COUNTS=0,2,0,0"}, 3, "  2 name queries timed out"},
      {"counts", {"M:"}, {"CORVANE_FAKE_COUNTS=0,0,3,0"}, 3, "  3 file handles could not be named"},
      {"counts",
       {"M:"},
       {"CORVANE_FAKE_COUNTS=0,0,0,4"},
       3,
       "  The programs, DLLs and mapped files of 4 processes could not be read: " + modulesAdvice},
      {"unseen", {"M:", "--wait=5"}, {}, 3, "The scan is incomplete"},
      {"hresult",
       {"M:"},
       {"CORVANE_FAKE_HRESULT=80070005"},
       2,
       "corvane: cannot scan M:: " + SystemText(ERROR_ACCESS_DENIED) + "\n"},
      {"hresult",
       {"M:"},
       {"CORVANE_FAKE_HRESULT=8007000e"},
       2,
       "corvane: cannot scan M:: " + SystemText(ERROR_OUTOFMEMORY) + "\n"},
      {"found",
       {"M:", "--classic"},
       {},
       1,
       "(--classic cannot tell whether it saw every process; without it corvane says so.)\n"},
      {"privileges", {"M:", "--classic"}, {}, 2, "corvane may need to run elevated"},
      // Version 2: protected processes and the kernel's handles alone leave
      // the scan complete; folder windows that could not be listed do not.
      {"v2", {"M:"}, {}, 1, "3 processes use 4 paths on M:"},
      {"v2-folders",
       {"M:"},
       {},
       3,
       "  The folder windows could not be listed (no desktop shell, or it did not answer in "
       "time): run again to retry.\n"},
  };
  StandIn standIn;
  for (const Case& c : cases) {
    std::string shown = c.mode;
    for (const std::string& arg : c.args) shown += " " + arg;
    for (const std::string& extra : c.extra) shown += " " + extra;
    const ToolRun run = standIn.Run(c.mode, c.args, c.extra);
    EXPECT_EQ(run.status, c.status) << shown << "\n" << run.out << run.err;
    EXPECT_TRUE(Contains(c.status == 2 ? run.err : run.out, c.says)) << shown << "\n"
                                                                     << run.out << run.err;
    if (c.status != 2) {
      EXPECT_TRUE(run.err.empty()) << shown << "\n" << run.err;
    }
    const std::vector<std::string> calls = standIn.Calls();
    // A failing modern call hands out no result, so its log ends with "ex-done" and the code, not
    // with a freeing line. The mode is a char pointer; the std::string makes this compare text
    // instead of addresses.
    if (c.mode != std::string("hresult") && c.mode != std::string("privileges")) {
      ASSERT_FALSE(calls.empty()) << shown;
      // Modern runs end with "result-free left 0", classic ones with a "free" line that also gives
      // the records freed. For classic "found" 14 are handed out: 4 processes after the head, 8
      // files and 2 folder nodes.
      EXPECT_TRUE(calls.back() == "result-free left 0" ||
                  calls.back().find(" left 0") != std::string::npos)
          << shown << "\n"
          << JoinLines(calls);
    }
  }
}

TEST(ReportModern, OptionsGoAnywhereAndQuietAndPidsPrintWhatScriptsNeed) {
  StandIn standIn;
  const ToolRun reference = standIn.Run("found", {"M:", "--json"});
  // The same request with its arguments in other orders must give byte for byte the same output.
  // The "--" ends the options, so what follows it is taken as the drive.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--json", "M:"},
                                               {"--json", "--", "M:"},
                                               {"--no-progress", "M:", "--json"}}) {
    const ToolRun run = standIn.Run("found", args);
    EXPECT_EQ(run.status, 1u) << args[0];
    EXPECT_EQ(run.out, reference.out) << args[0] << " " << args[1];
  }
  struct Case {
    std::vector<std::string> args;
    const char* mode;
    DWORD status;
    const char* out;
  };
  const Case cases[] = {
      {{"-q", "M:"}, "found", 1, ""},     {{"M:", "--quiet"}, "unseen", 3, ""},
      {{"M:", "--quiet"}, "free", 0, ""}, {{"--pids", "M:"}, "found", 1, "10\n21\n30\n41\n"},
      {{"M:", "--pids"}, "free", 0, ""},
  };
  for (const Case& c : cases) {
    const ToolRun run = standIn.Run(c.mode, c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0] << " " << c.mode;
    EXPECT_EQ(run.out, c.out) << c.args[0] << " " << c.mode;
    EXPECT_TRUE(run.err.empty()) << c.args[0] << " " << c.mode << "\n" << run.err;
  }
}

TEST(ReportModern, BarFitsTheWidthAndIsClearedAtTheEnd) {
  StandIn standIn;
  struct Case {
    const char* columns;
    // One less than COLUMNS: a character in the last column can move a console to the next line,
    // where a carriage return no longer reaches the start of the drawing.
    size_t width;  // at most this many characters per drawing
    // The cases fix only that 50 columns show a bar and 39 do not; the switch lies somewhere
    // between.
    bool bar;      // a bar, or only the percentage
  };
  const Case cases[] = {{"100", 99, true}, {"50", 49, true}, {"39", 38, false}, {"20", 19, false}};
  for (const Case& c : cases) {
    const ToolRun run =
        standIn.Run("found", {"M:", "--progress"}, {std::string("COLUMNS=") + c.columns});
    EXPECT_EQ(run.status, 1u) << c.columns;
    // Each drawing replaces the one before on the same line; a line feed would leave old drawings
    // on the screen.
    EXPECT_EQ(run.err.find('\n'), std::string::npos) << c.columns << "\n" << run.err;
    const std::vector<std::string> drawings = BarDrawings(run.err);
    ASSERT_GE(drawings.size(), 3u) << c.columns << "\n" << run.err;
    EXPECT_EQ(drawings.back(), "") << "the bar is cleared";
    bool full = false;
    for (const std::string& drawing : drawings) {
      EXPECT_LE(drawing.size(), c.width) << c.columns << ": [" << drawing << "]";
      if (drawing.find("100%") != std::string::npos) full = true;
      // Blank drawings, such as the final clearing, have no bracket at any width, so they are held
      // to the width limit but not to the bar check.
      if (drawing.find_first_not_of(' ') == std::string::npos) continue;
      EXPECT_EQ(drawing.find('[') != std::string::npos, c.bar) << c.columns << ": " << drawing;
    }
    EXPECT_TRUE(full) << c.columns << "\n" << run.err;
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"M:", "--no-progress"}, {"M:"}, {"M:", "--json"}}) {
    const ToolRun run = standIn.Run("found", args);
    EXPECT_TRUE(run.err.empty()) << args.back() << ": standard error is no console\n" << run.err;
  }
}

// The bar no longer needs the system's one debug-output listener: two
// reports at once both show it, and both answer in full.
TEST(ReportModern, TwoReportsAtOnceBothShowTheirBar) {
  StandIn standIn;
  const ToolRun alone = standIn.Run("found", {"M:"});
  // The two tools below are started directly and not through Run, so the mode has to be set
  // beforehand.
  standIn.Script("found");
  ToolProcess first(standIn.exe(), {"M:", "--progress"});
  ToolProcess second(standIn.exe(), {"--progress", "M:"});
  for (ToolProcess* tool : {&first, &second}) {
    const ToolRun run = tool->Finish();
    EXPECT_EQ(run.status, 1u) << run.err;
    EXPECT_EQ(run.out, alone.out);
    EXPECT_NE(run.err.find("100%"), std::string::npos) << run.err;
    EXPECT_EQ(BarDrawings(run.err).back(), "") << run.err;
  }
}

TEST(ReportModern, TraceHoldsTheRunsLinesInOrder) {
  StandIn standIn;
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  // The pid in the name keeps test processes that run at the same time from sharing a trace file.
  const std::string trace =
      std::string(temp) + "corvane-modern-trace-" + std::to_string(GetCurrentProcessId()) + ".txt";
  const ToolRun run = standIn.Run("free", {"--trace", trace, "M:"});
  EXPECT_EQ(run.status, 0u) << run.err;
  EXPECT_EQ(FileLines(trace),
            (std::vector<std::string>{"DetectFileUsedExW IN", "DetectFileUsedExW handle 0",
                                      "DetectFileUsedExW handle 1", "DetectFileUsedExW handle 2",
                                      "DetectFileUsedExW handle 3", "DetectFileUsedExW handle 4",
                                      "DetectFileUsedExW OUT"}));
  ASSERT_FALSE(standIn.Calls().empty());
  EXPECT_EQ(standIn.Calls()[0], "ex M: 4 1") << "CORVANE_FLAG_TRACE";
  DeleteFileA(trace.c_str());
}

}  // namespace
}  // namespace corvane_test
