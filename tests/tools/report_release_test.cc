// corvane --close and its family against the real DLL and real helpers: the
// dry run, the refusal to act without a console, the exit statuses, JSON and
// Ctrl-Break during a wait.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/file_holder.h"
#include "tests/support/scratch_dir.h"
#include "tests/tools/tool_run.h"

namespace corvane_test {
namespace {

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A scope that came free exits 0, or 3 when the scan could not see all of
// the system (from the 32-bit tool on a 64-bit system always: it cannot read
// the modules of 64-bit processes; and whenever any process of the prefix
// holds a handle that cannot be named).
constexpr DWORD kFreed = 100;
bool StatusIs(const ToolRun& run, DWORD expected) {
  if (expected != kFreed) return run.status == expected;
  return run.status == 0 ||
         (run.status == 3 && run.out.find("No process uses") != std::string::npos);
}

bool Running(const FileHolder& holder) {
  return WaitForSingleObject(holder.process(), 0) == WAIT_TIMEOUT;
}

class ReportRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_DRIVE('M');
    dir_.reset(new ScratchDir('M', "report-release"));
    scope_ = dir_->At("scope");
    ASSERT_TRUE(CreateDirectoryA(scope_.c_str(), nullptr));
  }

  std::unique_ptr<FileHolder> Holder(std::vector<std::string> options) {
    options.push_back(scope_ + "\\held.txt");
    auto holder = std::unique_ptr<FileHolder>(new FileHolder(options, "", "closing_holder.exe"));
    EXPECT_TRUE(holder->ready());
    return holder;
  }

  std::unique_ptr<ScratchDir> dir_;
  std::string scope_;
};

TEST_F(ReportRelease, DryRunPrintsThePlanAndTouchesNothing) {
  auto holder = Holder({"--title", "Draft"});
  const ToolRun run = RunTool({"--close", "--end", "--close-handles", "--dry-run", scope_});
  EXPECT_EQ(run.status, 1u) << run.out << run.err;  // held, as the plain report says
  EXPECT_TRUE(Contains(run.out, "Would do:")) << run.out;
  EXPECT_TRUE(Contains(run.out, "ask to close: closing_holder.exe " +
                                    std::to_string(holder->pid()) + ": \"Draft\": planned"))
      << run.out;
  EXPECT_TRUE(Contains(run.out, "end: closing_holder.exe")) << run.out;
  EXPECT_TRUE(Contains(run.out, "close handle:")) << run.out;
  EXPECT_TRUE(Running(*holder));
}

// Without a console, a step that can lose work needs --yes: nothing is done,
// not even the harmless steps.
TEST_F(ReportRelease, RefusesRiskyStepsWithoutAConsoleUnlessYes) {
  auto holder = Holder({});  // exits when asked
  for (const char* option : {"--end", "--close-handles", "--stop-services", "--remote"}) {
    const ToolRun run = RunTool({"--close", option, scope_});
    if (std::string(option) == "--stop-services" || std::string(option) == "--remote") {
      // Nothing of that kind is planned here: nothing to confirm.
      continue;
    }
    EXPECT_EQ(run.status, 2u) << option << "\n" << run.out << run.err;
    EXPECT_TRUE(Contains(run.err, std::string(option) + " can lose work")) << run.err;
    EXPECT_TRUE(Contains(run.err, "--yes")) << run.err;
    EXPECT_TRUE(Running(*holder)) << option << ": it was asked to close";
  }
  const ToolRun run = RunTool({"--close", "--end", "--yes", scope_});
  EXPECT_TRUE(StatusIs(run, kFreed)) << run.status << "\n" << run.out << run.err;
  EXPECT_FALSE(Running(*holder));
}

TEST_F(ReportRelease, ExitStatuses) {
  const std::string freeScope = dir_->At("free");
  ASSERT_TRUE(CreateDirectoryA(freeScope.c_str(), nullptr));
  struct Case {
    const char* name;
    std::vector<std::string> holder;  // closing_holder options; empty: none
    std::vector<std::string> args;    // before the scope
    DWORD status;
    const char* says;
  } cases[] = {
      {"free scope", {}, {"--close"}, kFreed, "Done:\n  nothing"},
      {"a program that closes when asked",
       {"--title", "Closes"},
       {"--close"},
       kFreed,
       "ask to close: "},
      {"no window to ask", {"--no-window"}, {"--close", "--wait=1"}, 1, "not asked"},
      {"ignored, then ended",
       {"--on-close", "ignore"},
       {"--close", "--end", "--yes", "--wait=1"},
       kFreed,
       "end: closing_holder.exe"},
      {"a dialog: not ended",
       {"--on-close", "modal"},
       {"--close", "--end", "--yes", "--wait=1"},
       1,
       "shows a dialog"},
      {"--dry-run alone", {}, {"--dry-run"}, 2, "--dry-run goes with --close"},
      {"a wait over 60 s", {}, {"--close", "--wait=61"}, 2, "at most 60 seconds"},
      {"a pid that holds nothing", {}, {"--close", "--pid", "4"}, 2, "does not hold"},
      {"--close with --classic", {}, {"--close", "--classic"}, 2, "cannot be used together"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<FileHolder> holder;
    std::string scope = freeScope;
    if (!c.holder.empty()) {
      holder = Holder(c.holder);
      scope = scope_;
    }
    std::vector<std::string> args = c.args;
    args.push_back(scope);
    const ToolRun run = RunTool(args);
    EXPECT_TRUE(StatusIs(run, c.status)) << c.name << ": " << run.status << "\n"
                                         << run.out << run.err;
    EXPECT_TRUE(Contains(run.out + run.err, c.says)) << c.name << "\n" << run.out << run.err;
  }
}

TEST_F(ReportRelease, JsonAddsTheActions) {
  auto holder = Holder({"--on-close", "ignore"});
  const ToolRun run = RunTool({"--close", "--end", "--yes", "--wait=1", "--json", scope_});
  EXPECT_TRUE(run.status == 0 || run.status == 3) << run.status << "\n" << run.out << run.err;
  EXPECT_TRUE(Contains(run.out, "\"dry_run\": false")) << run.out;
  EXPECT_TRUE(Contains(run.out, "\"actions\": [")) << run.out;
  EXPECT_TRUE(Contains(run.out, "{\"step\": \"ask\", \"outcome\": \"failed\", \"pid\": " +
                                    std::to_string(holder->pid())))
      << run.out;
  EXPECT_TRUE(Contains(run.out, "{\"step\": \"end\", \"outcome\": \"done\", \"pid\": " +
                                    std::to_string(holder->pid())))
      << run.out;
  EXPECT_EQ(run.out.back(), '\n');
}

// --pid limits the steps to that holder, with the start time the tool's own
// plan gives it.
TEST_F(ReportRelease, PidLimitsTheStepsToThatHolder) {
  auto first = Holder({"--title", "First"});
  auto second = Holder({"--title", "Second"});
  const ToolRun run = RunTool({"--close", "--pid", std::to_string(second->pid()), scope_});
  EXPECT_EQ(run.status, 1u) << run.out << run.err;  // the first still holds
  EXPECT_TRUE(Running(*first));
  EXPECT_EQ(WaitForSingleObject(second->process(), 10000), WAIT_OBJECT_0) << run.out;
  EXPECT_FALSE(Contains(run.out, "\"First\"")) << run.out;
}

// Ctrl-Break during a step's wait: the actions so far are printed and the
// status is 130.
TEST_F(ReportRelease, CtrlBreakDuringAWaitGives130AndTheActionsSoFar) {
  auto holder = Holder({"--on-close", "ignore", "--title", "Stubborn"});
  const std::string goName = "corvane-release-break-" + std::to_string(GetCurrentProcessId());
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, goName.c_str());
  ASSERT_NE(go, nullptr);
  ToolProcess group(BesideExe("console_group.exe"),
                    {goName, BesideExe("corvane.exe"), "--close", "--wait=30", scope_},
                    CREATE_NEW_CONSOLE);
  ASSERT_TRUE(group.started());
  Sleep(3000);  // the plan and the ask are done by then; the wait has begun
  SetEvent(go);
  const ToolRun run = group.Finish(30000);
  CloseHandle(go);
  if (Contains(run.err, "GenerateConsoleCtrlEvent failed (error 6)")) {
    GTEST_SKIP() << "this console sends no control events to a process group";
  }
  EXPECT_EQ(run.status, 130u) << run.out << run.err;
  EXPECT_TRUE(Contains(run.out, "Interrupted; done so far:")) << run.out;
  EXPECT_TRUE(Contains(run.out, "ask to close: ")) << run.out;
  EXPECT_TRUE(Running(*holder));
}

}  // namespace
}  // namespace corvane_test
