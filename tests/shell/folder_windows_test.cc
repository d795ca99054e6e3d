// The walk over the shell's window collection, seen through the folder list
// of runs for drive M: whose windows all show folders on M:. The handle scan
// of every run sees an empty snapshot.
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/detect_run.h"
#include "tests/support/import_patch.h"
#include "tests/support/proc_address_script.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/shell_double.h"

namespace corvane_test {
namespace {

using Paths = std::vector<std::string>;

constexpr CLSID kClsidShellWindows = {
    0x9BA05972, 0xF6A8, 0x11CF, {0xA4, 0x42, 0x00, 0xA0, 0xC9, 0x0A, 0x8F, 0x39}};
constexpr IID kIidShellWindows = {
    0x85CB6900, 0x4D95, 0x11CF, {0x96, 0x0C, 0x00, 0x80, 0xC7, 0xF4, 0xEE, 0x85}};

// Gives each test a scratch directory on M: with folders a, b and c. A test builds a ShellDouble
// first, calls Run, then checks the double while it still exists, since its counters show what the
// run asked for and gave back.
class FolderWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_DRIVE('M');
    dir_.reset(new ScratchDir('M', "windows"));
    for (const char* name : {"a", "b", "c"}) {
      ASSERT_TRUE(CreateDirectoryA(dir_->At(name).c_str(), nullptr)) << name;
    }
    // Clearing the entries leaves the handle scan nothing to find, so the folder list can come
    // only from the scripted windows.
    snapshot_.reset(
        new SnapshotScript(&script_, [](std::vector<HandleEntry>* entries) { entries->clear(); }));
  }

  std::string At(const char* name) const { return dir_->At(name); }

  // One run for M:; the folder list it leaves, freed again.
  Paths Run(const std::string& context) {
    // The DetectRun ends with this function and the paths are returned by value, so the counters a
    // test reads afterwards include whatever the run gives back on its way out. Expected lists end
    // with an empty string, which stands alone when no folder was found.
    DetectRun run("M:\\");
    EXPECT_EQ(run.result(), TRUE) << context;
    EXPECT_EQ(run.faults(), "") << context;
    return run.Folders();
  }

  static void ExpectAllGivenBack(const ShellDouble& shell, const std::string& context) {
    EXPECT_EQ(shell.outstanding(), 0) << context << "\n" << shell.Describe();
    EXPECT_FALSE(shell.overReleased()) << context;
    EXPECT_EQ(shell.listsNotFreed(), 0u) << context;
    EXPECT_EQ(shell.foreignFrees(), 0u) << context;
  }

  // The count includes the call that ends the walk: three windows that all answer Item give count
  // 4, with indices 0, 1, 2 and 3.
  static void ExpectIndices(const ShellDouble& shell, LONG count, const std::string& context) {
    const std::vector<ItemCall> calls = shell.itemCalls();
    // Fatal, because the loop below indexes calls up to count. It leaves only this helper; the
    // calling test goes on.
    ASSERT_EQ(calls.size(), static_cast<size_t>(count)) << context;
    for (LONG i = 0; i < count; ++i) {
      EXPECT_EQ(calls[i].vt, VT_I4) << context << ", call " << i;
      EXPECT_EQ(calls[i].index, i) << context << ", call " << i;
    }
  }

  // Declared before snapshot_, which holds a pointer to it. Members are destroyed in reverse
  // order, so the script outlives its user.
  ProcAddressScript script_;
  std::unique_ptr<SnapshotScript> snapshot_;
  std::unique_ptr<ScratchDir> dir_;
};

// A window that fails one step adds nothing; the windows after it are still
// visited. Any success code counts as success; a success that hands out a
// null pointer ends that window like a failure.
TEST_F(FolderWindows, AStepOfTheChainFailsOrSucceedsWithAnotherCode) {
  const ShellStep kSteps[] = {ShellStep::kWebBrowserApp,   ShellStep::kServiceProvider,
                              ShellStep::kTopLevelBrowser, ShellStep::kActiveView,
                              ShellStep::kFolderView,      ShellStep::kFolder,
                              ShellStep::kCurFolder};
  // Seven steps by four results make 28 runs. S_FALSE is the one success here that still comes
  // with a usable pointer.
  const HRESULT kResults[] = {E_FAIL, E_NOINTERFACE, S_FALSE, kNullWithOk};
  for (const ShellStep step : kSteps) {
    for (const HRESULT result : kResults) {
      const std::string context = std::string(StepName(step)) + " answers 0x" +
                                  std::to_string(static_cast<unsigned long>(result));
      // Only the middle window is scripted to misbehave: a shows that earlier results are kept, c
      // that the walk goes on.
      ShellDouble shell({{At("a")}, {At("b"), step, result}, {At("c")}});
      const Paths got = Run(context);
      if (result == S_FALSE) {
        EXPECT_EQ(got, Paths({At("a"), At("b"), At("c"), ""})) << context;
      } else {
        EXPECT_EQ(got, Paths({At("a"), At("c"), ""})) << context;
      }
      ExpectIndices(shell, 4, context);
      ExpectAllGivenBack(shell, context);
    }
  }
}

// The walk ends at the first Item result other than S_OK.
TEST_F(FolderWindows, TheWalkEndsAtTheFirstItemThatIsNotOk) {
  struct Case {
    const char* name;
    size_t stop;
    HRESULT result;
    Paths want;
    // Folder lists handed out before the stop. Stopping at index 2 means windows 0 and 1 were
    // walked in full, so 2.
    size_t lists;
  } const kCases[] = {
      {"S_FALSE at index 0", 0, S_FALSE, {""}, 0},
      {"E_FAIL at index 0", 0, E_FAIL, {""}, 0},
      {"E_INVALIDARG at index 0", 0, E_INVALIDARG, {""}, 0},
      {"S_FALSE at index 1", 1, S_FALSE, {"a", ""}, 1},
      {"E_FAIL at index 2", 2, E_FAIL, {"a", "b", ""}, 2},
  };
  for (const Case& c : kCases) {
    std::vector<FakeWindow> windows = {{At("a")}, {At("b")}, {At("c")}};
    // The scripted answer belongs to the Item call itself, not to a later step of the window's
    // chain, so it ends the whole walk instead of skipping one window.
    windows[c.stop].step = ShellStep::kItem;
    windows[c.stop].result = c.result;
    ShellDouble shell(windows);
    Paths want;
    // Names in the table are relative to the scratch directory. The closing empty string must stay
    // empty and not become the directory's own path.
    for (const std::string& name : c.want) want.push_back(name.empty() ? "" : At(name.c_str()));
    EXPECT_EQ(Run(c.name), want) << c.name;
    ExpectIndices(shell, static_cast<LONG>(c.stop) + 1, c.name);
    EXPECT_EQ(shell.listsHandedOut(), c.lists) << c.name << ": windows after the stop visited";
    ExpectAllGivenBack(shell, c.name);
  }
}

// A folder with an empty path adds no entry, not even an empty one, and does not stop the walk: a,
// "", b gives a, b and the closing empty string after four Item calls.
TEST_F(FolderWindows, EmptyCollectionAndAFolderWithoutAPath) {
  struct Case {
    const char* name;
    std::vector<FakeWindow> windows;
    Paths want;
  } const kCases[] = {
      {"no windows", {}, {""}},
      {"only My Computer", {{""}}, {""}},
      {"My Computer between folders", {{At("a")}, {""}, {At("b")}}, {At("a"), At("b"), ""}},
  };
  for (const Case& c : kCases) {
    ShellDouble shell(c.windows);
    EXPECT_EQ(Run(c.name), c.want) << c.name;
    ExpectIndices(shell, static_cast<LONG>(c.windows.size()) + 1, c.name);
    ExpectAllGivenBack(shell, c.name);
  }
}

// The collection is asked for once, with the published identifiers and
// every server context.
struct CreateCall {
  CLSID clsid;
  bool outer;
  DWORD context;
  IID iid;
};
// The replacement is a plain function with no context argument, so it reaches its recorder through
// these globals. Only one CreateRecorder may exist at a time.
std::vector<CreateCall>* g_createCalls = nullptr;
Interpose<decltype(&::CoCreateInstance)>* g_createPatch = nullptr;
HRESULT g_createAnswer = S_OK;

HRESULT WINAPI RecordingCoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid,
                                         LPVOID* out) {
  if (g_createCalls != nullptr) g_createCalls->push_back({clsid, outer != nullptr, context, iid});
  // A scripted failure returns here without calling the original, so the class factory is never
  // asked. A success code falls through to the real creation.
  if (FAILED(g_createAnswer)) {
    *out = nullptr;
    return g_createAnswer;
  }
  return g_createPatch->original()(clsid, outer, context, iid, out);
}

// Patches CoCreateInstance for its own lifetime. Create and destroy it only while no other thread
// may call that function, because the globals are set after the patch member is built and cleared
// before it is destroyed.
class CreateRecorder {
 public:
  explicit CreateRecorder(HRESULT answer = S_OK)
      : patch_("ole32.dll", "CoCreateInstance", &RecordingCoCreateInstance) {
    g_createAnswer = answer;
    g_createCalls = &calls_;
    g_createPatch = &patch_;
  }
  ~CreateRecorder() {
    g_createCalls = nullptr;
    g_createPatch = nullptr;
    g_createAnswer = S_OK;
  }
  const std::vector<CreateCall>& calls() const { return calls_; }

 private:
  // Outlives patch_, which is declared after it and so destroyed first.
  std::vector<CreateCall> calls_;
  Interpose<decltype(&::CoCreateInstance)> patch_;
};

TEST_F(FolderWindows, TheCollectionIsCreatedOnceForEveryServerKind) {
  ShellDouble shell({{At("a")}});
  CreateRecorder recorder;
  EXPECT_EQ(Run("one window"), Paths({At("a"), ""}));
  ASSERT_EQ(recorder.calls().size(), 1u);
  const CreateCall& call = recorder.calls()[0];
  EXPECT_TRUE(IsEqualCLSID(call.clsid, kClsidShellWindows));
  EXPECT_FALSE(call.outer);
  // The in-process server (1), in-process handler (2), local server (4) and remote server (0x10)
  // bits add up to 0x17.
  EXPECT_EQ(call.context, 0x17u);
  EXPECT_TRUE(IsEqualIID(call.iid, kIidShellWindows));
  EXPECT_EQ(shell.creations(), 1);
  EXPECT_TRUE(IsEqualIID(shell.requested(), kIidShellWindows));
  ExpectAllGivenBack(shell, "one window");
}

// Creation fails at two depths: in the first two rows the recorder passes the call on and the
// factory refuses, in the third CoCreateInstance itself refuses. Run still expects TRUE, so a
// missing collection means an empty folder list, not a failed run.
TEST_F(FolderWindows, ACollectionThatCannotBeCreatedGivesNoFolders) {
  struct Case {
    const char* name;
    HRESULT factory;  // what the class factory answers
    HRESULT create;   // what CoCreateInstance answers before COM is asked
  } const kCases[] = {
      {"factory fails with E_OUTOFMEMORY", E_OUTOFMEMORY, S_OK},
      {"factory fails with CLASS_E_CLASSNOTAVAILABLE", CLASS_E_CLASSNOTAVAILABLE, S_OK},
      {"class not registered", S_OK, REGDB_E_CLASSNOTREG},
  };
  for (const Case& c : kCases) {
    ShellDouble shell({{At("a")}});
    shell.FailCreation(c.factory);
    CreateRecorder recorder(c.create);
    EXPECT_EQ(Run(c.name), Paths({""})) << c.name;
    EXPECT_EQ(recorder.calls().size(), 1u) << c.name << ": a second attempt";
    EXPECT_TRUE(shell.itemCalls().empty()) << c.name;
    ExpectAllGivenBack(shell, c.name);
  }
}

// The folder a is open in two windows and must be listed twice, in window order. Each run creates
// its own collection and walks three windows, hence 2 creations and 6 lists.
TEST_F(FolderWindows, TwoRunsInARowOnOneThreadGiveTheSameList) {
  ShellDouble shell({{At("a")}, {At("b")}, {At("a")}});
  const Paths want = {At("a"), At("b"), At("a"), ""};
  EXPECT_EQ(Run("first run"), want);
  EXPECT_EQ(Run("second run"), want);
  EXPECT_EQ(shell.creations(), 2);
  EXPECT_EQ(shell.listsHandedOut(), 6u);
  ExpectAllGivenBack(shell, "two runs");
}

// The run initialises COM on the calling thread and leaves it initialised.
TEST_F(FolderWindows, ComStaysInitialisedOnTheCallingThread) {
  CreateRecorder recorder(REGDB_E_CLASSNOTREG);
  HRESULT before = E_UNEXPECTED;
  HRESULT after = E_UNEXPECTED;
  BOOL result = FALSE;
  // COM initialisation is counted per thread, so a new thread gives a known start whatever earlier
  // tests did on the main one.
  std::thread caller([&] {
    // Probe that the thread starts without COM, then leave it so again.
    before = CoInitialize(nullptr);
    if (SUCCEEDED(before)) CoUninitialize();
    PATH_NODE folders = {};
    USED_PROCESS processes = {};
    result = Corvane().DetectFileUsed("M:\\", &processes, &folders);
    Corvane().FreeAllocBuff(&processes, &folders);
    // CoInitialize answers S_FALSE when the thread is already initialised, and S_OK would mean the
    // run had undone its own call. This probe adds one to the count, which the next line takes
    // back.
    after = CoInitialize(nullptr);
    if (SUCCEEDED(after)) CoUninitialize();
    // Balances the initialisation the run left behind, so the thread ends with its count at zero.
    CoUninitialize();
  });
  caller.join();
  EXPECT_EQ(before, S_OK) << "COM was already initialised on a new thread";
  EXPECT_EQ(result, TRUE);
  EXPECT_EQ(recorder.calls().size(), 1u);
  EXPECT_EQ(after, S_FALSE) << "COM was not left initialised on the calling thread";
}

// A calling thread already in the multithreaded apartment: CoInitialize
// refuses (RPC_E_CHANGED_MODE) and the walk goes on in that apartment.
TEST_F(FolderWindows, ACallerInTheMultithreadedApartmentStillGetsTheFolders) {
  HRESULT joined = E_UNEXPECTED;
  Paths got;
  // This and notFreed start at values the checks below reject, so a thread body that never filled
  // them in cannot pass.
  long outstanding = -1;
  size_t notFreed = 1;
  std::thread caller([&] {
    joined = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
      // The inner block destroys the double before CoUninitialize, while the thread is still in
      // its apartment. Its counters are therefore copied out for the checks after the join.
      ShellDouble shell({{At("a")}, {At("b")}});
      got = Run("multithreaded caller");
      outstanding = shell.outstanding();
      notFreed = shell.listsNotFreed();
    }
    if (SUCCEEDED(joined)) CoUninitialize();
  });
  caller.join();
  EXPECT_EQ(joined, S_OK);
  EXPECT_EQ(got, Paths({At("a"), At("b"), ""}));
  EXPECT_EQ(outstanding, 0);
  EXPECT_EQ(notFreed, 0u);
}

}  // namespace
}  // namespace corvane_test
