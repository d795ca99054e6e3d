/*
 * Plans, confirms and carries out the freeing of one scope, then prints the outcome as text or
 * JSON. RunRelease builds a ReleaseRun, whose Run first calls the library with the plan-only flag,
 * narrows the plan to the named pids, lets Confirm clear the declined steps, and then calls again
 * without that flag. Library calls go through Call, which appends copied actions to the list it is
 * given and replaces the survey in remaining_. Report reads that survey, so it describes the last
 * call that gave one. The small functions before ReleaseRun turn action records into text lines,
 * JSON and questions.
 */
#include "tools/report/release_report.h"

#include <windows.h>

#include <vector>

#include "tools/report/exit_status.h"
#include "tools/report/findings.h"
#include "tools/report/human_report.h"
#include "tools/report/interrupt.h"
#include "tools/report/json_report.h"
#include "tools/report/text_output.h"

namespace corvane_report {
namespace {

constexpr int kMostWaitSeconds = 60;

// Run prints the plan before asking when one of these steps is set. Confirm keeps its own table of
// the same four steps, so a new step that can lose work belongs in both: added here alone, it
// would be shown in the plan but run without a question.
constexpr DWORD kRisky = CORVANE_RELEASE_END | CORVANE_RELEASE_CLOSE_HANDLES |
                         CORVANE_RELEASE_STOP_SERVICES | CORVANE_RELEASE_REMOTE;

// Owns its target text because the library's strings belong to a result that ReleaseResult frees
// when Call returns, while the plan and the action list are read long after that.
struct Action {
  CORVANE_RELEASE_ACTION record;  // pszTarget not used: see target
  std::wstring target;
};

// A result of ReleaseFileUsersW, freed when the object goes.
class ReleaseResult {
 public:
  explicit ReleaseResult(PFN_FREERELEASERESULT release) : release_(release) {}
  // Not copyable: two objects holding the same pointer would each free it.
  ReleaseResult(const ReleaseResult&) = delete;
  ReleaseResult& operator=(const ReleaseResult&) = delete;
  ~ReleaseResult() {
    if (result != nullptr) release_(result);
  }
  // Public so that Call can pass its address to the library. It stays null if the library gives no
  // result, and the destructor then frees nothing.
  CORVANE_RELEASE_RESULT* result = nullptr;

 private:
  PFN_FREERELEASERESULT release_;
};

// `context` is the ProgressBar that Call puts in pvContext. FALSE goes back to the library once
// the user has interrupted; Run then looks at both Interrupted() and ERROR_CANCELLED, so either
// one ends the run as interrupted.
BOOL CALLBACK OnProgress(ULONG done, ULONG total, PVOID context) {
  if (Interrupted()) return FALSE;
  static_cast<ProgressBar*>(context)->Update(done, total);
  return TRUE;
}

// Unwraps a Win32 code so that the system's text can be looked up: 0x80070005 has the Win32
// facility and gives 5, while 0x80004005 has another facility and is kept whole.
DWORD ErrorOf(HRESULT hr) {
  return HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : static_cast<DWORD>(hr);
}

// These names go into the JSON that JsonActions builds, and StepVerb gives the wording of the text
// lines. A new step needs a case in both, or it prints as "unknown" here and "act" there.
const char* StepName(DWORD step) {
  switch (step) {
    case CORVANE_RELEASE_FOLDERS:
      return "folders";
    case CORVANE_RELEASE_ASK:
      return "ask";
    case CORVANE_RELEASE_STOP_SERVICES:
      return "stop_service";
    case CORVANE_RELEASE_END:
      return "end";
    case CORVANE_RELEASE_CLOSE_HANDLES:
      return "close_handle";
    case CORVANE_RELEASE_REMOTE:
      return "remote";
  }
  return "unknown";
}

const char* StepVerb(DWORD step) {
  switch (step) {
    case CORVANE_RELEASE_FOLDERS:
      return "close folder window";
    case CORVANE_RELEASE_ASK:
      return "ask to close";
    case CORVANE_RELEASE_STOP_SERVICES:
      return "stop service";
    case CORVANE_RELEASE_END:
      return "end";
    case CORVANE_RELEASE_CLOSE_HANDLES:
      return "close handle";
    case CORVANE_RELEASE_REMOTE:
      return "close remote open";
  }
  return "act";
}

const char* OutcomeName(DWORD outcome) {
  switch (outcome) {
    case CORVANE_OUTCOME_PLANNED:
      return "planned";
    case CORVANE_OUTCOME_DONE:
      return "done";
    case CORVANE_OUTCOME_REFUSED:
      return "refused";
    case CORVANE_OUTCOME_FAILED:
      return "failed";
    case CORVANE_OUTCOME_NOT_ASKED:
      return "not_asked";
  }
  return "unknown";
}

// {name for scripts, sentence for a person}
struct Reason {
  const char* name;
  const char* text;
};
// Takes the dwError of a refused action, which holds a CORVANE_REFUSED_ value and not a system
// error. JsonActions uses the name and ActionLine the text.
Reason ReasonOf(DWORD reason) {
  switch (reason) {
    case CORVANE_REFUSED_SELF:
      return {"self", "it is corvane itself, its parent or its console"};
    case CORVANE_REFUSED_CRITICAL:
      return {"critical", "the system needs it to run"};
    case CORVANE_REFUSED_PROTECTED:
      return {"protected", "it is a protected process"};
    case CORVANE_REFUSED_SHELL:
      return {"shell", "it is the desktop shell (its folder windows are closed instead)"};
    case CORVANE_REFUSED_OPEN_ONLY:
      return {"open_only", "only the file system names it"};
    case CORVANE_REFUSED_OTHER_USER:
      return {"other_user", "it belongs to another user or session"};
    case CORVANE_REFUSED_PID_REUSED:
      return {"pid_reused", "its process id now belongs to another process"};
    case CORVANE_REFUSED_NOT_NAMED:
      return {"not_named", "it has no window to ask; name it with --pid to end it"};
    case CORVANE_REFUSED_MODAL:
      return {"modal", "it shows a dialog, perhaps asking to save"};
    case CORVANE_REFUSED_SERVICE:
      return {"service", "it runs a service (use --stop-services)"};
    case CORVANE_REFUSED_SHARED_HOST:
      return {"shared_host", "it runs several services"};
    case CORVANE_REFUSED_NO_SERVICE:
      return {"no_service", "it runs no service"};
    case CORVANE_REFUSED_NOT_STOPPABLE:
      return {"not_stoppable", "the service does not accept stop"};
  }
  return {"unknown", "refused"};
}

std::string ProcessLabel(const Action& action) {
  return std::to_string(action.record.key.dwProcessId);
}

// `all` must be the list that `a` came from, since the program's name is looked up in the other
// actions. An END action on a.exe with pid 42 gives: end: a.exe 42: "a.exe": done. If no action
// names the image, "pid 42" stands in its place.
std::string ActionLine(const Action& a, const std::vector<Action>& all) {
  const CORVANE_RELEASE_ACTION& r = a.record;
  // The image name comes from an action on the same process whose target
  // is the image (refusals and END name it).
  std::string who;
  // An action with process id 0 has no program to name, so its line goes straight from the verb to
  // the target.
  if (r.key.dwProcessId != 0) {
    std::wstring image;
    for (const Action& other : all) {
      if (other.record.key.dwProcessId == r.key.dwProcessId &&
          (other.record.dwStep == CORVANE_RELEASE_END ||
           other.record.dwOutcome == CORVANE_OUTCOME_REFUSED ||
           other.record.dwOutcome == CORVANE_OUTCOME_NOT_ASKED)) {
        image = other.target;
        break;
      }
    }
    who = (image.empty() ? std::string("pid") : WideToUtf8(image)) + " " + ProcessLabel(a) + ": ";
  }
  std::string line =
      "  " + std::string(StepVerb(r.dwStep)) + ": " + who + "\"" + WideToUtf8(a.target) + "\": ";
  // The outcome decides how dwError is read: as a refusal reason after REFUSED, as a system error
  // code after FAILED. Mixing the two would print an unrelated message.
  switch (r.dwOutcome) {
    case CORVANE_OUTCOME_REFUSED:
      line += std::string("refused, ") + ReasonOf(r.dwError).text;
      break;
    case CORVANE_OUTCOME_FAILED:
      line += "failed, " + SystemMessageInline(r.dwError);
      break;
    case CORVANE_OUTCOME_NOT_ASKED:
      line += "not asked, it has no window";
      break;
    default:
      line += OutcomeName(r.dwOutcome);
  }
  return line + "\n";
}

// Returns a finished JSON value, so the quotes are part of the text and the caller adds none. A
// zero time, or one that cannot be converted, becomes a bare null.
std::string IsoTime(const FILETIME& time) {
  SYSTEMTIME st = {};
  if ((time.dwLowDateTime == 0 && time.dwHighDateTime == 0) || !FileTimeToSystemTime(&time, &st)) {
    return "null";
  }
  char text[40];
  wsprintfA(text, "\"%04u-%02u-%02uT%02u:%02u:%02u.%03uZ\"", st.wYear, st.wMonth, st.wDay, st.wHour,
            st.wMinute, st.wSecond, st.wMilliseconds);
  return text;
}

std::string JsonActions(const std::vector<Action>& actions) {
  std::string out = "[";
  for (size_t i = 0; i < actions.size(); ++i) {
    const CORVANE_RELEASE_ACTION& r = actions[i].record;
    out += i == 0 ? "\n" : ",\n";
    // dwError is split into two members by outcome: "error" is nonzero only for a failed action,
    // and "reason" is a string only for a refused one. A script can thus read either without first
    // knowing which kind of code the record held.
    out += "    {\"step\": \"" + std::string(StepName(r.dwStep)) + "\", \"outcome\": \"" +
           OutcomeName(r.dwOutcome) + "\", \"pid\": " + std::to_string(r.key.dwProcessId) +
           ", \"start_time\": " + IsoTime(r.key.ftStartTime) +
           ", \"target\": " + JsonString(actions[i].target) + ", \"error\": " +
           (r.dwOutcome == CORVANE_OUTCOME_FAILED ? std::to_string(r.dwError) : "0") +
           ", \"reason\": " +
           (r.dwOutcome == CORVANE_OUTCOME_REFUSED
                ? "\"" + std::string(ReasonOf(r.dwError).name) + "\""
                : std::string("null")) +
           ", \"remote_id\": " + std::to_string(r.dwRemoteId) + "}";
  }
  // An empty list closes on the same line as "[]"; otherwise the bracket goes on a line of its
  // own.
  return out + (actions.empty() ? "]" : "\n  ]");
}

// The report's document with "actions" (and "dry_run") added as its last
// members.
std::string JsonWithActions(const Findings& findings, const std::vector<Action>& actions,
                            bool dryRun) {
  std::string document = JsonReport(findings);
  // Cuts the document after its last member, before the final brace, and writes the brace anew.
  // For a document ending in "]", newline, "}", the cut falls right after "]" and the added comma
  // follows it. This needs an object with at least one member, because after a lone "{" the comma
  // would be invalid JSON.
  const size_t close = document.rfind('}');
  size_t last = document.find_last_not_of(" \n", close - 1);
  return document.substr(0, last + 1) + ",\n  \"dry_run\": " + (dryRun ? "true" : "false") +
         ",\n  \"actions\": " + JsonActions(actions) + "\n}\n";
}

// Appends and does not clear, so the two calls of a split run end up in one list, in the order
// they ran.
void CopyActions(const CORVANE_RELEASE_RESULT& result, std::vector<Action>* out) {
  for (ULONG i = 0; i < result.cActions; ++i) {
    Action a;
    a.record = result.pActions[i];
    // Drops the library's pointer so that no later code can read it after the result is freed; the
    // text lives on in `target`, empty where the library gave none.
    a.record.pszTarget = nullptr;
    a.target = result.pActions[i].pszTarget != nullptr ? result.pActions[i].pszTarget : L"";
    out->push_back(a);
  }
}

// Holders come first: a scope known to be held is reported as held even if the survey was
// incomplete. Completeness matters only when nothing was found.
int StatusOf(const Findings& findings) {
  if (!findings.Empty()) return kHeld;
  return findings.Complete() ? kFree : kIncomplete;
}

// Reads a line from the console and tells whether it says yes.
bool AskYes(const std::string& question) {
  WriteText(STD_ERROR_HANDLE, question + " [y/N] ");
  wchar_t answer[64] = {};
  DWORD read = 0;
  // A failed read counts as no, so a lost console cannot approve a step. Only the first character
  // is tested: "yes" and "Y" agree, while an empty line or a leading space declines.
  if (!ReadConsoleW(GetStdHandle(STD_INPUT_HANDLE), answer, 63, &read, nullptr)) return false;
  return read > 0 && (answer[0] == L'y' || answer[0] == L'Y');
}

// The processes of the plan's actions of `step` with outcome PLANNED, once
// each, with the targets.
struct Planned {
  CORVANE_PROCESS_KEY key;
  std::wstring image;
  std::vector<std::wstring> targets;
};
// Groups by process id. Two planned handle closes on pid 42 give one entry with two targets, which
// lets Confirm ask once and show both paths. Actions with another outcome, such as refused, are
// left out, so no question covers them.
std::vector<Planned> PlannedOf(const std::vector<Action>& plan, DWORD step) {
  std::vector<Planned> out;
  for (const Action& a : plan) {
    if (a.record.dwStep != step || a.record.dwOutcome != CORVANE_OUTCOME_PLANNED) continue;
    Planned* found = nullptr;
    for (Planned& p : out) {
      if (p.key.dwProcessId == a.record.key.dwProcessId) found = &p;
    }
    if (found == nullptr) {
      out.push_back({a.record.key, L"", {}});
      // The pointer is taken after push_back, which may move the elements, and is used only before
      // the next push.
      found = &out.back();
      // The image comes from any step's actions on this process, not just from `step`, because the
      // target of a handle close is a path and not a program. It stays empty if no such action
      // exists, and callers have a substitute for that.
      for (const Action& other : plan) {
        if (other.record.key.dwProcessId == a.record.key.dwProcessId &&
            (other.record.dwStep == CORVANE_RELEASE_END ||
             other.record.dwOutcome == CORVANE_OUTCOME_NOT_ASKED)) {
          found->image = other.target;
        }
      }
    }
    found->targets.push_back(a.target);
  }
  return out;
}

std::string Names(const std::vector<Planned>& planned) {
  std::string text;
  for (const Planned& p : planned) {
    // targets[0] is there for every entry, since PlannedOf adds a target as soon as it creates
    // one.
    text += (text.empty() ? "" : ", ") + WideToUtf8(p.image.empty() ? p.targets[0] : p.image) +
            " " + std::to_string(p.key.dwProcessId);
  }
  return text;
}

std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Serves one run and keeps references to its arguments, the library and the path, so all three
// must outlive it; RunRelease keeps it on the stack for that one call.
class ReleaseRun {
 public:
  ReleaseRun(const Arguments& arguments, const CorvaneLibrary& library, const std::wstring& path,
             ProgressBar* bar)
      : arguments_(arguments), library_(library), path_(path), bar_(bar) {}

  int Run();

 private:
  // One call; its actions appended to `actions`, its survey kept.
  HRESULT Call(DWORD steps, const std::vector<CORVANE_PROCESS_KEY>& targets,
               std::vector<Action>* actions);
  bool Confirm(DWORD* steps, std::vector<CORVANE_PROCESS_KEY>* closeTargets,
               const std::vector<Action>& plan, int* status);
  int Report(const std::vector<Action>& actions, bool dryRun);

  const Arguments& arguments_;
  const CorvaneLibrary& library_;
  const std::wstring& path_;
  ProgressBar* bar_;
  DWORD waitMs_ = 0;
  Findings remaining_;
  bool haveRemaining_ = false;
};

HRESULT ReleaseRun::Call(DWORD steps, const std::vector<CORVANE_PROCESS_KEY>& targets,
                         std::vector<Action>* actions) {
  CORVANE_RELEASE_OPTIONS options = {};
  options.cbSize = CORVANE_RELEASE_OPTIONS_V1_SIZE;
  options.dwSteps = steps;
  options.dwWaitMs = waitMs_;
  // With no --pid the list is empty and goes as null with a count of 0, which is how Run asks
  // about the whole scope. A list meant to limit a call must therefore not arrive here empty.
  options.pTargets = targets.empty() ? nullptr : targets.data();
  options.cTargets = static_cast<ULONG>(targets.size());
  options.pfnProgress = OnProgress;
  options.pvContext = bar_;
  ReleaseResult result(library_.freeRelease());
  SetInterruptTarget(bar_, false);
  const HRESULT hr = library_.releaseFiles()(path_.c_str(), &options, &result.result);
  bar_->Finish();
  // Looked at even when `hr` is a failure, so that Run can still show the actions taken before the
  // failure or the interruption.
  if (result.result != nullptr) {
    CopyActions(*result.result, actions);
    if (result.result->pRemaining != nullptr) {
      // Replaces the survey of an earlier call. After the real run the report thus shows who still
      // holds the scope, and not who held it when the plan was made.
      remaining_ =
          ModernFindings(arguments_.drive, *result.result->pRemaining, GetCurrentProcessId());
      remaining_.scope = path_;
      haveRemaining_ = true;
    }
  }
  return hr;
}

// Clears from `steps` what the user declines and collects in `closeTargets` the programs whose
// handles may be closed. Returns false, with `status` set, only when a question is needed and
// there is no console. With --yes it asks nothing and leaves `closeTargets` empty, which Run must
// not take for a refusal.
bool ReleaseRun::Confirm(DWORD* steps, std::vector<CORVANE_PROCESS_KEY>* closeTargets,
                         const std::vector<Action>& plan, int* status) {
  struct Question {
    DWORD step;
    const char* option;
  };
  const Question questions[] = {{CORVANE_RELEASE_STOP_SERVICES, "--stop-services"},
                                {CORVANE_RELEASE_END, "--end"},
                                {CORVANE_RELEASE_CLOSE_HANDLES, "--close-handles"},
                                {CORVANE_RELEASE_REMOTE, "--remote"}};
  const bool console = IsConsole(GetStdHandle(STD_INPUT_HANDLE));
  for (const Question& q : questions) {
    if ((*steps & q.step) == 0) continue;
    const std::vector<Planned> planned = PlannedOf(plan, q.step);
    if (planned.empty() || arguments_.yes) continue;
    // Only plan-only calls have run by now, so leaving here keeps the promise in the message that
    // nothing was done.
    if (!console) {
      PrintError(std::string(q.option) +
                 " can lose work: without a console to ask on, it needs --yes; nothing was done");
      *status = kError;
      return false;
    }
    if (q.step == CORVANE_RELEASE_CLOSE_HANDLES) {
      // Once per program.
      for (const Planned& p : planned) {
        std::string paths;
        for (const std::wstring& t : p.targets)
          paths += (paths.empty() ? "" : ", ") + WideToUtf8(t);
        if (AskYes("Close " + Plural(p.targets.size(), "handle", "handles") + " of " +
                   WideToUtf8(p.image.empty() ? L"pid" : p.image) + " " +
                   std::to_string(p.key.dwProcessId) + " (" + paths +
                   ")? The program may lose unsaved data, and may afterwards write into an "
                   "unrelated file.")) {
          closeTargets->push_back(p.key);
        }
      }
      // If every program was declined, the step itself goes. Otherwise it stays set and Run
      // narrows it with `closeTargets`.
      if (closeTargets->empty()) *steps &= ~q.step;
      continue;
    }
    std::string question;
    if (q.step == CORVANE_RELEASE_END) {
      question = "End " + Plural(planned.size(), "program", "programs") + " (" + Names(planned) +
                 ")? Unsaved work in them is lost.";
    } else if (q.step == CORVANE_RELEASE_STOP_SERVICES) {
      std::string names;
      for (const Planned& p : planned) {
        for (const std::wstring& t : p.targets)
          names += (names.empty() ? "" : ", ") + WideToUtf8(t);
      }
      question = "Stop " + Plural(planned.size(), "service", "services") + " (" + names +
                 ")? Their clients lose them, and their unsaved work may be lost.";
    } else {
      question = "Close the opens of other machines (" + Names(planned) +
                 ")? Their cached, unsaved writes are lost.";
    }
    if (!AskYes(question)) *steps &= ~q.step;
  }
  return true;
}

// With an output other than JSON or the text report nothing is written, and the exit status alone
// carries the answer. A failed write returns kError, since the caller did not get the report.
int ReleaseRun::Report(const std::vector<Action>& actions, bool dryRun) {
  const bool json = arguments_.output == Output::kJson;
  std::string out;
  if (json) {
    out = JsonWithActions(remaining_, actions, dryRun);
  } else if (arguments_.output == Output::kReport) {
    out = dryRun ? "Would do:\n" : "Done:\n";
    if (actions.empty()) out += "  nothing\n";
    for (const Action& a : actions) out += ActionLine(a, actions);
    out += "\n" + HumanReport(remaining_);
  }
  if (!out.empty() && !WriteText(STD_OUTPUT_HANDLE, out)) return kError;
  return StatusOf(remaining_);
}

int ReleaseRun::Run() {
  if (library_.releaseFiles() == nullptr) {
    PrintError("this Corvane.dll cannot free a scope (it exports no ReleaseFileUsersW)");
    return kError;
  }
  if (arguments_.waitSeconds > kMostWaitSeconds) {
    PrintError("with --close, --wait sets the wait of each step: at most " +
               std::to_string(kMostWaitSeconds) + " seconds");
    return kError;
  }
  waitMs_ = arguments_.waitSeconds > 0 ? static_cast<DWORD>(arguments_.waitSeconds) * 1000 : 0;
  // These two steps belong to each run and are not asked about by Confirm; the others are added by
  // their own options.
  DWORD steps = CORVANE_RELEASE_FOLDERS | CORVANE_RELEASE_ASK;
  if (arguments_.end) steps |= CORVANE_RELEASE_END;
  if (arguments_.closeHandles) steps |= CORVANE_RELEASE_CLOSE_HANDLES;
  if (arguments_.stopServices) steps |= CORVANE_RELEASE_STOP_SERVICES;
  if (arguments_.remote) steps |= CORVANE_RELEASE_REMOTE;

  // The plan: what would be done, and who the holders are.
  std::vector<Action> plan;
  std::vector<CORVANE_PROCESS_KEY> targets;
  HRESULT hr = Call(steps | CORVANE_RELEASE_PLAN_ONLY, targets, &plan);
  // Tested before FAILED, because a cancelled call also returns a failure code and would otherwise
  // be reported as an error instead of an interruption.
  if (Interrupted() || hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return kInterruptedStatus;
  if (FAILED(hr)) {
    PrintError("cannot free " + arguments_.target + ": " + SystemMessage(ErrorOf(hr)));
    return kError;
  }
  if (!arguments_.pids.empty()) {
    for (unsigned long pid : arguments_.pids) {
      bool found = false;
      for (const Action& a : plan) {
        // One process can have several actions in the plan; the first match supplies its key and
        // the rest are skipped, so each --pid adds one target.
        if (a.record.key.dwProcessId != pid || found) continue;
        targets.push_back(a.record.key);
        found = true;
      }
      if (!found) {
        PrintError("process " + std::to_string(pid) + " does not hold " + arguments_.target);
        return kError;
      }
    }
    // The plan is made again because naming a process can change what may be done to it: one
    // refused as not named may now be ended. Clearing first is needed, as Call appends and the old
    // actions would show twice.
    plan.clear();
    hr = Call(steps | CORVANE_RELEASE_PLAN_ONLY, targets, &plan);
    if (Interrupted() || hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return kInterruptedStatus;
    if (FAILED(hr)) {
      PrintError("cannot free " + arguments_.target + ": " + SystemMessage(ErrorOf(hr)));
      return kError;
    }
  }
  if (arguments_.dryRun) return Report(plan, true);

  // Goes to standard error, next to the questions, so that standard output holds only the final
  // report.
  if ((steps & kRisky) != 0 && !arguments_.yes && arguments_.output == Output::kReport) {
    std::string text = "Plan:\n";
    for (const Action& a : plan) text += ActionLine(a, plan);
    WriteText(STD_ERROR_HANDLE, text);
  }
  std::vector<CORVANE_PROCESS_KEY> closeTargets;
  int status = kError;
  if (!Confirm(&steps, &closeTargets, plan, &status)) return status;

  // Handles declined for some programs: their close runs as a call of its
  // own, limited to the programs agreed to.
  const std::vector<Planned> planned = PlannedOf(plan, CORVANE_RELEASE_CLOSE_HANDLES);
  // If 3 programs were planned and 2 agreed to, 2 differs from 3 and the run is split; with 3 of 3
  // one call is enough. --yes is excluded because Confirm then leaves `closeTargets` empty. In a
  // split run that list has at least one entry, since Confirm drops the step when all are
  // declined.
  const bool split = (steps & CORVANE_RELEASE_CLOSE_HANDLES) != 0 && !arguments_.yes &&
                     closeTargets.size() != planned.size();
  std::vector<Action> actions;
  hr = Call(split ? steps & ~(CORVANE_RELEASE_CLOSE_HANDLES | CORVANE_RELEASE_REMOTE) : steps,
            targets, &actions);
  // Runs only if the first part succeeded and was not interrupted, so a failure there leaves the
  // handles alone.
  if (SUCCEEDED(hr) && split && !Interrupted()) {
    hr = Call(steps & (CORVANE_RELEASE_CLOSE_HANDLES | CORVANE_RELEASE_REMOTE), closeTargets,
              &actions);
  }
  if (Interrupted() || hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
    std::string text = "Interrupted; done so far:\n";
    if (actions.empty()) text += "  nothing\n";
    for (const Action& a : actions) text += ActionLine(a, actions);
    // With JSON asked for, the text goes to standard error, so a script reading standard output
    // does not get lines that are not JSON.
    WriteText(arguments_.output == Output::kReport ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, text);
    return kInterruptedStatus;
  }
  if (FAILED(hr)) {
    std::string text;
    for (const Action& a : actions) text += ActionLine(a, actions);
    if (!text.empty()) WriteText(STD_ERROR_HANDLE, "Done before the failure:\n" + text);
    PrintError("cannot free " + arguments_.target + ": " + SystemMessage(ErrorOf(hr)));
    return kError;
  }
  if (!haveRemaining_) {
    PrintError("the last scan of " + arguments_.target + " is missing");
    return kError;
  }
  return Report(actions, false);
}

}  // namespace

int RunRelease(const Arguments& arguments, const CorvaneLibrary& library, const std::wstring& path,
               ProgressBar* bar) {
  ReleaseRun run(arguments, library, path, bar);
  return run.Run();
}

}  // namespace corvane_report
