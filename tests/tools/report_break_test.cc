// Ctrl-Break sent to corvane.exe's process group during a long scan (the
// stand-in's): the scan is cancelled, the bar cleared, the status 130.
#include <windows.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/tools/tool_run.h"

namespace corvane_test {
namespace {

// A process group ignores CTRL_C_EVENT sent to it, so the test sends
// Ctrl-Break, which the tool handles the same way: console_group.exe starts
// the tool as a process group on a console of its own and sends the event
// when told.
TEST(ReportBreak, CtrlBreakCancelsTheScanClearsTheBarAndGives130) {
  StandIn standIn;
  for (const bool classic : {false, true}) {
    const char* shown = classic ? "--classic" : "modern";
    standIn.Script("long");
    const std::string goName =
        "corvane-break-" + std::to_string(GetCurrentProcessId()) + (classic ? "-c" : "-m");
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, goName.c_str());
    ASSERT_NE(go, nullptr);
    std::vector<std::string> args = {goName, standIn.exe(), "M:", "--progress"};
    if (classic) args.push_back("--classic");
    ToolProcess group(BesideExe("console_group.exe"), args, CREATE_NEW_CONSOLE);
    ASSERT_TRUE(group.started()) << shown;
    bool scanning = false;
    for (int i = 0; i < 300 && !scanning; ++i) {
      for (const std::string& call : standIn.Calls()) scanning = scanning || call == "scanning";
      if (!scanning) Sleep(50);
    }
    SetEvent(go);
    const ToolRun run = group.Finish(30000);
    CloseHandle(go);
    ASSERT_TRUE(scanning) << shown << "\n" << JoinLines(standIn.Calls()) << run.err;
    if (run.err.find("console_group: GenerateConsoleCtrlEvent failed (error 6)") !=
        std::string::npos) {
      // Wine gives a console made without a terminal no control events;
      // report_interrupt types Ctrl-C on a terminal instead.
      GTEST_SKIP() << "this console sends no control events to a process group";
    }
    EXPECT_EQ(run.status, 130u) << shown << "\n" << run.out << run.err;
    EXPECT_TRUE(run.out.empty()) << shown << "\n" << run.out;
    const std::vector<std::string> drawings = BarDrawings(run.err);
    EXPECT_GE(drawings.size(), 2u) << shown << ": the bar was drawn\n" << run.err;
    EXPECT_EQ(drawings.back(), "") << shown << ": the bar is cleared\n" << run.err;
    if (!classic) {
      const std::vector<std::string> calls = standIn.Calls();
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.back(), "cancelled") << "through the callback\n" << JoinLines(calls);
    }
  }
}

}  // namespace
}  // namespace corvane_test
