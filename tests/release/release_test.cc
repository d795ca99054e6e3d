// ReleaseFileUsersW against real helpers: what it refuses, what it plans, and
// what each step does to a program that holds a file in the scope.
#include <windows.h>
#include <lm.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/file_holder.h"
#include "tests/support/import_patch.h"
#include "tests/support/proc_address_script.h"
#include "tests/support/resource_count.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/shell_double.h"
#include "tests/support/survey_result.h"
#include "tests/support/test_service.h"

namespace corvane_test {
namespace {

// Drives ReleaseFileUsersW against helper processes, a real service and scripted system calls,
// then checks three things: the actions reported, the survey of what remains, and whether the
// helpers really still run. A test usually lets a helper hold one file in a fresh scope, makes the
// call through Release, which owns the result, and reads the actions by process id in reported
// order. Answers the platform cannot be made to give come from doubles placed at the DLL's imports
// or procedure lookups. The doubles read globals, so a test must set those before the call that
// uses them.
CORVANE_RELEASE_RESULT* const kSentinel =
    reinterpret_cast<CORVANE_RELEASE_RESULT*>(static_cast<ULONG_PTR>(0x5A5A5A50));

// These aliases are typed DWORD, the type of Action::step, so a gtest comparison has the same type
// on both sides.
const DWORD kFolders = CORVANE_RELEASE_FOLDERS;
const DWORD kAsk = CORVANE_RELEASE_ASK;
const DWORD kEnd = CORVANE_RELEASE_END;
const DWORD kClose = CORVANE_RELEASE_CLOSE_HANDLES;
const DWORD kPlan = CORVANE_RELEASE_PLAN_ONLY;
const DWORD kStop = CORVANE_RELEASE_STOP_SERVICES;

// An owned copy of one reported action, so a vector of them stays usable after the Release that
// produced it has freed its result. It leaves out the process start time and the remote open id;
// tests that need those read pActions directly.
struct Action {
  DWORD pid;
  DWORD step;
  DWORD outcome;
  DWORD error;
  std::wstring target;
};

// One ReleaseFileUsersW call (the result pointer pre-filled with a
// sentinel), its result freed when it goes.
class Release {
 public:
  Release(const std::wstring& path, const CORVANE_RELEASE_OPTIONS* options) {
    // The sentinel is a value that no call would hand back as a real result. It marks a pointer
    // the call never wrote, which get() and the destructor must neither read nor free.
    result_ = kSentinel;
    hr_ = Corvane().ReleaseFileUsersW(path.c_str(), options, &result_);
  }
  // A copy would hold the same result pointer and the two destructors would free it twice, so
  // copying is ruled out.
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  // A null result still goes to FreeReleaseResult, which has to accept it; only the sentinel is
  // held back, as it points at no allocation.
  ~Release() {
    if (result_ != kSentinel) Corvane().FreeReleaseResult(result_);
  }

  HRESULT hr() const { return hr_; }
  // Null stands for two cases, a null written by the call and a sentinel left in place, so one
  // test against null is enough before reading the result.
  const CORVANE_RELEASE_RESULT* get() const { return result_ == kSentinel ? nullptr : result_; }
  // Copies the actions in the order the DLL lists them, and the tests index that order. Every
  // action needs a non-null pszTarget, because a std::wstring is built from it. Without a result
  // the list is empty.
  std::vector<Action> Actions() const {
    std::vector<Action> out;
    if (get() == nullptr) return out;
    for (ULONG i = 0; i < result_->cActions; ++i) {
      const CORVANE_RELEASE_ACTION& a = result_->pActions[i];
      out.push_back({a.key.dwProcessId, a.dwStep, a.dwOutcome, a.dwError, a.pszTarget});
    }
    return out;
  }
  // The actions on process `pid` (0: those without a process).
  std::vector<Action> Of(DWORD pid) const {
    // Filtering keeps the reported order. With ASK, END and CLOSE_HANDLES requested, index 0 is
    // the ask, 1 the end and 2 the close, whatever other processes are listed in between.
    std::vector<Action> out;
    for (const Action& a : Actions()) {
      if (a.pid == pid) out.push_back(a);
    }
    return out;
  }
  // Whether the remaining survey lists process `pid`.
  bool Remains(DWORD pid) const {
    // The survey is matched by process id alone, not by start time. A missing result or a missing
    // survey counts as "not listed", so a test that relies on a false answer should also look at
    // the action's outcome.
    const CORVANE_RESULT* r = get() != nullptr ? get()->pRemaining : nullptr;
    if (r == nullptr) return false;
    for (ULONG i = 0; i < r->cProcesses; ++i) {
      if (r->pProcesses[i].dwProcessId == pid) return true;
    }
    return false;
  }
  std::string Describe() const {
    std::string text;
    for (const Action& a : Actions()) {
      char line[160];
      // The four numbers take at most 67 characters (ten digits for each decimal, eight for the
      // hexadecimal step), well within the buffer. The target has no such limit and is therefore
      // appended outside it.
      std::snprintf(line, sizeof line, "pid %lu step 0x%lx outcome %lu error %lu ",
                    static_cast<unsigned long>(a.pid), static_cast<unsigned long>(a.step),
                    static_cast<unsigned long>(a.outcome), static_cast<unsigned long>(a.error));
      text += line + Narrow(a.target) + "\n";
    }
    return text.empty() ? "(no actions)" : text;
  }

 private:
  HRESULT hr_;
  CORVANE_RELEASE_RESULT* result_;
};

// Everything not set here stays zero: no targets, no named services, no survey options and no
// progress callback. cbSize has to be the version 1 size, since the refusal test expects both 0
// and a larger size to be turned down.
CORVANE_RELEASE_OPTIONS Options(DWORD steps, DWORD waitMs = 3000) {
  CORVANE_RELEASE_OPTIONS options = {};
  options.cbSize = CORVANE_RELEASE_OPTIONS_V1_SIZE;
  options.dwSteps = steps;
  options.dwWaitMs = waitMs;
  return options;
}

// Handles only and no folder windows: the tests' scopes hold no images.
const CORVANE_OPTIONS kHandlesOnly =
    SurveyOptions(CORVANE_FLAG_HANDLES_ONLY | CORVANE_FLAG_NO_FOLDERS);

// A key is the id together with the start time, because Windows hands out ids again after a
// process ends. GetProcessTimes requires all four output pointers, so the three unused times are
// still passed.
CORVANE_PROCESS_KEY KeyOf(const FileHolder& holder) {
  CORVANE_PROCESS_KEY key = {holder.pid(), {}};
  FILETIME exit, kernel, user;
  GetProcessTimes(holder.process(), &key.ftStartTime, &exit, &kernel, &user);
  return key;
}

// A process handle becomes signaled when the process exits, so a wait of zero milliseconds asks
// for the state without delaying the test.
bool Running(const FileHolder& holder) {
  return WaitForSingleObject(holder.process(), 0) == WAIT_TIMEOUT;
}

// Waits up to ten seconds for the exit. If the process is still running then, the code read is
// STILL_ACTIVE (259), which matches neither the 0 of a helper that left by itself nor the 1
// expected of one that was ended.
DWORD ExitCodeOf(const FileHolder& holder) {
  WaitForSingleObject(holder.process(), 10000);
  DWORD code = 0;
  GetExitCodeProcess(holder.process(), &code);
  return code;
}

// Gives each test its own scratch directory with a folder "scope" inside it. Files that must not
// count as held in the scope, such as reports or a reopened file, go directly into the scratch
// directory beside that folder.
class ReleaseFileUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_DRIVE('M');
    dir_.reset(new ScratchDir('M', "release"));
    scope_ = dir_->At("scope");
    ASSERT_TRUE(CreateDirectoryA(scope_.c_str(), nullptr));
    // Only the name is set here. The file appears when a helper opens it, or when a test without a
    // helper creates it itself, as the opener test and the parent test do.
    file_ = scope_ + "\\held.txt";
  }

  // closing_holder.exe holding the scope's file, with `options` before it.
  std::unique_ptr<FileHolder> Holder(std::vector<std::string> options) {
    // The list is taken by value, so adding the file changes only this copy. The file goes last,
    // which is why callers pass options with their own arguments, such as the two paths after
    // --reopen, complete.
    options.push_back(file_);
    auto holder = std::unique_ptr<FileHolder>(new FileHolder(options, "", "closing_holder.exe"));
    // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
    // function that returns a holder. A helper that is not ready is reported, and the test goes
    // on.
    EXPECT_TRUE(holder->ready());
    return holder;
  }

  // Held by pointer so that the directory is made in SetUp, after the drive check, and not when
  // the fixture is constructed.
  std::unique_ptr<ScratchDir> dir_;
  std::string scope_;
  std::string file_;
};

// Each set of options starts from a plain request and spoils one thing, so a refusal can be traced
// to that field alone. The relative path and the missing folder use well-formed options and test
// only the path.
TEST_F(ReleaseFileUsers, RefusesBadInputAndWritesNothing) {
  const std::wstring scope = Wide(scope_);
  CORVANE_RELEASE_OPTIONS size0 = Options(kAsk);
  size0.cbSize = 0;
  CORVANE_RELEASE_OPTIONS sizeLong = Options(kAsk);
  // One pointer more than the known size, as a caller built against a longer structure would pass.
  sizeLong.cbSize = CORVANE_RELEASE_OPTIONS_V1_SIZE + sizeof(void*);
  CORVANE_RELEASE_OPTIONS targets = Options(kAsk);
  targets.cTargets = 1;
  CORVANE_RELEASE_OPTIONS services = Options(CORVANE_RELEASE_STOP_SERVICES);
  services.cServices = 2;
  // The array itself is valid and its only entry is null, so this reaches the check of the single
  // names. The case before it has a count but no array at all.
  const LPCWSTR nullName[] = {nullptr};
  CORVANE_RELEASE_OPTIONS serviceNull = Options(CORVANE_RELEASE_STOP_SERVICES);
  serviceNull.ppszServices = nullName;
  serviceNull.cServices = 1;
  CORVANE_OPTIONS badSurvey = SurveyOptions(0);
  badSurvey.dwFlags = 0x80000000u;
  CORVANE_RELEASE_OPTIONS survey = Options(kAsk);
  survey.pSurvey = &badSurvey;
  const struct {
    const char* name;
    std::wstring path;
    CORVANE_RELEASE_OPTIONS options;
    HRESULT expected;
  } cases[] = {
      {"cbSize 0", scope, size0, E_INVALIDARG},
      {"cbSize beyond the DLL's", scope, sizeLong, E_INVALIDARG},
      {"unknown step", scope, Options(0x100), E_INVALIDARG},
      {"wait over 60 s", scope, Options(kAsk, 60001), E_INVALIDARG},
      {"targets NULL with a count", scope, targets, E_INVALIDARG},
      {"services NULL with a count", scope, services, E_INVALIDARG},
      {"a NULL service name", scope, serviceNull, E_INVALIDARG},
      {"survey options refused", scope, survey, E_INVALIDARG},
      {"relative path", L"dir\\f.txt", Options(kAsk), E_INVALIDARG},
      {"no such folder", scope + L"\\none\\f.txt", Options(kEnd),
       HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
  };
  // The limits are tested just past their edge: 60001 ms is one over the longest wait of 60 s. A
  // missing parent folder is the one case that yields a Win32 error code in place of E_INVALIDARG.
  for (const auto& c : cases) {
    Release release(c.path, &c.options);
    EXPECT_EQ(release.hr(), c.expected) << c.name;
    EXPECT_EQ(release.get(), nullptr) << c.name;  // set to NULL, nothing attempted
  }
  // Called directly, because Release always supplies a result pointer. With nowhere to store a
  // result the answer must be E_POINTER, even though the options are null as well.
  EXPECT_EQ(Corvane().ReleaseFileUsersW(scope.c_str(), nullptr, nullptr), E_POINTER);
  Corvane().FreeReleaseResult(nullptr);
}

// Shows how the steps depend on each other even in a plan. The program with a window can be asked,
// so its end is planned too. The one without a window cannot be asked and nobody named it, so its
// end is refused, while closing its handle needs neither and is planned.
TEST_F(ReleaseFileUsers, PlanOnlyListsTheActionsAndTouchesNothing) {
  auto asked = Holder({"--title", "Report draft"});
  auto silent = Holder({"--no-window"});
  CORVANE_RELEASE_OPTIONS options = Options(kPlan | kAsk | kEnd | kClose);
  options.pSurvey = &kHandlesOnly;
  Release release(Wide(scope_), &options);
  ASSERT_EQ(release.hr(), S_OK);
  ASSERT_NE(release.get(), nullptr);
  EXPECT_EQ(release.get()->cbSize, static_cast<DWORD>(CORVANE_RELEASE_RESULT_V1_SIZE));
  const std::wstring held = Wide(file_);
  const std::vector<Action> a = release.Of(asked->pid());
  ASSERT_EQ(a.size(), 3u) << release.Describe();
  EXPECT_EQ(a[0].step, kAsk);
  EXPECT_EQ(a[0].outcome, static_cast<DWORD>(CORVANE_OUTCOME_PLANNED));
  // The target's meaning changes with the step: the window title for an ask, the path of the held
  // file for a closed handle.
  EXPECT_EQ(a[0].target, L"Report draft");
  EXPECT_EQ(a[1].step, kEnd);
  EXPECT_EQ(a[1].outcome, static_cast<DWORD>(CORVANE_OUTCOME_PLANNED));
  EXPECT_EQ(a[2].step, kClose);
  EXPECT_EQ(a[2].outcome, static_cast<DWORD>(CORVANE_OUTCOME_PLANNED));
  EXPECT_EQ(a[2].target, held);
  const std::vector<Action> s = release.Of(silent->pid());
  ASSERT_EQ(s.size(), 3u) << release.Describe();
  EXPECT_EQ(s[0].outcome, static_cast<DWORD>(CORVANE_OUTCOME_NOT_ASKED));
  EXPECT_EQ(s[1].outcome, static_cast<DWORD>(CORVANE_OUTCOME_REFUSED));
  EXPECT_EQ(s[1].error, static_cast<DWORD>(CORVANE_REFUSED_NOT_NAMED));
  EXPECT_EQ(s[2].outcome, static_cast<DWORD>(CORVANE_OUTCOME_PLANNED));
  EXPECT_EQ(release.Of(asked->pid())[0].pid, asked->pid());
  // Nothing was touched: both still run and still hold the file.
  EXPECT_TRUE(Running(*asked));
  EXPECT_TRUE(Running(*silent));
  EXPECT_TRUE(release.Remains(asked->pid()));
  EXPECT_TRUE(release.Remains(silent->pid()));
}

// Only ASK is allowed here, so a program that leaves on WM_CLOSE must show one action and exit
// code 0. An exit code of 1 would mean that it had been ended from outside.
TEST_F(ReleaseFileUsers, AskClosesAProgramThatExitsOnClose) {
  auto holder = Holder({"--title", "Closes"});
  CORVANE_RELEASE_OPTIONS options = Options(kAsk);
  options.pSurvey = &kHandlesOnly;
  Release release(Wide(scope_), &options);
  ASSERT_EQ(release.hr(), S_OK);
  const std::vector<Action> a = release.Of(holder->pid());
  ASSERT_EQ(a.size(), 1u) << release.Describe();
  EXPECT_EQ(a[0].outcome, static_cast<DWORD>(CORVANE_OUTCOME_DONE)) << release.Describe();
  EXPECT_EQ(a[0].target, L"Closes");
  EXPECT_EQ(ExitCodeOf(*holder), 0u);  // its own exit, not an end
  EXPECT_FALSE(release.Remains(holder->pid()));
}

// The escalation: a program that ignores WM_CLOSE is ended; one that asks
// "Save changes?" is not; one without a window is ended only when named.
TEST_F(ReleaseFileUsers, EndsOnlyWhatWasAskedOrNamedAndNeverAModalDialog) {
  auto ignores = Holder({"--on-close", "ignore"});
  auto modal = Holder({"--on-close", "modal"});
  auto silent = Holder({"--no-window"});
  // Two of the three helpers stay open after being asked, so the 1.5 s wait is used up in this
  // call. It has to be long enough for the modal helper to bring up its box, which is what the
  // refusal below depends on.
  CORVANE_RELEASE_OPTIONS options = Options(kAsk | kEnd, 1500);
  options.pSurvey = &kHandlesOnly;
  {
    Release release(Wide(scope_), &options);
    ASSERT_EQ(release.hr(), S_OK);
    const std::vector<Action> i = release.Of(ignores->pid());
    ASSERT_EQ(i.size(), 2u) << release.Describe();
    // The failed ask is what opens the way to END: the window had its chance for the whole wait
    // and the program is still there. The modal helper fails the ask in the same way, yet its open
    // box keeps END from touching it.
    EXPECT_EQ(i[0].outcome, static_cast<DWORD>(CORVANE_OUTCOME_FAILED));
    EXPECT_EQ(i[0].error, static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_EQ(i[1].step, kEnd);
    EXPECT_EQ(i[1].outcome, static_cast<DWORD>(CORVANE_OUTCOME_DONE)) << release.Describe();
    EXPECT_EQ(ExitCodeOf(*ignores), 1u);

    const std::vector<Action> m = release.Of(modal->pid());
    ASSERT_EQ(m.size(), 2u) << release.Describe();
    EXPECT_EQ(m[0].outcome, static_cast<DWORD>(CORVANE_OUTCOME_FAILED));
    EXPECT_EQ(m[1].outcome, static_cast<DWORD>(CORVANE_OUTCOME_REFUSED));
    EXPECT_EQ(m[1].error, static_cast<DWORD>(CORVANE_REFUSED_MODAL));
    EXPECT_TRUE(Running(*modal));

    const std::vector<Action> s = release.Of(silent->pid());
    ASSERT_EQ(s.size(), 2u) << release.Describe();
    EXPECT_EQ(s[0].outcome, static_cast<DWORD>(CORVANE_OUTCOME_NOT_ASKED));
    EXPECT_EQ(s[1].error, static_cast<DWORD>(CORVANE_REFUSED_NOT_NAMED));
    EXPECT_TRUE(Running(*silent));
    EXPECT_TRUE(release.Remains(modal->pid()));
  }
  // Named by the host, the program without a window is ended.
  const CORVANE_PROCESS_KEY key = KeyOf(*silent);
  // ASK is left out on purpose. Naming the process by its key takes the place of the failed ask
  // that END otherwise needs.
  options.dwSteps = kEnd;
  options.pTargets = &key;
  options.cTargets = 1;
  Release named(Wide(scope_), &options);
  ASSERT_EQ(named.hr(), S_OK);
  const std::vector<Action> s = named.Of(silent->pid());
  ASSERT_EQ(s.size(), 1u) << named.Describe();
  EXPECT_EQ(s[0].outcome, static_cast<DWORD>(CORVANE_OUTCOME_DONE)) << named.Describe();
  EXPECT_EQ(ExitCodeOf(*silent), 1u);
  // A holder that is not among the targets gets no action at all, not a refused one, so an empty
  // list is the right result although the modal helper still holds the file.
  EXPECT_TRUE(named.Of(modal->pid()).empty()) << "not a target";
  EXPECT_TRUE(Running(*modal));
}

// A program whose "Save changes?" box no longer answers is hung: then END
// may end it (IsHungAppWindow scripted: Wine's windows always answer).
DWORD g_hungPid = 0;
// Reports every window of the chosen process as hung and those of other processes as answering. It
// decides by the window's owner, so the test needs no window handle, only the id set before the
// call.
BOOL WINAPI ScriptedHung(HWND window) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  return pid == g_hungPid;
}

// The helper and steps are those of the escalation test, where END was refused because of the open
// box. The scripted answer of IsHungAppWindow is the one thing that turns the refusal into an end
// with exit code 1.
TEST_F(ReleaseFileUsers, EndsAModalHolderOnlyWhenItIsHung) {
  auto modal = Holder({"--on-close", "modal"});
  g_hungPid = modal->pid();
  Interpose<decltype(&::IsHungAppWindow)> hung("user32.dll", "IsHungAppWindow", &ScriptedHung);
  CORVANE_RELEASE_OPTIONS options = Options(kAsk | kEnd, 1000);
  options.pSurvey = &kHandlesOnly;
  Release release(Wide(scope_), &options);
  ASSERT_EQ(release.hr(), S_OK);
  const std::vector<Action> m = release.Of(modal->pid());
  ASSERT_EQ(m.size(), 2u) << release.Describe();
  EXPECT_EQ(m[0].outcome, static_cast<DWORD>(CORVANE_OUTCOME_FAILED));
  EXPECT_EQ(m[1].step, kEnd);
  EXPECT_EQ(m[1].outcome, static_cast<DWORD>(CORVANE_OUTCOME_DONE)) << release.Describe();
  EXPECT_EQ(ExitCodeOf(*modal), 1u);
  g_hungPid = 0;
}

TEST_F(ReleaseFileUsers, RefusesAStaleKeyTheCallerAndItsParent) {
  auto holder = Holder({"--no-window"});
  // A key whose start time is not that of the process with the id now.
  CORVANE_PROCESS_KEY stale = KeyOf(*holder);
  // Flipping the lowest bit moves the start time by 100 ns, the smallest step a FILETIME can show.
  // The id still belongs to a running process, so only a comparison of the full start time can
  // tell the key is stale.
  stale.ftStartTime.dwLowDateTime ^= 1;
  CORVANE_RELEASE_OPTIONS options = Options(kEnd | kClose);
  options.pSurvey = &kHandlesOnly;
  options.pTargets = &stale;
  options.cTargets = 1;
  {
    Release release(Wide(scope_), &options);
    ASSERT_EQ(release.hr(), S_OK);
    const std::vector<Action> a = release.Of(holder->pid());
    // The number of actions is left open, but at least one is required; otherwise the loop would
    // check nothing and the test would pass on an empty list.
    ASSERT_GE(a.size(), 1u) << release.Describe();
    for (const Action& action : a) {
      EXPECT_EQ(action.outcome, static_cast<DWORD>(CORVANE_OUTCOME_REFUSED));
      EXPECT_EQ(action.error, static_cast<DWORD>(CORVANE_REFUSED_PID_REUSED));
    }
    EXPECT_TRUE(Running(*holder));
  }
  // The caller's own handle in the scope.
  HANDLE own = CreateFileA(file_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(own, INVALID_HANDLE_VALUE);
  // With the targets cleared the call covers every holder again, which now includes this test
  // process through its own handle. All three steps are requested to show that each is refused
  // separately.
  options.pTargets = nullptr;
  options.cTargets = 0;
  options.dwSteps = kAsk | kEnd | kClose;
  options.dwWaitMs = 200;
  {
    Release release(Wide(scope_), &options);
    ASSERT_EQ(release.hr(), S_OK);
    const std::vector<Action> a = release.Of(GetCurrentProcessId());
    ASSERT_EQ(a.size(), 3u) << release.Describe();
    for (const Action& action : a) {
      EXPECT_EQ(action.outcome, static_cast<DWORD>(CORVANE_OUTCOME_REFUSED));
      EXPECT_EQ(action.error, static_cast<DWORD>(CORVANE_REFUSED_SELF));
    }
    DWORD flags = 0;
    // GetHandleInformation fails for a closed handle, so success shows that CLOSE_HANDLES left the
    // caller's handle open.
    EXPECT_TRUE(GetHandleInformation(own, &flags)) << "the caller's handle stays";
  }
  CloseHandle(own);
}

// What protects the machine, shown on a helper that holds the scope and has
// a window, each answer scripted where Wine has no such process: every step
// on it is refused with the reason. (A protected process never reaches the
// steps: the survey cannot examine it, so it is unseen, not a holder.)
DWORD g_scriptedPid = 0;
HWND g_scriptedWindow = nullptr;
// Filled from the interposed import just before it is needed; ScriptedSession calls through it for
// every process other than the scripted one, so it must not be null by then.
decltype(&::ProcessIdToSessionId) g_realSession = nullptr;

BOOL WINAPI MarkedCritical(HANDLE process, PBOOL critical) {
  *critical = GetProcessId(process) == g_scriptedPid;
  return TRUE;
}
// Fails only for the scripted process, with an error rather than a FALSE mark. The test expects an
// unreadable mark to be treated like a critical one, so that a doubt never leads to an end.
BOOL WINAPI MarkUnreadable(HANDLE process, PBOOL critical) {
  if (GetProcessId(process) != g_scriptedPid) {
    *critical = FALSE;
    return TRUE;
  }
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}
// Other processes, the caller among them, get their real token. The DLL can therefore still learn
// its own user and fails only on the holder's.
BOOL WINAPI TokenDenied(HANDLE process, DWORD access, PHANDLE token) {
  if (GetProcessId(process) != g_scriptedPid) return OpenProcessToken(process, access, token);
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}
HWND WINAPI ScriptedShellWindow() { return g_scriptedWindow; }
BOOL WINAPI ScriptedSession(DWORD pid, DWORD* session) {
  if (pid != g_scriptedPid) return g_realSession(pid, session);
  *session = 7;
  return TRUE;
}

TEST_F(ReleaseFileUsers, RefusesWhatProtectsTheMachine) {
  const std::string lsass = dir_->At("lsass.exe");
  // The copy keeps the helper's behavior and changes only its image name. It lies in the scratch
  // directory, so the refusal has to come from the name and not from a system path. It must exist
  // before the first case starts it.
  ASSERT_TRUE(CopyFileA(BesideExe("closing_holder.exe").c_str(), lsass.c_str(), FALSE));
  enum Script { kNone, kMarked, kUnreadable, kShell, kSession, kNoToken };
  const struct {
    const char* name;
    std::string exe;
    Script script;
    DWORD reason;
  } cases[] = {
      {"a critical name", lsass, kNone, CORVANE_REFUSED_CRITICAL},
      {"marked critical", "closing_holder.exe", kMarked, CORVANE_REFUSED_CRITICAL},
      {"a critical mark that cannot be read", "closing_holder.exe", kUnreadable,
       CORVANE_REFUSED_CRITICAL},
      {"the shell", "closing_holder.exe", kShell, CORVANE_REFUSED_SHELL},
      {"another session", "closing_holder.exe", kSession, CORVANE_REFUSED_OTHER_USER},
      {"a user that cannot be read", "closing_holder.exe", kNoToken, CORVANE_REFUSED_OTHER_USER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileHolder holder({"--title", "Guarded", file_}, "", c.exe);
    ASSERT_TRUE(holder.ready());
    // The id and window are set before any double is installed, since the doubles answer from
    // them. The window lookup has to wait until the helper is ready, and it relies on the title
    // "Guarded" belonging to one window at a time.
    g_scriptedPid = holder.pid();
    g_scriptedWindow = FindWindowW(L"CorvaneWindowHolder", L"Guarded");
    ASSERT_NE(g_scriptedWindow, nullptr);
    // At most one of these is filled in each round, so a refusal can be traced to a single
    // scripted answer. They are declared after the holder and so are destroyed before it, which
    // takes the double away at the end of the round.
    std::unique_ptr<ProcAddressScript> lookups;
    std::unique_ptr<Interpose<decltype(&::GetShellWindow)>> shell;
    std::unique_ptr<Interpose<decltype(&::ProcessIdToSessionId)>> session;
    std::unique_ptr<Interpose<decltype(&::OpenProcessToken)>> token;
    if (c.script == kMarked || c.script == kUnreadable) {
      lookups.reset(new ProcAddressScript());
      lookups->Replace(
          "IsProcessCritical",
          reinterpret_cast<void*>(c.script == kMarked ? &MarkedCritical : &MarkUnreadable));
    } else if (c.script == kShell) {
      shell.reset(new Interpose<decltype(&::GetShellWindow)>("user32.dll", "GetShellWindow",
                                                             &ScriptedShellWindow));
    } else if (c.script == kSession) {
      session.reset(new Interpose<decltype(&::ProcessIdToSessionId)>(
          "kernel32.dll", "ProcessIdToSessionId", &ScriptedSession));
      g_realSession = session->original();
    } else if (c.script == kNoToken) {
      token.reset(new Interpose<decltype(&::OpenProcessToken)>("advapi32.dll", "OpenProcessToken",
                                                               &TokenDenied));
    }
    CORVANE_RELEASE_OPTIONS options = Options(kAsk | kEnd | kClose, 500);
    options.pSurvey = &kHandlesOnly;
    Release release(Wide(scope_), &options);
    ASSERT_EQ(release.hr(), S_OK);
    const std::vector<Action> a = release.Of(holder.pid());
    // The helper has a window and would normally be asked, so three refusals with the same reason
    // show that the check comes before every step, the harmless-looking ask included.
    ASSERT_EQ(a.size(), 3u) << release.Describe();
    for (const Action& action : a) {
      EXPECT_EQ(action.outcome, static_cast<DWORD>(CORVANE_OUTCOME_REFUSED)) << action.step;
      EXPECT_EQ(action.error, c.reason) << action.step;
    }
    EXPECT_TRUE(Running(holder));
    EXPECT_TRUE(release.Remains(holder.pid()));
    if (c.script == kSession || c.script == kNoToken) {
      // The host may allow steps on other users' and sessions' processes.
      options.dwSteps = kPlan | kAsk | CORVANE_RELEASE_OTHER_USERS;
      Release allowed(Wide(scope_), &options);
      ASSERT_EQ(allowed.hr(), S_OK);
      const std::vector<Action> p = allowed.Of(holder.pid());
      ASSERT_EQ(p.size(), 1u) << allowed.Describe();
      EXPECT_EQ(p[0].outcome, static_cast<DWORD>(CORVANE_OUTCOME_PLANNED));
    }
  }
  g_scriptedPid = 0;
  g_scriptedWindow = nullptr;
}

// A holder that the file system alone names as an opener (scripted at
// NtQueryInformationFile, FileProcessIdsUsingFileInformation: a count, then
// one ULONG_PTR per process) is refused: nothing ties it to a handle or a
// window.
LONG NTAPI ScriptedOpener(HANDLE file, PVOID io, PVOID information, ULONG length,
                          ULONG informationClass) {
  // The DLL asks this function for other information classes as well, and those must reach the
  // real one, or the survey would fail before it came to the openers.
  if (informationClass != 47) {
    return ProcAddressScript::RealQueryInformationFile()(file, io, information, length,
                                                         informationClass);
  }
  // The answer needs two slots, the count and one id: 16 bytes in a 64-bit process. For less the
  // double returns STATUS_INFO_LENGTH_MISMATCH and writes nothing.
  if (length < 2 * sizeof(ULONG_PTR)) return static_cast<LONG>(0xC0000004);
  auto* list = static_cast<ULONG_PTR*>(information);
  list[0] = 1;
  list[1] = g_scriptedPid;
  return 0;
}

TEST_F(ReleaseFileUsers, RefusesAHolderKnownOnlyAsAnOpener) {
  // The file must exist but have no holder, so it is created and closed at once. The scope of the
  // call is then this file itself and not its folder, and the scripted opener is the only link to
  // the other process.
  HANDLE created = CreateFileA(file_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(created, INVALID_HANDLE_VALUE);
  CloseHandle(created);
  // It holds another file, outside the scope.
  FileHolder other({dir_->At("elsewhere.txt")});
  ASSERT_TRUE(other.ready());
  g_scriptedPid = other.pid();
  ProcAddressScript script;
  script.Replace("NtQueryInformationFile", reinterpret_cast<void*>(&ScriptedOpener));
  CORVANE_RELEASE_OPTIONS options = Options(kAsk | kEnd | kClose, 500);
  options.pSurvey = &kHandlesOnly;
  const CORVANE_PROCESS_KEY key = KeyOf(other);
  // The process is named with its correct key to show that naming it does not lift this refusal,
  // unlike that of a program without a window.
  options.pTargets = &key;
  options.cTargets = 1;
  Release release(Wide(file_), &options);
  ASSERT_EQ(release.hr(), S_OK);
  const std::vector<Action> a = release.Of(other.pid());
  ASSERT_EQ(a.size(), 3u) << release.Describe();
  for (const Action& action : a) {
    EXPECT_EQ(action.outcome, static_cast<DWORD>(CORVANE_OUTCOME_REFUSED)) << action.step;
    EXPECT_EQ(action.error, static_cast<DWORD>(CORVANE_REFUSED_OPEN_ONLY)) << action.step;
  }
  EXPECT_EQ(WaitForSingleObject(other.process(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  g_scriptedPid = 0;
}

// CLOSE_HANDLES closes the handle inside a running program, which runs on
// (its threads are resumed) and whose next open may take the value.
TEST_F(ReleaseFileUsers, ClosesAHandleInsideARunningProgram) {
  const std::string other = dir_->At("other.txt");
  const std::string report = dir_->At("report.txt");
  // Holder adds the scope's file at the end, so the helper receives the file to open next, then
  // the report file, then the file to hold. The first two lie outside the scope and cannot make it
  // a holder again.
  auto holder = Holder({"--no-window", "--reopen", other, report});
  CORVANE_RELEASE_OPTIONS options = Options(kClose);
  options.pSurvey = &kHandlesOnly;
  Release release(Wide(scope_), &options);
  ASSERT_EQ(release.hr(), S_OK);
  const std::vector<Action> a = release.Of(holder->pid());
  ASSERT_EQ(a.size(), 1u) << release.Describe();
  EXPECT_EQ(a[0].outcome, static_cast<DWORD>(CORVANE_OUTCOME_DONE)) << release.Describe();
  EXPECT_EQ(a[0].target, Wide(file_));
  EXPECT_FALSE(release.Remains(holder->pid()));
  // The program noticed and opened another file: it runs.
  std::string values;
  // Tries for up to five seconds, 500 times 10 ms. The report may be missing or still empty while
  // the helper writes it, so both cases lead to another try.
  for (int i = 0; i < 500 && values.empty(); ++i) {
    FILE* f = std::fopen(report.c_str(), "r");
    if (f != nullptr) {
      char text[64] = {};
      if (std::fgets(text, sizeof text, f) != nullptr) values = text;
      std::fclose(f);
    }
    if (values.empty()) Sleep(10);
  }
  ASSERT_FALSE(values.empty()) << "the holder did not run on";
  unsigned long closed = 0, opened = 0;
  // Both values must be present. Whether they are equal is only printed, because the reuse of a
  // handle value is up to the system and is not a rule to test.
  ASSERT_EQ(std::sscanf(values.c_str(), "%lx %lx", &closed, &opened), 2);
  // What the header warns of: the next open takes the value closed.
  std::printf("closed handle 0x%lx, next open 0x%lx%s\n", closed, opened,
              closed == opened ? " (reused)" : "");
  EXPECT_TRUE(Running(*holder));
}

// Each value is checked against the object the survey saw before its close:
// by the volume serial and file id where the system has no
// CompareObjectHandles (Windows 7 and 8), and a value that names another
// object by then (scripted: the comparison says so) is left alone.
BOOL WINAPI OtherObject(HANDLE, HANDLE) { return FALSE; }

TEST_F(ReleaseFileUsers, ClosesOnlyAValueThatStillNamesTheObjectSeen) {
  const struct {
    const char* name;
    bool refuse;
    DWORD outcome;
    DWORD error;
  } cases[] = {
      {"volume serial and file id", true, CORVANE_OUTCOME_DONE, 0},
      {"another object now", false, CORVANE_OUTCOME_FAILED, ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new helper, because a successful close leaves the earlier one without the
    // file.
    auto holder = Holder({"--no-window"});
    ProcAddressScript script;
    if (c.refuse) {
      // Refusing the lookup makes the function look absent, as on the older systems, and forces
      // the comparison by volume serial and file id. Replacing it with OtherObject instead makes
      // each comparison answer "not the same".
      script.Refuse("CompareObjectHandles");
    } else {
      script.Replace("CompareObjectHandles", reinterpret_cast<void*>(&OtherObject));
    }
    CORVANE_RELEASE_OPTIONS options = Options(kClose);
    options.pSurvey = &kHandlesOnly;
    Release release(Wide(scope_), &options);
    ASSERT_EQ(release.hr(), S_OK);
    const std::vector<Action> a = release.Of(holder->pid());
    ASSERT_EQ(a.size(), 1u) << release.Describe();
    EXPECT_EQ(a[0].outcome, c.outcome) << release.Describe();
    EXPECT_EQ(a[0].error, c.error) << release.Describe();
    EXPECT_EQ(release.Remains(holder->pid()), c.outcome != CORVANE_OUTCOME_DONE);
    // At least one lookup proves that the script was reached. Without this check the first case
    // could succeed through the real function and say nothing about the fallback.
    EXPECT_GE(script.lookups("CompareObjectHandles"), 1);
    EXPECT_TRUE(Running(*holder));
  }
}

TEST_F(ReleaseFileUsers, FoldersClosesTheShellWindowsOfTheScope) {
  const std::string inside = scope_ + "\\sub";
  ASSERT_TRUE(CreateDirectoryA(inside.c_str(), nullptr));
  // The windows are numbered from 0 in this order: the parent of the scope, a folder inside it,
  // and the scope itself. Only 1 and 2 belong to the scope, which is why two actions and the quits
  // {1, 2} are expected below.
  ShellDouble shell({{dir_->path()}, {inside}, {scope_}}, Apartment::kMultiThreaded);
  ASSERT_TRUE(shell.registered());
  // The shared survey options leave out folder windows, so this test needs its own without that
  // flag.
  CORVANE_OPTIONS survey = SurveyOptions(CORVANE_FLAG_HANDLES_ONLY);
  CORVANE_RELEASE_OPTIONS options = Options(kFolders | kPlan);
  options.pSurvey = &survey;
  {
    Release plan(Wide(scope_), &options);
    ASSERT_EQ(plan.hr(), S_OK);
    EXPECT_EQ(plan.Of(0).size(), 2u) << plan.Describe();
    EXPECT_TRUE(shell.quits().empty());
  }
  {
    // Folder windows are the shell's: a call limited to named holders leaves
    // them open, and says so.
    auto holder = Holder({"--no-window"});
    const CORVANE_PROCESS_KEY key = KeyOf(*holder);
    options.dwSteps = kFolders;
    options.pTargets = &key;
    options.cTargets = 1;
    Release limited(Wide(scope_), &options);
    ASSERT_EQ(limited.hr(), S_OK);
    const std::vector<Action> refused = limited.Of(0);
    ASSERT_EQ(refused.size(), 2u) << limited.Describe();
    for (const Action& action : refused) {
      EXPECT_EQ(action.step, kFolders);
      EXPECT_EQ(action.outcome, static_cast<DWORD>(CORVANE_OUTCOME_REFUSED));
      EXPECT_EQ(action.error, static_cast<DWORD>(CORVANE_REFUSED_NOT_NAMED));
    }
    EXPECT_TRUE(shell.quits().empty());
    EXPECT_EQ(limited.get()->pRemaining->cFolders, 2u);
    // The key lives only in this block, so the options must stop pointing at it before the next
    // call. Clearing the targets also lifts the limit that made the folder windows refused.
    options.pTargets = nullptr;
    options.cTargets = 0;
  }
  options.dwSteps = kFolders;
  Release release(Wide(scope_), &options);
  ASSERT_EQ(release.hr(), S_OK);
  const std::vector<Action> a = release.Of(0);
  ASSERT_EQ(a.size(), 2u) << release.Describe();
  for (const Action& action : a) {
    EXPECT_EQ(action.step, kFolders);
    EXPECT_EQ(action.outcome, static_cast<DWORD>(CORVANE_OUTCOME_DONE));
  }
  EXPECT_EQ(a[0].target, Wide(inside));
  EXPECT_EQ(a[1].target, Wide(scope_));
  EXPECT_EQ(shell.quits(), (std::vector<size_t>{1, 2}));
  ASSERT_NE(release.get()->pRemaining, nullptr);
  EXPECT_EQ(release.get()->pRemaining->cFolders, 0u);
}

TEST_F(ReleaseFileUsers, LeavesNothingBehind) {
  CORVANE_RELEASE_OPTIONS options = Options(kAsk | kEnd | kClose);
  options.pSurvey = &kHandlesOnly;
  {
    // What the platform sets up once per process (the window station, the
    // service manager's connection) is set up here.
    auto holder = Holder({"--on-close", "ignore"});
    Release warm(Wide(scope_), &options);
  }
  // The surveys' idle worker leaves first.
  const ProcessResources before = SettledOf(Corvane().module);
  // Starts and drops helpers without any call, so that whatever the helper class itself leaves in
  // this process is part of the reading it is compared with. The second loop differs only by the
  // calls.
  for (int i = 0; i < 3; ++i) {
    auto holder = Holder({"--on-close", "ignore"});
    holder.reset();
  }
  const ProcessResources middle = Settled(before.threads);
  for (int i = 0; i < 3; ++i) {
    auto holder = Holder({"--on-close", "ignore"});
    Release release(Wide(scope_), &options);
    ASSERT_EQ(release.hr(), S_OK);
    EXPECT_EQ(ExitCodeOf(*holder), 1u) << release.Describe();
  }
  const ProcessResources after = SettledOf(Corvane().module);
  // Equal counts are required after three calls, so even one handle kept per call would show as a
  // difference of three.
  EXPECT_EQ(after.handles, middle.handles) << after.Describe() << " vs " << middle.Describe();
  EXPECT_EQ(after.threads, middle.threads) << after.Describe() << " vs " << middle.Describe();
}

// A host whose parent holds the scope: the parent is refused for every
// step, as the host itself would be.
TEST_F(ReleaseFileUsers, RefusesTheHostsParent) {
  HANDLE own = CreateFileA(file_.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(own, INVALID_HANDLE_VALUE);
  const std::string report = dir_->At("host-report.txt");
  // Each part is quoted because the paths may contain spaces. The child gets the scope first and
  // the report file second.
  std::wstring command = L"\"" + Wide(BesideExe("release_host.exe")) + L"\" \"" + Wide(scope_) +
                         L"\" \"" + Wide(report) + L"\"";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  // CreateProcessW may write to the command line, so it is given the string's own buffer and not a
  // constant.
  ASSERT_TRUE(
      CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  ASSERT_EQ(code, 0u);
  FILE* in = std::fopen(report.c_str(), "r");
  ASSERT_NE(in, nullptr);
  // Starts as 1, which is S_FALSE, so a value that was never read cannot pass for S_OK. The exit
  // code above starts as 1 for the same reason.
  long hr = 1;
  ASSERT_EQ(std::fscanf(in, "%ld", &hr), 1);
  EXPECT_EQ(hr, S_OK);
  unsigned long pid, step, outcome, error;
  int mine = 0;
  // Reads one action per line until the end of the file or a line that does not fit. Actions on
  // other processes are skipped; those on this process, the host's parent, are counted, so the
  // test cannot pass on an empty report.
  while (std::fscanf(in, "%lu %lu %lu %lu", &pid, &step, &outcome, &error) == 4) {
    if (pid != GetCurrentProcessId()) continue;
    ++mine;
    EXPECT_EQ(outcome, static_cast<unsigned long>(CORVANE_OUTCOME_REFUSED)) << step;
    EXPECT_EQ(error, static_cast<unsigned long>(CORVANE_REFUSED_SELF)) << step;
  }
  std::fclose(in);
  EXPECT_EQ(mine, 3);
  DWORD flags = 0;
  EXPECT_TRUE(GetHandleInformation(own, &flags)) << "the parent's handle stays";
  CloseHandle(own);
}

// What the progress callback has seen so far. A total of 0 means that none has been reported yet,
// so the first real total is not taken for a change.
struct ProgressLog {
  ULONGLONG start = 0;
  ULONG lastDone = 0;
  ULONG total = 0;
  bool backwards = false;
  bool totalChanged = false;
  int calls = 0;
};

// Returning FALSE cancels. The clock starts at the first callback, not at the call: callbacks at
// 0, 950 and 1010 ms after it return TRUE, TRUE and FALSE. Progress going backwards and a changed
// total are only noted here and checked after the call.
BOOL CALLBACK CancelAfterASecond(ULONG done, ULONG total, PVOID context) {
  auto* log = static_cast<ProgressLog*>(context);
  if (log->calls++ == 0) log->start = GetTickCount64();
  if (done < log->lastDone) log->backwards = true;
  if (log->total != 0 && total != log->total) log->totalChanged = true;
  log->lastDone = done;
  log->total = total;
  return GetTickCount64() - log->start < 1000;
}

// A cancel during a step's wait ends the call within a tick, with what was
// done so far in the result: the ask, and no end.
TEST_F(ReleaseFileUsers, CancelDuringAWaitReturnsWhatWasDone) {
  auto holder = Holder({"--on-close", "ignore"});
  ProgressLog log;
  // The wait of 20 s is far longer than the cancel after about one second. A call that returns in
  // under five seconds must therefore have broken off the wait, not reached its end.
  CORVANE_RELEASE_OPTIONS options = Options(kAsk | kEnd, 20000);
  options.pSurvey = &kHandlesOnly;
  options.pfnProgress = &CancelAfterASecond;
  options.pvContext = &log;
  const ULONGLONG began = GetTickCount64();
  Release release(Wide(scope_), &options);
  const ULONGLONG took = GetTickCount64() - began;
  // The call reports a failure and still hands back a result, so a caller has to read and free the
  // result on this path too.
  EXPECT_EQ(release.hr(), HRESULT_FROM_WIN32(ERROR_CANCELLED));
  ASSERT_NE(release.get(), nullptr) << "an action was attempted";
  const std::vector<Action> a = release.Of(holder->pid());
  ASSERT_EQ(a.size(), 1u) << release.Describe();
  EXPECT_EQ(a[0].step, kAsk);
  EXPECT_LT(took, 5000u);
  EXPECT_TRUE(Running(*holder));
  EXPECT_FALSE(log.backwards);
  EXPECT_FALSE(log.totalChanged);
  EXPECT_GE(log.total, 1u);
}

// Wine 8 has no ControlServiceExW: its stub ends the calling process
// through the debugger. The double checks what the DLL asks for (a stop
// with a planned reason, Microsoft Learn's ControlServiceExW and
// SERVICE_CONTROL_STATUS_REASON_PARAMSW) and passes the stop on through
// ControlService, giving back the status as the platform does.
struct StopRequests {
  // Holds the arguments of the latest request; only the count adds up. A test resets it before
  // installing the double, so that a count of 1 refers to its own call.
  int calls = 0;
  DWORD control = 0;
  DWORD level = 0;
  DWORD reason = 0;
  std::wstring comment;
};
StopRequests g_stops;

BOOL WINAPI ControlServiceExDouble(SC_HANDLE service, DWORD control, DWORD level, PVOID info) {
  StopRequests& stops = g_stops;
  ++stops.calls;
  stops.control = control;
  stops.level = level;
  // The request is recorded before it is checked, so a wrong level still shows up in the record
  // while the DLL sees the failure.
  if (level != SERVICE_CONTROL_STATUS_REASON_INFO || info == nullptr) {
    SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
  }
  auto* params = static_cast<SERVICE_CONTROL_STATUS_REASON_PARAMSW*>(info);
  stops.reason = params->dwReason;
  stops.comment = params->pszComment != nullptr ? params->pszComment : L"";
  SERVICE_STATUS status = {};
  if (!ControlService(service, control, &status)) return FALSE;
  // The status is cleared first because ControlService reports no process id or service flags;
  // those stay 0 here, and a caller has to take the process from elsewhere.
  params->ServiceStatus = SERVICE_STATUS_PROCESS();
  params->ServiceStatus.dwServiceType = status.dwServiceType;
  params->ServiceStatus.dwCurrentState = status.dwCurrentState;
  params->ServiceStatus.dwControlsAccepted = status.dwControlsAccepted;
  params->ServiceStatus.dwWin32ExitCode = status.dwWin32ExitCode;
  params->ServiceStatus.dwCheckPoint = status.dwCheckPoint;
  params->ServiceStatus.dwWaitHint = status.dwWaitHint;
  return TRUE;
}

// A real service of the prefix that holds the scope: STOP_SERVICES stops
// it, and the other steps refuse its process.
TEST_F(ReleaseFileUsers, StopsARealServiceThatHoldsTheScope) {
  // The process id in the name keeps test runs at the same time from creating the same service.
  const std::wstring name = L"CorvaneRelease" + std::to_wstring(GetCurrentProcessId());
  TestService service(name, name + L" (Corvane release test)", Wide(file_));
  ASSERT_TRUE(service.ok()) << service.error();
  CORVANE_RELEASE_OPTIONS options = Options(kPlan | kStop | kEnd | kClose);
  options.pSurvey = &kHandlesOnly;
  {
    Release plan(Wide(scope_), &options);
    ASSERT_EQ(plan.hr(), S_OK);
    const std::vector<Action> a = plan.Of(service.pid());
    ASSERT_EQ(a.size(), 3u) << plan.Describe();
    EXPECT_EQ(a[0].step, kStop);
    EXPECT_EQ(a[0].outcome, static_cast<DWORD>(CORVANE_OUTCOME_PLANNED));
    EXPECT_EQ(a[0].target, name);
    // END and CLOSE_HANDLES are refused although the stop is planned in the same call: a service
    // process is to be released through the service manager only.
    for (size_t i = 1; i < a.size(); ++i) {
      EXPECT_EQ(a[i].outcome, static_cast<DWORD>(CORVANE_OUTCOME_REFUSED)) << a[i].step;
      EXPECT_EQ(a[i].error, static_cast<DWORD>(CORVANE_REFUSED_SERVICE)) << a[i].step;
    }
    EXPECT_EQ(service.State(), static_cast<DWORD>(SERVICE_RUNNING));
  }
  g_stops = StopRequests();
  Interpose<decltype(&::ControlServiceExW)> stop("advapi32.dll", "ControlServiceExW",
                                                 &ControlServiceExDouble);
  options.dwSteps = kStop;
  Release release(Wide(scope_), &options);
  ASSERT_EQ(release.hr(), S_OK);
  ASSERT_NE(release.get(), nullptr);
  EXPECT_EQ(g_stops.calls, 1);
  EXPECT_EQ(g_stops.control, static_cast<DWORD>(SERVICE_CONTROL_STOP));
  EXPECT_EQ(g_stops.reason,
            static_cast<DWORD>(SERVICE_STOP_REASON_FLAG_PLANNED | SERVICE_STOP_REASON_MAJOR_OTHER |
                               SERVICE_STOP_REASON_MINOR_OTHER));
  EXPECT_FALSE(g_stops.comment.empty());
  const std::vector<Action> a = release.Of(service.pid());
  ASSERT_EQ(a.size(), 1u) << release.Describe();
  EXPECT_EQ(a[0].outcome, static_cast<DWORD>(CORVANE_OUTCOME_DONE)) << release.Describe();
  EXPECT_EQ(a[0].target, name);
  FILETIME start, exit, kernel, user;
  ASSERT_TRUE(GetProcessTimes(service.process(), &start, &exit, &kernel, &user));
  // The copied actions carry no start time, so the raw one is compared. The times can still be
  // read after the stop because the open process handle keeps the ended process's record.
  EXPECT_EQ(CompareFileTime(&release.get()->pActions[0].key.ftStartTime, &start), 0);
  EXPECT_FALSE(release.Remains(service.pid()));
  EXPECT_EQ(WaitForSingleObject(service.process(), 10000), WAIT_OBJECT_0);
  EXPECT_EQ(service.State(), static_cast<DWORD>(SERVICE_STOPPED));
}

// The service manager's list, with a second service scripted into the
// process of `g_twinOf`: a shared host.
DWORD g_twinOf = 0;
decltype(&::EnumServicesStatusExW) g_realEnum = nullptr;

BOOL WINAPI EnumWithTwin(SC_HANDLE manager, SC_ENUM_TYPE level, DWORD type, DWORD state,
                         LPBYTE buffer, DWORD size, LPDWORD needed, LPDWORD count, LPDWORD resume,
                         LPCWSTR group) {
  // Static because the rows point at names inside this buffer, and those names are read again
  // while the answer is built. 256 KB is also the largest buffer the real function accepts.
  static BYTE real[256 * 1024];
  DWORD realNeeded = 0, realCount = 0, realResume = 0;
  if (!g_realEnum(manager, level, type, state, real, sizeof real, &realNeeded, &realCount,
                  &realResume, group)) {
    return FALSE;
  }
  static const wchar_t kTwin[] = L"CorvaneTwin";
  const auto* rows = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(real);
  std::vector<ENUM_SERVICE_STATUS_PROCESSW> out(rows, rows + realCount);
  // A null service name means that no row of the chosen process was found. The twin is otherwise a
  // copy of that row with new names, so it reports the same process id and state.
  ENUM_SERVICE_STATUS_PROCESSW twin = {};
  for (DWORD i = 0; i < realCount; ++i) {
    if (rows[i].ServiceStatusProcess.dwProcessId == g_twinOf) twin = rows[i];
  }
  if (twin.lpServiceName != nullptr) {
    twin.lpServiceName = const_cast<LPWSTR>(kTwin);
    twin.lpDisplayName = const_cast<LPWSTR>(kTwin);
    out.push_back(twin);
  }
  // The rows, then every name they point to.
  DWORD bytes = static_cast<DWORD>(out.size() * sizeof(ENUM_SERVICE_STATUS_PROCESSW));
  for (const auto& row : out) {
    // The 2 is for the two terminators. A service "ab" shown as "cde" needs (2 + 3 + 2) times 2,
    // or 14 bytes, on top of its row.
    bytes += static_cast<DWORD>((wcslen(row.lpServiceName) + wcslen(row.lpDisplayName) + 2) *
                                sizeof(wchar_t));
  }
  *resume = 0;
  *count = 0;
  *needed = bytes;
  // A buffer that is too small gets ERROR_MORE_DATA and the full size in `needed`, so a caller can
  // try again with enough room. No partial list is given.
  if (size < bytes || buffer == nullptr) {
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  auto* placed = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSW*>(buffer);
  auto* text = reinterpret_cast<wchar_t*>(placed + out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    // The copied row still points at the old names, so both pointers are moved to the copies
    // placed behind the last row. The caller's list then depends on nothing but its own buffer.
    placed[i] = out[i];
    placed[i].lpServiceName = text;
    text = std::copy(out[i].lpServiceName, out[i].lpServiceName + wcslen(out[i].lpServiceName) + 1,
                     text);
    placed[i].lpDisplayName = text;
    text = std::copy(out[i].lpDisplayName, out[i].lpDisplayName + wcslen(out[i].lpDisplayName) + 1,
                     text);
  }
  *count = static_cast<DWORD>(out.size());
  return TRUE;
}

// A process that hosts two services runs unrelated work: it is stopped only
// through a service the host names.
TEST_F(ReleaseFileUsers, StopsASharedHostOnlyThroughTheServiceNamed) {
  const std::wstring name = L"CorvaneShared" + std::to_wstring(GetCurrentProcessId());
  TestService service(name, name + L" (Corvane shared host test)", Wide(file_));
  ASSERT_TRUE(service.ok()) << service.error();
  // The second service is added only to this test service's process, so other processes keep their
  // real number of services.
  g_twinOf = service.pid();
  Interpose<decltype(&::EnumServicesStatusExW)> list("advapi32.dll", "EnumServicesStatusExW",
                                                     &EnumWithTwin);
  g_realEnum = list.original();
  g_stops = StopRequests();
  Interpose<decltype(&::ControlServiceExW)> stop("advapi32.dll", "ControlServiceExW",
                                                 &ControlServiceExDouble);
  CORVANE_RELEASE_OPTIONS options = Options(kStop);
  options.pSurvey = &kHandlesOnly;
  {
    Release release(Wide(scope_), &options);
    ASSERT_EQ(release.hr(), S_OK);
    const std::vector<Action> a = release.Of(service.pid());
    ASSERT_EQ(a.size(), 1u) << release.Describe();
    EXPECT_EQ(a[0].outcome, static_cast<DWORD>(CORVANE_OUTCOME_REFUSED));
    EXPECT_EQ(a[0].error, static_cast<DWORD>(CORVANE_REFUSED_SHARED_HOST));
    EXPECT_TRUE(release.Remains(service.pid()));
    EXPECT_EQ(service.State(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(g_stops.calls, 0);
  }
  // The array and the name it points to must both outlive the call, as the options hold only
  // pointers.
  const LPCWSTR named[] = {name.c_str()};
  options.ppszServices = named;
  options.cServices = 1;
  Release release(Wide(scope_), &options);
  ASSERT_EQ(release.hr(), S_OK);
  const std::vector<Action> a = release.Of(service.pid());
  ASSERT_EQ(a.size(), 1u) << release.Describe();
  // Exactly one action, on the service named: its twin in the same process is neither stopped nor
  // reported.
  EXPECT_EQ(a[0].target, name);
  EXPECT_EQ(a[0].outcome, static_cast<DWORD>(CORVANE_OUTCOME_DONE)) << release.Describe();
  EXPECT_FALSE(release.Remains(service.pid()));
  EXPECT_EQ(WaitForSingleObject(service.process(), 10000), WAIT_OBJECT_0);
  g_twinOf = 0;
}

// The server's opens, scripted at the DLL's netapi32 imports: the listing,
// and each open listed again before its close.
struct ScriptedOpen {
  DWORD id;
  std::wstring path;
  std::wstring user;
};
// The scripted server's state and its record of requests. Base paths and clients are noted for
// every listing request, while `enumerations` counts only those that are answered with a list,
// since it decides when the swapped user appears.
struct ScriptedServer {
  NET_API_STATUS status = NERR_Success;
  std::vector<ScriptedOpen> opens;
  std::vector<std::wstring> bases;
  std::vector<std::wstring> clients;
  std::vector<DWORD> closed;
  int enumerations = 0;
  // From the second listing on, open `swapped` names another user's open.
  DWORD swapped = 0;
};
ScriptedServer* g_server = nullptr;

// One client, PC7, whose opens the survey then asks for as the user \\PC7.
NET_API_STATUS WINAPI ScriptedSessions(LMSTR, LMSTR, LMSTR, DWORD level, LPBYTE* buffer, DWORD,
                                       LPDWORD read, LPDWORD total, LPDWORD) {
  *buffer = nullptr;
  *read = *total = 0;
  if (level != 10) return ERROR_INVALID_LEVEL;
  static wchar_t client[] = L"PC7";
  void* block = nullptr;
  // The block comes from NetApiBufferAllocate because the caller of these functions frees it with
  // NetApiBufferFree. The client name is not part of the block, so it has to be static.
  if (NetApiBufferAllocate(sizeof(SESSION_INFO_10), &block) != NERR_Success) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  *static_cast<SESSION_INFO_10*>(block) = {client, nullptr, 60, 0};
  *buffer = static_cast<LPBYTE>(block);
  *read = *total = 1;
  return NERR_Success;
}

NET_API_STATUS WINAPI ScriptedFileEnum(LMSTR, LMSTR base, LMSTR client, DWORD level, LPBYTE* buffer,
                                       DWORD, LPDWORD read, LPDWORD total, PDWORD_PTR) {
  ScriptedServer& server = *g_server;
  *buffer = nullptr;
  *read = *total = 0;
  server.bases.push_back(base != nullptr ? base : L"");
  server.clients.push_back(client != nullptr ? client : L"");
  if (level != 3) return ERROR_INVALID_LEVEL;
  if (server.status != NERR_Success) return server.status;
  ++server.enumerations;
  std::vector<ScriptedOpen> rows;
  // The loop works on copies, so the user swapped in below appears in this answer only and the
  // server's own list keeps the first one.
  for (ScriptedOpen open : server.opens) {
    // The server matches the base path as a text prefix.
    if (open.path.compare(0, wcslen(base), base) != 0) continue;
    if (open.id == server.swapped && server.enumerations > 1) open.user = L"mallory";
    rows.push_back(open);
  }
  size_t bytes = rows.size() * sizeof(FILE_INFO_3);
  for (const ScriptedOpen& r : rows) bytes += (r.path.size() + r.user.size() + 2) * sizeof(wchar_t);
  void* block = nullptr;
  // An empty list still gets a block of one byte, so success always comes with a buffer that can
  // be freed. Otherwise the block holds the rows and then, for each row, path and user with their
  // terminators.
  if (NetApiBufferAllocate(static_cast<DWORD>(bytes == 0 ? 1 : bytes), &block) != NERR_Success) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  auto* info = static_cast<FILE_INFO_3*>(block);
  auto* text = reinterpret_cast<wchar_t*>(info + rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    info[i] = FILE_INFO_3();
    info[i].fi3_id = rows[i].id;
    info[i].fi3_pathname = text;
    text = std::copy(rows[i].path.begin(), rows[i].path.end(), text);
    *text++ = L'\0';
    info[i].fi3_username = text;
    text = std::copy(rows[i].user.begin(), rows[i].user.end(), text);
    *text++ = L'\0';
  }
  *buffer = static_cast<LPBYTE>(block);
  *read = *total = static_cast<DWORD>(rows.size());
  return NERR_Success;
}

// Takes the open out of the list as well as recording it, so that the survey after the step no
// longer finds it.
NET_API_STATUS WINAPI ScriptedFileClose(LMSTR, DWORD id) {
  g_server->closed.push_back(id);
  for (size_t i = 0; i < g_server->opens.size(); ++i) {
    if (g_server->opens[i].id == id) g_server->opens.erase(g_server->opens.begin() + i);
  }
  return NERR_Success;
}

TEST_F(ReleaseFileUsers, RemoteClosesOnlyOpensThatStillMatch) {
  const std::wstring scope = Wide(scope_);
  ScriptedServer server;
  server.opens = {{7, scope + L"\\held.txt", L"alice"},
                  {8, scope + L"-other\\x.txt", L"bob"},  // the text prefix, not the scope
                  {9, scope + L"\\sub\\b.txt", L"carol"}};
  server.swapped = 9;
  g_server = &server;
  Interpose<decltype(&::NetSessionEnum)> sessions("netapi32.dll", "NetSessionEnum",
                                                  &ScriptedSessions);
  Interpose<decltype(&::NetFileEnum)> enumerate("netapi32.dll", "NetFileEnum", &ScriptedFileEnum);
  Interpose<decltype(&::NetFileClose)> close("netapi32.dll", "NetFileClose", &ScriptedFileClose);
  CORVANE_RELEASE_OPTIONS options = Options(CORVANE_RELEASE_REMOTE | kPlan);
  options.pSurvey = &kHandlesOnly;
  {
    Release plan(scope, &options);
    ASSERT_EQ(plan.hr(), S_OK);
    const std::vector<Action> a = plan.Of(0);
    // Three opens are scripted and two expected. Id 8 lies in a folder whose name merely begins
    // with the scope's, so it passes the server's text match and has to be dropped by the DLL.
    ASSERT_EQ(a.size(), 2u) << plan.Describe();
    EXPECT_EQ(a[0].outcome, static_cast<DWORD>(CORVANE_OUTCOME_PLANNED));
    EXPECT_EQ(plan.get()->pActions[0].dwRemoteId, 7u);
    EXPECT_TRUE(server.closed.empty());
  }
  ASSERT_FALSE(server.bases.empty());
  EXPECT_EQ(server.bases[0], scope);
  EXPECT_EQ(server.clients[0], L"\\\\PC7");
  // Setting the count back to 0 matters: the first listing of the real call must still show carol
  // for id 9, and only the second and later ones the other user. The plan's listing would
  // otherwise have used up the first.
  server.enumerations = 0;
  server.bases.clear();
  server.clients.clear();
  options.dwSteps = CORVANE_RELEASE_REMOTE;
  Release release(scope, &options);
  ASSERT_EQ(release.hr(), S_OK);
  const std::vector<Action> a = release.Of(0);
  ASSERT_EQ(a.size(), 2u) << release.Describe();
  EXPECT_EQ(a[0].target, scope + L"\\held.txt");
  EXPECT_EQ(a[0].outcome, static_cast<DWORD>(CORVANE_OUTCOME_DONE));
  EXPECT_EQ(a[1].outcome, static_cast<DWORD>(CORVANE_OUTCOME_FAILED));
  EXPECT_EQ(a[1].error, static_cast<DWORD>(ERROR_NOT_FOUND));  // id 9 is another user's now
  EXPECT_EQ(server.closed, (std::vector<DWORD>{7}));
  // The survey's listing, one before each close, and the survey after.
  EXPECT_EQ(server.enumerations, 4);
  for (size_t i = 0; i < server.bases.size(); ++i) {
    EXPECT_EQ(server.bases[i], scope) << i;
    EXPECT_EQ(server.clients[i], L"\\\\PC7") << i;
  }
  // What remains: the open whose id the server gave to another user.
  const CORVANE_RESULT* remaining = release.get()->pRemaining;
  ASSERT_NE(remaining, nullptr);
  ASSERT_EQ(remaining->cRemoteOpens, 1u);
  EXPECT_EQ(remaining->pRemoteOpens[0].dwOpenId, 9u);

  // Not allowed to list them: said so; no server at all: nothing to close.
  server.status = ERROR_ACCESS_DENIED;
  Release denied(scope, &options);
  // Being refused the list does not fail the call. It shows as one action without a process that
  // carries the error, whereas a server that is not started gives no action at all.
  ASSERT_EQ(denied.hr(), S_OK);
  ASSERT_EQ(denied.Of(0).size(), 1u) << denied.Describe();
  EXPECT_EQ(denied.Of(0)[0].error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  server.status = NERR_ServerNotStarted;
  Release none(scope, &options);
  ASSERT_EQ(none.hr(), S_OK);
  EXPECT_TRUE(none.Of(0).empty()) << none.Describe();
  // The server is a local of this test, so the global must not keep pointing at it.
  g_server = nullptr;
}

}  // namespace
}  // namespace corvane_test
